/*
 * Measures ping/pong round trips and the time since the last keep-alive action. Pings wait in a
 * list until a pong completes them, and reading the average empties that list. The action times
 * are separate atomics, so reading them never waits for the list lock.
 */
#include "speech_client/transport/NetworkLatencyStat.h"

#include <chrono>
#include <limits>

namespace transport {

uint64_t NetworkLatencyStat::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void NetworkLatencyStat::insertPingEvent(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  items.push_back({ms, 0});
}

void NetworkLatencyStat::insertPongEvent(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items.empty()) return;
  NetworkLatencyItem* pending = nullptr;
  int count = 0;
  for (auto& item : items) {
    if (item.pingMs != 0 && item.pongMs == 0) {
      ++count;
      pending = &item;
    }
  }
  // With pings at 100 and 200 both pending, a pong at 250 could answer either, so the completed
  // pairs are dropped as well.
  if (count == 1) {
    pending->pongMs = ms;
  } else {
    // A lost pong or a pong without ping: the pairs cannot be matched any more.
    items.clear();
  }
}

uint64_t NetworkLatencyStat::getLatencyMS() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t sum = 0;
  uint64_t count = 0;
  for (const auto& item : items) {
    if (item.pongMs != 0 && item.pingMs != 0) {
      sum += item.pongMs >= item.pingMs ? item.pongMs - item.pingMs : 0;
      ++count;
    }
  }
  // Returning before the clear keeps a pending ping for its pong. Pairs 100/140 and 300/360 give
  // (40 + 60) / 2 = 50.
  if (count == 0) return 0;
  items.clear();
  return sum / count;
}

void NetworkLatencyStat::setLastActionTimestamp(bool heartbeat) {
  const uint64_t now = NowMs();
  lastActionMs.store(now);
  if (heartbeat) lastHeartBeatMs.store(now);
}

uint64_t NetworkLatencyStat::getLastActionTimestampGap() const {
  const uint64_t last = lastActionMs.load();
  if (last == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t now = NowMs();
  return now >= last ? now - last : 0;
}

uint64_t NetworkLatencyStat::getHeartBeatLatencyNow() const {
  // The clock is read before the mark, so a mark set in between can be newer; the comparison below
  // keeps the unsigned difference from wrapping.
  const uint64_t now = NowMs();
  const uint64_t last = lastHeartBeatMs.load();
  return now >= last ? now - last : 0;
}

size_t NetworkLatencyStat::ItemCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items.size();
}

}  // namespace transport
