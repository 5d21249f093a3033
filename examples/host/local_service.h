#ifndef EXAMPLES_HOST_LOCAL_SERVICE_H_
#define EXAMPLES_HOST_LOCAL_SERVICE_H_

// Runs the local dialog service (tests/service/dialog_service.py) for the example host: a
// throw-away certificate authority and a server certificate for 127.0.0.1 are made with the
// openssl command, the service is started on a free loopback port with TLS, and the process
// is told to trust that CA (SSL_CERT_FILE), which is how the SDK's TLS verifies the service.
//
// The API key reaches the service through its environment, never its command line. Not
// thread-safe: one owner starts and stops it. Start before any TLS connection is made.

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace example {

struct LocalServiceOptions {
  std::string python = "/usr/bin/python3";
  std::string script;   // path of dialog_service.py
  std::string api_key;  // the credential the service accepts
  int64_t turn_bytes = 0;   // upstream audio that ends a turn (0: the service's default)
  int64_t turn_frames = 0;  // upstream frames that end a turn (0: the service's default)
  std::string recognised;  // empty: the service's default text
  std::string answer;      // empty: the service's default text
  bool keep_files = false;  // keep the work directory (certificates, record, log)
  int ready_timeout_ms = 30000;
};

class LocalService {
 public:
  LocalService() = default;
  // Stops the service and removes its work directory (unless kept).
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Makes the certificates, starts the service and waits for its READY line. False with a
  // reason in `error` (the service's own log is in log_path()).
  bool Start(const LocalServiceOptions& options, std::string* error);
  // SIGTERM, then SIGKILL after 5 s; returns the exit status, -1 when not running.
  int Stop();

  // "wss://127.0.0.1:<port>/f3/dialog".
  std::string Url() const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& record_path() const { return record_path_; }
  const std::string& log_path() const { return log_path_; }

  // Bytes of binary (audio) frames the service has sent so far, from its record.
  int64_t SentAudioBytes() const;

 private:
  bool MakeCertificates(std::string* error);
  bool Launch(const LocalServiceOptions& options, std::string* error);

  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string record_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  bool keep_files_ = false;
};

// Bytes of binary (audio) frames in a service record: one JSON object per line, those of
// "kind" "send_binary" counted by their "size"; other lines, and sizes that are not
// positive, are skipped. A sum beyond the 64-bit range stays at its largest value.
int64_t CountSentAudioBytes(std::istream& record);

// Runs `argv` (argv[0] found on PATH) with standard output and error appended to
// `log_path`; waits at most `timeout_ms`. Returns the exit status, -1 on failure or timeout.
int RunCommand(const std::vector<std::string>& argv, const std::string& log_path, int timeout_ms);

}  // namespace example

#endif  // EXAMPLES_HOST_LOCAL_SERVICE_H_
