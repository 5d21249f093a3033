#ifndef SPEECH_CLIENT_QSP_KEEPALIVE_RULES_H_
#define SPEECH_CLIENT_QSP_KEEPALIVE_RULES_H_

#include <cstdint>

// The pure rules of a session's keep-alive thread (qsp_session_keepalive.cpp).
namespace qsp_keepalive {

// The thread waits in slices of this many ms, checking its stop flag and the heartbeat.
constexpr uint64_t kSliceMs = 100;

// Slices between two pings: interval / 100 for an interval of 1000 ms or more; 100 (10 s)
// when the interval is unset (0) or below 1000 ms.
uint64_t SlicesBetweenPings(uint64_t interval_ms);

// Counts consecutive failed pings. A ping that is written (result 0 or more) resets the
// count; three failures in a row keep the thread going, the fourth ends it.
class PingFailures {
 public:
  static constexpr int kTolerated = 3;
  // False once the thread must end. `failures_before` gets the count before this result.
  bool Continue(int ping_result, int* failures_before = nullptr);
  int count() const { return count_; }

 private:
  int count_ = 0;
};

}  // namespace qsp_keepalive

#endif  // SPEECH_CLIENT_QSP_KEEPALIVE_RULES_H_
