/*
 * Pins down the Idle state message that the SDK builds for itself and the turning of a Listening
 * event into Idle, both as JSON text and as a parsed ConvEvent. The early tests build a message
 * from ids and compare its text or parsed members; the later ones pass service-shaped events
 * through ShowListeningAsIdle and read the getters. GetDialogStateChanged gives 0 for Idle and 1
 * for Listening. The last test also watches the log, since parsing an Idle can itself write a
 * warning.
 */
#include "convsdk/interaction/push2talk_turn.h"

#include <gtest/gtest.h>

#include <string>

#include "convsdk/utils/json_utils.h"
#include "support/conv_log_collector.h"

namespace {

using convsdk::ConvEvent;

TEST(Push2TalkTurnTest, LocalIdleMessageEqualsTheFixedTextForPlainIds) {
  // Compared byte for byte, so member order and the lack of spaces count, not only the JSON
  // meaning.
  const std::string expected =
      R"({"header":{"attributes":{},"event":"result-generated","local_task_id":"lt-1","task_id":"t-2"},)"
      R"("payload":{"output":{"dialog_id":"d-3","event":"DialogStateChanged","state":"Idle"}}})";
  EXPECT_EQ(expected, convsdk::push2talk::BuildLocalIdleMessage("lt-1", "t-2", "d-3"));
  EXPECT_EQ(
      R"({"header":{"attributes":{},"event":"result-generated","local_task_id":"","task_id":""},)"
      R"("payload":{"output":{"dialog_id":"","event":"DialogStateChanged","state":"Idle"}}})",
      convsdk::push2talk::BuildLocalIdleMessage("", "", ""));
}

TEST(Push2TalkTurnTest, IdsNeedingEscapesStayInsideTheirMembers) {
  // Pasted in without escapes, this id would end its string, close the output object and add a
  // Listening state to the payload.
  const std::string dialog = "d\"},\"state\":\"Listening";
  const std::string task = "t\\\n\x01";
  const std::string long_id(2000, 'x');  // far beyond any fixed buffer
  const std::string text = convsdk::push2talk::BuildLocalIdleMessage(long_id, task, dialog);
  // The ids are read back through the parser, so the test does not depend on which escape form the
  // builder picks.
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
  EXPECT_EQ(dialog, root["payload"]["output"]["dialog_id"].asString());
  EXPECT_EQ("Idle", root["payload"]["output"]["state"].asString());
  EXPECT_EQ(task, root["header"]["task_id"].asString());
  EXPECT_EQ(long_id, root["header"]["local_task_id"].asString());

  ConvEvent event = convsdk::push2talk::MakeLocalIdleEvent(long_id, task, dialog);
  EXPECT_EQ(ConvEvent::kDialogStateChanged, event.GetMsgType());
  EXPECT_EQ(0, event.GetDialogStateChanged());
  EXPECT_EQ(dialog, event.GetDialogId());
  EXPECT_EQ(task, event.GetTaskId());
  EXPECT_EQ(text, event.GetAllResponse());
}

struct ShapeCase {
  const char* name;
  const char* text;
};

TEST(Push2TalkTurnTest, HeldBackListeningShowsIdleWhateverTheShape) {
  // The third shape holds the state both in the payload and in its output, so both places must be
  // rewritten for the text search below to find no Listening.
  const ShapeCase cases[] = {
      {"flavour 2",
       R"({"header":{"name":"DialogStateChanged","task_id":"t"},)"
       R"("payload":{"state":"Listening","interruption_policy":"Deny","dialog_id":"d"}})"},
      {"flavour 3", R"({"header":{"event":"result-generated","task_id":"t"},)"
                    R"("payload":{"output":{"event":"DialogStateChanged","state":"Listening",)"
                    R"("dialog_id":"d"},"interruption_policy":"Deny"}})"},
      {"both", R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Listening",)"
               R"("output":{"state":"Listening"},"interruption_policy":"Deny"}})"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConvEvent received(c.text);
    ASSERT_EQ(1, received.GetDialogStateChanged());
    // The copy takes new task and session ids. Its dialog id then reads "session-9" too, not the
    // "d" of the first two texts, and the rewrite must keep all three.
    ConvEvent working(received, "task-9", "session-9");
    ConvEvent shown = convsdk::push2talk::ShowListeningAsIdle(working);
    EXPECT_EQ(ConvEvent::kDialogStateChanged, shown.GetMsgType());
    EXPECT_EQ(0, shown.GetDialogStateChanged());
    EXPECT_EQ(2, shown.GetInterruptionPolicy());
    EXPECT_STREQ("task-9", shown.GetTaskId());
    EXPECT_STREQ("session-9", shown.GetSessionId());
    EXPECT_STREQ("session-9", shown.GetDialogId());
    EXPECT_EQ(std::string::npos, std::string(shown.GetAllResponse()).find("Listening"))
        << shown.GetAllResponse();
  }
}

TEST(Push2TalkTurnTest, HeldBackListeningWithoutStateOrOfAnotherTypeStaysSane) {
  ConvEvent no_state(R"({"header":{"name":"DialogStateChanged"},"payload":{}})");
  // Set by hand so that the event counts as a state change whatever the parser made of a payload
  // without a state.
  no_state.SetMsgType(ConvEvent::kDialogStateChanged);
  EXPECT_EQ(0, convsdk::push2talk::ShowListeningAsIdle(no_state).GetDialogStateChanged());

  ConvEvent other(R"({"header":{"name":"SpeechContent"},"payload":{"text":"hi"}})");
  ConvEvent same = convsdk::push2talk::ShowListeningAsIdle(other);
  EXPECT_EQ(other.GetMsgType(), same.GetMsgType());
  EXPECT_STREQ(other.GetAllResponse(), same.GetAllResponse());
}

// The local Idle and the held-back Listening are the SDK's own Idle, not a speech the service
// cancelled: no warning. The service's own Idle still gets one.
TEST(Push2TalkTurnTest, OurOwnIdleIsNoWarning) {
  // Created before the events, so that lines written while they are built are counted too.
  testing_support::ConvLogCollector logs;
  const ConvEvent idle = convsdk::push2talk::MakeLocalIdleEvent("lt-1", "t-2", "d-3");
  const ConvEvent listening(
      R"({"header":{"event":"result-generated","task_id":"t"},)"
      R"("payload":{"output":{"event":"DialogStateChanged","state":"Listening","dialog_id":"d"}}})");
  const ConvEvent shown = convsdk::push2talk::ShowListeningAsIdle(listening);
  for (const ConvEvent* event : {&idle, &shown}) {
    EXPECT_EQ(ConvEvent::kDialogStateChanged, event->GetMsgType());
    EXPECT_EQ(0, event->GetDialogStateChanged());
    EXPECT_TRUE(event->HasDialogState());
  }
  EXPECT_EQ(0, logs.Count('W', "")) << logs.All();
  EXPECT_EQ(0, logs.Count('E', "")) << logs.All();

  // Comes after the zero counts because the same collector would count its warning.
  const ConvEvent service(R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Idle"}})");
  EXPECT_EQ(1, logs.Count('W', "Ignore dialog state Idle, maybe cancel this speech."));
}

}  // namespace
