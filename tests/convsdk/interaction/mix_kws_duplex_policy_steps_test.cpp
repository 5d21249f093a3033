/*
 * Checks the keyword policy's step functions one at a time: the pre-roll length, the JSON events
 * built on the device, the reading of host JSON, the return codes of the call gate and the yes/no
 * answers of the route gate. No engine or audio is needed, because both gates receive the policy
 * state as a GateSnapshot argument. Most tests are tables: Ids() or Running() supplies a healthy
 * baseline, a row changes the fields it is about, and one loop compares the answers. A changed
 * default in Running() therefore shifts the meaning of the rows built on it.
 */
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace kws_steps {
namespace {

// ---- pre-roll --------------------------------------------------------------------------

struct PreRollCase {
  // The values are signed milliseconds, so a history of -5 or a span of 300 - 1100 = -800 stays
  // visibly negative and can be cut to 0. With unsigned values the same subtraction would wrap to
  // a huge length.
  int64_t written, start, end, expected;
};

// The result is min(written, end - start), with 0 as its floor. For {1, 0, 100000} the voice spans
// 100000 ms but only 1 ms was ever written, so the answer is 1. Asking for more than was written
// would reach back to audio that does not exist.
TEST(MixKwsPreRoll, KeepsTheSmallerOfVoiceSpanAndHistory) {
  const PreRollCase cases[] = {
      {1500, 300, 1100, 800},  // the voice fits in the history
      {500, 300, 1100, 500},   // only 500 ms written since the reset
      {0, 300, 1100, 0},       // no history
      {-5, 300, 1100, 0},      // nonsense history
      {1500, 0, 0, 0},         // empty voice
      {1500, 1100, 300, 0},    // end before start: empty, never negative
      {1500, 0, 1500, 1500},  {1, 0, 100000, 1},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the three inputs are printed to identify the one that failed.
    EXPECT_EQ(PreRollMs(c.written, c.start, c.end), c.expected)
        << c.written << " " << c.start << " " << c.end;
  }
}

// ---- local events ----------------------------------------------------------------------

LocalEventIds Ids() {
  // The four ids have different values, so a builder that put one id in another's place would fail
  // the comparisons.
  LocalEventIds ids;
  ids.request_id = "req-1";
  ids.task_id = "task-1";
  ids.local_task_id = "local-1";
  ids.dialog_id = "dlg-1";
  return ids;
}

// A bad parse is reported with EXPECT and the function still returns, because the fatal ASSERT
// macros work only in functions returning void. The caller then goes on with whatever root holds,
// so the first failure printed is the one to read.
convjson::Value ParseJson(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(json::ParseObject(text, &root)) << text;
  return root;
}

// Version 3 puts the event name and the keyword under payload.output and adds status fields to the
// header. Comparing the whole text also pins the member order, which is alphabetical at each
// level, and shows that local_task_id stays out of keyword events even though Ids() supplies one.
TEST(MixKwsLocalEvents, KeywordEventInTheTaskProtocolShape) {
  const std::string text =
      BuildKeywordEventJson(3, "KeywordSpotted", Ids(), "hello there", "main_keyword");
  EXPECT_EQ(
      text,
      R"({"header":{"request_id":"req-1","status_code":200,"status_message":"Success",)"
      R"("status_name":"Success","task_id":"task-1"},"payload":{"output":{"dialog_id":"dlg-1",)"
      R"("event":"KeywordSpotted","keyword_str":"hello there","keyword_tag":"main_keyword"}}})");
  // The built text is read back through ConvEvent, so the event also has to be recognised by the
  // class that classifies messages, not just look right.
  ConvEvent event(text);
  EXPECT_EQ(event.GetMsgType(), ConvEvent::kKeywordSpotted);
}

// In version 2 the event name moves to the header as "name", the request id travels as
// "message_id", and the body sits directly under payload with no "output" level. The status
// members of version 3 are absent.
TEST(MixKwsLocalEvents, KeywordEventInTheOtherShape) {
  const std::string text = BuildKeywordEventJson(2, "KeywordTrusted", Ids(), "hi", "other_keyword");
  EXPECT_EQ(text,
            R"({"header":{"message_id":"req-1","name":"KeywordTrusted","namespace":"VoiceChat",)"
            R"("task_id":"task-1"},"payload":{"dialog_id":"dlg-1","keyword_str":"hi",)"
            R"("keyword_tag":"other_keyword"}})");
  ConvEvent event(text);
  EXPECT_EQ(event.GetMsgType(), ConvEvent::kKeywordTrusted);
}

// Unlike the keyword events, these two carry local_task_id next to task_id. The rows mix version 3
// with versions 1 and 2 because the position of the body depends on the version, while the two ids
// sit in the header in both shapes.
TEST(MixKwsLocalEvents, VoiceTimeoutAndSpeechEndedCarryTheLocalTaskId) {
  struct Case {
    int version;
    std::string text;
    int type;
  };
  const std::vector<Case> cases = {
      {3, BuildVoiceTimeoutJson(3, Ids(), "kws_awake"), ConvEvent::kVoiceTimeout},
      {1, BuildVoiceTimeoutJson(1, Ids(), "kws_asleep"), ConvEvent::kVoiceTimeout},
      {3, BuildSpeechEndedJson(3, Ids()), ConvEvent::kSentenceEnd},
      {2, BuildSpeechEndedJson(2, Ids()), ConvEvent::kSentenceEnd},
  };
  for (const auto& c : cases) {
    const convjson::Value root = ParseJson(c.text);
    EXPECT_EQ(root["header"]["local_task_id"].asString(), "local-1") << c.text;
    EXPECT_EQ(root["header"]["task_id"].asString(), "task-1") << c.text;
    // Version 3 nests the body one level deeper. Choosing the level here lets the checks below
    // serve both shapes.
    const convjson::Value& body = c.version == 3 ? root["payload"]["output"] : root["payload"];
    EXPECT_EQ(body["dialog_id"].asString(), "dlg-1") << c.text;
    // The expected stage is derived from the version: the version 3 row was built with "kws_awake"
    // and the version 1 row with "kws_asleep". A new timeout row pairing them differently needs
    // its own expected value, or it fails here.
    if (c.type == ConvEvent::kVoiceTimeout) {
      EXPECT_EQ(body["stage"].asString(), c.version == 3 ? "kws_awake" : "kws_asleep");
    } else {
      // A stage belongs to voice timeouts only, so a speech-ended event must not even contain the
      // member.
      EXPECT_FALSE(body.isMember("stage"));
    }
    if (c.version != 3) {
      EXPECT_EQ(root["header"]["namespace"].asString(), "VoiceChat");
    }
    ConvEvent event(c.text);
    EXPECT_EQ(event.GetMsgType(), c.type) << c.text;
  }
}

TEST(MixKwsLocalEvents, KeywordTextIsKeptWholeAndEscaped) {
  // A keyword of 127 characters has to come back complete, which would show up any fixed-size
  // buffer that cuts it short.
  const std::string keyword(127, 'k');
  // The keyword holds two quotes and a backslash followed by "n". Without escaping, the quotes
  // would end the JSON string early, and the backslash pair would be read back as a line break.
  const std::string quoted = "say \"hi\"\\now";
  const convjson::Value a =
      ParseJson(BuildKeywordEventJson(3, "KeywordSpotted", Ids(), keyword, "t"));
  EXPECT_EQ(a["payload"]["output"]["keyword_str"].asString(), keyword);
  const convjson::Value b =
      ParseJson(BuildKeywordEventJson(1, "KeywordSpotted", Ids(), quoted, "t"));
  EXPECT_EQ(b["payload"]["keyword_str"].asString(), quoted);
}

// ---- call gate -------------------------------------------------------------------------

GateSnapshot Running() {
  // Gives a connected, started session that is listening in silence with all three audio modules
  // ready. Fields not set here, such as stopping, voice_mute, monologue, external_aec and
  // vad_started, keep GateSnapshot's own defaults, and rows that pass Running() unchanged depend
  // on those being off.
  GateSnapshot s;
  s.session_state = kStateConversationStarted;
  s.dialog_state = kConvDialogListening;
  s.speech_state = kSpeechSilent;
  s.connected = 1;
  s.initialized = true;
  s.started = true;
  s.enable_voice_interrupt = true;
  s.aec_ready = s.kws_ready = s.vad_ready = true;
  return s;
}

// A result of 0 lets the call go ahead; any other value is the code the gate answers with instead.
// The name is only used in the failure text.
struct TaskCase {
  const char* name;
  std::string call;
  GateSnapshot state;
  int expected;
};

// On success the list receives the whole "wuw" object as text, wrapper included, and not just the
// array inside it. An empty object still counts as a list, while a "wuw" that is missing or is an
// array gives kNoWordList. Text that parses but is not an object, like the bare array row, is
// answered with kNotJson.
TEST(MixKwsHostJson, KeywordListUpdate) {
  struct Case {
    const char* text;
    KeywordListUpdate want;
    const char* list;
  } cases[] = {
      {R"({"work":"update_keywords_list","wuw":{"word_list":[{"name":"hi"}]}})",
       KeywordListUpdate::kList, R"({"word_list":[{"name":"hi"}]})"},
      {R"({"work":"update_keywords_list","wuw":{}})", KeywordListUpdate::kList, "{}"},
      {R"({"work":"update_keywords_list","wuw":[1]})", KeywordListUpdate::kNoWordList, ""},
      {R"({"work":"update_keywords_list"})", KeywordListUpdate::kNoWordList, ""},
      {R"({"work":"other","wuw":{}})", KeywordListUpdate::kOtherWork, ""},
      {R"({"work":7,"wuw":{}})", KeywordListUpdate::kOtherWork, ""},
      {R"(["update_keywords_list"])", KeywordListUpdate::kNotJson, ""},
      {"not json", KeywordListUpdate::kNotJson, ""},
      {"", KeywordListUpdate::kNotJson, ""},
  };
  for (const auto& c : cases) {
    // A new string for each row keeps the list of an earlier success from leaking into a row that
    // expects none.
    std::string list;
    EXPECT_EQ(c.want, ReadKeywordListUpdate(c.text, &list)) << c.text;
    EXPECT_EQ(c.list, list) << c.text;
  }
}

// The two members are read independently: a missing tag does not cost the keyword. Values of
// another type are not converted, so the number 1 gives an empty keyword rather than "1". Text
// that is no JSON object leaves both empty.
TEST(MixKwsHostJson, ExternalKeyword) {
  struct Case {
    const char* text;
    const char* keyword;
    const char* tag;
  } cases[] = {
      {R"({"keyword_str":"ni hao","keyword_tag":"main"})", "ni hao", "main"},
      {R"({"keyword_str":"ni hao"})", "ni hao", ""},
      {R"({"keyword_str":1,"keyword_tag":["x"]})", "", ""},
      {R"("keyword_str")", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string keyword;
    std::string tag;
    ReadExternalKeyword(c.text, &keyword, &tag);
    EXPECT_EQ(c.keyword, keyword) << c.text;
    EXPECT_EQ(c.tag, tag) << c.text;
  }
}

// Three refusals are told apart. kAlreadyInvoked means the wanted situation already holds,
// kInvalidState means the call does not fit the present state, and kActionSkipped means the data
// or request is passed over. Interrupt adds two codes of its own. Keep them distinct when changing
// the gate, since the table compares exact values.
TEST(MixKwsCheckTaskState, Table) {
  std::vector<TaskCase> cases;
  // Works on a fresh copy of the baseline, so a change made for one row cannot reach another.
  auto with = [](auto change) {
    GateSnapshot s = Running();
    change(s);
    return s;
  };
  cases.push_back({"init again", "Initialize", Running(), kAlreadyInvoked});
  cases.push_back({"init", "Initialize", with([](GateSnapshot& s) { s.initialized = false; }), 0});
  cases.push_back({"uninit idle", "Uninitialize",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationIdle; }),
                   kAlreadyInvoked});
  cases.push_back({"uninit", "Uninitialize", Running(), 0});
  cases.push_back({"connect again", "Connect", Running(), kAlreadyInvoked});
  cases.push_back({"connect", "Connect", with([](GateSnapshot& s) { s.connected = 0; }), 0});
  cases.push_back({"disconnect idle", "Disconnect",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationIdle; }),
                   kAlreadyInvoked});
  cases.push_back({"disconnect", "Disconnect", Running(), 0});
  // A failed connection may still be disconnected although connected is 0, so a broken session can
  // be cleaned up. The next row has connected at 0 without the failure flag and is refused.
  cases.push_back({"disconnect failed", "Disconnect", with([](GateSnapshot& s) {
                     s.connected = 0;
                     s.connection_failed = true;
                   }),
                   0});
  cases.push_back({"disconnect never connected", "Disconnect", with([](GateSnapshot& s) {
                     s.connected = 0;
                     s.session_state = kStateConversationConnecting;
                   }),
                   kInvalidState});
  // While the dialog is listening there is no answer to break off, so an interrupt is refused even
  // in a healthy session.
  cases.push_back({"interrupt listening", "Interrupt", Running(), kInvalidState});
  // In the Responding state the interruption policy decides: 2 refuses with kInterruptDenied, and
  // 1 in the next row lets the call through.
  cases.push_back({"interrupt deny", "Interrupt", with([](GateSnapshot& s) {
                     s.dialog_state = kConvDialogResponding;
                     s.interruption_policy = 2;
                   }),
                   kInterruptDenied});
  cases.push_back({"interrupt accept", "Interrupt", with([](GateSnapshot& s) {
                     s.dialog_state = kConvDialogResponding;
                     s.interruption_policy = 1;
                   }),
                   0});
  // The dialog is still Listening here, which on a live connection gives kInvalidState. Getting
  // kInterruptAccepted instead shows that the failed connection is weighed before the dialog
  // state.
  cases.push_back({"interrupt failed", "Interrupt", with([](GateSnapshot& s) {
                     s.connected = 0;
                     s.connection_failed = true;
                   }),
                   kInterruptAccepted});
  cases.push_back({"interrupt unconnected", "Interrupt",
                   with([](GateSnapshot& s) { s.connected = 0; }), kInvalidState});
  // Microphone audio is still accepted after the user's sentence has ended and while an answer is
  // playing. The refusals further down each change one field: session only connected, engine not
  // started, microphone muted, or dialog idle.
  cases.push_back({"audio sentence end", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.session_state = kStateSentenceEnd; }), 0});
  cases.push_back({"audio output started", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.session_state = kStateDataOutputStarted; }), 0});
  cases.push_back({"audio connected only", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationConnected; }),
                   kActionSkipped});
  cases.push_back({"audio not started", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.started = false; }), kActionSkipped});
  cases.push_back({"audio muted", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.voice_mute = true; }), kActionSkipped});
  cases.push_back({"audio idle dialog", "UpdateAudioData",
                   with([](GateSnapshot& s) { s.dialog_state = kConvDialogIdle; }),
                   kActionSkipped});
  cases.push_back({"ref", "UpdateRefData", Running(), 0});
  // Reference audio feeds the internal echo canceller, so it is passed over when cancelling
  // happens elsewhere.
  cases.push_back({"ref external aec", "UpdateRefData",
                   with([](GateSnapshot& s) { s.external_aec = true; }), kActionSkipped});
  cases.push_back({"ref stopped", "UpdateRefData",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationStopped; }),
                   kActionSkipped});
  // Service responses are taken in even when the session is idle, in contrast to the audio calls
  // around them.
  cases.push_back({"response", "UpdateResponseData",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationIdle; }), 0});
  cases.push_back({"action", "SetAction", Running(), 0});
  // Stopping can be seen in two places, the flag and the session state. Each of these two rows
  // sets just one, so either alone has to block the action.
  cases.push_back({"action stopping flag", "SetAction",
                   with([](GateSnapshot& s) { s.stopping = true; }), kActionSkipped});
  cases.push_back({"action stopping", "SetAction",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationStopping; }),
                   kActionSkipped});
  // Muting acts on an utterance in progress; with vad_started unset there is nothing to mute, so
  // the call is passed over.
  cases.push_back({"mute no utterance", "VoiceMute", Running(), kActionSkipped});
  cases.push_back(
      {"mute utterance", "VoiceMute", with([](GateSnapshot& s) { s.vad_started = true; }), 0});
  // The three manual speech commands are refused even in the healthy baseline, where a missing
  // connection or module cannot be the reason.
  cases.push_back({"start speech", "StartHumanSpeech", Running(), kInvalidState});
  cases.push_back({"stop speech", "StopHumanSpeech", Running(), kInvalidState});
  cases.push_back({"cancel speech", "CancelHumanSpeech", Running(), kInvalidState});
  // Player reports fit only an answer in progress: the same call that is refused while listening
  // passes once the dialog is Responding.
  cases.push_back({"player listening", "PlayerStarted", Running(), kInvalidState});
  cases.push_back({"player stopped listening", "PlayerStopped", Running(), kInvalidState});
  cases.push_back({"player responding", "PlayerStarted",
                   with([](GateSnapshot& s) { s.dialog_state = kConvDialogResponding; }), 0});
  // Monologue mode has to alternate. Switching it on twice or off twice is kInvalidState rather
  // than a silent success.
  cases.push_back({"monologue on twice", "EnableMonologue",
                   with([](GateSnapshot& s) { s.monologue = true; }), kInvalidState});
  cases.push_back({"monologue on", "EnableMonologue", Running(), 0});
  cases.push_back({"monologue off twice", "DisableMonologue", Running(), kInvalidState});
  cases.push_back(
      {"monologue off", "DisableMonologue", with([](GateSnapshot& s) { s.monologue = true; }), 0});
  // An unlisted name is let through with 0, even in an idle session. A new call that needs
  // guarding must be added to the gate by its exact name, because a misspelt one passes as well.
  cases.push_back({"unknown", "Whatever",
                   with([](GateSnapshot& s) { s.session_state = kStateConversationIdle; }), 0});
  for (const auto& c : cases) EXPECT_EQ(CheckTaskState(c.call, c.state), c.expected) << c.name;
}

