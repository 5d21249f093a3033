/*
 * Turns event types and service message texts into plain results that the caller then applies. The
 * state mapping returns an action together with a state, and the caller stores the state only for
 * kStore. The parsers read the JSON text into small structs and return false when the text cannot
 * be used. ParseOutboundAnnouncement checks types alone, so its result needs IsAcceptableOutbound
 * before the audio settings are used. AddOperatingData goes the other way and writes counters and
 * state names back into a message.
 */
#include "convsdk/interaction/policy_event_steps.h"

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace policy_steps {

namespace {

// A non-empty string member, or an empty text.
std::string NonEmptyString(const convjson::Value& obj, const char* key) {
  std::string value;
  // A missing member and an empty string look the same to the caller, which lets ParseStartedIds
  // test each candidate with empty().
  if (!json::GetString(obj, key, &value)) return std::string();
  return value;
}

// These four words share the Opus rate limits. The match is exact, so "OPUS" is not recognised.
bool IsOpusFormat(const std::string& format) {
  return format == "opus" || format == "opu" || format == "opu2" || format == "raw-opus";
}

}  // namespace

bool IsOutOfTurnEvent(int event_type, int session_state) {
  return session_state == kStateSentenceBegin && event_type == ConvEvent::kDataOutputCompleted;
}

// Uses two readings of the session state because it can change while the event is in the pipeline:
// an interruption is judged by the state now, a stop by the state on arrival.
SessionStateUpdate MapEventToSessionState(int event_type, int arrival_state, int current_state,
                                          int dialog_state) {
  SessionStateUpdate update;
  switch (event_type) {
    case ConvEvent::kConversationFailed:
      update = {SessionStateAction::kStore, kStateConversationFailed};
      break;
    case ConvEvent::kConversationStarted:
      update = {SessionStateAction::kStore, kStateConversationStarted};
      break;
    case ConvEvent::kConversationCompleted:
      update = {SessionStateAction::kStore, kStateConversationStopped};
      break;
    case ConvEvent::kSentenceBegin:
      update = {SessionStateAction::kStore, kStateSentenceBegin};
      break;
    case ConvEvent::kSentenceEnd:
      update = {SessionStateAction::kStore, kStateSentenceEnd};
      break;
    case ConvEvent::kDataOutputStarted:
      // Storing kStateDataOutputStarted here would overwrite a running interruption.
      update = current_state == kStateConversationInterrupting
                   ? SessionStateUpdate{SessionStateAction::kSkipWhileInterrupting, current_state}
                   : SessionStateUpdate{SessionStateAction::kStore, kStateDataOutputStarted};
      break;
    case ConvEvent::kDataOutputCompleted:
      // Both conditions are needed: if the session was stopping on arrival but the dialog was not
      // responding, the completed state is still stored.
      update = arrival_state == kStateConversationStopping && dialog_state == kConvDialogResponding
                   ? SessionStateUpdate{SessionStateAction::kSkipWhileStopping, current_state}
                   : SessionStateUpdate{SessionStateAction::kStore, kStateDataOutputCompleted};
      break;
    case ConvEvent::kSoundLevel:
    case ConvEvent::kConnectionDisconnected:
    case ConvEvent::kConnectionConnected:
    case ConvEvent::kConversationInvalid:
      update = {SessionStateAction::kInvalidType, current_state};
      break;
    default:
      // 24..28 are unassigned; nothing above kAvatarStateChanged (40) or below -1 exists.
      if ((event_type >= 24 && event_type <= 28) || event_type > ConvEvent::kAvatarStateChanged ||
          event_type < ConvEvent::kConversationInvalid) {
        update = {SessionStateAction::kInvalidType, current_state};
      }
      // Valid types without a case keep the default kNone: 40 (kAvatarStateChanged) ends here
      // untouched, while 26 and 41 become kInvalidType.
      break;
  }
  return update;
}

bool ParseOutboundAnnouncement(const std::string& text, OutboundAnnouncement* out) {
  convjson::Value root;
  if (!json::ParseObject(text, &root)) return false;
  const convjson::Value& payload = json::Member(root, "payload");
  const convjson::Value& format = json::Member(payload, "outbound_format");
  const convjson::Value& rate = json::Member(payload, "outbound_sample_rate");
  // Both types are checked before anything is written, so `out` keeps its old content on failure.
  if (!format.isString() || !rate.isInt()) return false;
  out->format = format.asString();
  out->sample_rate = rate.asInt();
  return true;
}

// The tests run from format to range to Opus rate, and the first that fails gives the reason. For
// example, "pcm" at 44100 is accepted, "opus" at 44100 passes the range but is refused as not
// decodable, and "opus" at 96000 is refused by the range. `reason` is written only on refusal.
bool IsAcceptableOutbound(const OutboundAnnouncement& outbound, std::string* reason) {
  const std::string& f = outbound.format;
  const int rate = outbound.sample_rate;
  const char* why = nullptr;
  if (f != "pcm" && !IsOpusFormat(f)) {
    why = "unknown format";
  } else if (rate < 8000 || rate > 48000) {
    why = "sample rate out of 8000..48000";
  } else if (IsOpusFormat(f) && rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 &&
             rate != 48000) {
    why = "sample rate not decodable by opus";
  }
  if (why != nullptr && reason != nullptr) *reason = why;
  return why == nullptr;
}

// True means that the text was an object, not that an id was found, so callers must check for
// empty ids. Old ids in `out` are cleared once the text has parsed; a failed parse leaves them.
bool ParseStartedIds(const std::string& text, int ws_flavour, StartedIds* out) {
  convjson::Value root;
  if (!json::ParseObject(text, &root)) return false;
  *out = StartedIds();
  const convjson::Value& header = json::Member(root, "header");
  if (ws_flavour == 1) {
    out->session_id = NonEmptyString(header, "session_id");
    return true;
  }
  out->task_id = NonEmptyString(header, "task_id");
  // Each later place is tried only while the id is still empty, so header.dialog_id wins over
  // header.dialogId, and both win over the payload.
  std::string dialog = NonEmptyString(header, "dialog_id");
  if (dialog.empty()) dialog = NonEmptyString(header, "dialogId");
  const convjson::Value& payload = json::Member(root, "payload");
  if (dialog.empty()) dialog = NonEmptyString(payload, "dialog_id");
  if (!dialog.empty()) {
    out->dialog_id = dialog;
    return true;
  }
  // Last resort: the same text fills both ids, and both stay empty if it is missing too.
  dialog = NonEmptyString(json::Member(payload, "output"), "dialog_id");
  out->dialog_id = dialog;
  out->session_id = dialog;
  return true;
}

bool AddOperatingData(std::string* text, const OperatingData& data) {
  if (text == nullptr || text->empty()) return false;
  convjson::Value root;
  if (!json::ParseObject(*text, &root)) return false;
  // Checked before root["payload"] hands out a writable reference, so a message without a payload
  // object is refused unmodified.
  if (!json::Member(root, "payload").isObject()) return false;
  convjson::Value& payload = root["payload"];
  convjson::Value upstream(convjson::objectValue);
  // The 64-bit type keeps counters above 4294967295 from being cut.
  upstream["mic_round_bytes"] = convjson::Value::UInt64(data.mic_round_bytes);
  upstream["ref_round_bytes"] = convjson::Value::UInt64(data.ref_round_bytes);
  upstream["qsp_round_pcm_bytes"] = convjson::Value::UInt64(data.qsp_round_pcm_bytes);
  upstream["qsp_encoded_round_bytes"] = convjson::Value::UInt64(data.qsp_encoded_round_bytes);
  convjson::Value downstream(convjson::objectValue);
  downstream["recv_round_pcm_bytes"] = convjson::Value::UInt64(data.recv_round_pcm_bytes);
  convjson::Value state(convjson::objectValue);
  state["vad_started"] = data.vad_started;
  state["dialog_state"] = data.dialog_state;
  state["session_state"] = data.session_state;
  // Each assignment replaces the whole member, so old fields inside "upstream" do not survive,
  // while other payload members do. `text` is rewritten only after all three are set.
  payload["upstream"] = upstream;
  payload["downstream"] = downstream;
  payload["state"] = state;
  *text = json::WriteCompact(root);
  return true;
}

}  // namespace policy_steps
}  // namespace convsdk
