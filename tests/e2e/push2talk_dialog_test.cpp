// Push-to-talk dialogs through the engine API against the local dialog service over wss:
// the host opens, closes and cancels each turn; the service's Listening is shown as Idle
// until the host speaks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/utils/json_utils.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/push2talk_event_sink.h"
#include "support/push2talk_rtc_factories.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::DialogRecord;
using testing_support::HostEvent;
using testing_support::HostEventSink;

constexpr auto kWait = std::chrono::seconds(30);

// Turns end only when the host stops them: no amount of audio ends one.
constexpr const char* kHostEndsTurns =
    R"("defaults":{"turn_bytes":1000000000,"turn_frames":1000000})";

std::string ConnectJson(const testing_support::DialogService& service) {
  convjson::Value root(convjson::objectValue);
  root["chain_mode"] = 0;
  root["mode"] = "push2talk";
  root["url"] = service.Url();
  root["apikey"] = service.api_key();
  root["ws_version"] = 3;
  root["app_id"] = "app";
  root["workspace_id"] = "ws";
  root["recv_timeout"] = 2000;
  root["upstream"]["type"] = "AudioOnly";
  root["upstream"]["audio_format"] = "pcm";
  root["upstream"]["sample_rate"] = 16000;
  root["downstream"]["audio_format"] = "opus";
  root["downstream"]["sample_rate"] = 16000;
  return convsdk::json::WriteCompact(root);
}

// 20 ms of a 440 Hz tone, 16-bit mono at 16 kHz.
std::vector<unsigned char> ToneFrame(int index) {
  std::vector<unsigned char> frame(640);
  for (int i = 0; i < 320; ++i) {
    const double t = (index * 320 + i) / 16000.0;
    const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    frame[2 * i] = static_cast<unsigned char>(sample & 0xff);
    frame[2 * i + 1] = static_cast<unsigned char>((sample >> 8) & 0xff);
  }
  return frame;
}

class Push2TalkDialogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (conversation_ != nullptr) {
      (void)conversation_->Disconnect();
      EXPECT_EQ(0, conversation_->DestroyConversation());
      conversation_ = nullptr;
    }
  }

  // Starts the service with `script` rules (a JSON object's members without braces) and
  // connects; the service's first Listening reaches the host as Idle.
  void StartDialog(const std::string& script_members,
                   const std::vector<std::string>& service_args = {}) {
    testing_support::DialogServiceOptions options;
    options.script = "{" + script_members + "}";
    options.extra_args = service_args;
    service_.reset(new testing_support::DialogService(options));
    ASSERT_TRUE(service_->Start());
    service_->TrustCa();
    conversation_ = convsdk::Conversation::CreateConversation(&HostEventSink::OnEvent, nullptr,
                                                              &sink_);
    ASSERT_NE(nullptr, conversation_);
    ASSERT_EQ(0, conversation_->Connect(ConnectJson(*service_).c_str()));
    ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted, 1, kWait));
    ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle, 1, kWait));
    EXPECT_EQ(0u, CountDialog(convsdk::kConvDialogListening));
    EXPECT_EQ(convsdk::kConvDialogIdle, conversation_->GetState(convsdk::kDialogState));
  }

  // The host's turn: the kept Listening is delivered and the human speech goes out.
  void OpenTurn() {
    const size_t listening = CountDialog(convsdk::kConvDialogListening);
    ASSERT_EQ(0, conversation_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
    ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogListening, listening + 1, kWait));
    EXPECT_EQ(convsdk::kConvDialogListening, conversation_->GetState(convsdk::kDialogState));
  }

  // Pushes tone frames until the service has received audio of this turn.
  void SpeakUntilHeard() {
    const size_t before = DialogRecord::Read(*service_).AudioBytes();
    for (int i = 0; i < 1500; ++i) {  // at most 30 s of audio
      const std::vector<unsigned char> frame = ToneFrame(i);
      ASSERT_EQ(0, conversation_->SendAudioData(frame.data(), frame.size(), convsdk::kEncoderTypePcm,
                                                0));
      if (i % 10 == 9) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (DialogRecord::Read(*service_).AudioBytes() > before + 1000) return;
      }
    }
    FAIL() << "the service heard no audio";
  }

  size_t CountDialog(int state) {
    size_t n = 0;
    for (const HostEvent& e : sink_.OfType(ConvEvent::kDialogStateChanged)) {
      n += e.dialog_state == state ? 1 : 0;
    }
    return n;
  }

  bool WaitForRecord(const std::function<bool(const DialogRecord&)>& done) {
    return service_->WaitForRecord(
        [&](const std::vector<std::string>& lines) { return done(DialogRecord(lines)); }, kWait);
  }

  testing_support::DialogFactoriesScope factories_;
  std::unique_ptr<testing_support::DialogService> service_;
  HostEventSink sink_;
  convsdk::Conversation* conversation_ = nullptr;
};

