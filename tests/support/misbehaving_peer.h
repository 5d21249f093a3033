#ifndef TESTS_SUPPORT_MISBEHAVING_PEER_H_
#define TESTS_SUPPORT_MISBEHAVING_PEER_H_

#include <chrono>
#include <string>
#include <vector>

#include "support/python_process.h"

namespace testing_support {

// The misbehaving dialog service (tests/support/misbehaving_peer.py) in a process group of
// its own, for one test: it speaks just enough of the task protocol (flavour 3) to start a
// dialog, then misbehaves as `mode` says ("stall-upgrade", "stall-tls", "masked",
// "close-1011", "close-1001", "non-json", "flood", "reset", "silent", "ping-in-fragment",
// "huge-frame", "normal"; or right after the upgrade "close-after-upgrade",
// "bad-close-after-upgrade", "reset-after-upgrade"). Everything it
// sees is reported as "EVENT <kind> k=v ..." lines, which WaitForEvent() reads in order.
// The process group is ended on destruction. Not thread-safe: use it from the test's thread.
class MisbehavingPeer {
 public:
  MisbehavingPeer() = default;
  ~MisbehavingPeer() { child_.Stop(); }
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  // With a certificate and key the peer serves wss (TLS), else ws. `count`: the events of a
  // flood; `reason`: the reason of the close-1011 Close. False when it did not report READY.
  bool Start(const std::string& mode, const std::string& cert = "", const std::string& key = "",
             int count = 0, const std::string& reason = "");
  int port() const { return child_.Port(); }
  // "ws(s)://127.0.0.1:<port>/f3".
  std::string Url() const;
  // Waits for the next report of `kind` (earlier reports of other kinds are kept for later
  // calls); the whole line goes to `line`. False at the deadline.
  bool WaitForEvent(const std::string& kind, std::chrono::milliseconds timeout,
                    std::string* line = nullptr);
  // The value of `key` in a report line ("code" in "EVENT client_close conn=1 code=1000").
  static std::string Field(const std::string& line, const std::string& key);
  int Stop() { return child_.Stop(); }

 private:
  ChildProcess child_;
  bool tls_ = false;
  std::vector<std::string> pending_;  // reports read but not asked for yet
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MISBEHAVING_PEER_H_
