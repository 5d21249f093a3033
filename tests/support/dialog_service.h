#ifndef TESTS_SUPPORT_DIALOG_SERVICE_H_
#define TESTS_SUPPORT_DIALOG_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/python_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace testing_support {

// How to run the local dialog service (tests/service/dialog_service.py; its README describes
// the script and record formats).
struct DialogServiceOptions {
  // 1, 2 or 3: the service speaks that protocol flavour on every path. 0: each connection's
  // flavour comes from its URL path ("/f1", "/f2", "/f3"; any other path is flavour 3).
  int flavour = 3;
  // true: wss with a certificate from a throw-away CA (trust it with TrustCa()); false: ws.
  bool tls = true;
  // JSON text of the script; empty: the default dialog.
  std::string script;
  // The credential the upgrade request must carry (bearer API key in flavour 3, X-QSP-Token
  // in flavours 1 and 2); empty: a fresh random key.
  std::string api_key;
  // The turn cut by the amount of audio the tests use (bytes or frames of one turn, either
  // reached ends it). 0 and 0: no cut, the service's speech detection ends each turn (in
  // duplex and tap-to-talk), as a real service would. A script's "defaults" win over these.
  int64_t turn_bytes = 16000;
  int64_t turn_frames = 25;
  // Further command-line options, e.g. {"--downstream-format", "opus"}.
  std::vector<std::string> extra_args;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
};

// Runs the local dialog service on a free loopback port for one test: makes the TLS files,
// writes the script, starts the service and waits for its READY line, and reads back the
// record of everything the service received and sent (JSON lines; parse them with
// support/dialog_record.h). The service is stopped and its files removed on destruction.
// Not thread-safe: use it from the test's thread.
class DialogService {
 public:
  explicit DialogService(DialogServiceOptions options = DialogServiceOptions());
  ~DialogService();
  DialogService(const DialogService&) = delete;
  DialogService& operator=(const DialogService&) = delete;

  // False, with the reason on stderr, when the files cannot be made or the service does not
  // report READY in time (a bad script makes it exit at once).
  bool Start();
  // SIGTERM and wait; returns the exit status (0: clean exit), -1 when it had to be killed
  // or was not running.
  int Stop();
  bool running() const { return child_.Running(); }

  int port() const { return port_; }
  // "wss://127.0.0.1:<port>/f<n>" (ws:// without TLS). flavour 0 takes the options' flavour
  // (3 when that is 0 too); `path` is appended after "/f<n>".
  std::string Url(int flavour = 0, const std::string& path = std::string()) const;
  // CA certificate that signed the service's certificate; empty without TLS.
  const std::string& ca_file() const { return certs_.ca_file; }
  const std::string& api_key() const { return api_key_; }
  const std::string& record_path() const { return record_path_; }
  // The test's own temporary directory (removed on destruction).
  const std::string& dir() const;
  // Sets SSL_CERT_FILE to ca_file() for this process, which is how the SDK's TLS trusts
  // the service. Process-wide: call it before any TLS context is made.
  void TrustCa() const;

  // Complete lines of the record so far (a line being written is left out).
  std::vector<std::string> RecordLines() const;
  // Polls the record until `done(lines)` holds or `timeout` passes; the last lines read go
  // to `lines` when given. Returns whether `done` held.
  bool WaitForRecord(const std::function<bool(const std::vector<std::string>&)>& done,
                     std::chrono::milliseconds timeout,
                     std::vector<std::string>* lines = nullptr) const;

 private:
  DialogServiceOptions options_;
  std::unique_ptr<TempDir> dir_;
  TestCerts certs_;
  ChildProcess child_;
  std::string api_key_;
  std::string record_path_;
  int port_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DIALOG_SERVICE_H_
