/*
 * Feeds engine notifications into a session through a loopback RTC engine and checks which
 * callback values, threads and log lines come out. The tests set callbacks on session_, inject
 * events on engine_, and call WaitIdle before reading results, because delivery happens on the
 * engine's notifier thread. Values cross back to the test thread through a small mutex-guarded
 * collector. Some events are injected before a callback is set, or outside a call, to show that
 * they are then logged or dropped without being handed up. A callback must therefore be assigned
 * only when the engine is idle, or an earlier event could reach it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"
#include "convsdk/utils/safe_text.h"

namespace {

using olrtc_harness::CountOf;
using olrtc_harness::Logged;
using testing_support::WaitUntil;

// Collects values from callbacks of any thread.
template <typename T>
class Collected {
 public:
  // Value and thread id are stored under one lock, so index i in both vectors belongs to the same
  // call even when several threads add at once.
  void Add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(std::move(value));
    threads_.push_back(std::this_thread::get_id());
  }
  // Returns a copy made under the lock; a reference would let the test read the vector while a
  // callback is still appending to it.
  std::vector<T> Values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<T> values_;
  std::vector<std::thread::id> threads_;
};

// Owns one session with the recorder on and detection and player off, plus the engine that the
// session was given.
class OLRTCManagerNotificationsTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  OLRTCManagerNotificationsTest() : LoopbackSessionFixture(false) {
    session_ = OLRTCManager::create(false, true, false);
    engine_ = Engine();
    // Creating the session logs set-up lines. They are cleared here because some tests compare the
    // complete list of lines at a level.
    console_.Clear();
  }
  ~OLRTCManagerNotificationsTest() override {
    // Notifications are stopped while the session is still held, and only then is the fixture's
    // reference dropped. The callbacks refer to locals of the test body, which no longer exist at
    // this point, so each test drains the engine before it returns.
    StopNotifications();
    session_.reset();
  }

  // Joins the loopback channel (the agent stays quiet), so that isInCall answers true.
  void JoinChannel() {
    // Has to be configured before the join, since a started message from the agent would add
    // notifications that the tests did not inject.
    kit_->Configure([](testing_support::LoopbackRtcSettings& s) { s.agent.send_started = false; });
    session_->setChannelAuth(Auth(), std::nullopt);
    bool joined = false;
    // Guards joined, which the join callback may write on another thread while WaitUntil polls it
    // here.
    std::mutex m;
    session_->joinRTCChannel([&](bool ok) {
      std::lock_guard<std::mutex> lock(m);
      joined = ok;
    });
    // A fatal assertion returns from this helper only; the calling test carries on after it.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return joined;
    }));
    // Lets notifications caused by the join itself drain, so that they don't mix with the ones a
    // test injects next.
    ASSERT_TRUE(engine_->WaitIdle());
  }

  std::shared_ptr<OLRTCManager> session_;
  std::shared_ptr<testing_support::LoopbackRtcEngine> engine_;
};

TEST_F(OLRTCManagerNotificationsTest, ConnectionStatusesMapOntoThePublicValues) {
  Collected<RTCConnectionStatus> statuses;
  session_->connectionStatusChanged = [&](RTCConnectionStatus s) { statuses.Add(s); };
  // Raw engine codes with the expected public value. Codes 4 and 5 both collapse into failed, and
  // the values 6 and -1, which have no entry of their own, fall back to inited.
  const std::vector<std::pair<int32_t, RTCConnectionStatus>> table = {
      {0, RTCConnectionStatus::inited},     {1, RTCConnectionStatus::disconnected},
      {2, RTCConnectionStatus::connecting}, {3, RTCConnectionStatus::connected},
      {4, RTCConnectionStatus::failed},     {5, RTCConnectionStatus::failed},
      {6, RTCConnectionStatus::inited},     {-1, RTCConnectionStatus::inited},
  };
  // The reason is the same for every row, so the differing results can come only from the status
  // code.
  for (const auto& row : table) engine_->InjectConnectionStatus(row.first, 9);
  ASSERT_TRUE(engine_->WaitIdle());
  std::vector<RTCConnectionStatus> expected;
  for (const auto& row : table) expected.push_back(row.second);
  EXPECT_EQ(statuses.Values(), expected);
  // Callbacks run directly on the engine's notifier thread; the session does not move them to
  // another one.
  for (auto id : statuses.Threads()) EXPECT_EQ(id, engine_->NotifierId());
  // The line holds type names instead of the numbers, so all eight rows log the same text and the
  // count must equal the table size.
  EXPECT_EQ(CountOf(Logged(console_, "DEBUG"),
                    "[RTC] onConnectionStatusChange: status:VekRtcConnectionStatus "
                    "reason:VekRtcConnectionStatusChangeReason"),
            static_cast<int>(table.size()));
}

TEST_F(OLRTCManagerNotificationsTest, DeviceExceptionsBecomeErrorsByType) {
  Collected<OLError> errors;
  // Unset callback: only the log line.
  engine_->InjectDeviceException(1, 3, std::string("ignored"));
  // Must finish before the callback is set below; otherwise this first exception could still
  // arrive there and add an extra error.
  ASSERT_TRUE(engine_->WaitIdle());
  session_->onLocalDeviceError = [&](const OLError& e) { errors.Add(e); };
  // Covers one value below the range that yields errors and two above it. Type 5 comes without a
  // message, to show that a missing message stays missing and does not become an empty text.
  for (int32_t type = 0; type <= 15; ++type) {
    engine_->InjectDeviceException(2, type, type == 5 ? std::nullopt : std::optional<std::string>("m" + std::to_string(type)));
  }
  ASSERT_TRUE(engine_->WaitIdle());
  const std::string generic = "RTCLocalDeviceException.VekRtcLocalDeviceExceptionType";
  std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  // Only types 1 to 13 produce an error, so 0, 14 and 15 are absent from the expected list. Types
  // 3 and 11 have permission keys of their own, and the rest share the generic key.
  for (int32_t type = 1; type <= 13; ++type) {
    std::string key = type == 3 ? "PremissionFailed.micAuthFail" : type == 11 ? "PremissionFailed.cameraAuthFail" : generic;
    expected.push_back({key, type == 5 ? std::nullopt : std::optional<std::string>("m" + std::to_string(type))});
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& e : errors.Values()) got.push_back({e.key(), e.message()});
  EXPECT_EQ(got, expected);
  // One exception before the callback was set plus sixteen from the loop make 17: the line is
  // logged even where no error follows.
  EXPECT_EQ(CountOf(Logged(console_, "INFO"), "onLocalDeviceException: VekRtcLocalDeviceExceptionType "), 17);
}

TEST_F(OLRTCManagerNotificationsTest, SeiMessagesReachTheCallbackUnchangedWithTheirSender) {
  Collected<std::pair<std::string, std::vector<uint8_t>>> sei;
  session_->seiInfoCallback = [&](const std::string& uid, const std::vector<uint8_t>& bytes) { sei.Add({uid, bytes}); };
  // The zero byte, 0xff and the newline would be lost or changed if the payload were treated as C
  // text or decoded on the way.
  const std::vector<uint8_t> payload = {'A', 'Q', 0, 0xff, '=', '\n'};
  engine_->InjectSei("agent-x", 5, payload);
  ASSERT_TRUE(engine_->WaitIdle());
  ASSERT_EQ(sei.Size(), 1u);
  EXPECT_EQ(sei.Values()[0].first, "agent-x");
  EXPECT_EQ(sei.Values()[0].second, payload);
  EXPECT_EQ(CountOf(Logged(console_, "DEBUG"), "[RTC] onMediaExtensionMsgReceived: uid:agent-x message:6 bytes"), 1);
}

TEST_F(OLRTCManagerNotificationsTest, VolumesAreReportedOnlyInACall) {
  Collected<float> player;
  Collected<float> mic;
  session_->onPlayoutVolumeChanged = [&](float v) { player.Add(v); };
  session_->onRecordVolumeChanged = [&](float v) { mic.Add(v); };
  // Sent before joining, so neither callback may fire although both are set.
  engine_->InjectVolumes(std::vector<platform::rtc::UserVolumeInfo>{{"0", 100}, {"a", 200}});
  ASSERT_TRUE(engine_->WaitIdle());
  EXPECT_EQ(player.Size(), 0u) << "not in a call";

  JoinChannel();
  console_.Clear();
  // The player value is the loudest speaker other than "0", the mic value the loudest "0" entry,
  // each divided by 255. In the fourth row, 100 and 255 give 255/255 = 1.0 for the player, while
  // 40 and 30 give 40/255 for the mic. An empty or absent list still reports zeros. The log line
  // carries the player value only.
  struct Case {
    std::optional<std::vector<platform::rtc::UserVolumeInfo>> speakers;
    float player;
    float mic;
    const char* line;
  } cases[] = {
      {std::vector<platform::rtc::UserVolumeInfo>{{"0", 128}}, 0.0f, 128.0f / 255.0f, "[RTC] volume change: 0.0"},
      {std::vector<platform::rtc::UserVolumeInfo>{}, 0.0f, 0.0f, "[RTC] volume change: 0.0"},
      {std::nullopt, 0.0f, 0.0f, "[RTC] volume change: 0.0"},
      {std::vector<platform::rtc::UserVolumeInfo>{{"0", 40}, {"a", 100}, {"b", 255}, {"0", 30}}, 1.0f, 40.0f / 255.0f,
       "[RTC] volume change: 1.0"},
      {std::vector<platform::rtc::UserVolumeInfo>{{"a", 128}}, 128.0f / 255.0f, 0.0f, "[RTC] volume change: 0.5019608"},
  };
  std::vector<float> want_player;
  std::vector<float> want_mic;
  std::vector<std::string> want_lines;
  for (const Case& c : cases) {
    // The second argument stays at 77 while the expected values vary, so the results depend on the
    // speaker list alone.
    engine_->InjectVolumes(c.speakers, 77);
    want_player.push_back(c.player);
    want_mic.push_back(c.mic);
    want_lines.push_back(c.line);
  }
  ASSERT_TRUE(engine_->WaitIdle());
  // Vectors of floats compare exactly, which is why the table writes divisions by 255.0f and not
  // rounded decimals.
  EXPECT_EQ(player.Values(), want_player);
  EXPECT_EQ(mic.Values(), want_mic);
  EXPECT_EQ(olrtc_harness::DebuggerLines(console_), want_lines);
}

TEST_F(OLRTCManagerNotificationsTest, DataChannelPayloadsAreDecodedFragmentsIncluded) {
  Collected<std::pair<std::string, OLRTCManager::Dictionary>> received;
  session_->dataChannelMsgCallback = [&](const std::string& uid, const OLRTCManager::Dictionary& d) {
    received.Add({uid, d});
  };
  engine_->InjectDataChannelText("u1", "{\"payload\":{\"output\":{\"event\":\"Started\"}},\"n\":1.5}");
  // This payload and the next two are valid JSON but not objects: the callback still fires, with
  // an empty dictionary.
  engine_->InjectDataChannelText("u2", "true");
  engine_->InjectDataChannelText("u3", "[1,2]");
  engine_->InjectDataChannelText("u4", "\"text\"");
  engine_->InjectDataChannelText("u5", "{\"a\":");  // not JSON: no callback
  engine_->InjectDataChannelMessage("u6", {});       // empty: no callback
  engine_->InjectDataChannelMessage("u7", {0xff, 0xfe});  // not UTF-8: no callback
  ASSERT_TRUE(engine_->WaitIdle());
  auto values = received.Values();
  // Four are u1 to u4; the three payloads that can't be decoded leave no entry, and the order of
  // injection is kept.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].first, "u1");
  ASSERT_TRUE(values[0].second.has_value());
  EXPECT_EQ((*values[0].second)["payload"]["output"]["event"].asString(), "Started");
  EXPECT_EQ((*values[0].second)["n"].asDouble(), 1.5);
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(values[i].second.has_value()) << values[i].first;
  for (auto id : received.Threads()) EXPECT_EQ(id, engine_->NotifierId());
  EXPECT_EQ(olrtc_harness::DebuggerLines(console_).size(), 3u) << "one parser description per bad payload";
  // The arrival line is logged even when decoding fails, and it gives the byte count instead of
  // the content: {"a": is 5 bytes.
  EXPECT_EQ(CountOf(Logged(console_, "DEBUG"), "[RTC] onDataChannelMessage: uid:u5 message:5 bytes"), 1);
  EXPECT_EQ(CountOf(Logged(console_, "DEBUG"), "[RTC] onDataChannelMessage: uid:u6 message:0 bytes"), 1);
}

TEST_F(OLRTCManagerNotificationsTest, FirstFramesAndPacketsReportTheirTimeCost) {
  Collected<int32_t> costs;
  // One callback serves both the first received frame and the first sent packet. The cost is
  // passed on as it is, including the negative one.
  session_->firstFrameCallback = [&](int32_t cost) { costs.Add(cost); };
  engine_->InjectFirstVideoFrame("agent", 1, 250);
  engine_->InjectFirstVideoPacket(1, -4);
  ASSERT_TRUE(engine_->WaitIdle());
  EXPECT_EQ(costs.Values(), (std::vector<int32_t>{250, -4}));
  const auto info = Logged(console_, "INFO");
  EXPECT_EQ(CountOf(info, "[RTC] onFirstVideoFrameReceived: uid:agent timeCost:250"), 1);
  EXPECT_EQ(CountOf(info, "[RTC] onFirstVideoPacketSentWithVideoTrack: timeCost:-4"), 1);
}

TEST_F(OLRTCManagerNotificationsTest, FirstFrameOfALongUidQuotesItCut) {
  // About two million characters (2 x 1048576). The expected line is built with the same ShortText
  // helper, so this checks that the uid is shortened that way, not where the cut falls.
  const std::string uid(2u << 20, 'u');
  engine_->InjectFirstVideoFrame(uid, 1, 250);
  ASSERT_TRUE(engine_->WaitIdle());
  EXPECT_EQ(CountOf(Logged(console_, "INFO"), "[RTC] onFirstVideoFrameReceived: uid:" +
                                                  convsdk::ShortText(uid) + " timeCost:250"),
            1);
}

TEST_F(OLRTCManagerNotificationsTest, RemoteFramesAreHandedUpWithTheSdksPointerOnlyToACallback) {
  engine_->InjectRemoteAudio(std::string("agent"), std::vector<int16_t>(160, 3));
  // The first frame has to be through before the callback is set, so that it is recorded as not
  // taken.
  ASSERT_TRUE(engine_->WaitIdle());
  struct Seen {
    const void* data;
    int32_t samples, bytes, channels, rate;
  };
  Collected<Seen> frames;
  session_->remoteAudioFrameCallback = [&](const AudioFrame& f) {
    frames.Add({f.dataPtr(), f.numOfSamples(), f.bytesPerSample(), f.numOfChannels(), f.samplesPerSec()});
  };
  engine_->InjectRemoteAudio(std::nullopt, std::vector<int16_t>(320, 5));
  ASSERT_TRUE(engine_->WaitIdle());
  // The engine keeps a record per injected frame, in order: index 0 is from before the callback
  // was set, index 1 from after.
  auto handed = engine_->RemoteFrames();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[0].taken) << "no callback: not taken";
  EXPECT_TRUE(handed[1].taken);
  ASSERT_EQ(frames.Size(), 1u);
  const Seen seen = frames.Values()[0];
  // The addresses are only compared, never read through, so the check doesn't need the samples to
  // be alive any more.
  EXPECT_EQ(seen.data, handed[1].dataPtr) << "no copy";
  // The first frame had 160 samples, so 320 also proves that the second one was delivered,
  // although it came without a uid.
  EXPECT_EQ(seen.samples, 320);
  EXPECT_EQ(seen.bytes, 2);
  EXPECT_EQ(seen.channels, 1);
  EXPECT_EQ(seen.rate, 16000);
}

TEST_F(OLRTCManagerNotificationsTest, CapturedFramesAreRefusedAndTheRecordedCallbackNeverFires) {
  Collected<int> recorded;
  session_->recordedAudioFrameCallback = [&](const AudioFrame&) { recorded.Add(1); };
  engine_->InjectCapturedAudio(std::vector<int16_t>(160, 1));
  ASSERT_TRUE(engine_->WaitIdle());
  EXPECT_EQ(recorded.Size(), 0u);
  // Calling the handler directly also yields false, with the recorded callback set.
  EXPECT_FALSE(session_->onCapturedAudioFrame(platform::rtc::AudioFrame()));
}

TEST_F(OLRTCManagerNotificationsTest, LogOnlyNotificationsLogTheirLines) {
  engine_->InjectLeaveResult(-3);
  engine_->InjectConnectionLost();
  engine_->InjectAudioInterrupted("agent", true);
  engine_->InjectAudioInterrupted("agent", false);
  ASSERT_TRUE(engine_->WaitIdle());
  // The whole list is compared, so one additional INFO line from the session would fail the test
  // too.
  EXPECT_EQ(Logged(console_, "INFO"),
            (std::vector<std::string>{"[RTC] onLeaveChannelResult: code:-3", "[RTC] onConnectionLost"}));
  EXPECT_EQ(Logged(console_, "DEBUG"), (std::vector<std::string>{"[RTC] onUserAudioInterruptedBegin uid : agent",
                                                                  "[RTC] onUserAudioInterruptedEnded uid : agent"}));
}

TEST_F(OLRTCManagerNotificationsTest, NotificationsWithoutCallbacksOnlyLog) {
  // Outside a call, volumes are dropped anyway; joining first takes the volume event as far as the
  // callback that isn't set.
  JoinChannel();
  engine_->InjectConnectionStatus(3);
  engine_->InjectSei("a", 0, {1});
  engine_->InjectDataChannelText("a", "{}");
  engine_->InjectFirstVideoFrame("a", 1, 1);
  engine_->InjectVolumes(std::vector<platform::rtc::UserVolumeInfo>{{"0", 1}});
  engine_->InjectRemoteAudio(std::string("a"), std::vector<int16_t>(10));
  engine_->InjectDeviceException(0, 3, std::nullopt);
  ASSERT_TRUE(engine_->WaitIdle());
  // With no callback to take it, the frame must be reported back to the engine as not taken.
  EXPECT_FALSE(engine_->RemoteFrames().back().taken);
}

}  // namespace
