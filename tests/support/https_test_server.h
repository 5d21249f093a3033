#ifndef TESTS_SUPPORT_HTTPS_TEST_SERVER_H_
#define TESTS_SUPPORT_HTTPS_TEST_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/python_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace testing_support {

// Which certificate the local HTTPS server presents.
enum class HttpsServerCert {
  kTrusted,    // for 127.0.0.1 and localhost, from the CA that TrustCa() trusts
  kWrongHost,  // from that CA, but for "wrong.example" only
  kOtherCa,    // for 127.0.0.1, from a second CA that TrustCa() does not trust
};

struct HttpsTestServerOptions {
  // JSON script (see tests/support/https_test_server.py); empty: every path answers 200 with
  // an empty body.
  std::string script;
  HttpsServerCert cert = HttpsServerCert::kTrusted;
  bool tls = true;  // false: plain HTTP
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
};

// One event the server recorded (see the script's description).
struct HttpsServerEvent {
  int conn = 0;
  std::string event;  // "accepted", "handshake_failed", "request", "closed"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // order and spelling as received
  std::string body;                                          // bytes as received
  std::string reason;                                        // of a failed handshake
};

// Runs tests/support/https_test_server.py on a free loopback port with a fresh throw-away CA
// and reads back its record. Stopped and its files removed on destruction. Use it from the
// test's thread.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(HttpsTestServerOptions options = HttpsTestServerOptions());
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // False, with the reason on stderr, when the files cannot be made or the server does not
  // report READY in time.
  bool Start();
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>" ("http://" without TLS).
  std::string Url(const std::string& path) const;
  // Sets SSL_CERT_FILE to the CA the client should trust. Process-wide.
  void TrustCa() const;
  const std::string& trusted_ca_file() const { return trusted_.ca_file; }

  // Opens a TCP connection to the server and closes it (a marker in the accept order).
  bool TouchTcp() const;

  std::vector<HttpsServerEvent> Events() const;
  std::vector<HttpsServerEvent> Requests() const;  // the "request" events
  // Polls the record until `done(events)` holds or `timeout` passes. Returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<HttpsServerEvent>&)>& done,
               std::chrono::milliseconds timeout, std::vector<HttpsServerEvent>* events = nullptr) const;

 private:
  HttpsTestServerOptions options_;
  std::unique_ptr<TempDir> dir_;
  TestCerts trusted_;
  TestCerts other_;
  ChildProcess child_;
  std::string record_path_;
  int port_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTPS_TEST_SERVER_H_
