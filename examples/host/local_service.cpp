/*
 * Runs a TLS dialog service as a child process for the lifetime of its owner. Start makes a
 * private directory, has openssl create a CA and a server certificate in it, launches the Python
 * script and waits for the port it prints, then points SSL_CERT_FILE at the CA. Url is useful only
 * after that, since it is built from the port. The service writes its record into the same
 * directory, from which the sent audio is counted. Stop ends the child, and the destructor also
 * removes the directory unless it is to be kept.
 */
#include "host/local_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "host/host_text.h"

extern char** environ;

namespace example {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the service's key from the environment and hands it to the service as an option
// inside Python, so that it never appears in any process's command line.
constexpr const char* kBootstrap =
    "import os, runpy, sys\n"
    "script = sys.argv[1]\n"
    "sys.argv = [script] + sys.argv[2:] + ['--api-key', os.environ.pop('VERITALK_LOCAL_SERVICE_KEY')]\n"
    "runpy.run_path(script, run_name='__main__')\n";

// Null-terminated pointer array for the exec calls. It borrows the strings' memory, so the vector
// passed in must outlive it unchanged. Building it before fork spares the child any allocation.
struct CArgv {
  explicit CArgv(const std::vector<std::string>& args) {
    for (const auto& a : args) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Waits for `pid` until `deadline`; the exit status, or -1 when it is still running.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // waitpid has no timeout of its own, so it is polled without blocking every 10 ms.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported the way shells do, as 128 plus its number: SIGKILL (9) gives
    // 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int KillAndReap(pid_t pid, int grace_ms) {
  kill(pid, SIGTERM);
  int status = WaitUntil(pid, Clock::now() + std::chrono::milliseconds(grace_ms));
  // A status is returned only when the child ended within the grace period. After SIGKILL the
  // second wait merely collects the process, and the result is -1.
  if (status >= 0) return status;
  kill(pid, SIGKILL);
  WaitUntil(pid, Clock::now() + std::chrono::seconds(5));
  return -1;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::string& log_path, int timeout_ms) {
  if (argv.empty()) return -1;
  // Append mode lets successive commands share one log. Close-on-exec drops this descriptor in the
  // child, while the dup2 copies on standard output and error survive.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return -1;
  CArgv args(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    execvp(args.ptrs[0], args.ptrs.data());
    // _exit skips the exit handlers and stream buffers inherited from the parent; 127 is the
    // shell's code for a command that cannot be run.
    _exit(127);
  }
  close(log_fd);
  if (pid < 0) return -1;
  const int status = WaitUntil(pid, Clock::now() + std::chrono::milliseconds(timeout_ms));
  if (status < 0) KillAndReap(pid, 1000);
  return status;
}

LocalService::~LocalService() {
  // The service has to end first, because its record and log are in the directory about to be
  // removed.
  Stop();
  if (!dir_.empty() && !keep_files_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool LocalService::MakeCertificates(std::string* error) {
  ca_file_ = dir_ + "/ca.pem";
  const std::string ca_key = dir_ + "/ca.key";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  const std::string csr = dir_ + "/server.csr";
  const std::string ext = dir_ + "/server.ext";
  const std::string log = dir_ + "/openssl.log";
  {
    std::ofstream e(ext);
    e << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
    if (!e) {
      if (error) *error = "cannot write " + ext;
      return false;
    }
  }
  // Order matters: the self-signed CA comes first, then the server key with its request, and last
  // the signing, which reads the files of both earlier steps.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
       ca_file_, "-days", "1", "-subj", "/CN=veritalk-example-local-ca", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file_, "-out", csr,
       "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key,
       "-CAcreateserial", "-out", cert_file_, "-days", "1", "-sha256", "-extfile", ext},
  };
  for (const auto& step : steps) {
    if (RunCommand(step, log, 60000) != 0) {
      if (error) *error = "openssl failed (see " + log + ")";
      return false;
    }
  }
  return true;
}

bool LocalService::Launch(const LocalServiceOptions& options, std::string* error) {
  // With -c, Python puts the script path in sys.argv[1], where the bootstrap looks for it. -B
  // keeps Python from writing bytecode files beside the sources.
  std::vector<std::string> argv = {options.python, "-B", "-c", kBootstrap, options.script,
                                   "--flavour", "auto", "--cert", cert_file_, "--key", key_file_,
                                   "--record", record_path_, "--max-lifetime", "3600"};
  if (options.turn_bytes > 0) {
    argv.insert(argv.end(), {"--turn-bytes", std::to_string(options.turn_bytes)});
  }
  if (options.turn_frames > 0) {
    argv.insert(argv.end(), {"--turn-frames", std::to_string(options.turn_frames)});
  }
  if (!options.recognised.empty()) argv.insert(argv.end(), {"--recognised", options.recognised});
  if (!options.answer.empty()) argv.insert(argv.end(), {"--answer", options.answer});

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited value is dropped so that the child sees a single entry for this name; 27 is the
    // length of the prefix including "=". The parent's own environment is not changed.
    if (std::strncmp(*e, "VERITALK_LOCAL_SERVICE_KEY=", 27) != 0) env.emplace_back(*e);
  }
  env.push_back("VERITALK_LOCAL_SERVICE_KEY=" + options.api_key);
  CArgv args(argv);
  CArgv envp(env);

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (error) *error = "cannot open " + log_path_;
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // Unlike execvp in RunCommand, execve does not search PATH, so options.python has to be a
    // path.
    execve(args.ptrs[0], args.ptrs.data(), envp.ptrs.data());
    _exit(127);
  }
  // With the parent's write end closed, a service that exits early gives end of file on the pipe,
  // and the loop below stops at once instead of waiting for the deadline.
  close(out_pipe[1]);
  close(log_fd);
  if (pid < 0) {
    close(out_pipe[0]);
    if (error) *error = "fork failed";
    return false;
  }
  // Stored before waiting, so that Stop can end the child and close the pipe if the service never
  // becomes ready.
  pid_ = pid;
  out_fd_ = out_pipe[0];

