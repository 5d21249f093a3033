#ifndef SPEECH_CLIENT_TRANSPORT_NETWORKLATENCYSTAT_H_
#define SPEECH_CLIENT_TRANSPORT_NETWORKLATENCYSTAT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace transport {

struct NetworkLatencyItem {
  uint64_t pingMs = 0;
  uint64_t pongMs = 0;  // 0 while the pong is pending
};

// Ping/pong round trips of one connection and the keep-alive thread's action times. All
// times are milliseconds of the monotonic clock (NowMs()); pass NowMs() to the insert
// operations. Thread-safe: the ping thread inserts pings, the receive thread completes and
// averages them.
class NetworkLatencyStat {
 public:
  // Monotonic milliseconds, the clock of every time in this class.
  static uint64_t NowMs();

  void insertPingEvent(uint64_t ms);
  void insertPingEvent() { insertPingEvent(NowMs()); }
  // Completes the only pending ping; with none or several pending, forgets every entry.
  void insertPongEvent(uint64_t ms);
  // Average round trip of the completed entries, which are then forgotten; 0 when none.
  uint64_t getLatencyMS();
  // Marks now as the last action (and, when `heartbeat`, the last heartbeat).
  void setLastActionTimestamp(bool heartbeat);
  // Milliseconds since the last action; the largest value before any action was marked, so
  // a set heartbeat interval is exceeded at the first check.
  uint64_t getLastActionTimestampGap() const;
  // Milliseconds since the last heartbeat mark (since the clock's origin before any).
  uint64_t getHeartBeatLatencyNow() const;
  // Number of entries kept (tests).
  size_t ItemCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<NetworkLatencyItem> items;  // guarded by mutex_
  std::atomic<uint64_t> lastActionMs{0};
  std::atomic<uint64_t> lastHeartBeatMs{0};
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_NETWORKLATENCYSTAT_H_
