// The engine session's commands, against the recording engine.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "VoiceChatManagerTestSupport.h"
#include "support/recording_conversation_engine.h"

namespace {

using testing_support::RecordedEngineCall;
using testing_support::ScopedRecordingEngine;

// Calls the session's command methods and checks what the recording engine received: call names,
// order, values, bytes, text and thread. Commands normally pass through the session's queue, so a
// test either drains it before looking or holds it with a gate to see what happens to work that is
// still waiting. Connecting is left to each test, which lets one issue a command before there is
// an engine instance. manager_ is declared last so that it is destroyed first, while the engine
// and the console capture still exist.
class OLVoiceChatManagerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::SetResourceDirectory(resources_.path()));
    manager_ =
        OLVoiceChatManager::create(std::string("wss://x"), ChainMode::WebSocket, "app", "ws");
  }
  // The engine instance exists once a connect has run.
  void Connect() {
    ASSERT_TRUE(manager_->connect("sk-key", std::nullopt, DialogMode::duplex,
                                  MultiModalRequestParam(), std::nullopt));
    DrainQueue(*manager_);
  }
  std::vector<RecordedEngineCall> Commands() {
    // Waits until the queued commands have run, so a test that holds the queue with a gate must
    // open it before calling this.
    DrainQueue(*manager_);
    std::vector<RecordedEngineCall> out;
    for (auto& call : engine_->Calls()) {
      // Leaves out the calls made by connecting, so that sizes and indexes in the tests count
      // commands alone. Other calls, a Disconnect for example, would still show up.
      if (call.name != "CreateConversation" && call.name != "Connect") out.push_back(call);
    }
    return out;
  }

  VoiceChatSettingsGuard settings_;
  ScopedRecordingEngine engine_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
  std::shared_ptr<OLVoiceChatManager> manager_;
};

// Comparing parsed values keeps line breaks and indentation out of the comparison.
convjson::Value Object(const std::string& text) { return ParseJson(text); }

TEST_F(OLVoiceChatManagerCommandsTest, MessagesReachTheEngineAsJsonInOrder) {
  Connect();
  manager_->updateInfo(convjson::Value(convjson::objectValue));
  manager_->sendHeartBeat();
  convjson::Value params(convjson::objectValue);
  params["k"] = 1;
  manager_->requestToRespond("prompt", "hello", params);
  // Missing parameters are expected as an empty string, "parameters":"", and not as an empty
  // object. The empty info sent first does give {}.
  manager_->requestToRespond("transcript", "bye", std::nullopt);
  convjson::Value info(convjson::objectValue);
  info["images"][0]["url"] = "https://x/y.png";
  manager_->updateInfo(info);

  const auto calls = Commands();
  ASSERT_EQ(calls.size(), 5u);
  const char* expected[][2] = {
      {"UpdateMessage", R"({"type":"update_info","parameters":{}})"},
      {"UpdateMessage",
       R"({"type":"update_custom_message","header":{"action":"continue-task"},)"
       R"("payload":{"action":"continue-task","input":{"directive":"HeartBeat"}}})"},
      {"SendResponseData", R"({"type":"prompt","text":"hello","parameters":{"k":1}})"},
      {"SendResponseData", R"({"type":"transcript","text":"bye","parameters":""})"},
      {"UpdateMessage",
       R"({"type":"update_info","parameters":{"images":[{"url":"https://x/y.png"}]}})"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].name, expected[i][0]);
    ASSERT_TRUE(calls[i].has_text);
    // The expected texts are compact, and the comparison of parsed values below would accept
    // either layout, so the line break is checked on its own.
    EXPECT_NE(calls[i].text.find('\n'), std::string::npos);  // pretty form
    EXPECT_EQ(Object(calls[i].text), Object(expected[i][1]));
  }
}

TEST_F(OLVoiceChatManagerCommandsTest, ActionsMapToTheEngineNumbering) {
  Connect();
  manager_->startSpeech();
  manager_->stopSpeech();
  manager_->cancelSpeech();
  manager_->sendResponseStarted();
  manager_->sendResponseStopped();
  // beginInteraction does not wait for the queue, so without this drain its 14 could be recorded
  // ahead of the five queued actions.
  DrainQueue(*manager_);
  manager_->beginInteraction();  // at once, on the caller's thread
  std::vector<int> actions;
  for (auto& call : Commands()) {
    EXPECT_EQ(call.name, "SetAction");
    EXPECT_TRUE(call.null_data);
    actions.push_back(call.value);
  }
  // In call order: start 10, stop 11, cancel 12, response started 2, response stopped 3, begin 14.
  EXPECT_EQ(actions, (std::vector<int>{10, 11, 12, 2, 3, 14}));
  EXPECT_EQ(engine_->Calls("SetAction").back().thread, CurrentThreadName());
}

TEST_F(OLVoiceChatManagerCommandsTest, AudioIsCopiedAtTheCall) {
  Connect();
  testing_support::QueueGate gate;
  // With the queue held, the sends below are still waiting when the buffer is overwritten.
  // Otherwise they might run early and the test would pass even without a copy.
  manager_->runOnConversationQueue([&] { gate.Wait(); });
  std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6};
  manager_->sendAudioData(buffer.data(), 6);
  std::fill(buffer.begin(), buffer.end(), 0xee);  // the caller reuses its buffer at once
  manager_->sendRefData(buffer.data(), 4);
  buffer[0] = 0;
  manager_->sendAudioData(buffer.data(), 0);  // reaches the engine, which refuses it
  manager_->sendAudioData(nullptr, 10);       // nothing queued
  manager_->sendRefData(buffer.data(), -1);   // nothing queued
  gate.Open();
  const auto calls = Commands();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "SendAudioData");
  EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(calls[1].name, "SendRefData");
  // This copy was taken after the fill but before buffer[0] became 0, so all four bytes are 0xee.
  EXPECT_EQ(calls[1].bytes, (std::vector<uint8_t>{0xee, 0xee, 0xee, 0xee}));
  EXPECT_EQ(calls[2].name, "SendAudioData");
  EXPECT_FALSE(calls[2].null_data);
  EXPECT_EQ(calls[2].len, 0u);
}

