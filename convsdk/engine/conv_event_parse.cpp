// Reading of service messages into a ConvEvent and the type name tables.

#include <climits>
#include <exception>

#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

const char* const kTag = "ConvEvent";

// Texts of types -1..23 (index = type + 1).
const char* const kLowTypeTexts[] = {
    "ConversationInvalid",
    "ConversationFailed",
    "ConversationConnected",
    "ConversationInitialized",
    "ConversationStarted",
    "ConversationCompleted",
    "SentenceBegin",
    "SentenceEnd",
    "DataOutputStarted",
    "DataOutputCompleted",
    "Binary",
    "SoundLevel",
    "DialogStateChanged",
    "RequestAccepted",
    "RequestDenied",
    "VoiceRequestAccepted",
    "VoiceRequestDenied",
    "ConnectionDisconnected",
    "ConnectionConnected",
    "SpeechContent",
    "RespondingContent",
    "NetworkStatus",
    "KeywordSpotted",
    "KeywordTrusted",
    "VoiceTimeout",
};

// Texts of types 29..40 (index = type - 29).
const char* const kHighTypeTexts[] = {
    "OtherMessage",
    "UserBinary",
    "RTCMessage",
    "Start",
    "Stop",
    "SendSpeech",
    "StopSpeech",
    "RequestToSpeak",
    "RequestToRespond",
    "LocalRespondingStarted",
    "LocalRespondingEnded",
    "AvatarStateChanged",
};

// Pairs one event name with its type. Names are compared whole and by case, so "Started" and
// "Start" do not collide; several names may share a type.
struct NameMap {
  const char* name;
  ConvEvent::ConvEventType type;
};

// Matched in this order; names of the second table are RTC sub types.
const NameMap kServerNames[] = {
    {"Started", ConvEvent::kConversationStarted},
    {"Stopped", ConvEvent::kConversationCompleted},
    {"TaskFailed", ConvEvent::kConversationFailed},
    {"Error", ConvEvent::kConversationFailed},
    {"DialogStateChanged", ConvEvent::kDialogStateChanged},
    {"Binary", ConvEvent::kBinary},
    {"RequestAccepted", ConvEvent::kRequestAccepted},
    {"RequestDenied", ConvEvent::kRequestDenied},
    {"SpeechBegin", ConvEvent::kSentenceBegin},
    {"SpeechStarted", ConvEvent::kSentenceBegin},
    {"SpeechEnded", ConvEvent::kSentenceEnd},
    {"RespondingStarted", ConvEvent::kDataOutputStarted},
    {"RespondingEnded", ConvEvent::kDataOutputCompleted},
    {"SpeechContent", ConvEvent::kSpeechContent},
    {"RespondingContent", ConvEvent::kRespondingContent},
    {"NetworkStatus", ConvEvent::kNetworkStatus},
    {"KeywordSpotted", ConvEvent::kKeywordSpotted},
    {"KeywordTrusted", ConvEvent::kKeywordTrusted},
    {"VoiceTimeout", ConvEvent::kVoiceTimeout},
    {"UserBinary", ConvEvent::kUserBinary},
    {"RTCMessage", ConvEvent::kRTCMessage},
};

// A match here sets the sub type only; ParseMsgType gives the event itself the type kRTCMessage.
const NameMap kRtcSubNames[] = {
    {"Start", ConvEvent::kStart},
    {"StartedReceived", ConvEvent::kStart},
    {"Stop", ConvEvent::kStop},
    {"SendSpeech", ConvEvent::kSendSpeech},
    {"StopSpeech", ConvEvent::kStopSpeech},
    {"RequestToSpeak", ConvEvent::kRequestToSpeak},
    {"RequestToRespond", ConvEvent::kRequestToRespond},
    {"LocalRespondingStarted", ConvEvent::kLocalRespondingStarted},
    {"LocalRespondingEnded", ConvEvent::kLocalRespondingEnded},
    {"AvatarStateChanged", ConvEvent::kAvatarStateChanged},
};

