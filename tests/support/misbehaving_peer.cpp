/*
 * Runs the Python peer as a child process and turns its output lines into events a test can wait
 * for. Start comes first, since Url takes its port from the running child and its scheme from
 * whether a certificate was given. WaitForEvent searches the lines kept in pending_ before it
 * reads new ones from the child, and Field then picks values out of a line it returned.
 */
#include "support/misbehaving_peer.h"

namespace testing_support {

namespace {
using Clock = std::chrono::steady_clock;

// The kind must be followed by a space or the line's end, so "client" does not match "EVENT
// client_close conn=1".
bool IsKind(const std::string& line, const std::string& kind) {
  const std::string head = "EVENT " + kind;
  return line.compare(0, head.size(), head) == 0 &&
         (line.size() == head.size() || line[head.size()] == ' ');
}
}  // namespace

bool MisbehavingPeer::Start(const std::string& mode, const std::string& cert,
                            const std::string& key, int count, const std::string& reason) {
  std::vector<std::string> args = {"--mode", mode};
  if (!cert.empty()) {
    args.insert(args.end(), {"--cert", cert, "--key", key});
    tls_ = true;
  }
  if (count > 0) args.insert(args.end(), {"--count", std::to_string(count)});
  if (!reason.empty()) args.insert(args.end(), {"--reason", reason});
  return child_.StartPython(SourcePath("tests/support/misbehaving_peer.py"), args) &&
         child_.Port() > 0;
}

std::string MisbehavingPeer::Url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/f3";
}

bool MisbehavingPeer::WaitForEvent(const std::string& kind, std::chrono::milliseconds timeout,
                                   std::string* line) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (IsKind(*it, kind)) {
      if (line != nullptr) *line = *it;
      pending_.erase(it);
      return true;
    }
  }
  const auto deadline = Clock::now() + timeout;
  std::string next;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is worked out anew for each line, so a stream of other kinds cannot
    // stretch the wait.
    if (left.count() <= 0 || !child_.ReadLine(&next, left)) return false;
    if (IsKind(next, kind)) {
      if (line != nullptr) *line = next;
      return true;
    }
    pending_.push_back(next);
  }
}

std::string MisbehavingPeer::Field(const std::string& line, const std::string& key) {
  const std::string want = " " + key + "=";
  const size_t at = line.find(want);
  if (at == std::string::npos) return std::string();
  const size_t from = at + want.size();
  // A reason may contain spaces, so it runs to the end of the line; other values stop at the next
  // space.
  const size_t end = key == "reason" ? std::string::npos : line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace testing_support
