/*
 * Installs recording kits in the process-wide kit slot and checks what the free functions in
 * platform::rtc return, in which order their calls reach the kit and on which thread. Calls go
 * through one kit queue: SharedInstance() and GetSdkVersion() wait a bounded time for their
 * result, while PostDestroy() only queues its work. JournalKit notes each call as it runs, and its
 * gate can block the queue so that a test can look at calls stuck behind it. Since the slot, the
 * wait and the queue outlive a test, the fixture's destructor clears the kit, resets the wait and
 * flushes the queue.
 */
#include "platform/RtcKit.h"
#include "platform/RtcKitCalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;

// An engine that is only an identity for these tests; every call answers -1.
class IdentityEngine : public platform::rtc::Engine {
 public:
  std::int32_t joinChannel(std::shared_ptr<const platform::rtc::AuthInfo>, const std::string&,
                           JoinResultHandler) override {
    return -1;
  }
  std::int32_t leaveChannel() override { return -1; }
  // The bool queries answer false, because -1 would convert to true.
  bool isInCall() override { return false; }
  std::int32_t subscribeRemoteMediaStream(const std::string&, std::int32_t, bool, bool) override { return -1; }
  std::int32_t publishLocalAudioStream(bool) override { return -1; }
  std::int32_t publishLocalVideoStream(bool) override { return -1; }
  bool isLocalVideoStreamPublished() override { return false; }
  std::int32_t setDefaultSubscribeAllRemoteAudioStreams(bool) override { return -1; }
  std::int32_t setDefaultSubscribeAllRemoteVideoStreams(bool) override { return -1; }
  std::int32_t setChannelProfile(std::int32_t) override { return -1; }
  std::int32_t setAudioProfile(std::int32_t, std::int32_t) override { return -1; }
  std::int32_t setAudioOnlyMode(bool) override { return -1; }
  std::int32_t setLogLevel(std::int32_t) override { return -1; }
  std::int32_t setParameter(const std::string&) override { return -1; }
  std::int32_t registerAudioFrameObserver(std::weak_ptr<platform::rtc::AudioFrameDelegate>) override { return -1; }
  std::int32_t enableAudioFrameObserver(bool, std::int32_t,
                                        const std::optional<platform::rtc::AudioFrameObserverConfig>&) override {
    return -1;
  }
  std::int32_t enableAudioVolumeIndication(std::int32_t, std::int32_t, std::int32_t) override { return -1; }
  std::int32_t muteAllRemoteAudioPlaying(bool) override { return -1; }
  std::int32_t muteLocalMic(bool, std::int32_t) override { return -1; }
  std::int32_t setPlayoutVolume(std::int32_t) override { return -1; }
  std::int32_t addExternalAudioStream(const platform::rtc::ExternalAudioStreamConfig&) override { return -1; }
  std::int32_t pushExternalAudioStream(std::int32_t, const platform::rtc::AudioFrame&) override { return -1; }
  std::int32_t registerVideoSampleObserver() override { return -1; }
  std::int32_t enableLocalVideo(bool) override { return -1; }
  std::int32_t startPreview() override { return -1; }
  std::int32_t stopPreview() override { return -1; }
  std::int32_t switchCamera() override { return -1; }
  std::int32_t getCurrentCameraDirection() override { return -1; }
  std::int32_t setVideoEncoderConfiguration(const platform::rtc::VideoEncoderConfiguration&) override { return -1; }
  std::int32_t setCameraCapturerConfiguration(const platform::rtc::CameraCapturerConfiguration&) override {
    return -1;
  }
  std::int32_t setLocalViewConfig(const platform::rtc::VideoCanvas&, std::int32_t) override { return -1; }
  std::int32_t setRemoteViewConfig(const std::optional<platform::rtc::VideoCanvas>&, const std::string&,
                                   std::int32_t) override {
    return -1;
  }
  std::int32_t sendDataChannelMessage(const platform::rtc::DataChannelMsg&) override { return -1; }
};

