// The RTC chain in process, through the engine API: the engine builds the service's commands
// and hands them to the host as events; the host passes the service's messages back with
// GetResponse. No network.

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/utils/json_utils.h"
#include "support/conv_log_collector.h"
#include "support/push2talk_event_sink.h"
#include "support/push2talk_rtc_factories.h"

namespace {

using convsdk::ConvEvent;
using testing_support::HostEvent;
using testing_support::HostEventSink;

// Builds the Connect argument by joining text. extra holds raw JSON members with neither braces
// nor a leading comma, so "task_id":"configured-task" ends up as the last member before the
// closing brace. mode and rtc_version are written as JSON numbers.
std::string ConnectJson(int mode, int rtc_version, const std::string& extra = "") {
  // rtc_version 3 goes with ws_version 3, while 1 and 2 both go with 2.
  const int ws_version = rtc_version == 3 ? 3 : 2;
  std::string json = R"({"url":"wss://rtc.invalid/dialog","apikey":"sk-rtc-test-key-0123456789",)"
                     R"("app_id":"app","workspace_id":"ws","token":"tok","appkey":"ak",)"
                     R"("chain_mode":1,"enable_aec_module":false,"enable_vad_module":false,)";
  json += "\"mode\":" + std::to_string(mode) + ",\"rtc_version\":" + std::to_string(rtc_version) +
          ",\"ws_version\":" + std::to_string(ws_version);
  // The comma is added only along with extra, since a trailing comma before the brace would not be
  // valid JSON.
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

// The service's Started in the shape of the given version. Version 3 puts the message name and
// dialog_id under payload.output, while the earlier versions carry both in the header.
std::string Started(int rtc_version) {
  if (rtc_version == 3) {
    return R"({"header":{"event":"task-started","task_id":"svc-task"},)"
           R"("payload":{"output":{"event":"Started","dialog_id":"dlg-rtc"}}})";
  }
  return R"({"header":{"name":"Started","task_id":"svc-task","dialog_id":"dlg-rtc"},"payload":{}})";
}

// A DialogStateChanged in the shape of the given version. state is spliced in unescaped, so it
// must be a plain word such as Listening.
std::string Dialog(int rtc_version, const std::string& state) {
  if (rtc_version == 3) {
    return R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"DialogStateChanged","state":")" +
           state + R"("}}})";
  }
  return R"({"header":{"name":"DialogStateChanged"},"payload":{"state":")" + state + R"("}})";
}

// A text that does not parse is recorded as a non-fatal failure together with the text, and the
// test goes on with whatever root then holds.
convjson::Value Parse(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(convsdk::json::Parse(text, &root)) << text;
  return root;
}

std::string CommandName(const std::string& text) {
  const convjson::Value root = Parse(text);
  std::string name;
  if (convsdk::json::GetString(convsdk::json::Member(root, "header"), "name", &name)) return name;
  convsdk::json::GetString(
      convsdk::json::Member(convsdk::json::Member(root, "payload"), "input"), "directive", &name);
  return name;
}

// The result of the lookup is not checked here, so the caller's comparison has to catch a missing
// id.
std::string HeaderTaskId(const std::string& text) {
  std::string id;
  convsdk::json::GetString(convsdk::json::Member(Parse(text), "header"), "task_id", &id);
  return id;
}

// Gives each test one conversation that is created but not connected, because the tests choose
// mode and version themselves. The engine's events land in sink_ from other threads, so a test
// first waits or drains and then reads the sink.
class RtcChainTest : public ::testing::Test {
 protected:
  // sink_ is handed over by address as the callback's context, so it has to outlive the
  // conversation. TearDown destroys the conversation before the fixture's members go.
  void SetUp() override {
    conversation_ = convsdk::Conversation::CreateConversation(&HostEventSink::OnEvent, nullptr,
                                                              &sink_);
    ASSERT_NE(nullptr, conversation_);
  }
  void TearDown() override {
    // The pointer is null when a test has already destroyed the conversation itself. The result of
    // Disconnect is ignored because a test may have disconnected before.
    if (conversation_ != nullptr) {
      (void)conversation_->Disconnect();
      EXPECT_EQ(0, conversation_->DestroyConversation());
    }
  }

