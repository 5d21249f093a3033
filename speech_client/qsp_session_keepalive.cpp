// The session's keep-alive thread: WebSocket pings and, when configured, heartbeat commands.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "convsdk/utils/log.h"
#include "speech_client/qsp_keepalive_rules.h"
#include "speech_client/qsp_session_base.h"
#include "speech_client/transport/AsyncBase.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "speech_client/transport/WebSocketTcp.h"

using convsdk::logsdk::Log;

namespace {
unsigned ThreadTag() {
  return static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}
constexpr const char* kTag = "qspSessionBase";
}  // namespace

void qspSessionBase::startPingThread() {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  // Checked under ping_mutex_: a close marked before waitExitPing takes that lock either
  // finds this thread to join or keeps it from starting.
  if (ping_thread_.joinable() || stopped_.load() || ClosedHere()) return;
  ping_stop_.store(false);
  Log::v(kTag, __LINE__, "[%p] pthread create ping_thread_func ->", user_);
  try {
    ping_thread_ = std::thread([this] { PingThreadLoop(); });
  } catch (const std::system_error& e) {
    Log::e(kTag, __LINE__, "[%p] ping thread not started: %s", user_, e.what());
  }
}

int qspSessionBase::waitExitPing() {
  {
    std::lock_guard<std::mutex> wait_lock(ping_wait_mutex_);
    ping_stop_.store(true);
  }
  ping_cv_.notify_all();
  // Held during the join so that a second caller waits for the same end; the keep-alive
  // thread never takes this lock.
  std::lock_guard<std::mutex> lock(ping_mutex_);
  if (ping_thread_.joinable()) {
    if (ping_thread_.get_id() == std::this_thread::get_id()) {
      Log::e(kTag, __LINE__, "[%p] waitExitPing called on the ping thread", user_);
      return 0;
    }
    Log::d(kTag, __LINE__, "[%p] waitExitPing ping thread", user_);
    ping_thread_.join();
    Log::d(kTag, __LINE__, "[%p] waitExitPing ping thread done.", user_);
  } else {
    Log::d(kTag, __LINE__, "[%p] ping thread has exit", user_);
  }
  return 0;
}

void qspSessionBase::PingThreadLoop() {
  transport::engine::SetThreadName("qsp_ping_thread");
  const uint64_t interval = ping_interval_ms_.load();
  const uint64_t heartbeat = heartbeat_interval_ms_.load();
  Log::i(kTag, __LINE__,
         "[%p] enter ping_thread with id(0x%x) with interval %lums, and heart beat interval %lums.",
         user_, ThreadTag(), static_cast<unsigned long>(interval),
         static_cast<unsigned long>(heartbeat));
  transport::WebSocketTcp* tcp = agent_->getTcp();
  if (tcp == nullptr) return;
  transport::NetworkLatencyStat& stat = tcp->latencyStat;
  const uint64_t slices = qsp_keepalive::SlicesBetweenPings(interval);
  qsp_keepalive::PingFailures failures;
  // Steady ms at which the last two pings were written; 0 before them.
  int64_t last_ping_ms = 0;
  int64_t previous_ping_ms = 0;
  // The thread sleeps until the next slice with work (a ping or a due heartbeat), not slice
  // by slice.
  const auto grid_start = std::chrono::steady_clock::now();
  const auto slice = std::chrono::milliseconds(qsp_keepalive::kSliceMs);
  uint64_t slice_now = 0;  // slices since grid_start
  while (!ping_stop_.load()) {
    const uint64_t ping_at = slice_now + slices;
    while (slice_now < ping_at) {
      uint64_t wake = ping_at;
      if (heartbeat != 0) {
        wake = std::min(wake, slice_now + qsp_keepalive::SlicesUntilHeartbeat(
                                              stat.getLastActionTimestampGap(), heartbeat));
      }
      {
        std::unique_lock<std::mutex> lock(ping_wait_mutex_);
        if (ping_cv_.wait_until(lock, grid_start + wake * slice,
                                [this] { return ping_stop_.load(); })) {
          break;
        }
      }
      slice_now = wake;
      if (heartbeat != 0 && stat.getLastActionTimestampGap() > heartbeat) {
        sendAction(kHeartBeat);
        stat.setLastActionTimestamp(true);
      }
    }
    // Two pings and a whole period after the second without a pong or any other byte: the
    // peer (or the path to it) is gone, though the socket looks open. One late pong (a busy
    // service, a congested path) is tolerated. Reported once, as a broken connection.
    if (!ping_stop_.load() && previous_ping_ms != 0 && tcp->LastReceiveMs() < previous_ping_ms) {
      const uint64_t silent_ms =
          static_cast<uint64_t>(transport::WebSocketTcp::SteadyMs() - tcp->LastReceiveMs());
      const std::string text = "no answer from the service to the keep-alive ping for " +
                               std::to_string(silent_ms) + "ms";
      Log::w(kTag, __LINE__, "[%p] %s", user_, text.c_str());
      agent_->FailUnresponsivePeer(text);
      break;
    }
    const int result = ping();
    int before = 0;
    const bool go_on = failures.Continue(result, &before);
    if (result >= 0) {
      previous_ping_ms = last_ping_ms;
      last_ping_ms = transport::WebSocketTcp::SteadyMs();
      stat.insertPingEvent(transport::NetworkLatencyStat::NowMs());
    } else {
      Log::w(kTag, __LINE__, "[%p] ping failed with %d, err_cnt:%d!!!", user_, result, before);
      if (!go_on) ping_stop_.store(true);
    }
  }
  Log::i(kTag, __LINE__, "[%p] exit ping_thread with id(0x%x)", user_, ThreadTag());
}
