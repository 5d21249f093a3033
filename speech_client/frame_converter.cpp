/*
 * Maps one received WebSocket frame to a heap-allocated event, or throws an exception carrying an
 * error code. Binary payloads go straight into an event, while text is bounded in cost, parsed,
 * and searched for its message name in the place the request mode dictates; a table then turns
 * that name into an event type. Identifiers from a start message stay in the converter, and the
 * completion message built for a close frame reuses the dialog identifier in CORVANE mode. Frames
 * therefore have to be converted in the order they arrive.
 */
#include "speech_client/frame_converter.h"

#include <exception>
#include <optional>
#include <utility>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/text_utils.h"

namespace {

constexpr const char* kTag = "SocketFrameResultConverter";
constexpr int kNotJson = 10000031;
constexpr int kBadMessage = 311;
constexpr int kEmptyName = 320;

// One row of a name table. The number is later cast to QspEvent::EventType without a check, so it
// must be a value of that enum.
struct NameType {
  const char* name;
  int type;
};

// Names looked up in "header"."name" for the modes other than CORVANE. Aliases share a number:
// "HumanSpeakingEnded" and "SpeechEnded" both give 13. Matching is exact, including case.
constexpr NameType kHeaderNames[] = {
    {"Error", 0},
    {"TaskFailed", 0},
    {"ConversationFailed", 0},
    {"Initialized", 1},
    {"Started", 2},
    {"Stopped", 3},
    {"InboundAudioStarted", 4},
    {"InboundAudioReceived", 5},
    {"InboundAudioCompleted", 6},
    {"OutboundAudioStart", 7},
    {"OutboundAudioCompleted", 8},
    {"ClientStateUpdated", 10},
    {"DialogStateChanged", 10},
    {"RequestAccepted", 11},
    {"RequestDenied", 12},
    {"HumanSpeakingEnded", 13},
    {"SpeechEnded", 13},
    {"RespondingStarted", 14},
    {"RespondingEnded", 15},
    {"HumanSpeakingDetail", 16},
    {"SpeechContent", 16},
    {"RespondingDetail", 17},
    {"RespondingContent", 17},
    {"NetworkStatus", 39},
};

// Names looked up in "payload"."output"."event" for CORVANE. The two tables are not
// interchangeable: "SpeechStarted" gives 4 here but is not in the header table, where 4 belongs to
// "InboundAudioStarted".
constexpr NameType kOutputEvents[] = {
    {"TaskFailed", 0},
    {"Started", 2},
    {"Stopped", 3},
    {"SpeechStarted", 4},
    {"InboundAudioReceived", 5},
    {"InboundAudioCompleted", 6},
    {"OutboundAudioStart", 7},
    {"OutboundAudioCompleted", 8},
    {"DialogStateChanged", 10},
    {"RequestAccepted", 11},
    {"RequestDenied", 12},
    {"SpeechEnded", 13},
    {"RespondingStarted", 14},
    {"RespondingEnded", 15},
    {"SpeechContent", 16},
    {"RespondingContent", 17},
    {"NetworkStatus", 39},
};

// The array size is deduced, so a row can be added to either table without touching this function.
// A name without a row is not an error; it becomes kOtherMessage.
template <size_t N>
int Lookup(const NameType (&table)[N], const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.type;
  }
  return QspEvent::kOtherMessage;
}

// An explicit JSON null counts as absent, so "session_id": null leaves the stored identifier as it
// was.
bool Present(const convjson::Value& v) { return !v.isNull(); }

// Member lookup that treats a non-object parent as "absent" rather than letting the JSON
// library assert.
const convjson::Value& At(const convjson::Value& obj, const char* key) {
  return convsdk::json::Member(obj, key);
}

// Like At, but a parent of the wrong type is a message of the wrong shape.
const convjson::Value& Need(const convjson::Value& obj, const char* key) {
  // Null passes, so lookups can be chained through a missing parent. The exception for other
  // non-objects ends in ConvertText's last handler, which turns it into kBadMessage.
  if (!obj.isObject() && !obj.isNull()) throw convjson::LogicError("member of a non-object");
  return convsdk::json::Member(obj, key);
}

}  // namespace

int EventTypeOfHeaderName(const std::string& name) { return Lookup(kHeaderNames, name); }
int EventTypeOfOutputEvent(const std::string& name) { return Lookup(kOutputEvents, name); }