  // Every event queued so far has reached the host: a marker (a message that is no JSON,
  // which the chain passes on as an event of type -1 with the text) is waited for by its own
  // text. Counting events of type -1 is not enough: a start replays the empty kept event,
  // also of type -1, which would end the wait before the marker came.
  void Drain() {
    // The counter gives each call its own text, "marker 1", then "marker 2", so a marker left in
    // the sink by an earlier call cannot end this wait.
    const std::string marker = "marker " + std::to_string(++markers_);
    ASSERT_EQ(0, conversation_->GetResponse(marker.c_str()));
    ASSERT_TRUE(sink_.WaitFor([&](const std::vector<HostEvent>& events) {
      for (const HostEvent& e : events) {
        // The whole text is compared, so "marker 1" does not match "marker 10".
        if (e.type == ConvEvent::kConversationInvalid && e.text == marker) return true;
      }
      return false;
    }));
  }

  // Everything the engine wants sent up, in order of arrival. Commands come under two event types,
  // and the tests index into the result, so both are gathered in one pass.
  std::vector<HostEvent> Commands() {
    std::vector<HostEvent> out;
    for (const HostEvent& e : sink_.Events()) {
      if (e.type == ConvEvent::kRTCMessage || e.type == ConvEvent::kOtherMessage) out.push_back(e);
    }
    return out;
  }

  // Brings the chain to the started state and leaves the sink empty. The drain has to come before
  // the clear, or a late start-up event such as the acknowledgement would be counted among the
  // test's own commands.
  void ConnectAndStart(int mode, int rtc_version, const std::string& extra = "") {
    ASSERT_EQ(0, conversation_->Connect(ConnectJson(mode, rtc_version, extra).c_str()));
    ASSERT_EQ(0, conversation_->GetResponse(Started(rtc_version).c_str()));
    ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
    Drain();
    sink_.Clear();
  }

  // Declared first, so it is in place before SetUp creates the conversation and is the last member
  // to be destroyed.
  testing_support::DialogFactoriesScope factories_;
  HostEventSink sink_;
  convsdk::Conversation* conversation_ = nullptr;
  // Never reset, not even when the sink is cleared, so marker texts stay unique within a test.
  int markers_ = 0;
};

TEST_F(RtcChainTest, StartCommandGoesUpInVersionsOneAndThreeOnly) {
  const struct {
    int rtc_version;
    bool start_up;
  } cases[] = {{1, true}, {2, false}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtc_version);
    ASSERT_EQ(0, conversation_->Connect(ConnectJson(1, c.rtc_version).c_str()));
    // The case that expects no command needs this: an empty list proves something only once all
    // queued events have arrived.
    Drain();
    const std::vector<HostEvent> commands = Commands();
    if (c.start_up) {
      ASSERT_EQ(1u, commands.size());
      EXPECT_EQ(ConvEvent::kRTCMessage, commands[0].type);
      EXPECT_EQ(ConvEvent::kStart, commands[0].sub_type);
      EXPECT_EQ("Start", CommandName(commands[0].text));
    } else {
      EXPECT_TRUE(commands.empty());
    }
    EXPECT_EQ(0, conversation_->GetState(convsdk::kConnectionState));
    ASSERT_EQ(0, conversation_->Disconnect());
    // The next case reuses the conversation. Without the clear, the Start command of version 1
    // would still be counted in version 2, which expects none.
    sink_.Clear();
  }
}

TEST_F(RtcChainTest, StartedOpensTheConnectionAndIsAcknowledgedFromVersionTwo) {
  const struct {
    int rtc_version;
    bool acknowledged;
  } cases[] = {{1, false}, {2, true}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtc_version);
    ASSERT_EQ(0, conversation_->Connect(ConnectJson(1, c.rtc_version).c_str()));
    Drain();
    // Drops the Start command and the first marker, so the list below holds only what Started
    // caused.
    sink_.Clear();
    ASSERT_EQ(0, conversation_->GetResponse(Started(c.rtc_version).c_str()));
    Drain();
    std::vector<int> types;
    for (const HostEvent& e : sink_.Events()) types.push_back(e.type);
    // The full list is compared, so order and extra events count too. Version 1 gives connected,
    // started, marker; versions 2 and 3 have the acknowledgement just before the marker.
    std::vector<int> expected = {ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted};
    if (c.acknowledged) expected.push_back(ConvEvent::kRTCMessage);
    expected.push_back(ConvEvent::kConversationInvalid);  // the marker
    EXPECT_EQ(expected, types);
    if (c.acknowledged) {
      const HostEvent ack = sink_.OfType(ConvEvent::kRTCMessage)[0];
      // The acknowledgement has the same sub type as the Start command, so only the command name
      // tells them apart.
      EXPECT_EQ(ConvEvent::kStart, ack.sub_type);
      EXPECT_EQ("StartedReceived", CommandName(ack.text));
    }
    EXPECT_EQ(1, conversation_->GetState(convsdk::kConnectionState));
    ASSERT_EQ(0, conversation_->Disconnect());
    sink_.Clear();
  }
}

