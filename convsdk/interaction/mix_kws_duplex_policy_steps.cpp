/*
 * Answers the policy's questions from values handed in, and translates between host JSON and plain
 * strings. A gate call arrives as a name plus a snapshot; the name selects one condition, and the
 * answer goes back to the policy, which logs and acts on it. Call names yield result codes and
 * route names yield open or closed, with opposite defaults: an unlisted call passes, an unlisted
 * route stays closed. Local events are built in two stages, a header and a set of fields, which
 * are joined in the shape of the protocol version in use. Both stages must be given the same
 * version.
 */
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"

#include <algorithm>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace kws_steps {

namespace {

// The header of a locally made event: the task protocol's result header (version 3), or
// the namespace/name header of the other versions.
convjson::Value MakeHeader(int ws_version, const std::string& event_name, const LocalEventIds& ids,
                           bool with_local_task_id) {
  convjson::Value header(convjson::objectValue);
  if (ws_version == 3) {
    // The same random id is "request_id" here and "message_id" in the other shape. The event name
    // is absent from this header because Finish puts it in the payload.
    header["request_id"] = ids.request_id;
    header["task_id"] = ids.task_id;
    header["status_code"] = 200;
    header["status_name"] = "Success";
    header["status_message"] = "Success";
  } else {
    header["namespace"] = "VoiceChat";
    header["name"] = event_name;
    header["message_id"] = ids.request_id;
    header["task_id"] = ids.task_id;
  }
  // Voice-timeout and speech-ended events carry this id; keyword events do not.
  if (with_local_task_id) header["local_task_id"] = ids.local_task_id;
  return header;
}

// `fields` goes to payload.output with the event name (version 3) or to payload itself.
std::string Finish(int ws_version, const std::string& event_name, convjson::Value header,
                   convjson::Value fields) {
  // For "SpeechEnded", version 3 gives a payload of
  // {"output":{"dialog_id":...,"event":"SpeechEnded"}}, while the other versions give
  // {"dialog_id":...} and leave the name to the header.
  convjson::Value root(convjson::objectValue);
  root["header"] = std::move(header);
  convjson::Value payload(convjson::objectValue);
  if (ws_version == 3) {
    fields["event"] = event_name;
    payload["output"] = std::move(fields);
  } else {
    payload = std::move(fields);
  }
  root["payload"] = std::move(payload);
  return json::WriteCompact(root);
}

}  // namespace

int64_t PreRollMs(int64_t written_ms, int64_t start_ms, int64_t end_ms) {
  const int64_t span = end_ms - start_ms;
  // With a voice from 1000 to 1500 ms the span is 500: a history of 300 keeps 300, a history of
  // 800 keeps 500. An end at 900 makes the span -100 and keeps nothing.
  if (span <= 0 || written_ms <= 0) return 0;
  return std::min(written_ms, span);
}

std::string BuildKeywordEventJson(int ws_version, const std::string& event_name,
                                  const LocalEventIds& ids, const std::string& keyword,
                                  const std::string& tag) {
  convjson::Value fields(convjson::objectValue);
  fields["dialog_id"] = ids.dialog_id;
  fields["keyword_str"] = keyword;
  fields["keyword_tag"] = tag;
  return Finish(ws_version, event_name, MakeHeader(ws_version, event_name, ids, false),
                std::move(fields));
}

std::string BuildVoiceTimeoutJson(int ws_version, const LocalEventIds& ids,
                                  const std::string& stage) {
  convjson::Value fields(convjson::objectValue);
  fields["dialog_id"] = ids.dialog_id;
  fields["stage"] = stage;
  return Finish(ws_version, "VoiceTimeout", MakeHeader(ws_version, "VoiceTimeout", ids, true),
                std::move(fields));
}

std::string BuildSpeechEndedJson(int ws_version, const LocalEventIds& ids) {
  convjson::Value fields(convjson::objectValue);
  fields["dialog_id"] = ids.dialog_id;
  return Finish(ws_version, "SpeechEnded", MakeHeader(ws_version, "SpeechEnded", ids, true),
                std::move(fields));
}

