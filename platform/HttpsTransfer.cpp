/*
 * Carries one HTTPS exchange through libcurl, from checking the request to handing over its
 * outcome. Prepare() validates and builds the easy handle, OnData() gathers the body in reply_
 * while the service drives the transfer, and Finish() turns libcurl's result into the reply that
 * Complete() passes on. A task that fails earlier goes to Complete() without Finish(). The easy
 * handle holds raw pointers to this object, its error buffer, header list and body, so the object
 * must stay alive and in place until the transfer ends.
 */
#include "platform/HttpsTransfer.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <exception>

#include "platform/Console.h"
#include "platform/Url.h"

namespace platform {

namespace {

// Trust as the WebSocket transport: OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR work the same way for both; curl's own bundle paths are cleared.
CURLcode SetUpTlsContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A result other than CURLE_OK makes libcurl give up the connection, so no handshake goes on
  // without the minimum version and the trust store.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Ignores case, as HTTP header names do: a caller's "content-type" counts as "Content-Type".
bool HasHeader(const HttpsRequest& request, const char* name) {
  for (const auto& h : request.headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

bool IsHttpToken(const std::string& text) {
  if (text.empty()) return false;
  static const std::string kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : text) {
    // Ranges are spelled out so the locale cannot widen them; "X-Id" passes, "X Id" and "X:Id" do
    // not.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSpecials.find(c) == std::string::npos) return false;
  }
  return true;
}

// The length 3 keeps the NUL in the search set; without it the set would end after the line feed.
bool IsHeaderValueSafe(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

HttpsTransfer::HttpsTransfer(HttpsRequest request, HttpsCompletion completion)
    : request_(std::move(request)), completion_(std::move(completion)) {}

HttpsTransfer::~HttpsTransfer() = default;

std::string HttpsTransfer::Prepare() {
  const std::optional<std::string> url = CheckedUrl(request_.url);
  if (!url) return "no URL";
  if (!IsHttpToken(request_.method)) return "invalid HTTP method";
  for (const auto& h : request_.headers) {
    if (!IsHttpToken(h.first) || !IsHeaderValueSafe(h.second)) return "invalid header";
  }
  if (request_.timeout.count() <= 0) return "invalid time-out";

  // An empty value is written "Name;": "Name:" would remove a header instead of sending it.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    // A failed append returns null and leaves the earlier list intact, so `list` still owns what
    // must be freed.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  bool ok = add("Expect:");  // no 100-continue round trip: the body goes with the headers
  if (request_.body && !HasHeader(request_, "Content-Type")) ok = ok && add("Content-Type:");  // no form default
  for (const auto& h : request_.headers) ok = ok && add(h.second.empty() ? h.first + ";" : h.first + ": " + h.second);
  // Ownership passes before `ok` is tested, so a partly built list is freed too.
  headers_.reset(list);
  if (!ok) return "out of memory";

  easy_.reset(curl_easy_init());
  if (!easy_) return "cannot make a transfer";
  CURL* e = easy_.get();
  bool set = true;
  // Each setopt call still runs after a failure, but one failure is remembered and refuses the
  // whole request below, rather than sending it with a protection missing.
  auto opt = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_));
  // libcurl copies this string, so the local `url` may go when Prepare() returns.
  opt(curl_easy_setopt(e, CURLOPT_URL, url->c_str()));
  opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // Without this libcurl may use signals for time-outs, which does not suit a process with several
  // threads.
  opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  opt(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  opt(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
  opt(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  // A cached trust store would outlive a change of SSL_CERT_FILE; every connection loads anew.
  opt(curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SetUpTlsContext));
  opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count())));
  // Stops a reply whose announced length is too large; OnData() applies the same limit to the
  // bytes that really arrive.
  opt(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpsMaxReplyBytes)));
  opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpsTransfer::OnData));
  opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get()));
  if (request_.body) {
    // The body stays in request_ for the whole transfer.
    opt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size())));
    // libcurl keeps this pointer without copying; the explicit size above lets the body contain
    // NUL bytes.
    opt(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data()));
    // POSTFIELDS already makes the request a POST, so for "PUT" just the method word is replaced.
    if (request_.method != "POST") opt(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str()));
  } else if (request_.method == "POST") {
    opt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    opt(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
  } else if (request_.method == "HEAD") {
    // HEAD needs its own option: as a mere custom method word, libcurl would wait for a body that
    // never comes.
    opt(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (request_.method != "GET") {
    opt(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str()));
  }
  if (!set) return "the HTTPS client lacks a required option";
  return std::string();
}

size_t HttpsTransfer::OnData(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<HttpsTransfer*>(self);
  const size_t bytes = size * count;
  // Subtracting avoids overflow, and reply_ never exceeds the limit, so the difference cannot
  // wrap. With 1048000 bytes held, 576 more fit and 577 end the transfer.
  if (bytes > kHttpsMaxReplyBytes - t->reply_.size()) {
    t->reply_too_large_ = true;
    return 0;  // fewer bytes than given: libcurl ends the transfer
  }
  t->reply_.append(data, bytes);
  return bytes;
}

HttpsReply HttpsTransfer::Finish(CURLcode result) {
  HttpsReply reply;
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    // Moves the collected body out, so Finish() is meant to be called once per transfer.
    reply.body = std::move(reply_);
    return reply;
  }
  // A short return from OnData() reaches here as a general write error; the flag lets the reply
  // name the real cause.
  if (reply_too_large_ || result == CURLE_FILESIZE_EXCEEDED) {
    reply.error = "reply body larger than " + std::to_string(kHttpsMaxReplyBytes) + " bytes";
    return reply;
  }
  // libcurl may leave the buffer empty, in which case the general text for the code is used; a
  // time-out then ends in "(curl 28)".
  const std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result);
  reply.error = detail + " (curl " + std::to_string(static_cast<int>(result)) + ")";
  return reply;
}

void HttpsTransfer::Complete(HttpsReply reply) {
  // Emptied before the call, so even a nested Complete() finds nothing to run.
  HttpsCompletion completion = std::move(completion_);
  completion_ = nullptr;
  if (!completion) return;
  // An exception that left the service thread's function would end the process.
  try {
    completion(std::move(reply));
  } catch (const std::exception& e) {
    ConsoleWriteLine(std::string("platform: an HTTPS completion threw: ") + e.what());
  } catch (...) {
    ConsoleWriteLine("platform: an HTTPS completion threw");
  }
}

}  // namespace platform
