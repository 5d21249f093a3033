/*
 * Computes the keep-alive's waits in slices and decides when failed pings end it.
 */
#include "speech_client/qsp_keepalive_rules.h"

namespace qsp_keepalive {

namespace {
constexpr uint64_t kDefaultSlices = 100;  // 10 s
}  // namespace

uint64_t SlicesBetweenPings(uint64_t interval_ms) {
  return interval_ms >= 1000 ? interval_ms / kSliceMs : kDefaultSlices;
}

uint64_t SlicesUntilHeartbeat(uint64_t gap_ms, uint64_t interval_ms) {
  // Tested first because the unsigned subtraction below would wrap. Example: gap 250 and interval
  // 1000 give 750 / 100 + 1 = 8 slices, so the heartbeat falls due at 1050 ms.
  if (gap_ms > interval_ms) return 1;
  return (interval_ms - gap_ms) / kSliceMs + 1;
}

bool PingFailures::Continue(int ping_result, int* failures_before) {
  if (failures_before != nullptr) *failures_before = count_;
  if (ping_result >= 0) {
    count_ = 0;
    return true;
  }
  if (count_ < kTolerated) {
    ++count_;
    return true;
  }
  return false;
}

}  // namespace qsp_keepalive