// The checks run from the outside in and the first failure names the result, so a wrong "work" is
// reported even when "wuw" is missing too. `list` is written only for kList, and a null `list`
// just classifies the text.
KeywordListUpdate ReadKeywordListUpdate(const std::string& text, std::string* list) {
  convjson::Value root;
  if (!json::ParseObject(text, &root)) return KeywordListUpdate::kNotJson;
  std::string work;
  (void)json::GetString(root, "work", &work);
  if (work != "update_keywords_list") return KeywordListUpdate::kOtherWork;
  const convjson::Value& words = json::Member(root, "wuw");
  if (!words.isObject()) return KeywordListUpdate::kNoWordList;
  if (list != nullptr) *list = json::WriteCompact(words);
  return KeywordListUpdate::kList;
}

void ReadExternalKeyword(const std::string& text, std::string* keyword, std::string* tag) {
  convjson::Value root;
  // Returns without touching the outputs, so they are empty only because the caller passes new
  // strings.
  if (!json::ParseObject(text, &root)) return;
  (void)json::GetString(root, "keyword_str", keyword);
  (void)json::GetString(root, "keyword_tag", tag);
}

bool IsRunning(int session_state) {
  return session_state == kStateConversationStarted ||
         session_state == kStateConversationInterrupting ||
         session_state == kStateDataOutputCompleted;
}

bool IsRunningOrSpeaking(int session_state) {
  return IsRunning(session_state) || session_state == kStateSentenceBegin;
}

// Not the opposite of IsRunning: kStateSentenceBegin, like any state listed in neither, is false
// in both. Such a state still lets audio data in, while the routes that require a running session
// stay closed.
bool IsRefused(int session_state) {
  switch (session_state) {
    case kStateConversationIdle:
    case kStateConversationConnecting:
    case kStateConversationConnected:
    case kStateConversationStarting:
    case kStateConversationStopping:
    case kStateConversationStopped:
      return true;
    default:
      return false;
  }
}

namespace {

// Any single condition is enough to skip the audio: a running session with a started engine is
// still refused while voice_mute is set or the dialog is idle.
int AudioDataGate(const GateSnapshot& s) {
  if (IsRefused(s.session_state) || !s.initialized || !s.started || s.voice_mute ||
      s.dialog_state == kConvDialogIdle) {
    return kActionSkipped;
  }
  return 0;
}

}  // namespace

int CheckTaskState(const std::string& call, const GateSnapshot& s) {
  const bool listening = s.dialog_state == kConvDialogListening;
  if (call == "Initialize") return s.initialized ? kAlreadyInvoked : 0;
  if (call == "Uninitialize") {
    return s.session_state == kStateConversationIdle ? kAlreadyInvoked : 0;
  }
  if (call == "Connect") return s.connected == 1 ? kAlreadyInvoked : 0;
  if (call == "Disconnect") {
    // Idle is tested first, so a leftover failure flag cannot let a disconnect through when there
    // is nothing to end. After that any nonzero `connected` is enough, where Connect and Interrupt
    // look for exactly 1.
    if (s.session_state == kStateConversationIdle) return kAlreadyInvoked;
    return s.connection_failed || s.connected != 0 ? 0 : kInvalidState;
  }
  if (call == "Interrupt") {
    // The order decides the code. Without a connection, a failed one counts as already interrupted
    // and the dialog state is not looked at. When connected, Listening has nothing to interrupt,
    // and only then does the policy count: Responding with policy 2 gives kInterruptDenied, with 1
    // or 3 it gives 0.
    if (s.connected != 1) return s.connection_failed ? kInterruptAccepted : kInvalidState;
    if (listening) return kInvalidState;
    return s.interruption_policy == 2 ? kInterruptDenied : 0;
  }
  if (call == "UpdateAudioData") return AudioDataGate(s);
  if (call == "UpdateRefData") {
    const int gate = AudioDataGate(s);
    if (gate != 0) return gate;
    return s.external_aec ? kActionSkipped : 0;
  }
  if (call == "SetAction") {
    // The flag and the two session states are alternatives, so actions are refused as soon as
    // either shows a stop.
    const bool stopping = s.session_state == kStateConversationStopping ||
                          s.session_state == kStateConversationStopped || s.stopping;
    return stopping ? kActionSkipped : 0;
  }
  if (call == "VoiceMute") return s.vad_started ? 0 : kActionSkipped;
  if (call == "StartHumanSpeech" || call == "StopHumanSpeech" || call == "CancelHumanSpeech") {
    // Speech is never started or ended by hand in this mode, whatever the snapshot says.
    return kInvalidState;
  }
  if (call == "PlayerStarted" || call == "PlayerStopped") return listening ? kInvalidState : 0;
  if (call == "EnableMonologue") return s.monologue ? kInvalidState : 0;
  if (call == "DisableMonologue") return s.monologue ? 0 : kInvalidState;
  return 0;
}