TEST_F(OLVoiceChatManagerCommandsTest, InterruptReportsTheEngineCode) {
  std::vector<bool> results;
  std::mutex mutex;
  // The results are guarded by a mutex because the completion may run on the session's queue
  // rather than on the test's thread.
  auto record = [&](bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(ok);
  };
  manager_->interrupt(record);  // no instance yet: 57
  Connect();
  // Code 0 has to reach the completion as true and 64 as false. With the call made before
  // connecting, that gives false, true, false; the interrupt without a completion adds no result.
  engine_->Script("Interrupt", {0, 64});
  manager_->interrupt(record);
  manager_->interrupt(record);
  manager_->interrupt(nullptr);
  DrainQueue(*manager_);
  // Locked only after the drain. Holding the mutex while draining would block a completion that
  // needs it, and the drain would never end.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(results, (std::vector<bool>{false, true, false}));
}

TEST_F(OLVoiceChatManagerCommandsTest, RtcResponseWithoutAnObjectPassesNoText) {
  Connect();
  // The engine is still called when there is no message or when the message is plain text, only
  // without a text. Just an object is passed on as JSON.
  manager_->processRTCResponse(std::nullopt);
  manager_->processRTCResponse(convjson::Value("a text"));
  convjson::Value message =
      Object(R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"Started"}}})");
  manager_->processRTCResponse(message);
  const auto calls = Commands();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].has_text);
  EXPECT_FALSE(calls[1].has_text);
  ASSERT_TRUE(calls[2].has_text);
  EXPECT_EQ(Object(calls[2].text), message);
  int traced = 0;
  for (const std::string& line : console_.Lines())
    traced += line.rfind("send to convsdk--> ", 0) == 0 ? 1 : 0;
  // All three calls are traced, including the two that carried no text.
  EXPECT_EQ(traced, 3);
}

// Counts over the whole shared log, which may hold entries from earlier tests, so callers compare
// two readings.
int InfoWarnings() {
  int n = 0;
  for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
    n += entry.level == LogLevel::warning && entry.message.rfind("updateInfo: ", 0) == 0;
  }
  return n;
}

// Info that cannot be written as JSON (a number that is not finite, text that is not UTF-8,
// nesting beyond the limit) never reaches the service: a warning says so. The engine alone
// refuses the missing text at debug level only, and updateInfo returns nothing.
TEST_F(OLVoiceChatManagerCommandsTest, InfoThatCannotBeWrittenIsRefusedWithAWarning) {
  Connect();
  const int before = InfoWarnings();
  // Wraps the number 1 in 100 objects, {"a":{"a":...}}, and `info` below adds one more level.
  convjson::Value deep(1);
  for (int i = 0; i < 100; ++i) {
    convjson::Value outer(convjson::objectValue);
    outer["a"] = deep;
    deep = outer;
  }
  const convjson::Value unwritable[] = {convjson::Value(std::nan("")),
                                        convjson::Value(std::string("\xff\xfe")), deep};
  for (const convjson::Value& value : unwritable) {
    convjson::Value info(convjson::objectValue);
    info["x"] = value;
    manager_->updateInfo(info);
  }
  const auto calls = Commands();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.name, "UpdateMessage");
    // The call itself still reaches the engine, but without a text, so nothing half written is
    // passed on.
    EXPECT_FALSE(call.has_text);
  }
  EXPECT_EQ(InfoWarnings() - before, 3);
}

