// The dialog class end to end in the RTC chain: the credential request against the local HTTPS
// server, the join on the loopback RTC kit with the issued credentials, the real engine's
// connect, and one answered turn from the scripted agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Source/Base/ORBFormatters.h"
#include "Source/Base/OLLogger.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "platform/NotificationCenter.h"
#include "support/https_test_server.h"
#include "support/platform_pump.h"
#include "support/rtc_loopback.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::HttpsTestServer;
using testing_support::HttpsTestServerOptions;
using testing_support::WaitUntil;

constexpr const char* kRtcKey = "sk-rtc-dialog-key-0123456789";
constexpr const char* kRtcToken = "tok-rtc-dialog-secret-98765";
constexpr auto kTurnWait = std::chrono::seconds(60);

std::string CredentialReply() {
  const std::string body =
      std::string(R"({"output":{"app_id":"rtc-app","channel":"ch-e2e","user_id_client":"user-e2e",)") +
      R"("timestamp":1700000000,"token":")" + kRtcToken + R"("},"request_id":"r"})";
  convjson::Value reply(convjson::objectValue);
  reply["status"] = 200;
  reply["body"] = body;
  return R"({"default":)" + convsdk::json::WriteCompact(reply) + "}";
}

// The agent's answer tone as 16-bit samples, worked out here from its script.
std::vector<int16_t> ExpectedTone(const testing_support::LoopbackAgentScript& script) {
  std::vector<int16_t> samples;
  double phase = 0;
  const double step = 2.0 * M_PI * script.sine_hz / 16000.0;
  for (int i = 0; i < script.sine_frames * script.frame_samples; ++i) {
    samples.push_back(static_cast<int16_t>(std::lround(script.sine_amplitude * 32767.0 * std::sin(phase))));
    phase = std::fmod(phase + step, 2.0 * M_PI);
  }
  return samples;
}

// Base64 text of the 16-byte avatar-state record (state, sequence id), as the video carries it.
std::vector<uint8_t> SeiText(int64_t state, int64_t sequence) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((static_cast<uint64_t>(state) >> (8 * i)) & 0xff);
    bytes[8 + i] = static_cast<char>((static_cast<uint64_t>(sequence) >> (8 * i)) & 0xff);
  }
  const std::string text = orb_base64Encode(bytes);
  return std::vector<uint8_t>(text.begin(), text.end());
}

size_t LogCount(const std::string& prefix) {
  size_t n = 0;
  for (const LogEntry& entry : OLLogger::shared().getAllLogs()) n += entry.message.rfind(prefix, 0) == 0;
  return n;
}

// The engine connect configuration as the engine session logged it last (key masked).
std::optional<convjson::Value> LastConnectConfig() {
  std::optional<convjson::Value> config;
  const std::string prefix = "ws request:: ";
  for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
    if (entry.message.rfind(prefix, 0) != 0) continue;
    convjson::Value value;
    if (convsdk::json::Parse(entry.message.substr(prefix.size()), &value)) config = value;
  }
  return config;
}

