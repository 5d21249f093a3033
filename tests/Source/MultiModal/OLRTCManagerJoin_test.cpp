/*
 * Drives a session's join and leave against the loopback engine and checks the calls made, the
 * answers given and the five-second watchdog that starts with a join. Join results arrive on the
 * engine's notifier thread, while the watchdog ticks and reports on the main thread, which here is
 * the test thread. Callbacks from both write into one mutex-guarded record that the test bodies
 * read. A test therefore waits for the completion, pumps the main queue where work was posted to
 * it, and moves the test clock by hand to make the countdown run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace {

using namespace std::chrono_literals;
using olrtc_harness::CountOf;
using olrtc_harness::Logged;
using testing_support::WaitUntil;

// What reached the session's callbacks, with the thread each came on.
struct JoinRecord {
  // Callbacks write on the notifier thread or the main thread while the test thread reads. The
  // mutex is not recursive, so a test that holds it must not call Completions() or Errors(), which
  // take it themselves.
  std::mutex mutex;
  // One entry per completion in order of arrival, so back() is the latest join's answer.
  std::vector<bool> completions;            // guarded by mutex
  // Replaced at every completion. Copying the calls at that moment is what lets a test prove that
  // something happened before the completion and not just near it.
  std::vector<std::string> calls_at_completion;  // guarded by mutex: the engine's calls then
  std::thread::id completion_thread;        // guarded by mutex
  std::vector<OLError> errors;              // guarded by mutex
  // Filled together with errors, so equal indexes belong to the same report.
  std::vector<std::thread::id> error_threads;  // guarded by mutex

  size_t Completions() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }
  size_t Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// The test thread acts as the main thread, so work posted to the main queue waits until a test
// pumps it. That makes it possible to look at the state before a posted task has run.
class OLRTCManagerJoinTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  OLRTCManagerJoinTest() : LoopbackSessionFixture(true) { kit_->Issue(Issued()); }
  // Notifications must end here, while record_ still exists. The base class destructor stops them
  // too, but by then the members of this class are already destroyed.
  ~OLRTCManagerJoinTest() override { StopNotifications(); }

  // A session whose errors are recorded; the agent says nothing unless `agent_speaks`.
  std::shared_ptr<OLRTCManager> Make(bool agent_speaks = false) {
    // Set before the session is created, so that an unexpected Started message cannot end the
    // watchdog in the tests that count its ticks.
    kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.agent.send_started = agent_speaks; });
    auto session = OLRTCManager::create(false, true, false);
    session->onLocalDeviceError = [this](const OLError& error) {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.errors.push_back(error);
      record_.error_threads.push_back(std::this_thread::get_id());
    };
    return session;
  }

  // Builds a completion that notes the answer, the engine's calls so far and the thread it ran on.
  // It captures the fixture, so it must not run after the fixture's destructor has stopped the
  // notifications.
  OLRTCManager::JoinCompletion Completion() {
    return [this](bool joined) {
      auto engine = kit_->Engine();
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.completions.push_back(joined);
      record_.calls_at_completion = engine ? engine->CallTexts() : std::vector<std::string>();
      record_.completion_thread = std::this_thread::get_id();
    };
  }

  // The watchdog's ticks as printed, read from the console. The prefix is 15 characters long, so
  // "remainingTime: 4.0" gives "4.0".
  std::vector<std::string> Ticks() const {
    std::vector<std::string> ticks;
    for (const auto& line : console_.Lines()) {
      if (olrtc_harness::StartsWith(line, "remainingTime: ")) ticks.push_back(line.substr(15));
    }
    return ticks;
  }

  platform::TestClock clock_;
  JoinRecord record_;
};

// One session joins three times with a different engine result each time. Zero alone counts as
// joined; both the negative and the positive code answer false, and the volume is set in all three
// cases.
TEST_F(OLRTCManagerJoinTest, TheResultSetsThePlayoutVolumeAndThenCompletesOnTheSdkThread) {
  struct Case {
    std::optional<int32_t> result;
    bool joined;
  } cases[] = {{0, true}, {-1, false}, {17, false}};
  auto session = Make();
  session->setChannelAuth(Auth(), std::string("loopback-agent"));
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.result);
    kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.join_result = c.result; });
    auto engine = Engine();
    // Drops the calls of the set-up and of earlier rounds, so the list seen at the completion
    // belongs to this join.
    engine->ClearCalls();
    const size_t before = record_.Completions();
    session->joinRTCChannel(Completion());
    // The result comes from another thread, so the count is awaited. Comparing with the count
    // taken before the join keeps earlier rounds from satisfying the wait.
    ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == before + 1; }));
    std::lock_guard<std::mutex> lock(record_.mutex);
    EXPECT_EQ(record_.completions.back(), c.joined);
    EXPECT_EQ(record_.completion_thread, engine->NotifierId());
    ASSERT_FALSE(record_.calls_at_completion.empty());
    EXPECT_EQ(record_.calls_at_completion.back(), "setPlayoutVolume(100)") << "set before the completion";
    std::vector<std::string> expected = {"leaveChannel()", "subscribeRemoteMediaStream(loopback-agent, 3, true, true)",
                                         "joinChannel({appId: app-1, channelId: chan-1, userId: user-1, nonce: , "
                                         "timestamp: 1700000000, token: tok-secret-123}, user-1)"};
    std::vector<std::string> head(record_.calls_at_completion.begin(), record_.calls_at_completion.end());
    // View calls depend on when remote track notifications are handled, so they are taken out
    // before the fixed order of leave, subscribe and join is compared.
    head.erase(std::remove_if(head.begin(), head.end(),
                              [](const std::string& t) { return olrtc_harness::StartsWith(t, "setRemoteViewConfig"); }),
               head.end());
    // Removes the volume call already checked above, leaving what came before the result.
    head.pop_back();
    EXPECT_EQ(head, expected);
  }
  const auto warnings = Logged(console_, "WARNING");
  EXPECT_EQ(CountOf(warnings, "[RTC] joinChannel result 1: error:0 channel:chan-1 userId:user-1"), 1);
  EXPECT_EQ(CountOf(warnings, "[RTC] joinChannel result 1: error:-1 channel:chan-1 userId:user-1"), 1);
  EXPECT_EQ(CountOf(warnings, "[RTC] joinChannel result 1: error:17 channel:chan-1 userId:user-1"), 1);
}

// Differs from the issued credentials in the token alone, which is enough for the join to answer
// false.
TEST_F(OLRTCManagerJoinTest, JoinWithCredentialsThatWereNotIssuedFails) {
  auto session = Make();
  session->setChannelAuth(RTCAuthInfo("app-1", "chan-1", "user-1", "", 1700000000, "tok-wrong"), std::nullopt);
  session->joinRTCChannel(Completion());
  ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == 1; }));
  std::lock_guard<std::mutex> lock(record_.mutex);
  EXPECT_FALSE(record_.completions.back());
}

// Joins twice with different credentials and compares what the engine received. Both joins hand
// over the same object, so after the second setChannelAuth the first entry shows the new values as
// well.
TEST_F(OLRTCManagerJoinTest, CredentialsRefillOneObjectAndAnAbsentRemoteIdSubscribesNothing) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::string("loopback-agent"));
  session->joinRTCChannel(Completion());
  // A leave (the next join's) before the result would drop it.
  ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == 1; }));
  session->setChannelAuth(RTCAuthInfo("app-2", "chan-2", "user-2", "n-2", -5, "tok2-another-secret"), std::nullopt);
  session->joinRTCChannel(Completion());
  // The second credentials were not issued to the kit. The wait therefore counts completions and
  // does not ask for a successful one.
  ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == 2; }));

  auto engine = Engine();
  auto joined = engine->JoinedAuth();
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].get(), joined[1].get()) << "one credentials object, refilled";
  EXPECT_EQ(joined[1]->appId(), "app-2");
  EXPECT_EQ(joined[1]->channelId(), "chan-2");
  EXPECT_EQ(joined[1]->userId(), "user-2");
  EXPECT_EQ(joined[1]->nonce(), "n-2");
  EXPECT_EQ(joined[1]->timestamp(), -5);
  EXPECT_EQ(joined[1]->token(), "tok2-another-secret");
  // The second setChannelAuth passes no remote id, and this must also clear the first one; a
  // remembered id would give a second subscription.
  EXPECT_EQ(engine->CallsNamed("subscribeRemoteMediaStream").size(), 1u) << "only the first join subscribes";
  const auto joins = engine->CallsNamed("joinChannel");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_TRUE(olrtc_harness::StartsWith(joins[1], "joinChannel({appId: app-2,"));
  EXPECT_NE(joins[1].find("}, user-2)"), std::string::npos) << "the user id is the name";

  // The logged token is cut to its first four characters followed by its full length:
  // "tok-secret-123" has 14 characters and becomes "tok-…(14)".
  const auto debug = Logged(console_, "DEBUG");
  EXPECT_EQ(CountOf(debug, "[RTC] setChannelAuth: RTCAuthInfo(appId: \"app-1\", channelId: \"chan-1\", userId: "
                           "\"user-1\", nonce: \"\", timestamp: 1700000000, token: \"tok-…(14)\")"),
            1);
  EXPECT_EQ(CountOf(debug, "[RTC] setChannelAuth: RTCAuthInfo(appId: \"app-2\", channelId: \"chan-2\", userId: "
                           "\"user-2\", nonce: \"n-2\", timestamp: -5, token: \"tok2…(19)\")"),
            1);
  // Searches the whole console, so a token printed by any logger at any level fails the test. For
  // the second token the part after the shown prefix is looked for.
  for (const auto& line : console_.Lines()) {
    EXPECT_EQ(line.find("tok-secret-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("another-secret"), std::string::npos) << line;
  }
}

// The countdown prints 5.0 at the join, 4.0 to 1.0 during the next four seconds, and 0.0 together
// with the error at the fifth. The extra 20 seconds show that it neither ticks nor reports again.
TEST_F(OLRTCManagerJoinTest, WithoutAMessageTheWatchdogFiresOnceOnTheMainThreadAfterSixTicks) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::nullopt);
  session->joinRTCChannel(Completion());
  ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == 1; }));
  EXPECT_EQ(Ticks(), (std::vector<std::string>{"5.0"})) << "the first tick comes at once";
  clock_.Advance(4s);
  EXPECT_EQ(record_.Errors(), 0u);
  clock_.Advance(1s);
  clock_.Advance(20s);
  EXPECT_EQ(Ticks(), (std::vector<std::string>{"5.0", "4.0", "3.0", "2.0", "1.0", "0.0"}));
  std::lock_guard<std::mutex> lock(record_.mutex);
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ(record_.errors[0].key(), "RTCException.1003");
  EXPECT_EQ(record_.errors[0].message(), std::optional<std::string>("RTC connect timeout!"));
  EXPECT_EQ(record_.error_threads[0], std::this_thread::get_id()) << "the main thread";

  // The error line comes after the sixth tick.
  const auto lines = console_.Lines();
  // Lines() and RawLines() are read by the same index: the first gives the text, the second the
  // level letter.
  const auto raw = console_.RawLines();
  size_t last_tick = 0;
  size_t error_line = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "remainingTime: 0.0") last_tick = i;
    if (testing_support::ConsoleCapture::LevelOf(raw[i]) == 'E') error_line = i;
  }
  EXPECT_GT(error_line, last_tick);
  EXPECT_EQ(Logged(console_, "ERROR"),
            (std::vector<std::string>{"[RTC] onOccurError : 1003 and message: RTC connect timeout!"}));
}

// The payload is not JSON, which shows that the arrival of a message ends the countdown, whether
// or not it can be parsed.
TEST_F(OLRTCManagerJoinTest, AMessageAtFourSecondsEndsTheWatchdog) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::nullopt);
  session->joinRTCChannel(Completion());
  clock_.Advance(4s);
  auto engine = Engine();
  engine->InjectDataChannelText("loopback-agent", "not json at all");
  // First the notifier must have delivered the message, then the main queue must be pumped,
  // because the timer is cancelled there. Advancing the clock before both would let the watchdog
  // fire.
  ASSERT_TRUE(engine->WaitIdle());
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return console_.Count("cancel timer") == 1; }));
  clock_.Advance(20s);
  EXPECT_EQ(record_.Errors(), 0u);
  EXPECT_EQ(Ticks(), (std::vector<std::string>{"5.0", "4.0", "3.0", "2.0", "1.0"}));
}

TEST_F(OLRTCManagerJoinTest, TheAgentsStartedMessageEndsTheWatchdog) {
  auto session = Make(true);
  session->setChannelAuth(Auth(), std::nullopt);
  session->joinRTCChannel(Completion());
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return console_.Count("cancel timer") == 1; }));
  clock_.Advance(20s);
  EXPECT_EQ(record_.Errors(), 0u);
}

// The order on the main queue matters here: the start was posted first and the cancel second.
// Pumping runs them in that order, so one tick is printed and then the new timer is cancelled.
TEST_F(OLRTCManagerJoinTest, AMessageBeforeTheWatchdogTaskRanStillEndsTheNewWatchdog) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::nullopt);
  // Joined from another thread: the watchdog's start waits on the main queue, unpumped.
  std::thread host([&] { session->joinRTCChannel(Completion()); });
  host.join();
  auto engine = Engine();
  engine->InjectDataChannelText("loopback-agent", "{\"early\":true}");
  ASSERT_TRUE(engine->WaitIdle());
  EXPECT_TRUE(Ticks().empty()) << "not started yet";
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return console_.Count("cancel timer") == 1; }));
  EXPECT_EQ(Ticks(), (std::vector<std::string>{"5.0"}));
  clock_.Advance(20s);
  EXPECT_EQ(record_.Errors(), 0u);
}

// The first countdown would end at 5 seconds and the second, begun at 3, ends at 8. No error at 6
// shows that the first was replaced, and one error at 8 shows that the second ran in full.
TEST_F(OLRTCManagerJoinTest, ASecondJoinReplacesTheWatchdogAndLeavesFirst) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::nullopt);
  session->joinRTCChannel(Completion());
  clock_.Advance(3s);
  session->joinRTCChannel(Completion());
  clock_.Advance(3s);
  EXPECT_EQ(record_.Errors(), 0u) << "the first countdown is gone";
  clock_.Advance(2s);
  EXPECT_EQ(record_.Errors(), 1u);
  clock_.Advance(20s);
  EXPECT_EQ(record_.Errors(), 1u);
  const auto info = Logged(console_, "INFO");
  EXPECT_EQ(CountOf(info, "[RTC] joinChannel called."), 2);
  // No test line calls leave, so these two come from the joins: each leaves before it joins, the
  // first one included.
  EXPECT_EQ(CountOf(info, "[RTC] leaveChannel: 0"), 2);
}

// The watchdog waits for a message and not for a join result, so it still reports after a failed
// join or a leave.
TEST_F(OLRTCManagerJoinTest, NeitherAFailedJoinNorALeaveStopsTheWatchdog) {
  struct Case {
    const char* what;
    int32_t join_result;
    bool leave;
  } cases[] = {{"failed join", -1, false}, {"leave", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = Make();
    const size_t errors = record_.Errors();
    kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.join_result = c.join_result; });
    session->setChannelAuth(Auth(), std::nullopt);
    session->joinRTCChannel(Completion());
    // Awaited before the leave, since leaving earlier would drop the pending result.
    ASSERT_TRUE(WaitUntil([&] { return record_.Completions() > 0; }));
    if (c.leave) {
      EXPECT_TRUE(session->leaveRTCChannel());
    }
    clock_.Advance(5s);
    EXPECT_EQ(record_.Errors(), errors + 1);
    std::lock_guard<std::mutex> lock(record_.mutex);
    EXPECT_EQ(record_.errors.back().key(), "RTCException.1003");
    // Emptied so that the wait for more than zero completions works again in the next round.
    record_.completions.clear();
  }
}

// Nothing can join: the completion says so at once (once, false), and the watchdog still fires.
TEST_F(OLRTCManagerJoinTest, WithoutCredentialsOrWithoutAKitTheJoinFailsAtOnceAndTheWatchdogFires) {
  // The round with a kit must come first, because SetKit(nullptr) stays in force for the rest of
  // the test.
  for (bool has_kit : {true, false}) {
    SCOPED_TRACE(has_kit ? "no credentials" : "no kit");
    if (!has_kit) platform::rtc::SetKit(nullptr);
    auto session = Make();
    // With credentials supplied, the absent kit is the sole reason for this round's failure.
    if (!has_kit) session->setChannelAuth(Auth(), std::string("loopback-agent"));
    auto engine = Engine();
    if (engine) engine->ClearCalls();
    console_.Clear();
    const size_t errors = record_.Errors();
    const size_t completions = record_.Completions();
    session->joinRTCChannel(Completion());
    // Checked without waiting, as this failure is reported inside the call and not by the notifier
    // thread.
    EXPECT_EQ(record_.Completions(), completions + 1) << "the failure comes before the call returns";
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      EXPECT_FALSE(record_.completions.back());
    }
    // With an engine, its call list shows the leave and no join or subscription. Without one, the
    // leave can be seen just by its logged -1.
    if (engine) {
      EXPECT_EQ(engine->CallTexts(), (std::vector<std::string>{"leaveChannel()"}));
    } else {
      EXPECT_EQ(CountOf(Logged(console_, "INFO"), "[RTC] leaveChannel: -1"), 1);
    }
    clock_.Advance(5s);
    EXPECT_EQ(record_.Errors(), errors + 1);
    EXPECT_EQ(record_.Completions(), completions + 1) << "the completion comes once";
  }
}

// Leaving needs no earlier join. The engine's own number is logged, while the caller gets true for
// 0 and false for -5.
TEST_F(OLRTCManagerJoinTest, LeaveAnswersTrueOnlyForTheEnginesZero) {
  auto session = Make();
  EXPECT_TRUE(session->leaveRTCChannel());
  kit_->Configure([](testing_support::LoopbackRtcSettings& s) { s.leave_result = -5; });
  EXPECT_FALSE(session->leaveRTCChannel());
  const auto info = Logged(console_, "INFO");
  EXPECT_EQ(CountOf(info, "[RTC] leaveChannel: 0"), 1);
  EXPECT_EQ(CountOf(info, "[RTC] leaveChannel: -5"), 1);
}

// The countdown must not keep the session alive or report for it. The test first waits until the
// session is really gone, then runs the main queue once and moves far past the five seconds.
TEST_F(OLRTCManagerJoinTest, AReleasedSessionsWatchdogReportsNothing) {
  auto session = Make();
  session->setChannelAuth(Auth(), std::nullopt);
  session->joinRTCChannel(Completion());
  ASSERT_TRUE(WaitUntil([&] { return record_.Completions() == 1; }));
  std::weak_ptr<OLRTCManager> gone = session;
  session.reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
  platform::MainQueueRunOnce();
  clock_.Advance(20s);
  EXPECT_EQ(record_.Errors(), 0u);
}

}  // namespace