TEST_F(OLVoiceChatManagerCommandsTest, CommandsWaitBehindALongCallInOrder) {
  Connect();
  testing_support::QueueGate gate;
  // The hook keeps the Interrupt call from returning, which occupies the queue while the other
  // commands are added behind it.
  engine_->SetHook("Interrupt",
                   [&](const RecordedEngineCall&, testing_support::RecordingConversationEngine&) {
                     gate.Wait();
                     return 0;
                   });
  const uint8_t frame[2] = {7, 7};
  manager_->interrupt(nullptr);
  manager_->sendAudioData(frame, 2);
  manager_->updateInfo(convjson::Value(convjson::objectValue));
  manager_->stopSpeech();
  // Waits until Interrupt has really begun. Without this, the check for no audio below could pass
  // merely because the queue had not started.
  ASSERT_TRUE(engine_->WaitUntil([&] {
    for (auto& call : engine_->state()->calls) {
      if (call.name == "Interrupt") return true;
    }
    return false;
  }));
  EXPECT_TRUE(engine_->Calls("SendAudioData").empty());
  gate.Open();
  std::vector<std::string> names;
  for (auto& call : Commands()) names.push_back(call.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Interrupt", "SendAudioData", "UpdateMessage", "SetAction"}));
}

TEST_F(OLVoiceChatManagerCommandsTest, OnTheQueueACommandRunsInline) {
  Connect();
  size_t during = 0;
  manager_->runOnConversationQueue(false, [&] {
    manager_->stopSpeech();
    // Read inside the same task: 1 means stopSpeech reached the engine before it returned. Had it
    // been queued behind this task, the count would be 0.
    during = engine_->Calls("SetAction").size();
  });
  EXPECT_EQ(during, 1u);
}

TEST_F(OLVoiceChatManagerCommandsTest, WorkQueuedForAGoneSessionDoesNothing) {
  Connect();
  testing_support::QueueGate gate;
  manager_->runOnConversationQueue([&] { gate.Wait(); });
  std::atomic<bool> completed{false};
  manager_->interrupt([&](bool) { completed = true; });
  const uint8_t frame[2] = {1, 2};
  manager_->sendAudioData(frame, 2);
  manager_->requestToRespond("prompt", "after", std::nullopt);
  // A weak pointer expires as soon as the last owner lets go, even while the destructor is still
  // waiting for the queue. That makes the moment visible to this thread.
  std::weak_ptr<OLVoiceChatManager> weak = manager_;
  // The release waits for the queue, which the gate holds: release on another thread.
  std::thread releaser([m = std::move(manager_)]() mutable { m.reset(); });
  // The gate may open only after the last reference is gone. Opened earlier, the queued commands
  // could still find a live session and run.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return weak.expired(); }));
  gate.Open();
  releaser.join();
  // The completion is not called at all, not even with false, so a caller cannot count on it once
  // the session is released.
  EXPECT_FALSE(completed.load());
  EXPECT_TRUE(engine_->Calls("Interrupt").empty());
  EXPECT_TRUE(engine_->Calls("SendAudioData").empty());
  EXPECT_TRUE(engine_->Calls("SendResponseData").empty());
  EXPECT_EQ(engine_->Alive(), 0);
}

TEST_F(OLVoiceChatManagerCommandsTest, BeginInteractionInsideAnEngineCallbackIsQueued) {
  Connect();
  // Starts at -1 so that a callback that never ran is not mistaken for one that saw no action.
  std::atomic<int> actions_during{-1};
  manager_->conversationStarted = [&] {
    manager_->beginInteraction();
    actions_during = static_cast<int>(engine_->Calls("SetAction").size());
  };
  // The queue is held, so a queued action cannot have run while the callback looks.
  testing_support::QueueGate gate;
  manager_->runOnConversationQueue([&] { gate.Wait(); });
  // The gate opens only after Deliver returns, so delivering the event must not itself wait for
  // the session's queue.
  ASSERT_TRUE(engine_->Deliver(std::make_unique<convsdk::ConvEvent>(
      R"({"header":{"name":"Started","task_id":"t"},"payload":{}})")));
  gate.Open();
  DrainQueue(*manager_);
  EXPECT_EQ(actions_during.load(), 0);
  const auto actions = engine_->Calls("SetAction");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].value, 14);
  // The queue's thread name as Linux keeps it, cut to 15 characters. It shows that the action ran
  // on the queue and not on the callback's thread.
  EXPECT_EQ(actions[0].thread, "lumora.voicecha");
}

}  // namespace