IWebSocketFrameResultConverter::IWebSocketFrameResultConverter(std::string enc, util::RequestMode m)
    : encoding(std::move(enc)), mode(m) {}

QspEvent* IWebSocketFrameResultConverter::convertResult(util::WebsocketFrame& frame) {
  if (frame.type == util::wsheader_type::BINARY_FRAME) {
    if (frame.data.size() < 4) return nullptr;
    return new QspEvent(frame.data, 0, QspEvent::kBinary);
  }
  if (frame.type != util::wsheader_type::TEXT_FRAME) return nullptr;
  // One copy of the bytes, which the event then takes over.
  return ConvertText(
      std::string(reinterpret_cast<const char*>(frame.data.data()), frame.data.size()));
}

QspEvent* IWebSocketFrameResultConverter::ConvertText(std::string text) {
  using convsdk::logsdk::Log;
  // Every message of the service: debug output (the dialog's events say what happened).
  Log::d(kTag, __LINE__, "Recv response:%s", convsdk::ShortText(text).c_str());
  // The comparison is exact. Parsing and error texts keep using the received text; the converted
  // copy serves just as the event's content.
  const bool gbk = encoding == "GBK";
  std::string converted = gbk ? convsdk::TextUtils::UTF8ToGBK(text) : std::string();
  // The text the event carries, moved in once nothing else reads it.
  const auto carried = [&]() { return gbk ? std::move(converted) : std::move(text); };
  // What one message may cost is bounded before it is read: a message of a million members
  // would hold the receive thread (and the teardown waiting for it) for seconds.
  if (std::optional<std::string> refused = convsdk::json::TextCostRefusal(
          text.data(), text.size(), convsdk::limits::kMaxServiceJsonValues,
          convsdk::limits::kMaxJsonDepth)) {
    // The log line gives the size and the reason instead of the content, which may be huge.
    Log::e(kTag, __LINE__, "service message of %zu bytes refused: %s", text.size(),
           refused->c_str());
    throw util::ExceptionWithString("service message refused: " + *refused, kBadMessage);
  }
  convjson::Value root;
  if (!convsdk::json::Parse(text, &root)) {
    throw util::ExceptionWithString("Json reader fail", kNotJson);
  }
  // Member reads below may throw on a wrong type. The handlers at the end keep the codes chosen
  // here and give everything else kBadMessage.
  try {
    const convjson::Value& header = At(root, "header");
    if (!Present(header)) {
      const std::string head = "Json invalid ..  resp=";
      Log::e(kTag, __LINE__, "%s%s", head.c_str(), convsdk::ShortText(text).c_str());
      throw util::ExceptionWithString(head + text, kBadMessage);
    }
    // Throws in every case, so the table lookups after its calls never see an empty name.
    auto empty_name = [&]() {
      Log::e(kTag, __LINE__, "%s", convsdk::ShortText(text).c_str());
      throw util::ExceptionWithString("name of Json invalid resp=" + text, kEmptyName);
    };
    // -1 stands for "no name found yet". Outside CORVANE the branch below either replaces it or
    // throws; in CORVANE it survives until the payload is examined, and reaches the event if there
    // is no payload.
    int type = -1;
    if (mode == util::CORVANE) {
      const convjson::Value& ev = Need(header, "event");
      // A failure is announced in the header, and setting the type here also skips the search in
      // the payload further down.
      if (ev.isString() && ev.asString() == "task-failed") type = QspEvent::kConversationFailed;
    } else {
      const convjson::Value& name_value = Need(header, "name");
      if (!Present(name_value)) {
        throw util::ExceptionWithString("Json invalid resp=" + text, kBadMessage);
      }
      const std::string name = name_value.asString();
      Log::d(kTag, __LINE__, "Receive name %s", name.c_str());
      if (name.empty()) empty_name();
      type = EventTypeOfHeaderName(name);
      // The identifier is taken before the payload check, so a start message made of a header
      // alone still updates it. Other message types leave it untouched.
      if (type == QspEvent::kConversationStarted && Present(Need(header, "session_id"))) {
        lastSessionId = Need(header, "session_id").asString();
        Log::d(kTag, __LINE__, "Receive session_id %s", lastSessionId.c_str());
      }
    }
    const convjson::Value& payload = At(root, "payload");
    if (!Present(payload)) {
      return new QspEvent(carried(), 0, static_cast<QspEvent::EventType>(type));
    }
    if (mode == util::CORVANE && type == -1) {
      const convjson::Value& output = Need(payload, "output");
      // With no output, the reference falls back to that same null value. An output that is
      // present but not an object throws in Need instead of becoming kOtherMessage.
      const convjson::Value& event = Present(output) ? Need(output, "event") : output;
      if (!Present(output) || !Present(event)) {
        Log::w(kTag, __LINE__, "Json invalid resp=%s", convsdk::ShortText(text).c_str());
        type = QspEvent::kOtherMessage;
      } else {
        const std::string name = event.asString();
        Log::d(kTag, __LINE__, "Receive name %s", name.c_str());
        if (name.empty()) empty_name();
        type = EventTypeOfOutputEvent(name);
      }
    }
    int status = 0;
    // When both members are present "status" wins, because it is read second: error_code 5 with
    // status 7 gives 7. With neither, the status stays 0.
    if (Present(Need(payload, "error_code"))) status = Need(payload, "error_code").asInt();
    if (Present(Need(payload, "status"))) status = Need(payload, "status").asInt();
    // The dialog identifier sits in the payload's "output" for CORVANE and directly in the payload
    // otherwise. A start message without one keeps the previous value.
    if (type == QspEvent::kConversationStarted) {
      if (mode == util::CORVANE) {
        const convjson::Value& output = Need(payload, "output");
        if (Present(output) && Present(Need(output, "dialog_id"))) {
          lastDialogId = Need(output, "dialog_id").asString();
          Log::d(kTag, __LINE__, "Receive dialog_id %s", lastDialogId.c_str());
        }
      } else if (Present(Need(payload, "dialog_id"))) {
        lastDialogId = Need(payload, "dialog_id").asString();
        Log::d(kTag, __LINE__, "Receive dialog_id %s", lastDialogId.c_str());
      }
    }
    // Read into a local before carried() runs, since that call may move the text away and the
    // handler below still needs it if this member has the wrong type.
    const bool terminate =
        Present(Need(payload, "terminate")) ? Need(payload, "terminate").asBool() : false;
    return new QspEvent(carried(), status, static_cast<QspEvent::EventType>(type), terminate);
  } catch (const util::ExceptionWithString&) {
    // Rethrown as it is; otherwise the next handler could replace a code such as kEmptyName with
    // kBadMessage.
    throw;
  } catch (const std::exception&) {
    // The JSON library refused a member as the type asked (a name that is an object, a
    // status that is text, a number out of range).
    throw util::ExceptionWithString(
        "line : " + convsdk::TextUtils::to_string(278) + "convertResult Json convert fail resp=" + text,
        kBadMessage);
  }
}