TEST_F(RtcChainTest, RequestsAreRefusedWith51UntilStarted) {
  // Version 2 hands up no Start command on Connect, so any command found below could only come
  // from the refused requests.
  ASSERT_EQ(0, conversation_->Connect(ConnectJson(2, 2).c_str()));
  EXPECT_EQ(convsdk::kConnectionFailed,
            conversation_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  EXPECT_EQ(convsdk::kConnectionFailed, conversation_->SendResponseData(R"({"text":"hi"})"));
  Drain();
  EXPECT_TRUE(Commands().empty());
  // The refused start left the host's turn open; a cancel closes it.
  EXPECT_EQ(0, conversation_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));

  ASSERT_EQ(0, conversation_->GetResponse(Started(2).c_str()));
  Drain();  // the acknowledgement too
  sink_.Clear();
  EXPECT_EQ(0, conversation_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  EXPECT_EQ(0, conversation_->SendResponseData(R"({"text":"hi"})"));
  // The commands come back on another road than the drain marker: wait for them.
  ASSERT_TRUE(sink_.WaitFor([](const std::vector<HostEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const HostEvent& e) {
             return e.type == ConvEvent::kRTCMessage || e.type == ConvEvent::kOtherMessage;
           }) >= 2;
  }));
  Drain();
  const std::vector<HostEvent> commands = Commands();
  // The wait above ends at two or more commands; the exact count after the drain also catches a
  // surplus one.
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(ConvEvent::kSendSpeech, commands[0].sub_type);
  EXPECT_EQ(ConvEvent::kRequestToRespond, commands[1].sub_type);
}

TEST_F(RtcChainTest, TaskIdsAreRenewedPerRequestBeforeVersionThree) {
  const struct {
    int rtc_version;
    bool renewed;
  } cases[] = {{2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtc_version);
    ConnectAndStart(1, c.rtc_version, R"("task_id":"configured-task")");
    ASSERT_EQ(0, conversation_->SendResponseData(R"({"text":"one"})"));
    ASSERT_EQ(0, conversation_->SendResponseData(R"({"text":"two"})"));
    Drain();
    const std::vector<HostEvent> commands = Commands();
    ASSERT_EQ(2u, commands.size());
    const std::string first = HeaderTaskId(commands[0].text);
    const std::string second = HeaderTaskId(commands[1].text);
    if (c.renewed) {
      EXPECT_NE(first, second);
      // The configured id has 15 characters, so a length of 32 also shows that the first request
      // did not use it.
      EXPECT_EQ(32u, first.size());
    } else {
      // The version-3 Started carries no header task id: the configured one stays.
      EXPECT_EQ("configured-task", first);
      EXPECT_EQ("configured-task", second);
    }
    ASSERT_EQ(0, conversation_->Disconnect());
    sink_.Clear();
  }
}