// ---- route gate ------------------------------------------------------------------------

struct RouteCase {
  // Rows are filled by position and the six answers are plain bools, so a new column must be
  // inserted at the same place in every row. The first four keyword routes exclude one another,
  // but the last column, Vad, may be true beside one of them.
  const char* name;
  GateSnapshot state;
  // Expected answers for: Qsp, VadAsleep, VadAwake, KwsAwake, KwsAwakeResponding, Vad.
  bool qsp, vad_asleep, vad_awake, kws_awake, kws_awake_responding, vad;
};

// The keyword route follows the speech state while the dialog listens, and moves to
// KwsAwakeResponding once an answer is being prepared or played. The plain Vad route is separate:
// it is open for the silent baseline but shut in the rows whose session is in kStateSentenceBegin.
TEST(MixKwsCheckAction, KeywordRoutesByState) {
  auto with = [](auto change) {
    GateSnapshot s = Running();
    change(s);
    return s;
  };
  const std::vector<RouteCase> cases = {
      {"asleep, silent", Running(), false, true, false, false, false, true},
      {"voice while asleep", with([](GateSnapshot& s) {
         s.session_state = kStateSentenceBegin;
         // The speech state says asleep, yet the open route is VadAwake and not VadAsleep.
         // VadAsleep belongs to silence, and hearing a voice moves the audio on.
         s.speech_state = kSpeechKwsAsleep;
       }),
       false, false, true, false, false, false},
      {"woken", with([](GateSnapshot& s) {
         s.session_state = kStateSentenceBegin;
         s.speech_state = kSpeechKwsAwake;
       }),
       false, false, false, true, false, false},
      {"woken, independent mode on hold", with([](GateSnapshot& s) {
         s.session_state = kStateSentenceBegin;
         s.speech_state = kSpeechKwsAwake;
         // Both flags are needed to close the KwsAwake route. The row named "hold without
         // independent mode" sets only the second one and keeps the route open.
         s.independent_kws = true;
         s.kws_hold_on = true;
       }),
       false, false, false, false, false, false},
      {"awake again, independent mode on hold", with([](GateSnapshot& s) {
         s.session_state = kStateDataOutputCompleted;
         // With the same two flags as the row above, kSpeechKwsAwakeNew keeps KwsAwake open, so
         // the hold applies to kSpeechKwsAwake and not to this newer wake-up.
         s.speech_state = kSpeechKwsAwakeNew;
         s.independent_kws = true;
         s.kws_hold_on = true;
       }),
       false, false, false, true, false, true},
      {"hold without independent mode", with([](GateSnapshot& s) {
         s.speech_state = kSpeechKwsAwake;
         s.kws_hold_on = true;
       }),
       false, false, false, true, false, true},
      {"utterance sent", with([](GateSnapshot& s) {
         s.session_state = kStateSentenceBegin;
         s.speech_state = kSpeechRecognition;
         // This flag is what opens the Qsp route here; the asleep and woken rows leave it unset
         // and send nothing there.
         s.vad_started = true;
       }),
       true, false, false, false, false, false},
      {"thinking", with([](GateSnapshot& s) {
         s.session_state = kStateSentenceEnd;
         // Thinking and Responding share the KwsAwakeResponding route, but Vad is open only in the
         // Responding row.
         s.dialog_state = kConvDialogThinking;
         s.speech_state = kSpeechRecognition;
       }),
       false, false, false, false, true, false},
      {"responding", with([](GateSnapshot& s) {
         s.session_state = kStateDataOutputStarted;
         s.dialog_state = kConvDialogResponding;
         s.speech_state = kSpeechRecognition;
       }),
       false, false, false, false, true, true},
      {"responding, monologue", with([](GateSnapshot& s) {
         s.session_state = kStateDataOutputStarted;
         s.dialog_state = kConvDialogResponding;
         s.speech_state = kSpeechRecognition;
         // Monologue opens Qsp although vad_started is unset. The row above is identical except
         // for this flag and has Qsp closed.
         s.monologue = true;
       }),
       true, false, false, false, true, true},
      {"responding asleep", with([](GateSnapshot& s) {
         s.dialog_state = kConvDialogResponding;
         // With voice interruption off and the speech state still silent, an answer in progress
         // closes all six routes, keyword spotting included.
         s.enable_voice_interrupt = false;
       }),
       false, false, false, false, false, false},
      {"idle", with([](GateSnapshot& s) { s.dialog_state = kConvDialogIdle; }), false, false, false,
       false, false, false},
      {"asleep while the service reports speech",
       with([](GateSnapshot& s) { s.session_state = kStateSentenceBegin; }), false, true, false,
       false, false, false},
      {"failed but connected, asleep", with([](GateSnapshot& s) {
         s.session_state = kStateConversationFailed;
         s.connection_failed = true;
       }),
       false, true, false, false, false, true},
      {"failed and cut off", with([](GateSnapshot& s) {
         s.session_state = kStateConversationFailed;
         s.connection_failed = true;
         // Losing the connection is what shuts everything. The row above has the same failed
         // session and flag but is still connected, and it answers just like the silent baseline.
         s.connected = 0;
       }),
       false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckAction("SendDataToQsp", c.state), c.qsp) << c.name;
    EXPECT_EQ(CheckAction("SendDataToVadAsleep", c.state), c.vad_asleep) << c.name;
    EXPECT_EQ(CheckAction("SendDataToVadAwake", c.state), c.vad_awake) << c.name;
    EXPECT_EQ(CheckAction("SendDataToKwsAwake", c.state), c.kws_awake) << c.name;
    EXPECT_EQ(CheckAction("SendDataToKwsAwakeResponding", c.state), c.kws_awake_responding)
        << c.name;
    EXPECT_EQ(CheckAction("SendDataToVad", c.state), c.vad) << c.name;
  }
}