QspEvent* IWebSocketFrameResultConverter::convertClosedResult(util::WebsocketFrame& frame) {
  if (frame.type != util::wsheader_type::CLOSE) return nullptr;
  const std::string reason(frame.data.begin(), frame.data.end());
  convsdk::logsdk::Log::i(kTag, __LINE__, "convert closed resp: %s, with closecode:%d",
                          reason.c_str(), frame.closeCode);
  convjson::Value root(convjson::objectValue);
  // The service sends no such message for a close, so one is built in the layout of the mode, with
  // the name "Stopped" where that mode keeps its names.
  if (mode == util::CORVANE) {
    root["header"]["request_id"] = convsdk::RandomUtils::random_uuid();
    root["header"]["status_code"] = frame.closeCode;
    root["header"]["status_name"] = "Success";
    root["header"]["status_message"] = "Success";
    // Here "status" is the reason text, unlike the integer ConvertText reads from that member; the
    // numeric code goes into "closecode" and the event's own status.
    root["payload"]["status"] = reason;
    root["payload"]["closecode"] = frame.closeCode;
    root["payload"]["output"]["event"] = "Stopped";
    // Left out when no start message has supplied an identifier, rather than sent as an empty
    // string.
    if (!lastDialogId.empty()) root["payload"]["output"]["dialog_id"] = lastDialogId;
  } else {
    root["header"]["name"] = "Stopped";
    root["payload"]["channelClosed"] = "qsp request finished.";
    root["payload"]["status"] = reason;
    root["payload"]["closecode"] = frame.closeCode;
  }
  return new QspEvent(convsdk::json::WriteCompact(root), frame.closeCode,
                      QspEvent::kConversationCompleted, false);
}
