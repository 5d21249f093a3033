// The HTTPS client's request check and reply collection on arbitrary text: the URL check, the
// preparation of a transfer from a request of any URL, method and headers, then reply bytes
// handed over in pieces as libcurl would, and the reply built for a transfer result. No
// connection is made.
//
// Input: line 1 the URL, line 2 the method, then header lines "Name: value" up to an empty
// line; after it one byte picks the transfer result and whether the reply is grown past the
// size bound, one the piece length, and the rest is the reply body.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpsService.h"
#include "platform/Url.h"

// The write callback libcurl calls is private to the transfer; the harness calls it as libcurl
// does.
#define private public
#include "platform/HttpsTransfer.h"
#undef private

namespace {

constexpr CURLcode kResults[] = {CURLE_OK,
                                 CURLE_FILESIZE_EXCEEDED,
                                 CURLE_OPERATION_TIMEDOUT,
                                 CURLE_WRITE_ERROR,
                                 CURLE_COULDNT_CONNECT,
                                 CURLE_SSL_CONNECT_ERROR,
                                 CURLE_PEER_FAILED_VERIFICATION,
                                 CURLE_RECV_ERROR};

bool Line(const std::string& text, size_t* pos, std::string* line) {
  if (*pos > text.size()) return false;
  size_t nl = text.find('\n', *pos);
  if (nl == std::string::npos) nl = text.size();
  *line = text.substr(*pos, nl - *pos);
  *pos = nl + 1;
  return true;
}

// The URL check refuses whatever libcurl would not send as given.
void CheckUrl(const std::string& text) {
  const std::optional<std::string> url = platform::CheckedUrl(text);
  if (!url) return;
  if (url->empty()) __builtin_trap();
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  platform::HttpsRequest request;
  if (!Line(text, &pos, &request.url)) return 0;
  CheckUrl(request.url);
  std::string line;
  if (!Line(text, &pos, &request.method)) return 0;
  while (Line(text, &pos, &line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      request.body = line;
      continue;
    }
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  const uint8_t choice = pos < text.size() ? static_cast<uint8_t>(text[pos++]) : 0;
  const size_t piece = pos < text.size() ? 1 + static_cast<uint8_t>(text[pos++]) : 1;
  const std::string reply = pos < text.size() ? text.substr(pos) : std::string();
  request.timeout = std::chrono::milliseconds((choice & 0x40) != 0 ? 0 : 1000);

  bool completed = false;
  platform::HttpsTransfer transfer(std::move(request), [&completed](platform::HttpsReply r) {
    // Exactly one of body and error.
    if (r.body.has_value() == r.error.has_value()) __builtin_trap();
    if (r.error && r.status != 0) __builtin_trap();
    completed = true;
  });
  const std::string refused = transfer.Prepare();
  if (!refused.empty() && transfer.easy() != nullptr) __builtin_trap();
  if (refused.empty() && transfer.easy() == nullptr) __builtin_trap();

  std::vector<char> bytes(reply.begin(), reply.end());
  size_t taken = 0;
  bool stopped = false;
  for (size_t at = 0; at < bytes.size() && !stopped; at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    const size_t got = platform::HttpsTransfer::OnData(bytes.data() + at, 1, n, &transfer);
    if (got != n && got != 0) __builtin_trap();
    stopped = got == 0;
    taken += got;
  }
  if ((choice & 0x80) != 0 && !stopped) {
    // Grows the reply past the bound: the piece that crosses it is refused whole.
    std::vector<char> block(64 * 1024, 'x');
    while (!stopped) {
      const size_t got = platform::HttpsTransfer::OnData(block.data(), 1, block.size(), &transfer);
      stopped = got == 0;
      taken += got;
      if (taken > platform::kHttpsMaxReplyBytes) __builtin_trap();
    }
  }
  CURLcode result = kResults[choice % (sizeof(kResults) / sizeof(kResults[0]))];
  if (stopped && result == CURLE_OK) result = CURLE_WRITE_ERROR;  // what libcurl reports then
  if (refused.empty() || result != CURLE_OK) {
    platform::HttpsReply built = transfer.Finish(result);
    if (result == CURLE_OK && (!built.body || built.body->size() != taken)) __builtin_trap();
    if (stopped && (!built.error || built.error->find("larger than") == std::string::npos)) {
      __builtin_trap();
    }
    transfer.Complete(std::move(built));
    if (!completed) __builtin_trap();
    transfer.Complete(platform::HttpsReply());  // a second completion does nothing
  }
  return 0;
}