// Tries 14 session, 4 dialog and 5 speech values, 280 combinations, including ones the named rows
// never reach. The bounds are written out as numbers, so a state added to one of the enumerations
// needs a wider loop. The other fields stay as Running() sets them.
TEST(MixKwsCheckAction, AtMostOneKeywordRouteIsOpenInAnyState) {
  const char* routes[] = {"SendDataToVadAsleep", "SendDataToVadAwake", "SendDataToKwsAwake",
                          "SendDataToKwsAwakeResponding"};
  for (int session = 0; session <= 13; ++session) {
    for (int dialog = 0; dialog <= 3; ++dialog) {
      for (int speech = 0; speech <= 4; ++speech) {
        GateSnapshot s = Running();
        s.session_state = session;
        s.dialog_state = dialog;
        s.speech_state = speech;
        int open = 0;
        for (const char* r : routes) open += CheckAction(r, s) ? 1 : 0;
        // Zero open routes is a valid answer, as in the idle dialog, so only the upper bound is
        // checked.
        EXPECT_LE(open, 1) << session << "/" << dialog << "/" << speech;
      }
    }
  }
}

// The UpdateData answers depend on the echo canceller and voice detector together, and in the
// combinations tried only one variant is open: detector alone gives OnlyVad, both give AecVad,
// canceller alone gives OnlyAec.
TEST(MixKwsCheckAction, ModuleSwitchesAndTriggers) {
  GateSnapshot s = Running();
  s.vad_ready = true;
  s.aec_ready = false;
  s.kws_ready = false;
  // Start and Stop follow the same readiness flag, so a module that is not ready can be neither
  // started nor stopped.
  EXPECT_TRUE(CheckAction("StartVadEngine", s));
  EXPECT_TRUE(CheckAction("StopVadEngine", s));
  EXPECT_FALSE(CheckAction("StartAecEngine", s));
  EXPECT_FALSE(CheckAction("StopKwsEngine", s));
  EXPECT_TRUE(CheckAction("UpdateDataOnlyVad", s));
  EXPECT_FALSE(CheckAction("UpdateDataOnlyAec", s));
  EXPECT_FALSE(CheckAction("UpdateDataAecVad", s));
  s.aec_ready = true;
  s.kws_ready = true;
  EXPECT_TRUE(CheckAction("StartKwsEngine", s));
  EXPECT_TRUE(CheckAction("UpdateDataAecVad", s));
  EXPECT_FALSE(CheckAction("UpdateDataOnlyVad", s));
  // The canceller is still ready from the step above, so dropping the detector leaves it alone.
  // These steps build on one another and cannot be reordered.
  s.vad_ready = false;
  EXPECT_TRUE(CheckAction("UpdateDataOnlyAec", s));

  GateSnapshot t = Running();
  EXPECT_TRUE(CheckAction("TriggerVadStart", t));
  t.dialog_state = kConvDialogResponding;
  t.enable_voice_interrupt = false;
  EXPECT_FALSE(CheckAction("TriggerVadTimeout", t));
  // The interrupting session state opens the triggers again although the dialog is still
  // Responding and voice interruption is still off.
  t.session_state = kStateConversationInterrupting;
  EXPECT_TRUE(CheckAction("TriggerVadStart", t));

  // This gate answers no to names it does not serve, the opposite of CheckTaskState, which lets
  // unknown names through.
  EXPECT_FALSE(CheckAction("TriggerVadEndManually", Running()));
  EXPECT_FALSE(CheckAction("SendDataToOutside", Running()));
  EXPECT_FALSE(CheckAction("", Running()));
}

}  // namespace
}  // namespace kws_steps
}  // namespace convsdk
