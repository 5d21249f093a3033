/*
 * Launches a Python service as a child process for a test and reads back what it logs. Start()
 * puts the files the service needs in a new temporary directory, turns the options into
 * command-line arguments and keeps the port the child reports, which Url() then builds on. The
 * service and the test share no memory: the record file is the only way back, and RecordLines()
 * reads it again from the beginning on each call. The directory outlives Stop(), so the record can
 * still be read until the next Start() or destruction.
 */
#include "support/dialog_service.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace testing_support {

namespace {

std::string RandomKey() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string key = "sk-";
  // 16 divides the generator's 32-bit range evenly, so each hex digit is equally likely.
  for (int i = 0; i < 32; ++i) key += kHex[rd() % 16];
  return key;
}

}  // namespace

DialogService::DialogService(DialogServiceOptions options) : options_(std::move(options)) {}

// Stopping here ends the child before the members, and with them its directory, are destroyed.
DialogService::~DialogService() { Stop(); }

const std::string& DialogService::dir() const {
  // Gives the returned reference something lasting to refer to before Start() has made a
  // directory.
  static const std::string kNone;
  return dir_ ? dir_->path() : kNone;
}

bool DialogService::Start() {
  // A running child keeps its port, key and record, so a repeated call changes nothing.
  if (child_.Running()) return true;
  dir_ = std::make_unique<TempDir>();
  api_key_ = options_.api_key.empty() ? RandomKey() : options_.api_key;
  record_path_ = dir_->File("record.jsonl");
  const std::string audio_dir = dir_->File("audio");
  if (mkdir(audio_dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "DialogService: cannot make %s\n", audio_dir.c_str());
    return false;
  }
  std::vector<std::string> args = {
      "--flavour", options_.flavour == 0 ? "auto" : std::to_string(options_.flavour),
      "--api-key", api_key_, "--record", record_path_, "--work-dir", audio_dir};
  if (options_.tls) {
    if (!MakeTestCerts(dir_->path(), &certs_)) {
      std::fprintf(stderr, "DialogService: cannot make the TLS files\n");
      return false;
    }
    args.insert(args.end(), {"--cert", certs_.server_cert, "--key", certs_.server_key});
  }
  if (!options_.script.empty()) {
    const std::string script_path = dir_->File("script.json");
    if (!WriteFile(script_path, options_.script)) {
      std::fprintf(stderr, "DialogService: cannot write %s\n", script_path.c_str());
      return false;
    }
    args.insert(args.end(), {"--script", script_path});
  }
  if (options_.turn_bytes > 0) {
    args.insert(args.end(), {"--turn-bytes", std::to_string(options_.turn_bytes)});
  }
  if (options_.turn_frames > 0) {
    args.insert(args.end(), {"--turn-frames", std::to_string(options_.turn_frames)});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  if (!child_.StartPython(SourcePath("tests/service/dialog_service.py"), args,
                          options_.ready_timeout)) {
    std::fprintf(stderr, "DialogService: the service did not become ready\n");
    return false;
  }
  port_ = child_.Port();
  return port_ > 0;
}

int DialogService::Stop() {
  if (!child_.Running()) return -1;
  // The service closes its connections and exits within about a second of SIGTERM.
  return child_.Stop(std::chrono::seconds(10));
}

std::string DialogService::Url(int flavour, const std::string& path) const {
  // With options flavour 2, Url(0, "/x") ends in "/f2/x"; with options flavour 0 it ends in
  // "/f3/x".
  if (flavour == 0) flavour = options_.flavour == 0 ? 3 : options_.flavour;
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         "/f" + std::to_string(flavour) + path;
}

void DialogService::TrustCa() const {
  // The final 1 replaces a value already in the environment.
  if (!certs_.ca_file.empty()) setenv("SSL_CERT_FILE", certs_.ca_file.c_str(), 1);
}

std::vector<std::string> DialogService::RecordLines() const {
  std::vector<std::string> lines;
  if (record_path_.empty()) return lines;
  const std::string text = ReadFile(record_path_);
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    // Skips empty lines: "a\n\nb\nc" yields "a" and "b", and "c" waits for its newline.
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool DialogService::WaitForRecord(const std::function<bool(const std::vector<std::string>&)>& done,
                                  std::chrono::milliseconds timeout,
                                  std::vector<std::string>* lines) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> now = RecordLines();
    // Tested before the deadline is looked at, so even a zero timeout checks the record once.
    const bool ok = done(now);
    if (lines) *lines = std::move(now);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