TEST_F(RtcChainTest, AvatarReportsAreConvertedOrRefused) {
  ConnectAndStart(1, 2);
  ASSERT_EQ(0, conversation_->UpdateMessage(
                   R"({"type":"rtc","from_state":"1","seq_id":"7","to_state":"2"})"));
  // The same report by the other entry point, with numbers in place of strings. Both forms must go
  // up as integers.
  ASSERT_EQ(0, conversation_->GetResponse(R"({"from_state":3,"seq_id":8,"to_state":4})"));
  // Mixed kinds, a missing state: refused, nothing goes up.
  ASSERT_EQ(0, conversation_->UpdateMessage(
                   R"({"type":"rtc","from_state":"1","seq_id":"7","to_state":2})"));
  ASSERT_EQ(0, conversation_->GetResponse(R"({"from_state":1,"seq_id":7})"));
  Drain();
  const std::vector<HostEvent> commands = Commands();
  // The refused reports also returned 0, so the count of commands is the only sign that they were
  // dropped.
  ASSERT_EQ(2u, commands.size());
  // Each row is from_state, seq_id, to_state: the strings "1", "7", "2" become 1, 7, 2.
  const int expected[2][3] = {{1, 7, 2}, {3, 8, 4}};
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(ConvEvent::kAvatarStateChanged, commands[i].sub_type);
    // Held by value, because Parse returns a temporary that is gone after this statement.
    const convjson::Value payload = Parse(commands[i].text)["payload"];
    EXPECT_EQ(expected[i][0], payload["from_state"].asInt());
    EXPECT_EQ(expected[i][1], payload["seq_id"].asInt());
    EXPECT_EQ(expected[i][2], payload["to_state"].asInt());
  }
}

TEST_F(RtcChainTest, MessagesThatAreNoJsonNeverChangeTheState) {
  ConnectAndStart(1, 2);
  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Listening").c_str()));
  ASSERT_TRUE(sink_.WaitForDialog(1));
  // An empty text, two objects cut short, two valid JSON texts that are not objects, and bytes
  // that are not UTF-8.
  for (const char* text : {"", "{", "[1,2]", "null", "\xff\xfe", "{\"header\":"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(0, conversation_->GetResponse(text));
    // The state is read only after the bad text has been worked through; read earlier, it would
    // prove nothing.
    Drain();
    EXPECT_EQ(convsdk::kConvDialogListening, conversation_->GetState(convsdk::kDialogState));
    EXPECT_EQ(1, conversation_->GetState(convsdk::kConnectionState));
  }
  // The dialog goes on.
  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Thinking").c_str()));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogThinking));
}

TEST_F(RtcChainTest, UpdatesAndCustomMessagesReachTheHostAsOtherMessages) {
  ConnectAndStart(1, 2);
  ASSERT_EQ(0, conversation_->UpdateMessage(R"({"type":"update_info","attributes":{"k":1}})"));
  ASSERT_EQ(0, conversation_->UpdateMessage(
                   R"({"type":"update_custom_message","header":{"name":"Mine"},"payload":{"x":2}})"));
  Drain();
  const std::vector<HostEvent> commands = Commands();
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(ConvEvent::kOtherMessage, commands[0].type);
  EXPECT_EQ("UpdateInfo", CommandName(commands[0].text));
  EXPECT_EQ(ConvEvent::kOtherMessage, commands[1].type);
}

// Audio pushed on one thread while the service's messages come in on another: no hang, and
// the host gets back exactly the pushed mono audio as processed audio.
TEST_F(RtcChainTest, PushToTalkAudioWhileMessagesArriveComesBackAsUserBinary) {
  ConnectAndStart(2, 2);
  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Listening").c_str()));
  // In mode 2 the service's Listening is shown as Idle. The Listening awaited below follows from
  // the host's start alone, with no further message from the service.
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogIdle));
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogListening));

  constexpr int kFrames = 100;
  constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz
  std::vector<unsigned char> pushed;
  for (int i = 0; i < kFrames; ++i) {
    for (size_t j = 0; j < kFrameBytes; ++j) {
      // Each frame starts 7 higher than the one before, modulo 256, so all 100 frames differ and a
      // lost, doubled or swapped block shows up in the comparison.
      pushed.push_back(static_cast<unsigned char>((i * 7 + j) & 0xff));
    }
  }
  // Failures are counted and checked after the join, since an ASSERT inside the lambda would only
  // leave the lambda.
  std::atomic<int> push_failures{0};
  std::thread pusher([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (conversation_->SendAudioData(pushed.data() + i * kFrameBytes, kFrameBytes,
                                       convsdk::kEncoderTypePcm, 0) != 0) {
        push_failures.fetch_add(1);
      }
      // In real time, as a host's recorder delivers it: the transfer ring holds 32 blocks.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string messages[] = {
      R"({"header":{"name":"SpeechStarted"},"payload":{}})",
      Dialog(2, "Listening"),
      R"({"header":{"name":"SpeechContent"},"payload":{"text":"par","finished":false}})",
      Started(2),
      "not json",
      R"({"header":{"name":"NetworkStatus"},"payload":{"latency":3}})",
  };
  // Thirty messages go in without a pause, while the pusher needs at least 100 times 20 ms, or 2
  // s, so the two overlap.
  for (int round = 0; round < 5; ++round) {
    for (const std::string& message : messages) {
      // EXPECT, not ASSERT: returning from the test with the thread not joined would end the whole
      // process.
      EXPECT_EQ(0, conversation_->GetResponse(message.c_str()));
    }
  }
  pusher.join();
  EXPECT_EQ(0, push_failures.load());

  ASSERT_TRUE(sink_.WaitFor([&](const std::vector<HostEvent>& events) {
    size_t bytes = 0;
    for (const HostEvent& e : events) {
      if (e.type == ConvEvent::kUserBinary) bytes += e.data.size();
    }
    return bytes >= pushed.size();
  })) << "user binary bytes missing: " << [&] {
    // Evaluated only when the wait has failed, to report how many of the 64000 bytes came back.
    size_t bytes = 0;
    for (const HostEvent& e : sink_.OfType(ConvEvent::kUserBinary)) bytes += e.data.size();
    return bytes;
  }();
  std::vector<unsigned char> received;
  for (const HostEvent& e : sink_.OfType(ConvEvent::kUserBinary)) {
    EXPECT_EQ(1, e.channel_select);
    received.insert(received.end(), e.data.begin(), e.data.end());
  }
  EXPECT_EQ(pushed, received);
  // Neither the repeated Started nor the text that is no JSON moved the dialog out of the host's
  // turn.
  EXPECT_EQ(convsdk::kConvDialogListening, conversation_->GetState(convsdk::kDialogState));
}

