// The dialog class end to end in the WebSocket chain: the real engine against the local dialog
// service over wss, duplex, echo cancelling and voice detection off, PCM both ways.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

// Bounds each wait that names it and the microphone loop. Every use counts its own 60 s from where
// it starts, so the whole test may run longer than that.
constexpr auto kDialogWait = std::chrono::seconds(60);

// Two digits make one byte: "0aff" gives 0x0a, 0xff. Writing the bound as i + 1 < size() keeps an
// empty string out of the loop and drops an odd last digit; a pair such as "zz" makes std::stoi
// throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The lines from `first` on that are dialog states.
std::vector<std::string> States(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // rfind with position 0 can only match at the start, so a line that merely contains "state "
    // further on is left out.
    if (line.rfind("state ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(VeritalkDialogTest, OneTurnOverWssWithTheServicesSpeechDetection) {
  VoiceChatSettingsGuard settings;
  testing_support::TempDir resources;  // no model files
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  // Both flags are static, shared by every dialog in the process, and are set before Create.
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  OLVoiceChatDebugger::shared().setIsCaching(true);
  testing_support::ConsoleCapture console;

  DialogServiceOptions options;
  // These two texts are looked for in the host's messages at the end, so they must stay the same
  // as the ones searched for there.
  options.extra_args = {"--record-bytes", "-1", "--recognised", "what is the weather",
                        "--answer", "it will be sunny"};
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();
  testing_support::StdoutCapture engine_output;

  // Declared outside the block that holds the dialog, so both outlive it and the callbacks it
  // makes while being torn down still have somewhere to record.
  RecordedHostCallbacks host;
  StartOutcome outcome;
  {
    auto v = Veritalk::Create(service.Url(), ChainMode::WebSocket, "e2e-ws", "e2e-app",
                              DialogMode::duplex);
    host.Attach(*v);
    MultiModalRequestParam params;
    params.upStream = MultiModalRequestParam::UpStream();
    params.downStream = MultiModalRequestParam::DownStream();
    params.downStream->sampleRate = 16000;
    v->start(service.api_key(), params, std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_TRUE(outcome.Ok());
    EXPECT_TRUE(outcome.OnMain());
    ASSERT_TRUE(host.WaitFor("started", 1, kDialogWait));

    // Microphone audio until the service has ended the user's turn (more would open another).
    std::vector<uint8_t> frame(640);
    // A repeatable pattern instead of silence: 0, 29, 58 and so on, wrapping at 256, so index 9
    // gives 261 & 0xff = 5. 640 bytes are 20 ms of 16-bit mono at 16 kHz, which matches the sleep
    // between sends.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 29) & 0xff);
    const auto deadline = std::chrono::steady_clock::now() + kDialogWait;
    // Running into the deadline only ends the loop; the missing event is then caught by the checks
    // that follow.
    while (host.Count("event SpeechEnded") == 0 && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(v->sendAudioData(frame.data(), static_cast<int32_t>(frame.size())), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(host.WaitFor("event RespondingEnded", 1, kDialogWait));
    // The size is needed as well as the last state: the dialog is already in Listening before the
    // turn, so the last state alone could hold too early.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          const auto states = States(host.Lines());
          return !states.empty() && states.back() == "state Listening" && states.size() >= 4;
        },
        kDialogWait));
    v->stop();
    ASSERT_TRUE(testing_support::WaitForDialogRecord(
        service, [](const DialogRecord& r) { return r.Count("disconnect") >= 1; }, kDialogWait));
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    v->convInstance->runOnConversationQueue(false, [] {});
  }
  // The dialog has gone out of scope here; its teardown is waited for before the recorded lines
  // are judged.
  EXPECT_TRUE(testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; },
                                         kDialogWait));

  const auto lines = host.Lines();
  const auto states = States(lines);
  const std::vector<std::string> turn = {"state Listening", "state Thinking", "state Responding",
                                         "state Listening"};
  // Keeps end() - 4 below inside the vector. Only the last four states are compared, so earlier
  // ones are allowed.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(states.end() - 4, states.end()), turn);
  for (const char* event : {"event SpeechStarted", "event SpeechEnded", "event RespondingStarted",
                            "event RespondingEnded"}) {
    // Exactly one of each: audio sent after the end of speech could open a second turn and raise a
    // count.
    EXPECT_EQ(host.Count(event), 1u) << event;
  }
  // Collected over all lines, since one message with the full text is enough and others may carry
  // less.
  bool spoke = false, answered = false;
  for (const auto& line : lines) {
    spoke |= line.rfind("message 0 ", 0) == 0 && line.find("what is the weather") != std::string::npos;
    answered |= line.rfind("message 1 ", 0) == 0 && line.find("it will be sunny") != std::string::npos;
  }
  EXPECT_TRUE(spoke);
  EXPECT_TRUE(answered);
  // Performance from the service's customInfo: the service stamps the three later times alike.
  ASSERT_EQ(host.Count("performance "), 1u);
  for (const auto& line : lines) {
    if (line.rfind("performance ", 0) == 0) {
      // The last two figures must be 0. The prefix alone is 12 characters, so size() - 4 cannot
      // wrap round.
      EXPECT_EQ(line.substr(line.size() - 4), " 0 0") << line;
      EXPECT_EQ(line.find("-1"), std::string::npos) << line;
    }
  }
  // Engine callbacks arrive on the engine's callback thread.
  for (const char* prefix : {"started", "state ", "event ", "message ", "synthesized ", "performance "}) {
    // The name is 15 characters long, the most a Linux thread name holds.
    EXPECT_EQ(host.ThreadOf(prefix), "abs_callback_th") << prefix;
  }
  // The synthesised PCM is what the service sent, byte for byte.
  const DialogRecord record = DialogRecord::Read(service);
  std::vector<uint8_t> sent;
  // Joined in recorded order, so how the service split the audio into frames does not matter.
  for (const auto& entry : record.Of("send_binary")) {
    const auto bytes = FromHex(entry["hex"].asString());
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  // Without this, two empty sequences would compare equal and prove nothing.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(host.Synthesized(), sent);

  // The key is nowhere in what the SDK wrote.
  const std::string key = service.api_key();
  EXPECT_EQ(engine_output.Stop().find(key), std::string::npos);
  for (const std::string& line : console.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
    EXPECT_EQ(entry.message.find(key), std::string::npos) << entry.message;
  }
  OLVoiceChatDebugger::shared().flush();
  for (const std::string& line : OLVoiceChatDebugger::shared().logMessages()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  OLVoiceChatDebugger::shared().setIsCaching(false);
}

}  // namespace