// Records the class calls it gets and the thread they run on; a gate can hold destroy().
class JournalKit : public platform::rtc::Kit {
 public:
  std::string getSdkVersion() override {
    // Note() locks mutex_ itself and a std::mutex is not recursive, so the methods here call it
    // before they take the lock, never while holding it.
    Note("version");
    // A non-empty answer, so that a test can tell it from the "" that GetSdkVersion() gives
    // without a kit or after a timeout.
    return "9.8.7";
  }
  std::shared_ptr<platform::rtc::Engine> sharedInstance(std::weak_ptr<platform::rtc::EngineDelegate> delegate,
                                                        const std::string& extras) override {
    // The extras string goes into the journal entry, which lets a test tell one sharedInstance
    // call from another.
    Note("sharedInstance " + extras);
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
    // Made on first use and kept, so repeated calls return the same pointer until destroy() drops
    // it.
    if (!engine_) engine_ = std::make_shared<IdentityEngine>();
    return engine_;
  }
  void destroy() override {
    // Waits before noting and without mutex_: a held destroy is absent from the journal, and
    // Journal() can still be read meanwhile.
    if (hold_destroy_) gate_.Wait();
    Note("destroy");
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops only the kit's own reference. A caller that still holds the engine keeps it alive; the
    // next sharedInstance() makes a new one.
    engine_.reset();
  }

  // Returns a copy taken under the lock, because the kit queue may append while the test thread
  // reads.
  std::vector<std::string> Journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::weak_ptr<platform::rtc::EngineDelegate> Delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
  }

  // A plain bool that the kit queue's thread reads, so it has to be set before SetKit() and the
  // first call.
  bool hold_destroy_ = false;  // set before the kit is used
  testing_support::QueueGate gate_;

 private:
  // Both vectors grow under one lock, so threads_[i] is the thread that made entry journal_[i].
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(what);
    threads_.push_back(std::this_thread::get_id());
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;                        // guarded by mutex_
  std::vector<std::thread::id> threads_;                    // guarded by mutex_
  std::shared_ptr<platform::rtc::Engine> engine_;          // guarded by mutex_
  // Weak, so the kit does not extend the life of the delegate it was given.
  std::weak_ptr<platform::rtc::EngineDelegate> delegate_;  // guarded by mutex_
};

// Leaves the process-wide kit state clean after each test, whatever kit or wait the test set.
class RtcKitTest : public ::testing::Test {
 protected:
  ~RtcKitTest() override {
    // Goes first, so that calls made after the test find no kit. Calls already queued keep the kit
    // they were made with, which is why a flush follows.
    platform::rtc::SetKit(nullptr);
    // One test lowers the wait to 50 ms; left that way, later tests could time out on a slow
    // machine.
    platform::rtc::SetKitCallWait(5000ms);
    EXPECT_TRUE(platform::rtc::FlushKitCalls());
  }
};

TEST_F(RtcKitTest, TheDefaultKitHasNoEngineAndNoVersion) {
  platform::rtc::SetKit(nullptr);
  EXPECT_FALSE(platform::rtc::HasKit());
  // Starts at a value the call must not leave behind, so an output that was never written fails
  // the check below. Later tests do the same.
  platform::rtc::SharedInstanceStatus status = platform::rtc::SharedInstanceStatus::kEngine;
  EXPECT_EQ(platform::rtc::SharedInstance({}, "{}", &status), nullptr);
  EXPECT_EQ(status, platform::rtc::SharedInstanceStatus::kNoEngine);
  EXPECT_EQ(platform::rtc::GetSdkVersion(), "");
  platform::rtc::PostDestroy();  // harmless
}

TEST_F(RtcKitTest, SetKitInstallsAndReturnsThePreviousKit) {
  auto first = std::make_shared<JournalKit>();
  auto second = std::make_shared<JournalKit>();
  // Null here also shows that the previous test's destructor took its kit out of the slot.
  EXPECT_EQ(platform::rtc::SetKit(first), nullptr);
  EXPECT_TRUE(platform::rtc::HasKit());
  EXPECT_EQ(platform::rtc::SetKit(second), first);
  EXPECT_EQ(platform::rtc::SetKit(nullptr), second);
  EXPECT_FALSE(platform::rtc::HasKit());
}

