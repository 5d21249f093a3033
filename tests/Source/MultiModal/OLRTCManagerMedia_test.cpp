/*
 * Checks how a session turns its video, view and audio methods into engine calls, comparing the
 * loopback engine's recorded call texts with exact lists. The kit's settings decide what the
 * engine answers, which selects the branch under test. Most methods reach the engine on the
 * caller's thread, so their calls can be read straight after they return. Remote view changes are
 * different: they are posted to the main queue, and the test must let the notifier finish and then
 * pump that queue.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"

namespace {

using olrtc_harness::CountOf;
using olrtc_harness::Logged;

// A made-up address that is easy to recognise in the recorded call text.
void* const kView = reinterpret_cast<void*>(0x5eed);

class OLRTCManagerMediaTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  // No credentials are issued, as none of these tests joins a channel. The test thread is the main
  // thread.
  OLRTCManagerMediaTest() : LoopbackSessionFixture(true) {}
  ~OLRTCManagerMediaTest() override { StopNotifications(); }

  // A session (external recorder) with its set-up calls cleared.
  std::shared_ptr<OLRTCManager> Make(bool recorder = true) {
    // The second argument selects the external recorder; without it the session has no stream to
    // push audio into.
    auto session = OLRTCManager::create(false, recorder, false);
    // Creating a session makes engine calls and log lines of its own. Clearing both lets the tests
    // compare complete lists.
    Engine()->ClearCalls();
    console_.Clear();
    return session;
  }

  // The engine's calls, each with whether it ran on the test (main) thread.
  std::vector<std::pair<std::string, bool>> CallsWithThread() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : Engine()->Calls()) out.push_back({c.text, c.thread == std::this_thread::get_id()});
    return out;
  }
};

// The preview depends on the engine's answer and not on the request just made. Publishing asks
// after it has enabled and published the video; unpublishing asks first, before it switches them
// off, and stops the preview ahead of both.
TEST_F(OLRTCManagerMediaTest, LocalVideoStartsAndStopsThePreviewOnlyWhenPublished) {
  struct Case {
    bool published;
    std::vector<std::string> publish;
    std::vector<std::string> unpublish;
  } cases[] = {
      {true,
       {"enableLocalVideo(true)", "publishLocalVideoStream(true)", "isLocalVideoStreamPublished()", "startPreview()"},
       {"isLocalVideoStreamPublished()", "stopPreview()", "enableLocalVideo(false)", "publishLocalVideoStream(false)"}},
      {false,
       {"enableLocalVideo(true)", "publishLocalVideoStream(true)", "isLocalVideoStreamPublished()"},
       {"isLocalVideoStreamPublished()", "enableLocalVideo(false)", "publishLocalVideoStream(false)"}},
  };
  auto session = Make();
  for (const Case& c : cases) {
    kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.video_published_answer = c.published; });
    Engine()->ClearCalls();
    session->publishLocalVideo();
    EXPECT_EQ(Engine()->CallTexts(), c.publish);
    Engine()->ClearCalls();
    session->unPublishLocalVideo();
    EXPECT_EQ(Engine()->CallTexts(), c.unpublish);
  }
  const auto debug = Logged(console_, "DEBUG");
  // Whole messages are compared, so "unPublishLocalVideo" is not counted here. Two cases give two
  // lines of each kind.
  EXPECT_EQ(CountOf(debug, "publishLocalVideo"), 2);
  EXPECT_EQ(CountOf(debug, "unPublishLocalVideo"), 2);
}

// Answers 0 and 1 map to back and front without a log line. The others all become Invalid, but -1
// has its own message, which tells it apart from an unknown number such as 2 or -7. The spelling
// must match the logged text exactly.
TEST_F(OLRTCManagerMediaTest, CameraSwitchAndDirection) {
  struct Case {
    int32_t answer;
    RtcCameraDirection direction;
    const char* log;  // "" for none
  } cases[] = {
      {-1, RtcCameraDirection::VekRtcCameraDirectionInvalid, "invalid direction"},
      {0, RtcCameraDirection::VekRtcCameraDirectionBack, ""},
      {1, RtcCameraDirection::VekRtcCameraDirectionFront, ""},
      {2, RtcCameraDirection::VekRtcCameraDirectionInvalid, "unkown direction"},
      {-7, RtcCameraDirection::VekRtcCameraDirectionInvalid, "unkown direction"},
  };
  auto session = Make();
  session->switchCamera();
  EXPECT_EQ(Engine()->CallTexts(), (std::vector<std::string>{"switchCamera()"}));
  EXPECT_TRUE(Logged(console_, "DEBUG").empty()) << "the switch logs nothing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    console_.Clear();
    kit_->Configure([&](testing_support::LoopbackRtcSettings& s) { s.camera_direction = c.answer; });
    EXPECT_EQ(session->getCurrentCameraDirection(), c.direction);
    const auto debug = Logged(console_, "DEBUG");
    // Looks at the first character of the expected text: an empty text means that nothing may be
    // logged.
    if (*c.log) {
      EXPECT_EQ(debug, std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(debug.empty());
    }
  }
}

// The orientation is sent when the width is greater than the height, as with 1280 by 720. Portrait
// and the square 640 by 640 leave it at the default, so equal sides do not count as landscape.
// Every configuration also sets the camera direction again, after the encoder.
TEST_F(OLRTCManagerMediaTest, VideoConfigurationSendsTheOrientationOnlyForLandscape) {
  struct Case {
    OLVideoConfig config;
    const char* encoder;
    const char* log;
  } cases[] = {
      {OLVideoConfig(15, 1280, 720, 1000),
       "setVideoEncoderConfiguration({width: 1280, height: 720, frameRate: 15, bitrate: 1000, orientationMode: 1})",
       "OLVideoConfig -> OLVideoConfig(fps: 15, width: 1280, height: 720, bitrate: 1000)"},
      {OLVideoConfig(30, 720, 1280, 2000),
       "setVideoEncoderConfiguration({width: 720, height: 1280, frameRate: 30, bitrate: 2000, orientationMode: "
       "default})",
       "OLVideoConfig -> OLVideoConfig(fps: 30, width: 720, height: 1280, bitrate: 2000)"},
      {OLVideoConfig(10, 640, 640, 300),
       "setVideoEncoderConfiguration({width: 640, height: 640, frameRate: 10, bitrate: 300, orientationMode: "
       "default})",
       "OLVideoConfig -> OLVideoConfig(fps: 10, width: 640, height: 640, bitrate: 300)"},
  };
  auto session = Make();
  for (const Case& c : cases) {
    Engine()->ClearCalls();
    console_.Clear();
    session->setVideoConfig(c.config);
    EXPECT_EQ(Engine()->CallTexts(),
              (std::vector<std::string>{c.encoder, "setCameraCapturerConfiguration({cameraDirection: 0})"}));
    EXPECT_EQ(Logged(console_, "DEBUG"), std::vector<std::string>{c.log});
  }
}

// Nothing pumps the main queue here, so a posted call would be missing from the list. The recorded
// thread confirms that the call was made directly by the host thread.
TEST_F(OLRTCManagerMediaTest, TheLocalViewIsConfiguredAtOnceOnTheCallersThread) {
  auto session = Make();
  std::thread host([&] { session->setLocalView(kView); });
  host.join();
  auto calls = Engine()->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "setLocalViewConfig({view: 0x5eed, renderMode: 0}, 1)");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// Covers the stored view and the last announced user together. The third injected argument is the
// track, and the call count grows from 1 to 3 with two notifications, then to 5 with the leave and
// its detach.
TEST_F(OLRTCManagerMediaTest, TheRemoteViewFollowsTrackNotificationsOnTheMainThread) {
  auto session = Make();
  auto engine = Engine();
  // No view stored: track 1 detaches.
  engine->InjectRemoteTrack("agent-a", 1, 1);
  // Delivery by the notifier and handling on the main queue are separate steps, so the test waits
  // for the first and pumps for the second.
  ASSERT_TRUE(engine->WaitIdle());
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return engine->Calls().size() == 1; }));
  // A view stored: track 1 attaches it, another track detaches.
  session->setRemoteView(kView);
  // A new view takes effect at the next track notification; until then the engine keeps what it
  // was last told.
  EXPECT_EQ(engine->Calls().size(), 1u) << "storing the view calls nothing";
  engine->InjectRemoteTrack("agent-b", 0, 1);
  engine->InjectRemoteTrack("agent-c", 1, 2);
  ASSERT_TRUE(engine->WaitIdle());
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return engine->Calls().size() == 3; }));
  // A leave detaches the last announced user's view.
  EXPECT_TRUE(session->leaveRTCChannel());
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return engine->Calls().size() == 5; }));
  // The final detach names agent-c, although agent-b was the last one attached: the session
  // remembers the latest announced user, whether or not a view was attached.
  EXPECT_EQ(CallsWithThread(), (std::vector<std::pair<std::string, bool>>{
                                   {"setRemoteViewConfig(none, agent-a, 1)", true},
                                   {"setRemoteViewConfig({view: 0x5eed, renderMode: 0}, agent-b, 1)", true},
                                   {"setRemoteViewConfig(none, agent-c, 1)", true},
                                   {"leaveChannel()", true},
                                   {"setRemoteViewConfig(none, agent-c, 1)", true},
                               }));
}

// With no user announced there is no id to detach, so the leave stays a single call.
TEST_F(OLRTCManagerMediaTest, ALeaveBeforeAnyRemoteTrackDetachesNothing) {
  auto session = Make();
  EXPECT_TRUE(session->leaveRTCChannel());
  EXPECT_EQ(Engine()->CallTexts(), (std::vector<std::string>{"leaveChannel()"}));
}

// Volumes of -3 and 400 arrive as given, which shows that the session does not clamp them.
TEST_F(OLRTCManagerMediaTest, AudioControlsPassTheirValuesUnchanged) {
  auto session = Make();
  session->setAudioMute(true);
  session->setAudioMute(false);
  session->muteLocalMic(true);
  session->muteLocalMic(false);
  session->setPlayoutVolume(-3);
  session->setPlayoutVolume(400);
  EXPECT_EQ(Engine()->CallTexts(),
            (std::vector<std::string>{"muteAllRemoteAudioPlaying(true)", "muteAllRemoteAudioPlaying(false)",
                                      "muteLocalMic(true, 0)", "muteLocalMic(false, 0)", "setPlayoutVolume(-3)",
                                      "setPlayoutVolume(400)"}));
}

// The length is in bytes and each sample takes two, so 641 bytes become 320 samples and the odd
// last byte is dropped. A length of 0 is still pushed, as an empty frame, and the engine's answer
// is returned in both cases.
TEST_F(OLRTCManagerMediaTest, PushedAudioGoesIntoTheExternalStreamAsHalfAsManySamples) {
  auto session = Make();
  std::vector<uint8_t> pcm(641);
  // The values wrap at 256 (byte 37 is 259, stored as 3) and repeat after 256 bytes, so shifted or
  // swapped data would not compare equal.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
  kit_->Configure([](testing_support::LoopbackRtcSettings& s) { s.push_result = 5; });
  EXPECT_EQ(session->pushUserAudioData(pcm.data(), 641), std::optional<int32_t>(5));
  EXPECT_EQ(session->pushUserAudioData(pcm.data(), 0), std::optional<int32_t>(5));
  EXPECT_EQ(Engine()->CallTexts(),
            (std::vector<std::string>{"pushExternalAudioStream(7, {samples: 320, bytesPerSample: 2, channels: 1, "
                                      "rate: 16000})",
                                      "pushExternalAudioStream(7, {samples: 0, bytesPerSample: 2, channels: 1, "
                                      "rate: 16000})"}));
  EXPECT_EQ(Engine()->PushedAudio(), std::vector<uint8_t>(pcm.begin(), pcm.begin() + 640));
  // These lines come from the debug collector and not from the logger. They show the byte count as
  // passed, 641, and not the sample count.
  EXPECT_EQ(olrtc_harness::DebuggerLines(console_),
            (std::vector<std::string>{"[RTC] pushUserAudioData: 641, result: 5",
                                      "[RTC] pushUserAudioData: 0, result: 5"}));
}

TEST_F(OLRTCManagerMediaTest, PushWithoutAStreamOrWithBadArgumentsAnswersMinusOneWithoutAPush) {
  {
    auto session = Make(false);  // no external recorder: no stream
    int16_t pcm[8] = {};
    EXPECT_EQ(session->pushUserAudioData(pcm, sizeof(pcm)), std::optional<int32_t>(-1));
  }
  auto session = Make(true);
  int16_t pcm[8] = {};
  // A null buffer and a negative length are refused before the engine is reached, so the -1 is the
  // session's own answer.
  EXPECT_EQ(session->pushUserAudioData(nullptr, 16), std::optional<int32_t>(-1));
  EXPECT_EQ(session->pushUserAudioData(pcm, -2), std::optional<int32_t>(-1));
  // The second Make() cleared the console and the calls, so these two checks cover the null and
  // negative pushes of the second session.
  EXPECT_TRUE(Engine()->CallsNamed("pushExternalAudioStream").empty());
  EXPECT_TRUE(olrtc_harness::DebuggerLines(console_).empty()) << "nothing logged";
}

}  // namespace
