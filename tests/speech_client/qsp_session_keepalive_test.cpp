// The keep-alive thread of a session: the interval rule, the counting of failed pings (three
// in a row keep the thread, the fourth ends it), and which flavours take "PingIntervalMs".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qsp_dialog_harness.h"
#include "speech_client/qsp_keepalive_rules.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/qsp_session_base.h"
#include "speech_client/task_protocol_commands.h"
#include "support/conv_log_collector.h"
#include "support/misbehaving_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ConvLogCollector;

// Polls the log until `text` has appeared `count` times; false at the deadline.
bool WaitForLog(ConvLogCollector* logs, const std::string& text, int count,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (logs->Count(text) < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(KeepAliveRulesTest, IntervalsBelowOneSecondMeanTenSeconds) {
  const struct {
    uint64_t interval_ms;
    uint64_t slices;
  } cases[] = {{0, 100}, {1, 100}, {999, 100}, {1000, 10}, {1099, 10}, {2000, 20}, {20000, 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.slices, qsp_keepalive::SlicesBetweenPings(c.interval_ms)) << c.interval_ms;
  }
}

// The thread sleeps to the slice at which more than the interval has passed since the mark.
TEST(KeepAliveRulesTest, TheHeartbeatWakesTheThreadOnlyWhenItIsDue) {
  const uint64_t never = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t gap_ms;
    uint64_t interval_ms;
    uint64_t slices;
  } cases[] = {
      {never, 20000, 1},   // no mark yet: the first slice
      {20001, 20000, 1},   // overdue
      {20000, 20000, 1},   // one more slice makes it more than the interval
      {0, 20000, 201},     // just sent: the first slice past 20 s
      {50, 20000, 200},    // 50 + 200 x 100 > 20000
      {19950, 20000, 1},
      {19900, 20000, 2},   // 19900 + 100 is not more than 20000
      {0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.slices, qsp_keepalive::SlicesUntilHeartbeat(c.gap_ms, c.interval_ms))
        << c.gap_ms << " " << c.interval_ms;
  }
}

TEST(KeepAliveRulesTest, TheFourthFailureInARowEndsTheThread) {
  const struct {
    std::vector<int> results;
    bool go_on_after_last;
    int count_after;
  } cases[] = {
      {{-1, -1, -1}, true, 3},
      {{-1, -1, -1, -1}, false, 3},
      {{-1, -1, -1, 0, -1, -1, -1}, true, 3},  // a success in between starts the count anew
      {{-1, -2, -5, 12}, true, 0},
      {{0, 0, -1}, true, 1},
  };
  for (const auto& c : cases) {
    qsp_keepalive::PingFailures failures;
    bool go_on = true;
    for (int r : c.results) {
      ASSERT_TRUE(go_on) << "ended before the last result";
      go_on = failures.Continue(r);
    }
    EXPECT_EQ(c.go_on_after_last, go_on);
    EXPECT_EQ(c.count_after, failures.count());
  }
}

// A session whose pings always fail: the thread ends by itself after the fourth.
class FailingPingSession : public qspSessionBase {
 public:
  FailingPingSession(const std::string& url, IQspRequestParam* param)
      : qspSessionBase(url, param, this) {
    ping_interval_ms_.store(1000);  // the shortest interval that is taken as given
  }
  ~FailingPingSession() override { StopAllThreads(); }
  int ping() override {
    pings_.fetch_add(1);
    return -1;
  }
  int pings() const { return pings_.load(); }

 private:
  std::atomic<int> pings_{0};
};

TEST(KeepAliveThreadTest, FourFailedPingsInARowEndTheThread) {
  testing_support::MisbehavingPeer peer;
  ASSERT_TRUE(peer.Start("normal"));
  CorvaneRequestParam param_storage(nullptr);
  IQspRequestParam* param = &param_storage;
  param->setParam("ApiKey", "sk-keepalive-key");
  ConvLogCollector logs;
  FailingPingSession session(peer.Url(), param);
  session.startPingThread();
  ASSERT_TRUE(WaitForLog(&logs, "exit ping_thread", 1, std::chrono::seconds(20)));
  EXPECT_EQ(4, session.pings());
  EXPECT_EQ(1, logs.Count("ping failed with -1, err_cnt:3!!!"));
  EXPECT_EQ(0, logs.Count("err_cnt:4"));
}

// Flavours 2 and 3 take "PingIntervalMs" into the session; flavour 1 keeps 10 s.
TEST(KeepAliveThreadTest, FlavourOneIgnoresThePingInterval) {
  for (int flavour : {1, 2, 3}) {
    SCOPED_TRACE(flavour);
    ConvLogCollector logs;  // outlives the request and its threads
    qsp_dialog_harness::Dialog d(flavour);
    ASSERT_TRUE(d.Start());
    d.request().SetParam("PingIntervalMs", "1500");
    ASSERT_EQ(0, d.request().Connect());
    ASSERT_EQ(0, d.request().Start());
    ASSERT_TRUE(WaitForLog(&logs, "enter ping_thread", 1, std::chrono::seconds(20)));
    const std::string expected = flavour == 1 ? "with interval 0ms" : "with interval 1500ms";
    EXPECT_EQ(1, logs.Count(expected)) << logs.All();
    EXPECT_EQ(0, d.request().Stop(true));
  }
}

}  // namespace
