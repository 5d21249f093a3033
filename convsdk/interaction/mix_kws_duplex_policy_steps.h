#ifndef CONVSDK_INTERACTION_MIX_KWS_DUPLEX_POLICY_STEPS_H_
#define CONVSDK_INTERACTION_MIX_KWS_DUPLEX_POLICY_STEPS_H_

// The pure part of the keyword-duplex policy: the pre-roll arithmetic, the JSON texts of the
// events the policy makes for the host, and the two gates as functions of a state snapshot.
// No state, no logging; every function is thread-safe. MixKwsDuplexProcessPolicy takes the
// snapshot and does the logging.

#include <cstdint>
#include <string>

namespace convsdk {
namespace kws_steps {

// Milliseconds of pre-roll to keep when the voice runs from `start_ms` to `end_ms` and the
// ring has had `written_ms` written since its last reset: the smaller of the two spans.
// A negative span (end before start) or history is an empty pre-roll (0), never negative.
int64_t PreRollMs(int64_t written_ms, int64_t start_ms, int64_t end_ms);

// Ids carried by a locally made event.
struct LocalEventIds {
  std::string request_id;     // new random id (the message id in the other versions)
  std::string task_id;        // the service configuration's task id
  std::string local_task_id;  // the connect configuration's local task id
  std::string dialog_id;      // the connect configuration's dialog id
};

// "KeywordSpotted" or "KeywordTrusted" (`event_name`) with the keyword and its tag, in the
// shape of protocol version `ws_version` (3: task protocol; others: namespace/name header).
// Written compactly, members in ascending name order.
std::string BuildKeywordEventJson(int ws_version, const std::string& event_name,
                                  const LocalEventIds& ids, const std::string& keyword,
                                  const std::string& tag);
// "VoiceTimeout" with `stage` ("kws_awake" or "kws_asleep").
std::string BuildVoiceTimeoutJson(int ws_version, const LocalEventIds& ids,
                                  const std::string& stage);
// "SpeechEnded" for a voice end the host detected.
std::string BuildSpeechEndedJson(int ws_version, const LocalEventIds& ids);

// The host's keyword-list update: a JSON object whose "work" is "update_keywords_list" and
// whose "wuw" object is the new list.
enum class KeywordListUpdate {
  kList,         // `list` holds the "wuw" object written compactly
  kNotJson,      // not a JSON object
  kOtherWork,    // "work" is missing or names something else
  kNoWordList,   // "wuw" is missing or not an object
};
KeywordListUpdate ReadKeywordListUpdate(const std::string& text, std::string* list);

// The host's keyword report {"keyword_str": ..., "keyword_tag": ...}: each member that is a
// text is copied; anything else (no JSON object, other types) leaves its output empty.
void ReadExternalKeyword(const std::string& text, std::string* keyword, std::string* tag);

// The states both gates read, taken once per question.
struct GateSnapshot {
  int session_state = 0;  // ConvSessionState
  int dialog_state = 0;   // ConvDialogState
  int speech_state = 0;   // ConvSpeechState
  int connected = 0;
  bool connection_failed = false;
  bool stopping = false;
  bool initialized = false;  // audio engine initialised
  bool started = false;      // audio engine started
  bool voice_mute = false;
  bool vad_started = false;
  bool monologue = false;
  bool enable_voice_interrupt = false;
  int interruption_policy = 0;  // 1 Accept, 2 Deny, 3 Ask
  bool aec_ready = false;
  bool kws_ready = false;
  bool vad_ready = false;
  bool kws_hold_on = false;
  bool external_aec = false;     // connect configuration: external echo cancellation
  bool independent_kws = false;  // connect configuration: independent keyword mode
};

// kStateConversationStarted, kStateConversationInterrupting or kStateDataOutputCompleted.
bool IsRunning(int session_state);
// Running, or kStateSentenceBegin.
bool IsRunningOrSpeaking(int session_state);
// Idle, connecting, connected, starting, stopping or stopped: no audio is taken.
bool IsRefused(int session_state);

// Result code of the call gate for the public call `call` ("Initialize", "Connect",
// "UpdateAudioData", "Interrupt", "SetAction", ...): 0 or 55, 56, 58, 64, 65. Unknown
// calls: 0.
int CheckTaskState(const std::string& call, const GateSnapshot& s);

// Whether the audio route or module switch `route` is open ("SendDataToQsp",
// "SendDataToVadAsleep", "StartKwsEngine", ...). Unknown routes: false.
bool CheckAction(const std::string& route, const GateSnapshot& s);

}  // namespace kws_steps
}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_MIX_KWS_DUPLEX_POLICY_STEPS_H_
