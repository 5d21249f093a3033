/*
 * Translates configuration values and JSON texts into the settings of a speech request. Writes go
 * through WsRequestParamSink, so the same code can fill a request or a separate parameter object.
 * ApplyConnectParams writes out a whole configuration; the update functions store a change in the
 * QspConfig first and then forward it if they were given a sink. The two parsers write their
 * output only on success. Nothing here locks or keeps state between calls, so callers that share a
 * QspConfig between threads must guard it themselves.
 */
#include "convsdk/interaction/ws_interaction_protocol_params.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/qsp_request.h"
#include "speech_client/qsp_request_param.h"

namespace convsdk {

using logsdk::Log;

namespace {
constexpr const char* kTag = "WsInteractionProtocol";
// Longest update text logged whole; longer ones are logged by length.
constexpr size_t kLongLogText = 1023;

// An empty value is left out rather than sent, so it cannot clear a setting: whatever the sink
// already holds for the key stays.
void SetIfNotEmpty(WsRequestParamSink* sink, const char* key, const std::string& value) {
  if (!value.empty()) sink->SetParam(key, value.c_str());
}

// A decimal integer text as the avatar message carries it: optional sign, digits only.
bool ParseDecimal(const std::string& text, int64_t* out) {
  // Twenty characters are enough for the longest int64_t text, -9223372036854775808, which is a
  // sign and 19 digits.
  if (text.empty() || text.size() > 20) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  // strtoll would also accept leading white space, so the characters are checked before it is
  // called.
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure. 9223372036854775808 has only digits and passes the checks above, but is one
  // too large and is rejected through errno.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = static_cast<int64_t>(value);
  return true;
}

// The three values of one place (top level or payload): all integers or all strings.
bool ReadAvatarValues(const convjson::Value& place, AvatarState* out) {
  // The order fixes the slots of values: 0 is seq_id, 1 is from_state and 2 is to_state.
  static const char* const kKeys[3] = {"seq_id", "from_state", "to_state"};
  int64_t values[3] = {0, 0, 0};
  int integers = 0;
  int strings = 0;
  for (int i = 0; i < 3; ++i) {
    const convjson::Value& v = json::Member(place, kKeys[i]);
    if (v.isString()) {
      if (!ParseDecimal(v.asString(), &values[i])) return false;
      ++strings;
    } else if (v.isInt64()) {
      values[i] = v.asInt64();
      ++integers;
    } else {
      return false;
    }
  }
  // Mixed forms are refused: seq_id 7, from_state "1" and to_state 2 give two integers and one
  // string, so neither count is 3. The output is written only after this test.
  if (integers != 3 && strings != 3) return false;
  out->seq_id = values[0];
  out->from_state = values[1];
  out->to_state = values[2];
  return true;
}

// Looks only for non-null values, to decide which place holds the state; their types are checked
// by ReadAvatarValues.
bool HasAllNonNull(const convjson::Value& place) {
  for (const char* key : {"from_state", "seq_id", "to_state"}) {
    if (json::Member(place, key).isNull()) return false;
  }
  return true;
}
}  // namespace

int QspRequestSink::SetParam(const char* key, const char* value) {
  return request_->SetParam(key, value);
}
int QspRequestSink::SetExtendConfig(const char* name, convjson::Value value) {
  return request_->SetExtendConfig(name, std::move(value));
}
int QspRequestSink::SetExtendRuleConfig(convjson::Value rule) {
  return request_->SetExtendRuleConfig(std::move(rule));
}
void QspRequestSink::SetTimeoutOnRecv(int ms) { request_->SetTimeoutOnRecv(ms); }

int QspRequestParamSink::SetParam(const char* key, const char* value) {
  return param_->setParam(key, value);
}
// The parameter object calls its extend setters SetExtendParam and SetExtendRuleParam; the adapter
// hides that, so the functions below need only one interface.
int QspRequestParamSink::SetExtendConfig(const char* name, convjson::Value value) {
  return param_->SetExtendParam(name, std::move(value));
}
int QspRequestParamSink::SetExtendRuleConfig(convjson::Value rule) {
  return param_->SetExtendRuleParam(std::move(rule));
}
void QspRequestParamSink::SetTimeoutOnRecv(int ms) { param_->SetTimeoutOnRecv(ms); }

// Both mixed modes map to the same text, so the service is not told which one was chosen. For the
// null result ApplyConnectParams sends no Mode at all.
const char* ModeParamText(int mode) {
  switch (mode) {
    case kModeTapToTalk:
      return "tap2talk";
    case kModeMixDuplex:
    case kModeMixKwsDuplex:
      return "duplex";
    case kModePushToTalk:
      return "push2talk";
    default:
      return nullptr;
  }
}

// Reads the config and writes only to the sink. Most texts are skipped when empty, whereas
// SdkVersion and VoiceDetectionEnabled are written on every call.
void ApplyConnectParams(const QspConfig& config, const WsConnectSettings& settings,
                        WsRequestParamSink* sink) {
  void* const owner = settings.owner;
  const int version = config.GetWsProtocolVer();
  SetIfNotEmpty(sink, "DeviceId", config.GetDeviceId());
  // Host and Url exclude each other: with a direct host switched on, Url is not written.
  if (config.GetEnableDirectHost()) {
    sink->SetParam("DirectHost", "true");
    const std::string host = config.GetHost();
    if (!host.empty()) {
      Log::i(kTag, __LINE__, "[%p] set direct ip to %s", owner, ShortText(host).c_str());
      sink->SetParam("Host", host.c_str());
    } else {
      Log::e(kTag, __LINE__, "[%p] no direct host set, close DirectHost", owner);
      sink->SetParam("DirectHost", "false");
    }
  } else {
    sink->SetParam("Url", config.GetUrl().c_str());
  }
  SetIfNotEmpty(sink, "Appkey", config.GetAppkey());
  SetIfNotEmpty(sink, "ApiKey", config.GetApiKey());
  SetIfNotEmpty(sink, "AppId", config.GetAppId());
  SetIfNotEmpty(sink, "WorkspaceId", config.GetWorkspaceId());
  SetIfNotEmpty(sink, "Token", config.GetToken());
  SetIfNotEmpty(sink, "UserAgent", config.GetUserAgent());
  SetIfNotEmpty(sink, "Type", config.GetType());
  sink->SetParam("SdkVersion", settings.sdk_version.c_str());
  sink->SetParam("VoiceDetectionEnabled", config.GetEnableVoiceDetection() ? "true" : "false");
  SetIfNotEmpty(sink, "Format", config.GetFormat());
  // A rate of zero or below counts as not set and is left out; the outbound rate follows the same
  // rule.
  if (config.GetSampleRate() > 0) {
    sink->SetParam("SampleRate", std::to_string(config.GetSampleRate()).c_str());
  }
  SetIfNotEmpty(sink, "RoleCode", config.GetRoleCode());
  SetIfNotEmpty(sink, "OutboundFormat", config.GetOutFormat());
  if (config.GetOutSampleRate() > 0) {
    sink->SetParam("OutboundSampleRate", std::to_string(config.GetOutSampleRate()).c_str());
  }
  if (const char* mode = ModeParamText(settings.mode)) sink->SetParam("Mode", mode);
  const std::string session_id = config.GetSessionId();
  if (!session_id.empty()) {
    Log::i(kTag, __LINE__, "[%p] set session_id %s by user.", owner,
           ShortText(session_id).c_str());
    sink->SetParam("SessionId", session_id.c_str());
  }
  const std::string dialog_id = config.GetDialogId();
  if (!dialog_id.empty()) {
    Log::i(kTag, __LINE__, "[%p] set dialog_id %s by user.", owner, ShortText(dialog_id).c_str());
    sink->SetParam("DialogId", dialog_id.c_str());
  }
  if (settings.recv_timeout_ms > 0) sink->SetTimeoutOnRecv(settings.recv_timeout_ms);
  // Only zero means not set here, so a negative interval is passed on as text, -1 as "-1". The
  // receive timeout above is different and needs a value over zero.
  if (settings.ping_interval_ms != 0) {
    sink->SetParam("PingIntervalMs", std::to_string(settings.ping_interval_ms).c_str());
  }
  // The heartbeat interval and the task id are sent for protocol version 3 only; with another
  // version they are ignored even when configured.
  if (version == 3) {
    if (settings.heartbeat_interval_ms != 0) {
      sink->SetParam("HeartBeatIntervalMs", std::to_string(settings.heartbeat_interval_ms).c_str());
    }
    const std::string task_id = config.GetTaskId();
    if (!task_id.empty()) {
      Log::i(kTag, __LINE__, "[%p] set task_id %s by user.", owner, ShortText(task_id).c_str());
      sink->SetParam("TaskId", task_id.c_str());
    }
  }

  const convjson::Value rule = config.GetCustomParamsRule();
  if (!rule.isNull()) {
    Log::d(kTag, __LINE__, "[%p] \tqsp set extend params rule: %s", owner,
           json::WriteCompact(rule).c_str());
    sink->SetExtendRuleConfig(rule);
  }
  for (const std::string& name : config.GetAllExtendParamsName()) {
    Log::d(kTag, __LINE__, "[%p] \tqsp get extend params name: %s ", owner, name.c_str());
    // Two levels: each registered name yields a list of keys, and the value is looked up by key,
    // not by name.
    for (const std::string& key : config.GetExtendParamsName(name)) {
      const convjson::Value value = config.GetExtendParams(key);
      if (value.isObject()) {
        Log::d(kTag, __LINE__, "[%p] \tqsp set extend params %s : %s", owner, key.c_str(),
               json::WriteCompact(value).c_str());
      } else if (value.isString()) {
        Log::d(kTag, __LINE__, "[%p] \tqsp set extend params %s : %s", owner, key.c_str(),
               value.asCString());
      } else {
        // Numbers, booleans and arrays end up here and are not sent at connect.
        continue;
      }
      sink->SetExtendConfig(key.c_str(), value);
    }
  }
}

// Each slot gets the same function and pointer, so the relay has to tell events apart by their
// content. An event kind whose slot is not set here would not reach it. The user pointer must stay
// valid as long as the table can deliver.
void RegisterRelay(QspSpeechCallback* table, QspEventHandler relay, void* user) {
  table->setOnBinary(relay, user);
  table->setOnClientStateUpdated(relay, user);
  table->setOnConversationCompleted(relay, user);
  table->setOnConversationFailed(relay, user);
  table->setOnConversationInitialized(relay, user);
  table->setOnConversationStarted(relay, user);
  table->setOnInboundAudioCompleted(relay, user);
  table->setOnInboundAudioReceived(relay, user);
  table->setOnInboundAudioStarted(relay, user);
  table->setOnOutboundAudioCompleted(relay, user);
  table->setOnOutboundAudioStarted(relay, user);
  table->setOnRequestAccepted(relay, user);
  table->setOnRequestDenied(relay, user);
  table->setOnHumanSpeakingEnded(relay, user);
  table->setOnRespondingStarted(relay, user);
  table->setOnRespondingEnded(relay, user);
  table->setOnHumanSpeakingDetail(relay, user);
  table->setOnRespondingDetail(relay, user);
  table->setOnOtherMessage(relay, user);
  table->setOnNetworkStatus(relay, user);
}

// Walks the names registered in the config, not the members of the source, so unregistered members
// are ignored. With a and b registered, {"a":{},"b":3,"c":{}} applies only a under kObjectsOnly
// and returns 1; under kAnyNonNull it applies a and b and returns 2.
int ApplyExtendUpdates(const convjson::Value& source, ExtendUpdateKind kind, QspConfig* config,
                       WsRequestParamSink* sink, void* owner) {
  int applied = 0;
  if (!source.isObject()) return 0;
  for (const std::string& name : config->GetAllExtendParamsName()) {
    const convjson::Value& member = json::Member(source, name.c_str());
    const bool qualifies =
        kind == ExtendUpdateKind::kObjectsOnly ? member.isObject() : !member.isNull();
    if (!qualifies) continue;
    const std::string text = json::WriteCompact(member);
    // A text of 1023 bytes is still logged whole and one of 1024 by its length. Updates of the
    // kObjectsOnly kind are logged whole at any size.
    if (kind == ExtendUpdateKind::kAnyNonNull && text.size() > kLongLogText) {
      Log::d(kTag, __LINE__, "[%p] set extend params(%s) %dbytes.", owner, name.c_str(),
             static_cast<int>(text.size()));
    } else {
      Log::d(kTag, __LINE__, "[%p] set extend params(%s: %s)", owner, name.c_str(), text.c_str());
    }
    config->SetExtendParams(name, member);
    // The value is read back so that the sink gets what the config now holds. Without a sink the
    // update is only stored, and it still counts as applied.
    const convjson::Value stored = config->GetExtendParams(name);
    if (sink != nullptr && !stored.isNull()) sink->SetExtendConfig(name.c_str(), stored);
    ++applied;
  }
  return applied;
}

void ApplyCustomParameters(const convjson::Value& root, QspConfig* config, WsRequestParamSink* sink,
                           void* owner) {
  // The rule and the parameters are independent: either may be absent or of the wrong type without
  // stopping the other.
  const convjson::Value& rule = json::Member(root, "qsp_rule");
  if (rule.isObject()) {
    config->SetCustomParamsRule(rule);
    if (sink != nullptr) sink->SetExtendRuleConfig(rule);
  }
  const convjson::Value& params = json::Member(root, "qsp_params");
  if (params.isObject()) {
    // Names are registered first because ApplyExtendUpdates visits registered names only.
    // {"x":{"k":1},"y":5} registers both x and y but applies just x, as y is not an object.
    for (const std::string& name : params.getMemberNames()) config->AddExtendParamsName(name);
    ApplyExtendUpdates(params, ExtendUpdateKind::kObjectsOnly, config, sink, owner);
  }
}

bool ParseRespondRequest(const std::string& json_text, RespondRequest* out) {
  convjson::Value root;
  if (!json::Parse(json_text, &root)) return false;
  // Filled as a local and moved out at the end, so text that is not JSON leaves the caller's
  // object untouched.
  RespondRequest request;
  json::GetString(root, "type", &request.type);
  json::GetString(root, "text", &request.text);
  const convjson::Value& extra = json::Member(root, "extra_info");
  // An extra_info that is not an object is dropped from its own field, but it still travels inside
  // the whole text.
  if (extra.isObject()) request.extra_info = json::WriteCompact(extra);
  request.whole = json_text;
  *out = std::move(request);
  return true;
}

void ApplyRespondRequest(const RespondRequest& request, WsRequestParamSink* sink) {
  SetIfNotEmpty(sink, "RespondType", request.type);
  SetIfNotEmpty(sink, "RespondText", request.text);
  SetIfNotEmpty(sink, "ExtraInfo", request.extra_info);
  // Sent even when the three fields above were empty, so members that were not picked out also
  // reach the request.
  sink->SetParam("RequestToRespondParams", request.whole.c_str());
}

bool ParseAvatarState(const std::string& json_text, AvatarState* out) {
  convjson::Value root;
  if (!json::Parse(json_text, &root) || !root.isObject()) return false;
  // The top level wins once it has all three values. If they are malformed the result is false,
  // and the payload is not tried.
  if (HasAllNonNull(root)) return ReadAvatarValues(root, out);
  const convjson::Value& header = json::Member(root, "header");
  const convjson::Value& payload = json::Member(root, "payload");
  std::string name;
  // The wrapped form must carry the right header name and all three values in its payload; an
  // object with only seq_id at the top level and no header fails here.
  if (!header.isObject() || !json::GetString(header, "name", &name) ||
      name != "AvatarStateChanged" || !payload.isObject() || !HasAllNonNull(payload)) {
    return false;
  }
  return ReadAvatarValues(payload, out);
}

// The cases are bare numbers that must match WsMessage. Renumbering that enum without changing
// them would give calls the wrong waiting time, with no error from the compiler.
int WsCallTimeoutMs(int what) {
  switch (what) {
    case 0:  // connect
    case 2:  // start
    case 9:  // human listening started
      return 14000;
    case 3:  // stop
      return 3000;
    default:  // exit and every other command
      return 4000;
  }
}

const char* WsCallName(int what) {
  // Indexed by message number, so the order must follow WsMessage and a new message needs its name
  // at the same position. The 13 entries cover 0 to 12; 13 or -1 gives "unknown".
  static const char* const kNames[] = {
      "connect",
      "release",
      "start",
      "stop",
      "push data",
      "send human speech",
      "stop human speech",
      "cancel human speech",
      "send human request to speak",
      "send human listening started",
      "send human listening ended",
      "send avatar state changed",
      "request to respond",
  };
  if (what < 0 || what >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown";
  return kNames[what];
}

}  // namespace convsdk
