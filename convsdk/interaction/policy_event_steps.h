#ifndef CONVSDK_INTERACTION_POLICY_EVENT_STEPS_H_
#define CONVSDK_INTERACTION_POLICY_EVENT_STEPS_H_

// The pure part of the policies' shared event steps: which events are dropped, how an event
// moves the session state, which outbound audio announcements are accepted, which ids a
// started session carries, and the operating data added to network-status events. No state,
// no logging; every function is thread-safe. ConvProcessPolicy applies the results.

#include <cstdint>
#include <string>

namespace convsdk {
namespace policy_steps {

// True for an event that arrives out of turn and must not reach the host: the end of the
// response's audio (kDataOutputCompleted) while the user's sentence has begun.
bool IsOutOfTurnEvent(int event_type, int session_state);

// What an event does to the session state.
enum class SessionStateAction {
  kNone,                   // the type does not move the session state
  kStore,                  // store `state`
  kSkipWhileInterrupting,  // kDataOutputStarted during an interruption: left as it is
  kSkipWhileStopping,      // kDataOutputCompleted of an interrupted response: left as it is
  kInvalidType,            // a type that never names a session state: logged, left as it is
};

struct SessionStateUpdate {
  SessionStateAction action = SessionStateAction::kNone;
  int state = 0;  // the state to store with kStore
};

// The session state step for an event of `event_type`. `arrival_state` is the state read
// when the event entered the pipeline, `current_state` the state now and `dialog_state` the
// current dialog state. Invalid types (kSoundLevel, the connection changes, the unassigned
// 24..28, kConversationInvalid and anything above 40 or below -1) never change the state.
SessionStateUpdate MapEventToSessionState(int event_type, int arrival_state, int current_state,
                                          int dialog_state);

// A downstream audio change announced at kConversationInitialized.
struct OutboundAnnouncement {
  std::string format;   // payload.outbound_format
  int sample_rate = 0;  // payload.outbound_sample_rate, Hz
};

// Reads payload.outbound_format (a string) and payload.outbound_sample_rate (an integer) of
// a service message. False when the text is no JSON object or either member is missing or
// of another type.
bool ParseOutboundAnnouncement(const std::string& text, OutboundAnnouncement* out);

// True when the engine can run the announced downstream audio: a known format word ("pcm",
// "opus", "opu", "opu2", "raw-opus"), a rate of 8000..48000 Hz and, for the Opus formats,
// one of the rates Opus decodes (8000, 12000, 16000, 24000, 48000). When false, `reason`
// (may be null) says which part was refused.
bool IsAcceptableOutbound(const OutboundAnnouncement& outbound, std::string* reason);

// The ids a kConversationStarted message carries, by protocol flavour.
struct StartedIds {
  std::string session_id;  // flavour 1: header.session_id; otherwise set with `dialog_id`
                           // only when it came from payload.output.dialog_id
  std::string task_id;     // other flavours: header.task_id
  std::string dialog_id;   // other flavours: header.dialog_id, header.dialogId,
                           // payload.dialog_id or payload.output.dialog_id, first found
};

// Reads the ids of a started session (empty texts count as missing). False when the text is
// no JSON object.
bool ParseStartedIds(const std::string& text, int ws_flavour, StartedIds* out);

// The round's counters and states added to a network-status event.
struct OperatingData {
  uint64_t mic_round_bytes = 0;
  uint64_t ref_round_bytes = 0;
  uint64_t qsp_round_pcm_bytes = 0;
  uint64_t qsp_encoded_round_bytes = 0;
  uint64_t recv_round_pcm_bytes = 0;
  bool vad_started = false;
  std::string dialog_state;   // name
  std::string session_state;  // name
};

// Sets payload.upstream {mic_round_bytes, ref_round_bytes, qsp_round_pcm_bytes,
// qsp_encoded_round_bytes}, payload.downstream {recv_round_pcm_bytes} and payload.state
// {vad_started, dialog_state, session_state} (replacing members of those names) and writes
// the document back compactly into `text`. False, with `text` unchanged, when the text is
// empty, no JSON object, or its payload is no object.
bool AddOperatingData(std::string* text, const OperatingData& data);

}  // namespace policy_steps
}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_POLICY_EVENT_STEPS_H_