  // The service prints exactly one line, "READY port=<port> ...", once it listens.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.ready_timeout_ms);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // The line may arrive in pieces, so the remaining time is worked out again for each poll and
    // the whole wait stays within one deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t at = line.find("port=");
  if (line.rfind("READY", 0) != 0 || at == std::string::npos) {
    Stop();
    if (error) *error = "the local dialog service did not start (see " + log_path_ + ")";
    return false;
  }
  // Skips the five characters of "port="; atoi stops at the first non-digit, so "READY port=40123
  // x" gives 40123.
  port_ = std::atoi(line.c_str() + at + 5);
  return port_ > 0;
}

bool LocalService::Start(const LocalServiceOptions& options, std::string* error) {
  // Calling Start while the service runs succeeds without applying the new options.
  if (pid_ > 0) return true;
  keep_files_ = options.keep_files;
  if (options.api_key.empty()) {
    if (error) *error = "no API key for the local dialog service";
    return false;
  }
  if (access(options.script.c_str(), R_OK) != 0) {
    if (error) *error = "cannot read the dialog service script " + options.script;
    return false;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "veritalk_dialog_XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory with access for the owner
  // only, which matters because the private keys go there.
  if (mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "cannot make a temporary directory";
    return false;
  }
  dir_ = pattern;
  record_path_ = dir_ + "/record.jsonl";
  log_path_ = dir_ + "/service.log";
  // The certificates must exist before the launch, whose command line names them. If either fails,
  // dir_ is already set, so the destructor can still clean up.
  if (!MakeCertificates(error) || !Launch(options, error)) return false;
  // OpenSSL reads this when the SDK's TLS context loads its default verify paths.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  return true;
}

int LocalService::Stop() {
  if (pid_ <= 0) return -1;
  const int status = KillAndReap(pid_, 5000);
  pid_ = -1;
  // The read end stays open until the child is gone, so output during its shutdown does not hit a
  // broken pipe.
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status;
}

std::string LocalService::Url() const {
  return "wss://127.0.0.1:" + std::to_string(port_) + "/f3/dialog";
}

int64_t LocalService::SentAudioBytes() const {
  // The file is read from the start on each call; if it cannot be opened, the count is 0.
  std::ifstream in(record_path_);
  return CountSentAudioBytes(in);
}

int64_t CountSentAudioBytes(std::istream& record) {
  int64_t total = 0;
  std::string line;
  while (std::getline(record, line)) {
    Json::Value entry;
    std::string kind;
    if (!ParseJsonObject(line, &entry)) continue;
    const Json::Value& size_value = JsonMember(entry, "size");
    // Sizes beyond the signed range, and the sum, are not trusted to stay in range.
    if (!JsonString(entry, "kind", &kind) || kind != "send_binary" || !size_value.isInt64()) {
      continue;
    }
    const int64_t size = size_value.asInt64();
    if (size > 0) {
      // Compares against the remaining room, because adding first could overflow: with total 10
      // below the maximum, a size of 20 exceeds 10 and the total becomes the maximum. From then on
      // it stays there.
      total = size > std::numeric_limits<int64_t>::max() - total
                  ? std::numeric_limits<int64_t>::max()
                  : total + size;
    }
  }
  return total;
}

}  // namespace example