// Gives null for 24 to 28 and for values outside -1 to 40. kVoiceTimeout (23) reads index 24, the
// last low entry; kAvatarStateChanged (40) reads 40 - 29 = 11, the last high entry. A new type
// needs its text at the matching position, or the later texts shift.
const char* TypeText(int type) {
  if (type >= ConvEvent::kConversationInvalid && type <= ConvEvent::kVoiceTimeout) {
    return kLowTypeTexts[type + 1];
  }
  if (type >= ConvEvent::kOtherMessage && type <= ConvEvent::kAvatarStateChanged) {
    return kHighTypeTexts[type - ConvEvent::kOtherMessage];
  }
  return nullptr;
}

// A text member of an object member: obj[outer][inner] when both exist with the right kinds.
bool GetNestedString(const convjson::Value& obj, const char* outer, const char* inner,
                     std::string* out) {
  return json::GetString(json::Member(obj, outer), inner, out);
}

}  // namespace

const char* ConvEvent::GetMsgTypeString(int type) {
  // An event that is still kConversationInvalid stays at -1 here and yields "ConversationInvalid".
  if (type < 0) type = msg_type_;
  const char* text = TypeText(type);
  if (text == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "invalid msg_type %d !!!", type);
    text = "Unknown";
  }
  // Kept in the event so that the returned pointer has an owner; this write is why the method is
  // not const.
  msg_type_name_ = text;
  return msg_type_name_.c_str();
}

// Tries the server table, then the RTC table, and falls back to kOtherMessage; an empty name
// changes neither type. "StopSpeech", for example, is found in the second table: the sub type
// becomes kStopSpeech (35), the type and the return value kRTCMessage (31).
int ConvEvent::ParseMsgType(const std::string& name) {
  if (name.empty()) {
    logsdk::Log::e(kTag, __LINE__, "get invalid name %s !!!", name.c_str());
    return kInvalidMsgName;
  }
  for (const NameMap& entry : kServerNames) {
    if (name == entry.name) {
      msg_type_ = entry.type;
      sub_msg_type_ = entry.type;
      return msg_type_;
    }
  }
  for (const NameMap& entry : kRtcSubNames) {
    if (name == entry.name) {
      sub_msg_type_ = entry.type;
      logsdk::Log::d(kTag, __LINE__, "Current sub_msg_type is %s", TypeText(entry.type));
      msg_type_ = kRTCMessage;
      return msg_type_;
    }
  }
  msg_type_ = kOtherMessage;
  sub_msg_type_ = kOtherMessage;
  return msg_type_;
}

// Unlike ParseStoredResponse, this neither stores the text nor stamps the local task id; it only
// updates the fields.
bool ConvEvent::ParseResponse(const std::string& response) {
  convjson::Value root;
  if (!json::ParseObject(response, &root)) return ReportUnparsable(response);
  return FillFromResponse(root);
}

bool ConvEvent::ReportUnparsable(const std::string& response) {
  // Audio may come with a text that is not JSON, so that is no failure and gives no log line.
  if (msg_type_ == kBinary) return true;
  const std::string type_name = GetMsgTypeString(-1);
  logsdk::Log::e(kTag, __LINE__, "Parsing(type:%s) invalid response: %s", type_name.c_str(),
                 ShortText(response).c_str());
  return false;
}

