/*
 * Checks what creating a session does to the RTC kit: the extras string, the exact order of engine
 * calls and the log lines for each combination of the three create flags. The remaining tests
 * cover the ways a session ends up without an engine: no kit installed, a kit that provides none,
 * and a kit that answers too late. In those cases the session is still created and its operations
 * answer with failure values. The kit has to be configured before create, because that is when the
 * session asks it for the engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"

namespace {

using namespace std::chrono_literals;
using olrtc_harness::CountOf;
using olrtc_harness::Logged;
using olrtc_harness::LoggedAny;

// The adjacent literals join into one string, and the space after the first comma belongs to it,
// since the call text is compared exactly.
const char kDataChannelParameter[] =
    "{\"data\":{\"enablePubDataChannel\":true,\"enableSubDataChannel\":true}, "
    "\"net\":{\"enable_ai_low_latency_channel_mode\":true}}";

// Unlike a fixture that holds a session, this one leaves creation to the tests, because the create
// arguments and the state of the kit are what they vary.
class OLRTCManagerSetUpTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  OLRTCManagerSetUpTest() : LoopbackSessionFixture(false) {}
};

TEST_F(OLRTCManagerSetUpTest, ConfiguresTheSharedEngineForEachAudioSetUp) {
  // The two external audio keys appear together as soon as either flag is on, the other one then
  // reading FALSE. With both flags off, neither key is present.
  struct Case {
    bool recorder;
    bool player;
    const char* extras;
  } cases[] = {
      {true, true,
       "{\"user_specified_use_external_audio_record\":\"TRUE\",\"user_specified_use_external_audio_player\":\"TRUE\","
       "\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_HARDWARE_ENCODER_"
       "HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}"},
      {true, false,
       "{\"user_specified_use_external_audio_record\":\"TRUE\",\"user_specified_use_external_audio_player\":\"FALSE\","
       "\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_HARDWARE_ENCODER_"
       "HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}"},
      {false, true,
       "{\"user_specified_use_external_audio_record\":\"FALSE\",\"user_specified_use_external_audio_player\":\"TRUE\","
       "\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_HARDWARE_ENCODER_"
       "HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}"},
      {false, false,
       "{\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_HARDWARE_ENCODER_"
       "HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}"},
  };
  for (bool detection : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("recorder ") + (c.recorder ? "on" : "off") + ", player " + (c.player ? "on" : "off") +
                   ", detection " + (detection ? "on" : "off"));
      console_.Clear();
      // The count runs on over the rounds, so each session is checked against the value before it:
      // exactly one more request.
      const int made_before = kit_->SharedInstanceCount();
      auto session = OLRTCManager::create(detection, c.recorder, c.player);
      auto engine = Engine();
      ASSERT_NE(engine, nullptr);
      ASSERT_EQ(kit_->SharedInstanceCount(), made_before + 1);
      EXPECT_EQ(kit_->Extras().back(), c.extras) << "byte for byte";

      std::vector<std::string> expected = {
          "leaveChannel()",
          "publishLocalAudioStream(true)",
          "publishLocalVideoStream(true)",
          "setDefaultSubscribeAllRemoteAudioStreams(true)",
          "setDefaultSubscribeAllRemoteVideoStreams(true)",
          "muteAllRemoteAudioPlaying(false)",
          "setChannelProfile(0)",
          "setAudioProfile(16, 768)",
          "setAudioOnlyMode(false)",
          "setLogLevel(3)",
          "registerAudioFrameObserver(observer)",
          "enableAudioFrameObserver(true, 5, none)",
          "registerVideoSampleObserver()",
          std::string("setParameter(") + kDataChannelParameter + ")",
      };
      // Only the recorder flag changes the engine calls. With it, system recording is switched off
      // and an external stream is added; without it, an audio frame observer is enabled instead.
      // The player flag shows up in the extras alone.
      if (c.recorder) {
        expected.push_back("setParameter({\"audio\":{\"enable_system_audio_device_record\":\"FALSE\"}})");
        expected.push_back(
            "addExternalAudioStream({channels: 1, sampleRate: 16000, playoutVolume: 0, publishVolume: 100, "
            "publishStream: 0})");
      } else {
        expected.push_back("enableAudioFrameObserver(true, 0, {sampleRate: 2, channels: 1})");
      }
      expected.push_back("enableAudioFrameObserver(true, 3, {sampleRate: 0, channels: 0})");
      expected.push_back("enableAudioVolumeIndication(100, 3, 0)");
      expected.push_back("setLogLevel(3)");

      const std::string kSlow = "enableAudioVolumeIndication(1000, 3, 0)";
      if (detection) {
        // With detection on, a second volume call arrives from another queue. Without this wait,
        // the snapshot below could be taken too early and miss it.
        ASSERT_TRUE(engine->WaitForCall("enableAudioVolumeIndication", 2));
      }
      std::vector<std::string> calls = engine->CallTexts();
      // The slow interval comes from the global queue, at any point of the sequence.
      EXPECT_EQ(CountOf(calls, kSlow), detection ? 1 : 0);
      // Removing the slow call by value keeps the order of the others, so the rest can still be
      // compared as a strict sequence.
      calls.erase(std::remove(calls.begin(), calls.end(), kSlow), calls.end());
      EXPECT_EQ(calls, expected);

      std::vector<std::string> logged = LoggedAny(console_);
      std::vector<std::string> expected_log = {"[RTC] SDK version: loopback-rtc 1.0",
                                               std::string("RTC extra config: ") + c.extras};
      // The number is the stream id that came back from the engine; without an engine the same
      // line ends in nil.
      if (c.recorder) expected_log.push_back("added external audio stream: 7");
      expected_log.push_back("END OLRTCManager init");
      EXPECT_EQ(logged, expected_log);
      EXPECT_EQ(Logged(console_, "INFO").front(), "[RTC] SDK version: loopback-rtc 1.0");

      // The volume task may still hold the session for a moment; its release posts the destroy.
      std::weak_ptr<OLRTCManager> gone = session;
      // Drops only the test's own reference; the weak pointer shows when the last one is gone.
      session.reset();
      ASSERT_TRUE(testing_support::WaitUntil([&] { return gone.expired(); }));
      // Waits until the posted destroy has run, so that it can't overlap with the next round's
      // request for the shared engine.
      ASSERT_TRUE(platform::rtc::FlushKitCalls());
    }
  }
}

TEST_F(OLRTCManagerSetUpTest, WithoutAKitNothingIsCalledAndOneErrorLineSaysSo) {
  // Has to come before create. All three flags are on, so the detection and recorder steps also
  // run without an engine.
  platform::rtc::SetKit(nullptr);
  auto session = OLRTCManager::create(true, true, true);
  EXPECT_EQ(kit_->SharedInstanceCount(), 0);
  EXPECT_EQ(Logged(console_, "ERROR"),
            (std::vector<std::string>{"[RTC] no RTC kit is installed: the session has no engine"}));
  EXPECT_EQ(CountOf(Logged(console_, "DEBUG"), "added external audio stream: nil"), 1);
  EXPECT_EQ(CountOf(Logged(console_, "INFO"), "END OLRTCManager init"), 1);

  // Every operation answers without an engine.
  console_.Clear();
  EXPECT_FALSE(session->leaveRTCChannel());
  EXPECT_EQ(Logged(console_, "INFO"), (std::vector<std::string>{"[RTC] leaveChannel: -1"}));
  int16_t pcm[4] = {1, 2, 3, 4};
  // The answer is an explicit -1 and not an empty optional.
  EXPECT_EQ(session->pushUserAudioData(pcm, sizeof(pcm)), std::optional<int32_t>(-1)) << "no stream without engine";
  EXPECT_EQ(session->getCurrentCameraDirection(), RtcCameraDirection::VekRtcCameraDirectionInvalid);
  convjson::Value message(convjson::objectValue);
  message["a"] = 1;
  session->sendDataChannelMsg(message);
  session->setAudioMute(true);
  session->muteLocalMic(true);
  session->setPlayoutVolume(3);
  session->publishLocalVideo();
  session->unPublishLocalVideo();
  session->switchCamera();
  session->setVideoConfig(OLVideoConfig(15, 640, 480, 500));
  // The address points to no real view, so the test depends on the pointer not being read through.
  session->setLocalView(reinterpret_cast<void*>(0x10));
  const auto debug = Logged(console_, "DEBUG");
  EXPECT_EQ(CountOf(debug, "none direction"), 1);
  EXPECT_EQ(CountOf(debug, "[RTC] sendDataChannelMsg: -1, data {\"a\":1}"), 1);
  // The capital P in unPublishLocalVideo keeps the two texts apart, even if one is searched for
  // inside the other.
  EXPECT_EQ(CountOf(debug, "publishLocalVideo"), 1);
  EXPECT_EQ(CountOf(debug, "unPublishLocalVideo"), 1);
  EXPECT_EQ(olrtc_harness::DebuggerLines(console_).size(), 0u) << "no push line without a stream";
}

TEST_F(OLRTCManagerSetUpTest, AKitWithoutAnEngineIsSkippedSilently) {
  kit_->Configure([](testing_support::LoopbackRtcSettings& s) { s.provides_engine = false; });
  auto session = OLRTCManager::create(false, true, false);
  // The kit was asked once and had nothing to give. Unlike the case with no kit at all, this
  // leaves no ERROR line.
  EXPECT_EQ(kit_->SharedInstanceCount(), 1);
  EXPECT_EQ(kit_->LastEngine(), nullptr);
  EXPECT_TRUE(Logged(console_, "ERROR").empty());
  EXPECT_FALSE(session->leaveRTCChannel());
  int16_t pcm[2] = {0, 0};
  // The size is in bytes: two 16-bit samples make 4.
  EXPECT_EQ(session->pushUserAudioData(pcm, 4), std::optional<int32_t>(-1));
}

TEST_F(OLRTCManagerSetUpTest, AKitThatDoesNotAnswerInTimeLeavesTheSessionWithoutAnEngine) {
  // The kit answers only once the session has given up, however slow the machine.
  std::promise<void> answer;
  // The kit's answer is held back until the promise is fulfilled, so the timeout is certain and
  // does not depend on timing.
  const std::shared_future<void> gate = answer.get_future().share();
  // Bounds how long create waits for the kit; here it runs out after 50 ms.
  platform::rtc::SetKitCallWait(50ms);
  kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.shared_instance_gate = gate; });
  auto session = OLRTCManager::create(false, false, false);
  // Opened only after create has returned, when the session has already given up.
  answer.set_value();
  // The wait is set through a free function and not per session, so the short value would
  // otherwise stay in force for later kit calls.
  platform::rtc::SetKitCallWait(5000ms);
  EXPECT_EQ(Logged(console_, "ERROR"),
            (std::vector<std::string>{
                "[RTC] the RTC kit did not hand out its engine in time: the session has no engine"}));
  // Lets the delayed request finish first; the late engine can't be looked up before that.
  ASSERT_TRUE(platform::rtc::FlushKitCalls());
  auto late = kit_->Engine();
  ASSERT_NE(late, nullptr) << "the kit made it late; destroys seen by this kit: " << kit_->DestroyCount();
  // Not even leaveChannel, the first call of a normal set-up, may appear.
  EXPECT_TRUE(late->CallTexts().empty()) << "the session makes no call on an engine it did not get";
  EXPECT_FALSE(session->leaveRTCChannel());
}

}  // namespace