TEST(VeritalkRtcDialogTest, CredentialsJoinStartedAndOneAnsweredRequest) {
  VoiceChatSettingsGuard settings;
  VeritalkSwitchGuard switches;
  testing_support::TempDir resources;  // no model files
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  // The host plays the channel's audio: the agent's answer reaches onSynthesizedData.
  Veritalk::useExternalAudioPlayer = true;
  OLVoiceChatDebugger::shared().setIsCaching(true);
  testing_support::ConsoleCapture console;

  auto kit = testing_support::LoopbackRtcKit::Create();
  auto installation = kit->Install();
  kit->Issue({"rtc-app", "ch-e2e", "user-e2e", "", 1700000000, kRtcToken});
  kit->Configure([](testing_support::LoopbackRtcSettings& s) { s.agent.started_delay = std::chrono::milliseconds(0); });
  const testing_support::LoopbackAgentScript script = kit->Settings().agent;

  HttpsTestServerOptions options;
  options.script = CredentialReply();
  HttpsTestServer server(options);
  ASSERT_TRUE(server.Start());
  server.TrustCa();

  testing_support::StdoutCapture engine_output;
  RecordedHostCallbacks host;
  StartOutcome outcome;
  {
    auto v = Veritalk::Create(server.Url("/auth"), ChainMode::RTC, "e2e-ws", "e2e-app",
                              DialogMode::duplex);
    ASSERT_NE(v->rtcManager, nullptr);
    host.Attach(*v);
    MultiModalRequestParam params;
    params.upStream = MultiModalRequestParam::UpStream();
    v->start(kRtcKey, params, std::string("host-dialog"), std::string("host-task"), outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    ASSERT_TRUE(outcome.Ok()) << outcome.Key();
    // The join's result, and onConnected after it, on the RTC SDK's reporting thread.
    EXPECT_EQ(outcome.Thread(), "loopback.rtc");
    ASSERT_TRUE(host.WaitFor("connected", 1, kTurnWait));
    EXPECT_EQ(host.ThreadOf("connected"), "loopback.rtc");
    // Once from the data channel's first "Started", once from the engine's started event.
    ASSERT_TRUE(host.WaitFor("started", 2, kTurnWait));

    auto engine = kit->Engine();
    ASSERT_NE(engine, nullptr);
    const auto joined = engine->JoinedAuth();
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0]->appId(), "rtc-app");
    EXPECT_EQ(joined[0]->channelId(), "ch-e2e");
    EXPECT_EQ(joined[0]->userId(), "user-e2e");
    EXPECT_EQ(joined[0]->token(), kRtcToken);

    // The engine connected in the RTC chain with the third protocol, both switches off, and
    // neither the host's dialog id nor its task id.
    const std::optional<convjson::Value> config = LastConnectConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["chain_mode"].asString(), "rtc");
    EXPECT_EQ((*config)["rtc_version"].asInt(), 3);
    EXPECT_EQ((*config)["mode"].asString(), "duplex");
    EXPECT_TRUE((*config)["enable_external_aec_module"].asBool());
    EXPECT_FALSE((*config)["voice_activity_detection_attributes"]["enable_vad_module"].asBool());
    EXPECT_EQ((*config)["dialog_id"].asString(), "");
    EXPECT_FALSE(config->isMember("task_id") && (*config)["task_id"].asString() == "host-task");

    v->requestToRespond("prompt", "tell me a joke", {});
    ASSERT_TRUE(kit->Agent()->WaitForCommand("RequestToRespond"));
    bool found = false;
    for (const auto& command : kit->Agent()->Commands()) {
      if (command.name != "RequestToRespond") continue;
      found = true;
      EXPECT_EQ(command.json["payload"]["input"]["text"].asString(), "tell me a joke");
      // The third protocol: a task command under the agent's dialog.
      EXPECT_EQ(command.json["header"]["action"].asString(), "continue-task") << command.text;
      EXPECT_EQ(command.json["payload"]["input"]["dialog_id"].asString(), kit->Agent()->DialogId())
          << command.text;
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(host.WaitFor("state Responding", 1, kTurnWait));
    ASSERT_TRUE(host.WaitFor("performance ", 1, kTurnWait));
    EXPECT_TRUE(host.WaitFor("event RespondingEnded", 1, kTurnWait));
    // The turn ends in Listening after Thinking and Responding.
    auto states = [&] {
      std::vector<std::string> out;
      for (const auto& line : host.Lines()) {
        if (line.rfind("state ", 0) == 0) out.push_back(line);
      }
      return out;
    };
    const std::vector<std::string> turn = {"state Thinking", "state Responding", "state Listening"};
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto now = states();
          return now.size() >= 3 && std::vector<std::string>(now.end() - 3, now.end()) == turn;
        },
        kTurnWait));
    EXPECT_EQ(host.Count("started"), 2u);
    EXPECT_EQ(host.Count("state Thinking"), 1u);
    EXPECT_EQ(host.Count("state Responding"), 1u);
    EXPECT_EQ(host.Count("event RespondingStarted"), 1u);
    EXPECT_EQ(host.Count("event RespondingEnded"), 1u);
    EXPECT_EQ(host.Count("performance 500 300 300"), 1u);
    EXPECT_EQ(host.ThreadOf("performance "), "abs_callback_th");
    bool answered = false;
    for (const auto& line : host.Lines()) {
      answered |= line.rfind("message 1 ", 0) == 0 && line.find(script.answer_text) != std::string::npos;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(host.ThreadOf("state Thinking"), "abs_callback_th");

    // The agent's tone, frame by frame on the SDK's thread, as the host's synthesised audio.
    const std::vector<int16_t> tone = ExpectedTone(script);
    ASSERT_TRUE(WaitUntil(
        [&] { return host.Synthesized().size() == tone.size() * sizeof(int16_t); }, kTurnWait));
    EXPECT_EQ(host.Count("synthesized "), static_cast<size_t>(script.sine_frames));
    EXPECT_EQ(host.ThreadOf("synthesized "), "loopback.rtc");
    const std::vector<uint8_t> heard = host.Synthesized();
    int worst = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
      const int16_t sample = static_cast<int16_t>(heard[2 * i] | (heard[2 * i + 1] << 8));
      worst = std::max(worst, std::abs(sample - tone[i]));
    }
    EXPECT_LE(worst, 1);

    // An avatar-state record (1, 5) on the video reaches the agent as a change from 2 to 1.
    engine->InjectSei(script.uid, 5, SeiText(1, 5));
    ASSERT_TRUE(kit->Agent()->WaitForCommand("AvatarStateChanged", 1, kTurnWait));
    for (const auto& command : kit->Agent()->Commands()) {
      if (command.name != "AvatarStateChanged") continue;
      const convjson::Value& payload = command.json["payload"];
      EXPECT_EQ(payload["from_state"].asInt64(), 2) << command.text;
      EXPECT_EQ(payload["to_state"].asInt64(), 1) << command.text;
      EXPECT_EQ(payload["seq_id"].asInt64(), 5) << command.text;
    }
    EXPECT_EQ(v->rtcAvatarStatusId(), 1);
    EXPECT_EQ(v->rtcSequentialId(), 5);

    // In this chain update-info and heartbeat reach nothing, and the started event is not
    // acknowledged to the agent.
    v->updateInfo({});
    v->sendHeartBeat();
    const size_t disconnectsBefore = LogCount("disconnect finished: ");
    // Set-up and join leave too: stop's calls are the ones after this point.
    const size_t callsBefore = engine->CallTexts().size();
    const int leavesBefore = static_cast<int>(engine->CallsNamed("leaveChannel").size());
    v->stop();
    ASSERT_TRUE(engine->WaitForCall("leaveChannel", leavesBefore + 1));
    const std::vector<std::string> allCalls = engine->CallTexts();
    const std::vector<std::string> stopCalls(allCalls.begin() + callsBefore, allCalls.end());
    const auto unpublished = std::find(stopCalls.begin(), stopCalls.end(), "publishLocalVideoStream(false)");
    const auto left = std::find(stopCalls.begin(), stopCalls.end(), "leaveChannel()");
    EXPECT_NE(unpublished, stopCalls.end());
    EXPECT_LT(unpublished, left) << "unpublish, then leave";
    EXPECT_TRUE(WaitUntil([&] { return LogCount("disconnect finished: ") > disconnectsBefore; }, kTurnWait));
    EXPECT_TRUE(engine->WaitIdle());
    for (const auto& command : kit->Agent()->Commands()) {
      EXPECT_TRUE(command.name == "Start" || command.name == "RequestToRespond" ||
                  command.name == "AvatarStateChanged" || command.name == "Stop")
          << command.text;
    }
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    v->convInstance->runOnConversationQueue(false, [] {});
    engine->Shutdown();
  }
  // The engine's destroy finishes on its own threads; the test waits for it.
  EXPECT_TRUE(WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }, kTurnWait));
  EXPECT_EQ(host.Count("error "), 0u);

  // Neither the key nor the channel token is in what the SDK wrote or kept.
  const std::string engineText = engine_output.Stop();
  for (const char* secret : {kRtcKey, kRtcToken}) {
    EXPECT_EQ(engineText.find(secret), std::string::npos) << secret;
    for (const std::string& line : console.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
      EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    }
  }
  OLVoiceChatDebugger::shared().flush();
  for (const std::string& line : OLVoiceChatDebugger::shared().logMessages()) {
    EXPECT_EQ(line.find(kRtcKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kRtcToken), std::string::npos) << line;
  }
  // Leave no kept lines for later tests of this program.
  platform::NotificationCenter::Default().Post(platform::kApplicationDidReceiveMemoryWarningNotification);
  OLVoiceChatDebugger::shared().flush();
  OLVoiceChatDebugger::shared().setIsCaching(false);
}

}  // namespace