// Reads the tree in a fixed order: the name comes first, because it decides the type on which the
// latency and dialog state sections depend. Ids and payload fields follow. A message without a
// session or task id keeps the one already set, so values from an earlier parse can remain when an
// event is filled again.
bool ConvEvent::FillFromResponse(const convjson::Value& root) {
  try {
    // Only objects count; a header or payload of another kind is absent.
    const convjson::Value& header = json::Member(root, "header");
    const convjson::Value& payload = json::Member(root, "payload");
    const convjson::Value& output = json::Member(payload, "output");
    const convjson::Value& input = json::Member(payload, "input");

    // Event name: header name, then a failed task, then the output event, then the directive.
    std::string name;
    const bool header_named = json::GetString(header, "name", &name);
    if (name.empty()) {
      std::string event;
      // Translated to a name in kServerNames, so that ParseMsgType below turns it into
      // kConversationFailed.
      if (json::GetString(header, "event", &event) && event == "task-failed") name = "TaskFailed";
    }
    if (name.empty()) json::GetString(output, "event", &name);
    if (name.empty()) json::GetString(input, "directive", &name);
    if (!name.empty()) {
      ParseMsgType(name);
    } else {
      if (header_named) ParseMsgType(name);  // logs the empty name
      // Set here because ParseMsgType leaves the types alone for an empty name. The sub type keeps
      // its earlier value, such as kBinary for downstream audio.
      msg_type_ = kOtherMessage;
    }

    // Dialog id: first non-empty of the header's two spellings, then output, then input.
    std::string dialog_id;
    if (!json::GetString(header, "dialog_id", &dialog_id) || dialog_id.empty()) {
      json::GetString(header, "dialogId", &dialog_id);
    }
    if (dialog_id.empty()) json::GetString(output, "dialog_id", &dialog_id);
    if (dialog_id.empty()) json::GetString(input, "dialog_id", &dialog_id);
    if (!dialog_id.empty()) dialog_id_ = dialog_id;

    std::string id;
    // An empty id in the message does not erase the stored one; a non-empty id replaces it, even
    // one passed to the constructor.
    if (json::GetString(header, "session_id", &id) && !id.empty()) session_id_ = id;
    id.clear();
    if (json::GetString(header, "task_id", &id) && !id.empty()) task_id_ = id;
    json::GetString(output, "round_id", &round_id_);

    if (payload.isObject()) {
      // The error fields are read whatever the type; GetErrorMessage hides the message unless the
      // event is a failure.
      json::GetInt(payload, "error_code", &status_code_);
      json::GetString(payload, "error_message", &error_message_);
      json::GetBool(payload, "terminate", &terminate_);
      // A payload dialog id replaces the others, even when empty.
      json::GetString(payload, "dialog_id", &dialog_id_);
    }

    if (msg_type_ == kNetworkStatus) {
      const convjson::Value& latency = json::Member(payload, "latency");
      // Negative, textual and out-of-range latencies are ignored.
      if (latency.isUInt() && latency.asUInt() <= static_cast<unsigned>(INT_MAX)) {
        // The check above makes the cast lossless. A latency of 120 gives network_latency_ 120 and
        // network_event_ 1; an ignored value leaves both as they were, 0 in a new event.
        network_latency_ = static_cast<int32_t>(latency.asUInt());
        network_event_ = 1;
      }
    }

    if (msg_type_ == kDialogStateChanged) {
      std::string state;
      // payload.state wins; payload.output.state is tried only when the first read fails.
      const bool has_state = json::GetString(payload, "state", &state) ||
                             GetNestedString(payload, "output", "state", &state);
      // Without a known word the event keeps HasDialogState() false and the policies drop
      // it: this warning is the one line that says so.
      dialog_state_known_ = true;
      if (!has_state) {
        // dialog_state_changed_ keeps its old number, 0 in a new event, which would read as Idle.
        // Callers therefore have to ask HasDialogState before using the number.
        dialog_state_known_ = false;
        logsdk::Log::w(kTag, __LINE__, "Cannot get dialog state when DialogStateChanged.");
      } else if (state == "Listening") {
        dialog_state_changed_ = 1;
      } else if (state == "Thinking") {
        dialog_state_changed_ = 3;
      } else if (state == "Responding") {
        dialog_state_changed_ = 2;
      } else if (state == "Idle") {
        dialog_state_changed_ = 0;
        // The state is stored either way; only the warning depends on who wrote the message.
        if (!own_message_) {
          logsdk::Log::w(kTag, __LINE__, "Ignore dialog state %s, maybe cancel this speech.",
                         state.c_str());
        }
      } else {
        dialog_state_known_ = false;
        logsdk::Log::w(kTag, __LINE__, "Get invalid dialog state %s",
                       ShortText(state, 64).c_str());
      }
      std::string policy;
      // Read only for dialog state changes. A word other than these three leaves the policy at its
      // earlier value, 0 in a new event.
      if (json::GetString(payload, "interruption_policy", &policy)) {
        if (policy == "Accept") {
          interruption_policy_ = 1;
        } else if (policy == "Deny") {
          interruption_policy_ = 2;
        } else if (policy == "Ask") {
          interruption_policy_ = 3;
        }
      }
    }
  } catch (const std::exception& ex) {
    // The typed reads above never throw; this keeps a library fault from crossing the event.
    logsdk::Log::e(kTag, __LINE__, "Parsing response failed: %s", ex.what());
    // Fields read before the exception keep their new values. The constructor that takes an error
    // message then turns the event into kConversationFailed.
    return false;
  }
  return true;
}

}  // namespace convsdk
