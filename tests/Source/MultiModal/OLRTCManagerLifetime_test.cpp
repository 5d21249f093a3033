/*
 * Checks that releasing a session frees it and destroys its engine, also when another session
 * follows at once or when notifications are still arriving. Engine destruction is queued on the
 * kit's calls, so the tests flush that queue or wait for the destroy count before judging it. The
 * last test runs host calls and injected notifications on several threads at once, over many
 * sessions. A weak pointer to the session tells when the last owner has let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"

namespace {

using olrtc_harness::CountOf;
using olrtc_harness::Logged;
using testing_support::WaitUntil;

// The main queue has its own thread here, so these tests can block in a wait without pumping it.
class OLRTCManagerLifetimeTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  OLRTCManagerLifetimeTest() : LoopbackSessionFixture(false) { kit_->Issue(Issued()); }
  ~OLRTCManagerLifetimeTest() override { StopNotifications(); }

  // Joins and waits for the agent's Started. The counters live on the heap: the agent's
  // next messages and a late join result may arrive after this returns.
  void JoinAndWaitForStarted(const std::shared_ptr<OLRTCManager>& session) {
    auto messages = std::make_shared<std::atomic<int>>(0);
    auto joined = std::make_shared<std::atomic<bool>>(false);
    // The callbacks own their counters and do not capture the session. Capturing the session's
    // shared pointer would make the session own itself, and it would never expire.
    session->dataChannelMsgCallback = [messages](const std::string&, const OLRTCManager::Dictionary&) { ++*messages; };
    session->setChannelAuth(Auth(), std::string("loopback-agent"));
    session->joinRTCChannel([joined](bool ok) { *joined = ok; });
    // Waits for both signals, since the test relies on a successful join as well as on a delivered
    // message.
    ASSERT_TRUE(WaitUntil([&] { return joined->load() && messages->load() >= 1; }));
  }
};

TEST_F(OLRTCManagerLifetimeTest, ReleaseAfterAJoinDestroysTheEngineOnceAndFreesTheSession) {
  auto session = OLRTCManager::create(true, true, false);
  // Holding the engine here lets the test inspect it after the kit has destroyed it.
  auto engine = Engine();
  JoinAndWaitForStarted(session);
  std::weak_ptr<OLRTCManager> gone = session;
  session.reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); })) << "nothing keeps the session";
  ASSERT_TRUE(kit_->WaitForDestroyCount(1));
  // The count may reach one while another destroy is still queued. Flushing first makes the exact
  // comparison below catch a second one.
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(kit_->DestroyCount(), 1);
  EXPECT_TRUE(engine->IsShutDown());
  EXPECT_FALSE(engine->HasAudioObserver()) << "held weakly";
}

TEST_F(OLRTCManagerLifetimeTest, ReleaseWithoutAJoinAlsoDestroysOnce) {
  { auto session = OLRTCManager::create(false, false, false); }
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(kit_->DestroyCount(), 1);
}

// The static destroy does not mark the session as finished: releasing it afterwards destroys once
// more, so the count goes from 1 to 2.
TEST_F(OLRTCManagerLifetimeTest, TheClassWideDestroyLogsAndDestroys) {
  auto session = OLRTCManager::create(false, false, false);
  OLRTCManager::destroy();
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(kit_->DestroyCount(), 1);
  EXPECT_EQ(CountOf(Logged(console_, "INFO"), "[RTC] destroy start"), 1);
  session.reset();
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(kit_->DestroyCount(), 2);
}

// The old session's destroy has to run before the new session's set-up. In the other order it
// would hit the engine the new session had just been given.
TEST_F(OLRTCManagerLifetimeTest, ASessionMadeRightAfterAReleaseGetsAFreshEngine) {
  auto first = OLRTCManager::create(false, true, false);
  // Keeping this pointer also stops the old engine's address from being reused, so comparing the
  // two pointers below is meaningful.
  auto first_engine = Engine();
  first.reset();  // its destroy is queued ahead of the next set-up
  auto second = OLRTCManager::create(false, true, false);
  auto second_engine = Engine();
  ASSERT_NE(second_engine, nullptr);
  EXPECT_NE(second_engine, first_engine);
  EXPECT_TRUE(first_engine->IsShutDown());
  EXPECT_FALSE(second_engine->IsShutDown());
  EXPECT_EQ(kit_->DestroyCount(), 1);
  JoinAndWaitForStarted(second);
}

// The host thread joins, leaves, pushes audio, sends and releases while the notifier thread
// delivers every kind of notification; meant for the sanitizer builds.
TEST_F(OLRTCManagerLifetimeTest, HostCallsRaceNotificationsCleanly) {
  constexpr int kRounds = 12;
  // Declared outside the loop, so a callback that is still running when its session is released
  // counts into a live variable.
  std::atomic<int> callbacks{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The two varying flags go through all four combinations: rounds 0 to 3 give true/true,
    // false/false, true/false and false/true.
    auto session = OLRTCManager::create(round % 2 == 0, true, round % 3 == 0);
    auto engine = Engine();
    ASSERT_NE(engine, nullptr);
    session->dataChannelMsgCallback = [&](const std::string&, const OLRTCManager::Dictionary&) { ++callbacks; };
    session->remoteAudioFrameCallback = [&](const AudioFrame& f) { callbacks += f.numOfSamples() > 0 ? 1 : 0; };
    session->seiInfoCallback = [&](const std::string&, const std::vector<uint8_t>&) { ++callbacks; };
    session->onPlayoutVolumeChanged = [&](float) { ++callbacks; };
    session->onRecordVolumeChanged = [&](float) { ++callbacks; };
    session->connectionStatusChanged = [&](RTCConnectionStatus) { ++callbacks; };
    session->onLocalDeviceError = [&](const OLError&) { ++callbacks; };
    session->firstFrameCallback = [&](int32_t) { ++callbacks; };

    std::atomic<bool> stop{false};
    // Captures the engine by value, because it goes on injecting after the session has been
    // released. The remainders vary the values from turn to turn, for example tracks 2 and 1
    // alternately.
    std::thread injector([&, engine] {
      int i = 0;
      while (!stop.load()) {
        engine->InjectVolumes(std::vector<platform::rtc::UserVolumeInfo>{{"0", i % 256}, {"agent", 10}});
        engine->InjectSei("agent", 5, {1, 2, 3});
        engine->InjectDataChannelText("agent", "{\"n\":" + std::to_string(i) + "}");
        engine->InjectRemoteTrack("agent", 1, i % 2 ? 1 : 2);
        engine->InjectRemoteAudio(std::string("agent"), std::vector<int16_t>(160, static_cast<int16_t>(i)));
        engine->InjectConnectionStatus(i % 7);
        engine->InjectDeviceException(1, i % 15, std::nullopt);
        engine->InjectFirstVideoFrame("agent", 1, i);
        ++i;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Uses the session by reference, so it has to be joined before the session is reset. The
    // length is passed in bytes: 320 samples make 640.
    std::thread pusher([&] {
      std::vector<int16_t> pcm(320, 7);
      convjson::Value command(convjson::objectValue);
      command["payload"]["input"]["directive"] = "RequestToRespond";
      for (int i = 0; i < 40; ++i) {
        session->pushUserAudioData(pcm.data(), static_cast<int32_t>(pcm.size() * 2));
        if (i % 10 == 0) session->sendDataChannelMsg(command);
        // Stores a different made-up address each turn, while track notifications may be reading
        // the stored view.
        session->setRemoteView(reinterpret_cast<void*>(static_cast<uintptr_t>(0x100 + i)));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    session->setChannelAuth(Auth(), std::string("loopback-agent"));
    for (int j = 0; j < 3; ++j) {
      session->joinRTCChannel([&](bool) { ++callbacks; });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      session->setAudioMute(j % 2 == 0);
      session->muteLocalMic(j % 2 == 1);
      if (j == 1) session->leaveRTCChannel();
    }
    pusher.join();
    // Released while the notifier is still busy.
    std::weak_ptr<OLRTCManager> gone = session;
    session.reset();
    stop = true;
    // Joined before the assertions below: a failed one returns early, and destroying a thread that
    // is still joinable terminates the process.
    injector.join();
    ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
    // The kit lives through all rounds, so its count is cumulative and round 0 waits for 1.
    ASSERT_TRUE(kit_->WaitForDestroyCount(round + 1));
  }
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(kit_->DestroyCount(), kRounds);
  // How many callbacks arrive depends on timing, so the test asks just for some.
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
