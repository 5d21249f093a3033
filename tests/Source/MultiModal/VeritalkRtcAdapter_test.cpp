// The dialog class's default RTC session: OLRTCManager on the installed kit, seen through the
// dialog class's interface.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Source/MultiModal/OLRTCManagerHarness.h"
#include "Source/MultiModal/VeritalkRtcAdapter.h"

namespace {

using testing_support::WaitUntil;

// Callbacks may arrive on other threads, so each one is turned into a text line in events_, and
// the tests poll Count until the expected line is there.
class VeritalkRtcAdapterTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  VeritalkRtcAdapterTest() : LoopbackSessionFixture(false) { kit_->Issue(Issued()); }
  // Runs before the members are destroyed, which matters because the session's callbacks hold this
  // and write to mutex_ and events_. Left to member order, session_ would be destroyed last, after
  // the lock and list its callbacks use.
  ~VeritalkRtcAdapterTest() override {
    StopNotifications();
    session_.reset();
  }

  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(what));
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Compares whole lines, so "not joined" never counts as "joined".
    for (const auto& e : events_) n += e == what ? 1 : 0;
    return n;
  }

  std::shared_ptr<VeritalkRtcSession> session_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(VeritalkRtcAdapterTest, DefaultFactoryMakesAManagerBackedSession) {
  // Runs with both player values to show that the third factory argument reaches
  // useExternalAudioPlayer and isn't a fixed answer.
  for (bool player : {false, true}) {
    auto made = VeritalkRtcSession::defaultFactory()(false, true, player, false);
    auto adapter = std::dynamic_pointer_cast<VeritalkRtcAdapter>(made);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(adapter->manager(), nullptr);
    EXPECT_EQ(made->useExternalAudioPlayer(), player);
    EXPECT_TRUE(adapter->manager()->useExternalAudioRecorder());
  }
}

TEST_F(VeritalkRtcAdapterTest, CredentialsJoinAndTheSessionsEventsReachItsSlots) {
  session_ = VeritalkRtcSession::defaultFactory()(false, true, false, false);
  ASSERT_NE(session_, nullptr);
  session_->dataChannelMsgCallback = [this](const std::string& uid, const VeritalkRtcSession::Dictionary& d) {
    // Builds lines such as "Started from loopback-agent"; a null dictionary is recorded as "none"
    // instead of being dereferenced.
    Add((d ? (*d)["payload"]["output"]["event"].asString() : std::string("none")) + " from " + uid);
  };
  session_->seiInfoCallback = [this](const std::string& uid, const std::vector<uint8_t>& bytes) {
    Add("sei " + std::string(bytes.begin(), bytes.end()) + " from " + uid);
  };
  session_->connectionStatusChanged = [this](RTCConnectionStatus) { Add("status"); };
  session_->onLocalDeviceError = [this](const OLError&) { Add("device error"); };

  const auto issued = Issued();
  VeritalkRtcCredentials credentials{issued.appId, issued.channelId, issued.userId,
                                     issued.nonce, issued.timestamp, issued.token};
  session_->setChannelAuth(credentials, std::string("loopback-agent"));
  session_->joinRTCChannel([this](bool ok) { Add(ok ? "joined" : "not joined"); });
  // A failed join records "not joined", so this wait runs out and the test stops before it looks
  // at the engine.
  ASSERT_TRUE(WaitUntil([&] { return Count("joined") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Count("Started from loopback-agent") == 1; }));

  const auto joined = Engine()->JoinedAuth();
  // Must be an ASSERT, since the lines below index joined[0].
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]->token(), issued.token);
  EXPECT_EQ(joined[0]->channelId(), issued.channelId);

  Engine()->InjectSei("loopback-agent", 5, {'h', 'i'});
  Engine()->InjectConnectionStatus(3);
  Engine()->InjectDeviceException(1, 1, std::string("mic"));
  ASSERT_TRUE(WaitUntil([&] { return Count("sei hi from loopback-agent") == 1; }));
  // The slot records "status" without the value, so several reports look alike and at least one is
  // enough; the device error must come exactly once.
  ASSERT_TRUE(WaitUntil([&] { return Count("status") >= 1 && Count("device error") == 1; }));

  convjson::Value message(convjson::objectValue);
  message["header"]["action"] = "continue-task";
  session_->sendDataChannelMsg(message);
  EXPECT_TRUE(Engine()->WaitForCall("sendDataChannelMessage"));
  // Null data with a non-zero length is answered with -1.
  EXPECT_EQ(session_->pushUserAudioData(nullptr, 2), -1);
  EXPECT_TRUE(session_->leaveRTCChannel());
}

TEST_F(VeritalkRtcAdapterTest, EventsAfterTheSessionIsGoneAreDropped) {
  auto made = VeritalkRtcSession::defaultFactory()(false, false, false, false);
  // The pointer made by the cast dies with this statement, so made is the only session reference
  // the test keeps and the reset below really lets go of it.
  auto manager = std::dynamic_pointer_cast<VeritalkRtcAdapter>(made)->manager();
  made->seiInfoCallback = [this](const std::string&, const std::vector<uint8_t>&) { Add("sei"); };
  made.reset();
  // Calls the manager's slot directly on this thread, with no engine in between, to act as an
  // event that comes late.
  manager->seiInfoCallback("agent", std::vector<uint8_t>{1});
  EXPECT_EQ(Count("sei"), 0u);
}

}  // namespace
