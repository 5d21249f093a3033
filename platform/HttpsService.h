#ifndef PLATFORM_HTTPS_SERVICE_H_
#define PLATFORM_HTTPS_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// One HTTPS exchange.
struct HttpsRequest {
  std::string url;            // must pass CheckedUrl() and use the "https" scheme
  std::string method{"GET"};  // an HTTP token: "GET", "POST", "PUT", ...
  // Sent in this order, after the few the client adds itself (Host, Accept, Content-Length).
  // Names are HTTP tokens; values hold no CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; no body: nothing is sent after the headers
  std::chrono::milliseconds timeout{60000};  // for the whole exchange; must be positive
};

// The outcome of a data task: exactly one of `body` and `error` is set.
struct HttpsReply {
  // The reply's body, possibly empty, whatever the HTTP status: a 500 or a 307 with a body is
  // a reply, not an error (redirects are never followed).
  std::optional<std::string> body;
  // Why there is no reply: the URL check, the scheme, a refused or failed TLS handshake, the
  // time-out, a connection closed before a reply, a body over kHttpsMaxReplyBytes, the service
  // shutting down. Holds no header or body text.
  std::optional<std::string> error;
  long status = 0;  // HTTP status of a reply, 0 with an error
};

// Called exactly once per data task, on the service's own thread ("platform.https"), never
// from DataTask() itself (unless libcurl could not even make the service's multi handle: then
// every task fails at once on the caller's thread). It may start further data tasks.
using HttpsCompletion = std::function<void(HttpsReply reply)>;

// The error of a task ended by Cancel().
extern const char kHttpsCancelled[];

// Reply bodies longer than this end the task with an error.
constexpr size_t kHttpsMaxReplyBytes = size_t{1} << 20;

// The platform's HTTPS client on libcurl. One thread drives every transfer through libcurl's
// multi interface, so a slow request never holds another back.
//
// Safety as the WebSocket transport: only "https" (any other scheme, "http" included, fails
// before a byte is sent); the peer's certificate and host name are always verified against
// OpenSSL's default trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR); TLS 1.2 at
// least; no redirect is followed (a 3xx reply is handed up as it is, so credentials never
// reach a second address); no proxy; no "Expect: 100-continue". Nothing is logged: no header,
// no body.
//
// DataTask() may be called from any thread, completions included. Destroying the service ends
// the tasks still pending with an error completion and joins the thread; from inside a
// completion it returns at once and the thread finishes (and is joined) after that completion.
class HttpsService {
 public:
  HttpsService();
  ~HttpsService();
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  // Starts the exchange at once and returns without waiting for it. The result names the
  // task for Cancel() (never 0).
  uint64_t DataTask(HttpsRequest request, HttpsCompletion completion);
  // Ends the task at once: its completion runs with the error kHttpsCancelled on the service's
  // thread (soon, not from this call), unless it has run already. Unknown or finished ids
  // are ignored. Any thread, completions included.
  void Cancel(uint64_t task);

  // The process-wide service, made on first use and kept until the process ends.
  static HttpsService& Shared();

  struct Core;  // state shared with the service thread

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace platform

#endif  // PLATFORM_HTTPS_SERVICE_H_
