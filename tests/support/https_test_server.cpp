/*
 * Prepares certificates and a script in a temporary directory, runs a Python server on them as a
 * child process and turns the JSON lines it records into events. Start must succeed first, since
 * it sets the port that Url and TouchTcp use. Events rereads the whole record on each call, and
 * Requests and WaitFor build on it. Stop ends the child but keeps the directory, so the record can
 * still be read afterwards.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "convsdk/utils/json_utils.h"

namespace testing_support {

namespace {

// Turns each pair of hex digits into one byte: "4a6f" gives "Jo". An odd last digit is ignored,
// and std::stoi throws on a pair such as "zz".
std::string FromHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

HttpsTestServer::HttpsTestServer(HttpsTestServerOptions options) : options_(std::move(options)) {}

HttpsTestServer::~HttpsTestServer() { Stop(); }

bool HttpsTestServer::Start() {
  if (child_.Running()) return true;
  // A restart gets a new directory, so events of the previous run do not mix with the new ones.
  dir_ = std::make_unique<TempDir>();
  record_path_ = dir_->File("record.jsonl");
  std::vector<std::string> args = {"--record", record_path_};
  if (options_.tls) {
    const std::string trusted_dir = dir_->File("trusted");
    const std::string other_dir = dir_->File("other");
    // The trusted set is made even for kOtherCa: TrustCa then points at a CA that did not sign the
    // certificate being served.
    if (mkdir(trusted_dir.c_str(), 0700) != 0 || !MakeTestCerts(trusted_dir, &trusted_)) {
      std::fprintf(stderr, "HttpsTestServer: cannot make the TLS files\n");
      return false;
    }
    std::string cert = trusted_.server_cert;
    std::string key = trusted_.server_key;
    if (options_.cert == HttpsServerCert::kWrongHost) {
      cert = trusted_.wrong_host_cert;
      key = trusted_.wrong_host_key;
    } else if (options_.cert == HttpsServerCert::kOtherCa) {
      if (mkdir(other_dir.c_str(), 0700) != 0 || !MakeTestCerts(other_dir, &other_)) {
        std::fprintf(stderr, "HttpsTestServer: cannot make the second CA\n");
        return false;
      }
      cert = other_.server_cert;
      key = other_.server_key;
    }
    args.insert(args.end(), {"--cert", cert, "--key", key});
  }
  if (!options_.script.empty()) {
    const std::string script_path = dir_->File("script.json");
    if (!WriteFile(script_path, options_.script)) {
      std::fprintf(stderr, "HttpsTestServer: cannot write %s\n", script_path.c_str());
      return false;
    }
    args.insert(args.end(), {"--script", script_path});
  }
  if (!child_.StartPython(SourcePath("tests/support/https_test_server.py"), args, options_.ready_timeout)) {
    std::fprintf(stderr, "HttpsTestServer: the server did not become ready\n");
    return false;
  }
  port_ = child_.Port();
  return port_ > 0;
}

void HttpsTestServer::Stop() {
  if (child_.Running()) child_.Stop(std::chrono::seconds(5));
}

std::string HttpsTestServer::Url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::TrustCa() const {
  // Without a CA file, as after a plain HTTP start, the environment is left alone. The final 1
  // replaces a value that is already set.
  if (!trusted_.ca_file.empty()) setenv("SSL_CERT_FILE", trusted_.ca_file.c_str(), 1);
}

bool HttpsTestServer::TouchTcp() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::vector<HttpsServerEvent> HttpsTestServer::Events() const {
  std::vector<HttpsServerEvent> events;
  if (record_path_.empty()) return events;
  const std::string text = ReadFile(record_path_);
  size_t start = 0;
  // Takes only lines that end in a newline, so a record the server is still writing waits for the
  // next call. A complete line that does not parse is skipped.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    convjson::Value v;
    if (convsdk::json::ParseObject(text.substr(start, nl - start), &v)) {
      HttpsServerEvent e;
      convsdk::json::GetInt(v, "conn", &e.conn);
      convsdk::json::GetString(v, "event", &e.event);
      convsdk::json::GetString(v, "method", &e.method);
      convsdk::json::GetString(v, "path", &e.path);
      convsdk::json::GetString(v, "reason", &e.reason);
      std::string hex;
      if (convsdk::json::GetString(v, "body_hex", &hex)) e.body = FromHex(hex);
      // Headers arrive as an array of [name, value] pairs, which keeps repeated names and their
      // order.
      for (const convjson::Value& h : convsdk::json::Member(v, "headers")) {
        if (h.isArray() && h.size() == 2) e.headers.emplace_back(h[0].asString(), h[1].asString());
      }
      events.push_back(std::move(e));
    }
    start = nl + 1;
  }
  return events;
}

std::vector<HttpsServerEvent> HttpsTestServer::Requests() const {
  std::vector<HttpsServerEvent> out;
  for (auto& e : Events()) {
    if (e.event == "request") out.push_back(std::move(e));
  }
  return out;
}

// Tests the record before the clock, so `done` runs at least once even with a zero timeout.
// `*events` receives the last poll's list on timeout too.
bool HttpsTestServer::WaitFor(const std::function<bool(const std::vector<HttpsServerEvent>&)>& done,
                              std::chrono::milliseconds timeout, std::vector<HttpsServerEvent>* events) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<HttpsServerEvent> now = Events();
    const bool ok = done(now);
    // Moved only after `done` has seen the list, hence the result saved in `ok`.
    if (events) *events = std::move(now);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