bool CheckAction(const std::string& route, const GateSnapshot& s) {
  const bool listening = s.dialog_state == kConvDialogListening;
  const bool responding = s.dialog_state == kConvDialogResponding;
  const bool thinking = s.dialog_state == kConvDialogThinking;
  // A failure that did not end the connection leaves the dialog going: the voice routes
  // stay open for it as for a running session.
  const bool failed_but_connected = s.connection_failed && s.connected == 1;
  // The two halves depend on different flags: in Responding vad_started does not help and only a
  // monologue opens the route, while in Listening only vad_started does.
  if (route == "SendDataToQsp") return (responding && s.monologue) || (listening && s.vad_started);
  if (route == "SendDataToVad") {
    // Uses IsRunning, so in Listening kStateSentenceBegin closes this route unless the
    // failed-but-connected case applies; the asleep route below accepts that state.
    return (responding && s.enable_voice_interrupt) ||
           (listening && (IsRunning(s.session_state) || failed_but_connected));
  }
  if (route == "SendDataToVadAsleep") {
    // Asleep, the detector must hear whatever sentence the session is in (a stale start of
    // speech from the service included), or nothing could wake the dialog again.
    return listening && (IsRunningOrSpeaking(s.session_state) || failed_but_connected) &&
           s.speech_state == kSpeechSilent;
  }
  if (route == "SendDataToVadAwake") {
    // Asks for kSpeechKwsAsleep where the route above asks for kSpeechSilent and the next one for
    // an awake state, so one snapshot opens at most one of these three.
    return listening && IsRunningOrSpeaking(s.session_state) && s.speech_state == kSpeechKwsAsleep;
  }
  if (route == "SendDataToKwsAwake") {
    if (!listening || !IsRunningOrSpeaking(s.session_state)) return false;
    // Returns before the hold-on test: with independent mode and hold-on both set,
    // kSpeechKwsAwakeNew is open while kSpeechKwsAwake is closed.
    if (s.speech_state == kSpeechKwsAwakeNew) return true;
    return s.speech_state == kSpeechKwsAwake && (!s.independent_kws || !s.kws_hold_on);
  }
  if (route == "SendDataToKwsAwakeResponding") {
    return (responding || thinking) && s.speech_state == kSpeechRecognition;
  }
  if (route == "StartVadEngine" || route == "StopVadEngine") return s.vad_ready;
  if (route == "StartAecEngine" || route == "StopAecEngine") return s.aec_ready;
  if (route == "StartKwsEngine" || route == "StopKwsEngine") return s.kws_ready;
  // These three exclude each other: both modules ready opens only "UpdateDataAecVad", one ready
  // opens only its own route, and none ready closes all three.
  if (route == "UpdateDataOnlyVad") return s.vad_ready && !s.aec_ready;
  if (route == "UpdateDataOnlyAec") return s.aec_ready && !s.vad_ready;
  if (route == "UpdateDataAecVad") return s.aec_ready && s.vad_ready;
  if (route == "TriggerVadStart" || route == "TriggerVadTimeout") {
    // In Responding with voice interruption off, a trigger passes only while the session is
    // already interrupting; with it on, the trigger passes in any state.
    return listening || s.session_state == kStateConversationInterrupting ||
           s.enable_voice_interrupt;
  }
  // "TriggerVadEndManually" ends here, which is how the host's voice end is kept out. A new route
  // stays closed until it gets a branch above.
  return false;
}

}  // namespace kws_steps
}  // namespace convsdk