TEST_F(RtcKitTest, ClassCallsRunOnOneQueueInTheOrderTheyWereMade) {
  auto kit = std::make_shared<JournalKit>();
  platform::rtc::SetKit(kit);
  // Overrides nothing, since the test only compares which delegate object arrives.
  struct Delegate : platform::rtc::EngineDelegate {};
  auto delegate = std::make_shared<Delegate>();

  EXPECT_EQ(platform::rtc::GetSdkVersion(), "9.8.7");
  platform::rtc::SharedInstanceStatus status = platform::rtc::SharedInstanceStatus::kNoEngine;
  auto engine = platform::rtc::SharedInstance(delegate, "{\"a\":1}", &status);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(status, platform::rtc::SharedInstanceStatus::kEngine);
  // The kit stores a weak_ptr, so lock() has to give back the very object the test still owns.
  EXPECT_EQ(kit->Delegate().lock(), delegate) << "handed over as it came";
  EXPECT_EQ(platform::rtc::SharedInstance(delegate, "x"), engine) << "one shared engine";

  // A destroy posted from another thread before a sharedInstance runs before it.
  std::thread poster([] { platform::rtc::PostDestroy(); });
  // The join makes sure the destroy is queued before the next SharedInstance() call; without it
  // the two would race and the journal order below would vary.
  poster.join();
  auto next = platform::rtc::SharedInstance(delegate, "y");
  // `engine` still holds the old object, so its address cannot be reused and two different
  // pointers do mean two engines.
  EXPECT_NE(next, engine) << "made after the destroy";

  // Five calls in the order made: the version, two sharedInstance calls, the other thread's
  // destroy, then the sharedInstance that followed it.
  EXPECT_EQ(kit->Journal(), (std::vector<std::string>{"version", "sharedInstance {\"a\":1}", "sharedInstance x",
                                                      "destroy", "sharedInstance y"}));
  // Every entry must carry the same thread id as the first one, and that id must not be the test's
  // own thread.
  for (auto id : kit->Threads()) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, kit->Threads().front()) << "all on the kit queue";
  }
}

// A call is bound to the kit installed when it is made, not to the one installed when it runs.
TEST_F(RtcKitTest, ACallMadeWithAKitKeepsItWhenAnotherIsInstalled) {
  auto first = std::make_shared<JournalKit>();
  // Set before SetKit(), so the destroy cannot slip through before the second kit is in place.
  first->hold_destroy_ = true;
  auto second = std::make_shared<JournalKit>();
  platform::rtc::SetKit(first);
  platform::rtc::PostDestroy();  // held on the kit queue
  platform::rtc::SetKit(second);
  // Has to come before the flush, which would otherwise wait behind the held destroy.
  first->gate_.Open();
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  EXPECT_EQ(first->Journal(), (std::vector<std::string>{"destroy"}));
  // The second kit was installed while the destroy was pending, yet must have received nothing.
  EXPECT_TRUE(second->Journal().empty());
}

// The held destroy occupies the only queue, so each waiting call runs out of time behind it and
// reports no result.
TEST_F(RtcKitTest, ASharedInstanceStuckBehindAHungCallTimesOutWithoutAnEngine) {
  auto kit = std::make_shared<JournalKit>();
  kit->hold_destroy_ = true;
  platform::rtc::SetKit(kit);
  // Short, because both waiting calls below are meant to use it up; the fixture's destructor
  // raises it again.
  platform::rtc::SetKitCallWait(50ms);
  platform::rtc::PostDestroy();
  platform::rtc::SharedInstanceStatus status = platform::rtc::SharedInstanceStatus::kEngine;
  EXPECT_EQ(platform::rtc::SharedInstance({}, "late", &status), nullptr);
  EXPECT_EQ(status, platform::rtc::SharedInstanceStatus::kTimedOut);
  EXPECT_EQ(platform::rtc::GetSdkVersion(), "") << "the version call gives up too";
  kit->gate_.Open();
  // Waits until the two late calls have run as well, so the journal is complete when it is read.
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  // The late calls still ran, in order; their results were dropped.
  EXPECT_EQ(kit->Journal(), (std::vector<std::string>{"destroy", "sharedInstance late", "version"}));
}

TEST(RtcAuthInfoTest, HoldsEachFieldAsSet) {
  platform::rtc::AuthInfo auth;
  // The timestamp is the one field checked before it is set: it must start at zero and not at an
  // indeterminate value.
  EXPECT_EQ(auth.timestamp(), 0);
  auth.setAppId("app");
  auth.setChannelId("chan");
  auth.setUserId("user");
  auth.setNonce("n");
  // Negative, which shows that the field is signed and differs from its initial 0.
  auth.setTimestamp(-7);
  auth.setToken("tok");
  EXPECT_EQ(auth.appId(), "app");
  EXPECT_EQ(auth.channelId(), "chan");
  EXPECT_EQ(auth.userId(), "user");
  EXPECT_EQ(auth.nonce(), "n");
  EXPECT_EQ(auth.timestamp(), -7);
  EXPECT_EQ(auth.token(), "tok");
}

}  // namespace