TEST_F(Push2TalkDialogTest, HostTurnRunsThroughTheResponseAndBackToIdle) {
  StartDialog(kHostEndsTurns);
  OpenTurn();
  ASSERT_TRUE(WaitForRecord([](const DialogRecord& r) { return r.CountCommands("SendSpeech") == 1; }));
  SpeakUntilHeard();
  const size_t idle = CountDialog(convsdk::kConvDialogIdle);
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));

  // Thinking, Responding with the answer's audio, then the next Listening shown as Idle.
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogThinking, 1, kWait));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogResponding, 1, kWait));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle, idle + 1, kWait));
  EXPECT_EQ(convsdk::kConvDialogIdle, conversation_->GetState(convsdk::kDialogState));
  EXPECT_EQ(1u, CountDialog(convsdk::kConvDialogListening));  // only the host's own turn

  DialogRecord record = DialogRecord::Read(*service_);
  EXPECT_EQ(1u, record.CountCommands("StopSpeech"));
  EXPECT_GT(record.AudioBytes(), 1000u);

  // The Ogg Opus answer reached the host as PCM.
  size_t pcm_bytes = 0;
  for (const HostEvent& e : sink_.OfType(ConvEvent::kBinary)) {
    ASSERT_FALSE(e.data.size() >= 4 && e.data[0] == 'O' && e.data[1] == 'g' && e.data[2] == 'g' &&
                 e.data[3] == 'S');
    EXPECT_EQ(0u, e.data.size() % 2);
    pcm_bytes += e.data.size();
  }
  EXPECT_GT(pcm_bytes, 16000u);  // more than half a second at 16 kHz
}

TEST_F(Push2TalkDialogTest, EmptyFinalResultGivesOneLocalIdle) {
  StartDialog(std::string(kHostEndsTurns) +
              R"(,"rules":[{"on":"command","name":"StopSpeech","do":[{"send":"SpeechEnded"},)"
              R"({"send":"SpeechContent","text":"","finished":true}]}])");
  OpenTurn();
  SpeakUntilHeard();
  const size_t idle = CountDialog(convsdk::kConvDialogIdle);
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle, idle + 1, kWait));
  // The next turn's replayed Listening queues behind anything still on its way.
  OpenTurn();
  ASSERT_TRUE(WaitForRecord([](const DialogRecord& r) { return r.CountCommands("SendSpeech") == 2; }));
  EXPECT_EQ(idle + 1, CountDialog(convsdk::kConvDialogIdle));
  const std::vector<HostEvent> dialogs = sink_.OfType(ConvEvent::kDialogStateChanged);
  bool local = false;
  for (const HostEvent& e : dialogs) {
    local = local || (e.text.find("\"local_task_id\"") != std::string::npos &&
                      e.text.find("\"state\":\"Idle\"") != std::string::npos);
  }
  EXPECT_TRUE(local);
}

TEST_F(Push2TalkDialogTest, CancelAfterTheServiceEndedTheDialogIsRefusedWithoutALocalEvent) {
  // The service ends the task while the host speaks: no dialog is connected any more, so
  // the cancel is refused, and nothing made up locally (a local Idle) reaches the host.
  StartDialog(std::string(kHostEndsTurns) +
              R"(,"rules":[{"on":"command","name":"SendSpeech","do":[)"
              R"({"fail":{"code":44,"message":"over","terminate":true}}]}])");
  OpenTurn();
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationFailed, 1, kWait));
  const size_t idle = CountDialog(convsdk::kConvDialogIdle);
  EXPECT_EQ(convsdk::kConnectionFailed,
            conversation_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  EXPECT_EQ(0, conversation_->GetState(convsdk::kConnectionState));
  // Disconnect delivers whatever was queued before it returns.
  (void)conversation_->Disconnect();
  EXPECT_EQ(idle, CountDialog(convsdk::kConvDialogIdle));
  EXPECT_EQ(1u, sink_.OfType(ConvEvent::kConversationFailed).size());
}