// The pipeline runs on the engine thread here; the Listening after an interruption waits
// for the host's player, and the host's report (from its own thread) ends that wait.
TEST_F(RtcChainTest, PlayerStoppedFromTheHostEndsTheListeningWaitAfterAnInterruption) {
  testing_support::ConvLogCollector logs;
  ConnectAndStart(1, 2);
  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Listening").c_str()));
  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Responding").c_str()));
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogResponding));
  // Tells the engine that the host is playing, which gives the Listening after the interruption
  // something to wait for.
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kPlayerStarted, nullptr, 0));
  ASSERT_EQ(0, conversation_->Interrupt());

  ASSERT_EQ(0, conversation_->GetResponse(Dialog(2, "Listening").c_str()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // No event announces that the wait has begun, so the log is polled, for at most 20 s. Reporting
  // the stop before that line appears would not exercise a wait ended from another thread.
  while (!logs.Contains("Waiting kPlayerStopped ...") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(logs.Contains("Waiting kPlayerStopped ..."));
  ASSERT_EQ(0, conversation_->SetAction(convsdk::kPlayerStopped, nullptr, 0));
  // The second Listening: the first came before Responding, and the sink has not been cleared
  // since.
  ASSERT_TRUE(sink_.WaitForDialog(convsdk::kConvDialogListening, 2));
  EXPECT_TRUE(logs.Contains("Waiting kPlayerStopped done."));
  // Tells a wait ended by the host's report from one that merely ran out.
  EXPECT_FALSE(logs.Contains("Waiting kPlayerStopped timeout"));
  // The interruption's request to speak went up as a command.
  bool request = false;
  for (const HostEvent& e : sink_.OfType(ConvEvent::kRTCMessage)) {
    request = request || e.sub_type == ConvEvent::kRequestToSpeak;
  }
  EXPECT_TRUE(request);
  // The engine's threads log until the instance is gone; the collector must outlive them.
  (void)conversation_->Disconnect();
  EXPECT_EQ(0, conversation_->DestroyConversation());
  // Makes TearDown skip its own disconnect and destroy, which would otherwise use the destroyed
  // instance.
  conversation_ = nullptr;
}

TEST_F(RtcChainTest, StopHandsUpTheStopCommandAtDisconnect) {
  ConnectAndStart(1, 2);
  ASSERT_EQ(0, conversation_->Disconnect());
  // The command reaches the host as an event, so it is waited for. Type and sub type are both
  // checked, because other commands share the type.
  ASSERT_TRUE(sink_.WaitFor([](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.type == ConvEvent::kRTCMessage && e.sub_type == ConvEvent::kStop) return true;
    }
    return false;
  }));
}

}  // namespace
