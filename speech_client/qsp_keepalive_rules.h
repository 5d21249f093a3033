#ifndef SPEECH_CLIENT_QSP_KEEPALIVE_RULES_H_
#define SPEECH_CLIENT_QSP_KEEPALIVE_RULES_H_

#include <cstdint>

// The pure rules of a session's keep-alive thread (qsp_session_keepalive.cpp).
namespace qsp_keepalive {

// The thread's times fall on a grid of slices of this many ms from its start: pings and
// heartbeats go out on it. Between them the thread sleeps (a stop request wakes it).
constexpr uint64_t kSliceMs = 100;

// Slices from now until the heartbeat falls due: the first slice after which more than
// `interval_ms` have passed since the last mark, `gap_ms` ago (at least 1; 1 without a mark,
// whose gap is the largest value).
uint64_t SlicesUntilHeartbeat(uint64_t gap_ms, uint64_t interval_ms);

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