TEST_F(Push2TalkDialogTest, CancelWhileListeningSendsTheCancelAndReturnsToIdle) {
  StartDialog(std::string(kHostEndsTurns) +
              R"(,"rules":[{"on":"command","name":"CancelSpeech","do":[]}])");
  OpenTurn();
  const size_t idle = CountDialog(convsdk::kConvDialogIdle);
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle, idle + 1, kWait));
  ASSERT_TRUE(WaitForRecord([](const DialogRecord& r) { return r.CountCommands("CancelSpeech") == 1; }));
  // A new turn may start at once.
  OpenTurn();
}

TEST_F(Push2TalkDialogTest, ReferenceAudioIsAcceptedAndDropped) {
  StartDialog(kHostEndsTurns);
  OpenTurn();
  const std::vector<unsigned char> frame = ToneFrame(0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(0, conversation_->SendRefData(frame.data(), frame.size(), 0));
  }
  EXPECT_EQ(convsdk::kInvalidMode,
            conversation_->SetAction(convsdk::kEnableMonologueMode, nullptr, 0));
}

TEST_F(Push2TalkDialogTest, StartDuringTheResponseSendsHumanSpeechAtTheNextListening) {
  // The answer never ends by itself; an accepted request to speak cuts it.
  StartDialog(std::string(kHostEndsTurns) +
              R"(,"rules":[{"on":"command","name":"StopSpeech","do":[{"send":"SpeechEnded"},)"
              R"({"send":"SpeechContent","text":"hi","finished":true},)"
              R"({"send":"DialogStateChanged","state":"Thinking"},)"
              R"({"send":"DialogStateChanged","state":"Responding"},{"send":"RespondingStarted"}]},)"
              R"({"on":"command","name":"RequestToSpeak","do":[{"send":"RequestAccepted"},)"
              R"({"send":"DialogStateChanged","state":"Listening"}]}])");
  OpenTurn();
  SpeakUntilHeard();
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogResponding, 1, kWait));

  const size_t listening = CountDialog(convsdk::kConvDialogListening);
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogListening, listening + 1, kWait));
  ASSERT_TRUE(WaitForRecord([](const DialogRecord& r) {
    return r.CountCommands("RequestToSpeak") == 1 && r.CountCommands("SendSpeech") == 2;
  }));
  EXPECT_TRUE(sink_.OfType(ConvEvent::kVoiceRequestAccepted).empty());
  EXPECT_EQ(convsdk::kConvDialogListening, conversation_->GetState(convsdk::kDialogState));
}

// A host streaming faster than real time (a file, say): each turn 1.2 s pushed as 60 frames at
// once, then the turn's end. The service gets every byte of every turn, in order: a burst is
// held until the engine has taken it in, not cut to what its transfer ring holds at once.
TEST_F(Push2TalkDialogTest, ABurstOfPushesReachesTheServiceWhole) {
  testing_support::TempDir upstream;
  StartDialog(kHostEndsTurns, {"--upstream-dir", upstream.path()});
  constexpr int kTurns = 5, kFrames = 60;
  std::vector<unsigned char> pushed;
  for (int turn = 0; turn < kTurns; ++turn) {
    OpenTurn();
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<unsigned char> frame = ToneFrame(turn * kFrames + i);
      ASSERT_EQ(0, conversation_->SendAudioData(frame.data(), frame.size(),
                                                convsdk::kEncoderTypePcm, 0));
      pushed.insert(pushed.end(), frame.begin(), frame.end());
    }
    const size_t idle = CountDialog(convsdk::kConvDialogIdle);
    ASSERT_EQ(0, conversation_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
    ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle, idle + 1, kWait));
    ASSERT_TRUE(WaitForRecord([turn](const DialogRecord& r) {
      return r.CountCommands("StopSpeech") == static_cast<size_t>(turn + 1);
    }));
  }
  const std::string got = testing_support::ReadFile(upstream.File("upstream_1.bin"));
  std::printf("[ figures ] %d bursts of %d pushes: %zu of %zu bytes reached the service\n",
              kTurns, kFrames, got.size(), pushed.size());
  EXPECT_EQ(pushed.size(), got.size());
  EXPECT_TRUE(got == std::string(pushed.begin(), pushed.end()))
      << "every turn's audio, whole and in order";
}

}  // namespace
