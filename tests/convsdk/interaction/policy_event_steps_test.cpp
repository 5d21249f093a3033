/*
 * Checks, mostly with tables of inputs and expected results, the functions a policy uses to digest
 * service events. One group decides whether an event is out of turn and which session state it
 * leads to, given the state on arrival, the state now and the dialog state. Another reads JSON
 * text for the outbound audio format and the ids of a started conversation, and the last writes
 * traffic counters and states back into such text. The functions are called directly, without an
 * engine, so a failing row points at the function itself.
 */
#include "convsdk/interaction/policy_event_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace policy_steps {
namespace {

using E = ConvEvent;

// Holds one argument at its matching value and sweeps the other, with the matching pair skipped in
// both loops. A rule that looked at the event type alone or at the state alone would fail one of
// the sweeps.
TEST(PolicyEventStepsTest, OnlyTheResponseEndDuringASentenceIsOutOfTurn) {
  EXPECT_TRUE(IsOutOfTurnEvent(E::kDataOutputCompleted, kStateSentenceBegin));
  for (int state = 0; state <= 13; ++state) {
    if (state == kStateSentenceBegin) continue;
    EXPECT_FALSE(IsOutOfTurnEvent(E::kDataOutputCompleted, state)) << state;
  }
  // The sweep starts at -1 and ends at 41, both invalid types, so garbage is not reported as out
  // of turn either.
  for (int type = -1; type <= 41; ++type) {
    if (type == E::kDataOutputCompleted) continue;
    EXPECT_FALSE(IsOutOfTurnEvent(type, kStateSentenceBegin)) << type;
  }
}

TEST(PolicyEventStepsTest, EventsMoveTheSessionState) {
  struct Case {
    int type;
    SessionStateAction action;
    int state;
  } cases[] = {
      {E::kConversationFailed, SessionStateAction::kStore, kStateConversationFailed},
      {E::kConversationStarted, SessionStateAction::kStore, kStateConversationStarted},
      {E::kConversationCompleted, SessionStateAction::kStore, kStateConversationStopped},
      {E::kSentenceBegin, SessionStateAction::kStore, kStateSentenceBegin},
      {E::kSentenceEnd, SessionStateAction::kStore, kStateSentenceEnd},
      {E::kDataOutputStarted, SessionStateAction::kStore, kStateDataOutputStarted},
      {E::kDataOutputCompleted, SessionStateAction::kStore, kStateDataOutputCompleted},
  };
  for (const auto& c : cases) {
    // With Started as both the arrival and the current state and the dialog in Listening, neither
    // skip rule applies, so each type yields its own state. Completed is the row to watch: it
    // stores Stopped.
    const auto u = MapEventToSessionState(c.type, kStateConversationStarted,
                                          kStateConversationStarted, kConvDialogListening);
    EXPECT_EQ(u.action, c.action) << c.type;
    EXPECT_EQ(u.state, c.state) << c.type;
  }
}

TEST(PolicyEventStepsTest, TypesWithoutAStateChangeNothing) {
  // These types are valid but carry no state, so the answer is kNone. The next test expects
  // kInvalidType instead, which keeps a harmless event apart from garbage.
  for (int type : {1, 2, 9, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 29, 30, 31, 32, 35, 40}) {
    EXPECT_EQ(
        MapEventToSessionState(type, kStateSentenceBegin, kStateSentenceBegin, kConvDialogListening)
            .action,
        SessionStateAction::kNone)
        << type;
  }
}

// Invalid types never name a session state: garbage input must not put a running dialog
// into Idle (after which Disconnect and Uninitialize would do nothing).
TEST(PolicyEventStepsTest, InvalidTypesNeverChangeTheState) {
  // The list has gaps inside the valid range, such as 10, 16 and 24 to 28, as well as values
  // outside it. A plain bounds check would therefore not pass.
  for (int type : {-1, -2, -1000, 10, 16, 17, 24, 25, 26, 27, 28, 41, 99, 1 << 30}) {
    const auto u = MapEventToSessionState(type, kStateSentenceBegin, kStateSentenceBegin,
                                          kConvDialogListening);
    EXPECT_EQ(u.action, SessionStateAction::kInvalidType) << type;
    // The state handed back is the one passed in, so a caller that stored it without looking at
    // the action would still leave the dialog in place.
    EXPECT_EQ(u.state, kStateSentenceBegin) << type;
  }
}

TEST(PolicyEventStepsTest, OutputStartDuringAnInterruptionKeepsTheState) {
  // The second argument is the state when the event arrived and the third is the state now. Here
  // the interruption began in between, and storing DataOutputStarted would overwrite it.
  auto u = MapEventToSessionState(E::kDataOutputStarted, kStateConversationStarted,
                                  kStateConversationInterrupting, kConvDialogThinking);
  EXPECT_EQ(u.action, SessionStateAction::kSkipWhileInterrupting);
  // The arrival state does not matter, only the state now.
  u = MapEventToSessionState(E::kDataOutputStarted, kStateConversationInterrupting,
                             kStateConversationStarted, kConvDialogThinking);
  EXPECT_EQ(u.action, SessionStateAction::kStore);
}

TEST(PolicyEventStepsTest, OutputEndOfAnInterruptedResponseKeepsTheState) {
  // The skip needs both a Stopping session and a Responding dialog. The two calls after this one
  // change one of those conditions each, and both get kStore.
  auto u = MapEventToSessionState(E::kDataOutputCompleted, kStateConversationStopping,
                                  kStateConversationStopping, kConvDialogResponding);
  EXPECT_EQ(u.action, SessionStateAction::kSkipWhileStopping);
  u = MapEventToSessionState(E::kDataOutputCompleted, kStateConversationStopping,
                             kStateConversationStopping, kConvDialogListening);
  EXPECT_EQ(u.action, SessionStateAction::kStore);
  u = MapEventToSessionState(E::kDataOutputCompleted, kStateDataOutputStarted,
                             kStateDataOutputStarted, kConvDialogResponding);
  EXPECT_EQ(u.action, SessionStateAction::kStore);
}

// Both members must be there with the right JSON type: the format a string, the rate a number. The
// string "16000" is not converted, and a null payload, an array or text that is no JSON gives
// false.
TEST(PolicyEventStepsTest, OutboundAnnouncementNeedsBothMembers) {
  struct Case {
    const char* text;
    bool ok;
    const char* format;
    int rate;
  } cases[] = {
      {R"({"payload":{"outbound_format":"opus","outbound_sample_rate":24000}})", true, "opus",
       24000},
      {R"({"payload":{"outbound_format":"pcm"}})", false, "", 0},
      {R"({"payload":{"outbound_sample_rate":16000}})", false, "", 0},
      {R"({"payload":{"outbound_format":1,"outbound_sample_rate":16000}})", false, "", 0},
      {R"({"payload":{"outbound_format":"pcm","outbound_sample_rate":"16000"}})", false, "", 0},
      {R"({"payload":{"outbound_format":null,"outbound_sample_rate":16000}})", false, "", 0},
      {R"({"payload":null})", false, "", 0},
      {R"({"header":{}})", false, "", 0},
      {R"([1,2])", false, "", 0},
      {"not json", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    OutboundAnnouncement out;
    EXPECT_EQ(ParseOutboundAnnouncement(c.text, &out), c.ok) << c.text;
    // The format and rate of a failing row are not compared, so nothing is promised about the
    // output after a false return.
    if (c.ok) {
      EXPECT_EQ(out.format, c.format);
      EXPECT_EQ(out.sample_rate, c.rate);
    }
  }
}

// For pcm the limits are 8000 and 48000, with 7999 and 48001 just outside, and 22050 or 44100 are
// fine. The opus names refuse those two rates. Names must match exactly: "PCM" and "opus " with a
// trailing space are refused.
TEST(PolicyEventStepsTest, OnlySaneOutboundAudioIsAccepted) {
  struct Case {
    const char* format;
    int rate;
    bool ok;
  } cases[] = {
      {"pcm", 8000, true},     {"pcm", 44100, true},      {"pcm", 48000, true},
      {"pcm", 22050, true},    {"opus", 48000, true},     {"opu", 16000, true},
      {"opu2", 24000, true},   {"raw-opus", 12000, true}, {"opus", 8000, true},
      {"opus", 44100, false},  {"opu", 22050, false},     {"pcm", 7999, false},
      {"pcm", 48001, false},   {"pcm", 0, false},         {"pcm", -16000, false},
      {"pcm", 1 << 30, false}, {"mp3", 16000, false},     {"", 16000, false},
      {"PCM", 16000, false},   {"opus ", 16000, false},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(IsAcceptableOutbound({c.format, c.rate}, &reason), c.ok) << c.format << " " << c.rate;
    // A reason is written for a refusal and stays empty for an accepted format, so it can be
    // tested in place of the result.
    EXPECT_EQ(reason.empty(), c.ok) << c.format << " " << c.rate;
  }
  // The reason is optional: a null pointer still gets the verdict.
  EXPECT_FALSE(IsAcceptableOutbound({"wav", 16000}, nullptr));
}

TEST(PolicyEventStepsTest, StartedIdsByFlavour) {
  struct Case {
    // The flavour selects which ids are read. Flavour 1 takes the session id and ignores the task
    // and dialog ids beside it. Flavour 3 takes the task id, and the dialog id from "dialog_id",
    // falling back to "dialogId" when the first is empty or no string. In the flavour 2 rows
    // payload.dialog_id beats the one in output, while an output id on its own fills both session
    // and dialog.
    int flavour;
    const char* text;
    const char* session;
    const char* task;
    const char* dialog;
  } cases[] = {
      {1, R"({"header":{"session_id":"s1","task_id":"t","dialog_id":"d"}})", "s1", "", ""},
      {1, R"({"header":{"session_id":""}})", "", "", ""},
      {1, R"({"header":{"session_id":5}})", "", "", ""},
      {3, R"({"header":{"task_id":"t3"}})", "", "t3", ""},
      {3, R"({"header":{"task_id":"t3","dialog_id":"d1","dialogId":"d2"}})", "", "t3", "d1"},
      {3, R"({"header":{"dialog_id":"","dialogId":"d2"}})", "", "", "d2"},
      {3, R"({"header":{"dialog_id":7,"dialogId":"d2"}})", "", "", "d2"},
      {2, R"({"header":{},"payload":{"dialog_id":"p1","output":{"dialog_id":"o1"}}})", "", "",
       "p1"},
      {2, R"({"payload":{"output":{"dialog_id":"o1"}}})", "o1", "", "o1"},
      {3, R"({"payload":{"output":{"dialog_id":""}}})", "", "", ""},
      {3, R"({"payload":"x"})", "", "", ""},
  };
  for (const auto& c : cases) {
    StartedIds ids;
    // Seeded so that a row expecting an empty session id proves the parser clears old values.
    ids.session_id = "stale";
    // Missing or wrongly typed ids still count as success and come back empty. False is for text
    // that is not a JSON object, as in the two calls after the loop.
    ASSERT_TRUE(ParseStartedIds(c.text, c.flavour, &ids)) << c.text;
    EXPECT_EQ(ids.session_id, c.session) << c.text;
    EXPECT_EQ(ids.task_id, c.task) << c.text;
    EXPECT_EQ(ids.dialog_id, c.dialog) << c.text;
  }
  StartedIds ids;
  EXPECT_FALSE(ParseStartedIds("{", 3, &ids));
  EXPECT_FALSE(ParseStartedIds("[]", 1, &ids));
}

TEST(PolicyEventStepsTest, OperatingDataReplacesThePayloadMembers) {
  OperatingData data;
  data.mic_round_bytes = 6400;
  data.ref_round_bytes = 19200;
  data.qsp_round_pcm_bytes = 5000000000ULL;  // past 32 bits
  data.qsp_encoded_round_bytes = 700;
  data.recv_round_pcm_bytes = 96000;
  data.vad_started = true;
  data.dialog_state = "Listening";
  data.session_state = "kStateSentenceBegin";
  std::string text =
      R"({"header":{"name":"NetworkStatus"},"payload":{"latency":12,"upstream":{"old":1}}})";
  ASSERT_TRUE(AddOperatingData(&text, data));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  convjson::Value root;
  ASSERT_TRUE(json::ParseObject(text, &root));
  const convjson::Value& p = root["payload"];
  EXPECT_EQ(p["latency"].asInt(), 12);
  // The upstream object is replaced, not merged: "old" is gone, while its neighbour latency and
  // the header survive.
  EXPECT_FALSE(p["upstream"].isMember("old"));
  EXPECT_EQ(p["upstream"]["mic_round_bytes"].asUInt64(), 6400u);
  EXPECT_EQ(p["upstream"]["ref_round_bytes"].asUInt64(), 19200u);
  EXPECT_EQ(p["upstream"]["qsp_round_pcm_bytes"].asUInt64(), 5000000000ULL);
  EXPECT_EQ(p["upstream"]["qsp_encoded_round_bytes"].asUInt64(), 700u);
  // Exactly the four counters, so a newly added upstream member has to be entered here too.
  EXPECT_EQ(p["upstream"].size(), 4u);
  EXPECT_EQ(p["downstream"]["recv_round_pcm_bytes"].asUInt64(), 96000u);
  EXPECT_TRUE(p["state"]["vad_started"].asBool());
  EXPECT_EQ(p["state"]["dialog_state"].asString(), "Listening");
  EXPECT_EQ(p["state"]["session_state"].asString(), "kStateSentenceBegin");
  EXPECT_EQ(root["header"]["name"].asString(), "NetworkStatus");
}

TEST(PolicyEventStepsTest, OperatingDataLeavesOtherTextsAlone) {
  // Text without an object as payload is refused and must come back unchanged, so a caller can
  // still pass it on after a false return.
  for (const char* text :
       {"", "garbage", R"({"payload":[1]})", R"({"payload":"x"})", R"({"header":{}})", "[1]"}) {
    std::string t = text;
    EXPECT_FALSE(AddOperatingData(&t, OperatingData())) << text;
    EXPECT_EQ(t, text);
  }
  EXPECT_FALSE(AddOperatingData(nullptr, OperatingData()));
}

}  // namespace
}  // namespace policy_steps
}  // namespace convsdk
