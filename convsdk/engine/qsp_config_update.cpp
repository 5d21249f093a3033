// Reading of the service keys of the connect JSON into a QspConfig.

#include <exception>
#include <optional>
#include <string>

#include "convsdk/engine/config_text.h"
#include "convsdk/engine/qsp_config.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/websocket_url.h"

namespace convsdk {

namespace {

const char* const kTag = "QspConfig";

using logsdk::Log;

// Gives the word ReadFlavour3 puts into upstream.mode. Null means the mode has no word, and the
// caller then leaves the member out.
const char* ModeWordForUpstream(ConvMode mode) {
  switch (mode) {
    case kModeTapToTalk:
      return "tap2talk";
    case kModeMixDuplex:
      return "duplex";
    case kModePushToTalk:
      return "push2talk";
    case kModeMixKwsDuplex:
      return "duplex";  // the service knows no keyword mode
    default:
      return nullptr;
  }
}

}  // namespace

// Only turns the text into a JSON object; the overload below does the reading. Null must be caught
// first because the failure log builds a std::string from the pointer.
int QspConfig::UpdateQspConfig(QspConfig* /*src*/, const char* json_text, ConvMode mode,
                               bool /*unused*/, ConvChainMode chain) {
  if (json_text == nullptr) return kSuccess;
  convjson::Value root;
  std::string error;
  if (!json::ParseObject(json_text, &root, &error)) {
    // The text may hold credentials: only the parser's message and the length are logged.
    Log::e(kTag, __LINE__, "wrong json format");
    Log::d(kTag, __LINE__, "parser: %s (%zu bytes)", error.c_str(), std::string(json_text).size());
    return kSuccess;
  }
  return UpdateQspConfig(root, mode, chain);
}

// Reads the general keys, then those of the selected flavour, then the extend parameters. Members
// are written as they are read and not rolled back: flavour 3 without app_id is refused but leaves
// the new url and apikey stored. A required key missing here can be satisfied by a value from an
// earlier call.
int QspConfig::UpdateQspConfig(const convjson::Value& parsed, ConvMode mode, ConvChainMode chain) {
  refusal_.clear();
  if (!parsed.isObject()) {
    Log::e(kTag, __LINE__, "wrong json format");
    return kSuccess;
  }
  try {
    // The flavour readers rewrite some top-level members before the extend parameters are
    // collected, so they work on a copy.
    convjson::Value root = parsed;
    // Has to run first: it fills url_ and ws_protocol_ver_, which the address check and the switch
    // below use.
    int ret = ReadGeneral(root);
    if (ret != kSuccess) return ret;
    // On the RTC chain neither the address check nor a flavour reader runs, so a url is the only
    // key required there.
    if (chain != kChainModeRTC) {
      // The parse the session connects with: the host checked is the host connected to.
      if (std::optional<std::string> refused = util::ServiceUrlRefusal(url_)) {
        Log::e(kTag, __LINE__, "%s", refused->c_str());
        refusal_ = *refused;
        return kUnsupportedMode;
      }
      // A version other than 1, 2 or 3 reads no flavour keys; the call goes straight on to the
      // extend parameters.
      switch (ws_protocol_ver_) {
        case 3:
          ret = ReadFlavour3(&root, mode);
          break;
        case 2:
          ret = ReadFlavour2(&root);
          break;
        case 1:
          ret = ReadFlavour1(root);
          break;
        default:
          break;
      }
      if (ret != kSuccess) return ret;
    }
    // Runs after the flavour reader because it stores members of root, and so picks up what that
    // reader wrote back, such as a lower-cased downstream format.
    ReadExtendParams(root);
  } catch (const std::exception& ex) {
    // Every read is type-checked; this only keeps a library fault inside the configuration.
    Log::e(kTag, __LINE__, "reading the service configuration failed: %s", ex.what());
    return kInvalidParameters;
  }
  return kSuccess;
}

// Reads the keys that do not depend on the flavour. Only url is required, and one stored earlier
// is enough, so a later update may carry just the keys that change.
int QspConfig::ReadGeneral(const convjson::Value& root) {
  Log::d(kTag, __LINE__, "parsing general protocol ->");
  std::string url;
  // An empty url text counts as none: it could never be connected.
  if (json::GetString(root, "url", &url) && !url.empty()) {
    url_ = url;
    Log::d(kTag, __LINE__, "url is %s", ShortText(SafeUrlText(url_)).c_str());
  } else if (!url_.empty()) {
    Log::w(kTag, __LINE__, "no url setting !!!");
  } else {
    Log::e(kTag, __LINE__, "no url setting !!!");
    refusal_ = "the connect configuration has no \"url\" (the dialog service's address)";
    return kUnsupportedMode;
  }
  // Must come before ws_version is read, so that an explicit version wins: a matching url with
  // ws_version 2 ends at 2, without ws_version at 3. The stored url is tested, so this also
  // applies when the object has none.
  if (url_.find("quillnet") != std::string::npos) {
    ws_protocol_ver_ = 3;
    Log::d(kTag, __LINE__, "modify ws protocol to V3 automatically for quillnet");
  }
  if (json::GetInt(root, "ws_version", &ws_protocol_ver_)) {
    Log::d(kTag, __LINE__, "ws_protocol_ver is %d", ws_protocol_ver_);
  }
  if (json::GetBool(root, "enable_direct_host", &direct_host_enabled_)) {
    Log::d(kTag, __LINE__, "direct_host_enabled is %d", direct_host_enabled_ ? 1 : 0);
  } else {
    Log::d(kTag, __LINE__, "no direct_host_enabled setting, use default.");
  }
  if (json::GetString(root, "host", &host_)) {
    Log::d(kTag, __LINE__, "host is %s", ShortText(host_).c_str());
  } else {
    Log::d(kTag, __LINE__, "no host setting !!!");
  }
  if (json::GetString(root, "type", &type_)) {
    Log::d(kTag, __LINE__, "type is %s", ShortText(type_).c_str());
  } else if (type_.empty()) {
    Log::d(kTag, __LINE__, "no type setting, use AudioOnly");
    type_ = "AudioOnly";
  }
  if (json::GetString(root, "device_id", &device_id_)) {
    Log::d(kTag, __LINE__, "device_id is %s", ShortText(device_id_).c_str());
  }
  if (json::GetString(root, "user_agent", &user_agent_)) {
    Log::d(kTag, __LINE__, "user_agent is %s", ShortText(user_agent_).c_str());
  } else {
    Log::d(kTag, __LINE__, "no user_agent setting !!!");
  }
  // SetEnableVoiceDetection can change the live switch during a dialog, so the host's own choice
  // is held apart from it. Without the key the live switch keeps its value and only the given flag
  // is cleared.
  if (bool value = false; json::GetBool(root, "voice_detection_enabled", &value)) {
    voice_detection_enabled_.store(value);
    voice_detection_given_ = true;
    voice_detection_host_value_ = voice_detection_enabled_.load();
    Log::i(kTag, __LINE__, "voice_detection_enabled is %s", BoolText(voice_detection_enabled_.load()));
  } else {
    voice_detection_given_ = false;
    Log::d(kTag, __LINE__, "no voice_detection_enabled setting, use default %s.",
           BoolText(voice_detection_enabled_.load()));
  }
  if (json::GetString(root, "dialog_id", &dialog_id_)) {
    Log::i(kTag, __LINE__, "dialog_id is %s", ShortText(dialog_id_).c_str());
  } else if (dialog_id_.empty()) {
    Log::d(kTag, __LINE__, "no dialog_id setting!!!");
  }
  // Goes through a local and the setter because task_id_ is guarded by dialog_mutex_; handing its
  // address to the reader would write it without the lock.
  std::string task_id;
  if (json::GetString(root, "task_id", &task_id)) {
    SetTaskId(task_id);
    Log::i(kTag, __LINE__, "task_id is %s", ShortText(task_id).c_str());
  } else if (GetTaskId().empty()) {
    Log::d(kTag, __LINE__, "no task_id setting!!!");
  }
  if (json::GetInt(root, "rtc_version", &rtc_protocol_ver_)) {
    Log::d(kTag, __LINE__, "rtc_protocol_ver is %d", rtc_protocol_ver_);
  }
  return kSuccess;
}

// Shared by flavours 1 and 2. A missing token is refused only while none is stored; otherwise the
// earlier one stays in use with a warning.
int QspConfig::ReadToken(const convjson::Value& root) {
  std::string token;
  // An empty token counts as none, like a missing one.
  if (json::GetString(root, "token", &token) && !token.empty()) {
    token_ = token;
    Log::d(kTag, __LINE__, "part token is %s", MaskSecret(token_).c_str());
  } else if (!token_.empty()) {
    Log::w(kTag, __LINE__, "no token setting !!!");
  } else {
    Log::e(kTag, __LINE__, "no token setting !!!");
    refusal_ = "the connect configuration has no \"token\"";
    return kUnsupportedMode;
  }
  return kSuccess;
}

// Takes its keys from the top level and writes nothing back. The token comes first, so a refusal
// leaves the session and audio settings untouched.
int QspConfig::ReadFlavour1(const convjson::Value& root) {
  Log::d(kTag, __LINE__, "parsing websocket protocol V1 ->");
  const int ret = ReadToken(root);
  if (ret != kSuccess) return ret;
  if (json::GetString(root, "session_id", &session_id_)) {
    Log::i(kTag, __LINE__, "session_id is %s", ShortText(session_id_).c_str());
  } else if (session_id_.empty()) {
    Log::d(kTag, __LINE__, "no session_id setting!!!");
  }
  std::string format;
  // An empty format word counts as none.
  if (json::GetString(root, "format", &format) && !format.empty()) {
    format_ = format;
    Log::i(kTag, __LINE__, "format is %s", ShortText(format_).c_str());
  } else if (format_.empty()) {
    Log::i(kTag, __LINE__, "no format setting, use default opus");
    format_ = "opus";
  }
  if (json::GetInt(root, "sample_rate", &sample_rate_)) {
    Log::i(kTag, __LINE__, "sample_rate is %d", sample_rate_);
  } else if (sample_rate_ == 0) {
    Log::i(kTag, __LINE__, "no sample_rat setting, keep empty");
  }
  if (json::GetString(root, "role_code", &role_code_)) {
    Log::i(kTag, __LINE__, "role_code is %s", ShortText(role_code_).c_str());
  } else if (role_code_.empty()) {
    Log::w(kTag, __LINE__, "no role_code setting!!!");
  }
  // Both spellings are accepted, and the second is set last: out_format "mp3" with outbound_format
  // "pcm" ends with "pcm". The rates below follow the same rule.
  for (const char* key : {"out_format", "outbound_format"}) {
    std::string format;
    if (json::GetString(root, key, &format)) {
      SetOutFormat(format);
      Log::i(kTag, __LINE__, "out format is %s", ShortText(format).c_str());
    } else if (GetOutFormat().empty()) {
      Log::w(kTag, __LINE__, "no outbound format setting, use default by server.");
    }
  }
  for (const char* key : {"out_sample_rate", "outbound_sample_rate"}) {
    int rate = 0;
    if (json::GetInt(root, key, &rate)) {
      SetOutSampleRate(rate);
      Log::i(kTag, __LINE__, "out sample_rate is %d", rate);
    } else if (GetOutSampleRate() == 0) {
      Log::w(kTag, __LINE__, "no outbound sample_rate setting, use default by server.");
    }
  }
  return kSuccess;
}

// Checks appkey and token, then reconciles dialog_attributes with the stored settings: values
// given there are stored, and stored formats and rate missing there are filled in. The result goes
// into both *root and the extend store, so the two agree.
int QspConfig::ReadFlavour2(convjson::Value* root) {
  Log::d(kTag, __LINE__, "parsing websocket protocol V2 ->");
  for (const char* key : {"appkey", "app_key"}) {
    if (json::GetString(*root, key, &appkey_)) {
      Log::d(kTag, __LINE__, "appkey is %s", MaskSecret(appkey_).c_str());
    }
  }
  if (appkey_.empty()) {
    Log::e(kTag, __LINE__, "no appkey setting !!!");
    refusal_ = "the connect configuration has no \"appkey\"";
    return kUnsupportedMode;
  }
  const int ret = ReadToken(*root);
  if (ret != kSuccess) return ret;

  // The credentials alone are enough; without this object the stored audio settings stay as they
  // are.
  if (!json::Member(*root, "dialog_attributes").isObject()) return kSuccess;
  convjson::Value attrs = (*root)["dialog_attributes"];
  if (json::GetString(attrs, "voice", &role_code_)) {
    Log::i(kTag, __LINE__, "voice is %s", ShortText(role_code_).c_str());
  } else if (role_code_.empty()) {
    Log::w(kTag, __LINE__, "no voice setting!!!");
  }
  std::string format;
  if (json::GetString(attrs, "inbound_format", &format) && !format.empty()) {
    format_ = format;
    Log::i(kTag, __LINE__, "inbound format is %s", ShortText(format_).c_str());
  } else if (format_.empty()) {
    Log::i(kTag, __LINE__, "no inbound format setting, use default opus");
    format_ = "opus";
  }
  // Writes the format in effect, not just a given one: with format_ still "pcm" and no
  // inbound_format, the object gains "pcm".
  if (!format_.empty()) {
    attrs["inbound_format"] = format_;
    (*root)["dialog_attributes"] = attrs;
  }
  std::string out_format;
  if (json::GetString(attrs, "outbound_format", &out_format)) {
    SetOutFormat(out_format);
    Log::i(kTag, __LINE__, "outbound format is %s", ShortText(out_format).c_str());
  } else if (GetOutFormat().empty()) {
    Log::w(kTag, __LINE__, "no outbound format setting, use default by server.");
  }
  // Read back so that a format kept from an earlier call also goes into the object; an empty one
  // is not added, which leaves the choice to the service.
  out_format = GetOutFormat();
  if (!out_format.empty()) {
    attrs["outbound_format"] = out_format;
    (*root)["dialog_attributes"] = attrs;
  }
  int out_rate = 0;
  if (json::GetInt(attrs, "outbound_sample_rate", &out_rate)) {
    SetOutSampleRate(out_rate);
    Log::i(kTag, __LINE__, "outbound sample_rate is %d", out_rate);
  } else if (GetOutSampleRate() == 0) {
    Log::w(kTag, __LINE__, "no outbound sample_rat setting, use default by server.");
  }
  out_rate = GetOutSampleRate();
  // 0 means unset, so no rate is added then. A stored 24000 with no outbound_sample_rate here adds
  // 24000.
  if (out_rate > 0) {
    attrs["outbound_sample_rate"] = out_rate;
    (*root)["dialog_attributes"] = attrs;
  }
  // ReadGeneral has already looked for this key at the top level; a value here replaces that one.
  // The given flag ends up telling whether dialog_attributes had the key.
  if (bool value = false; json::GetBool(attrs, "voice_detection_enabled", &value)) {
    voice_detection_enabled_.store(value);
    voice_detection_given_ = true;
    voice_detection_host_value_ = voice_detection_enabled_.load();
    Log::i(kTag, __LINE__, "voice_detection_enabled is %s", BoolText(voice_detection_enabled_.load()));
  } else {
    voice_detection_given_ = false;
    Log::d(kTag, __LINE__, "no voice_detection_enabled setting, use default.");
  }
  SetExtendParams("dialog_attributes", attrs);
  Log::i(kTag, __LINE__, "dialog_attributes params %s", ShortText(SafeJsonText(attrs)).c_str());
  return kSuccess;
}

// Checks the three required keys, then takes audio settings from upstream and downstream. Changes
// to these two objects go back into *root so that ReadExtendParams sees them.
int QspConfig::ReadFlavour3(convjson::Value* root, ConvMode mode) {
  Log::d(kTag, __LINE__, "parsing websocket protocol Corvane ->");
  if (json::GetString(*root, "apikey", &apikey_)) {
    Log::d(kTag, __LINE__, "apikey is %s", MaskSecret(apikey_).c_str());
  }
  if (apikey_.empty()) {
    Log::e(kTag, __LINE__, "no apikey setting !!!");
    refusal_ = "the connect configuration has no \"apikey\" (the API key)";
    return kUnsupportedMode;
  }
  if (json::GetString(*root, "app_id", &app_id_)) {
    Log::d(kTag, __LINE__, "app_id is %s", ShortText(app_id_).c_str());
  }
  if (app_id_.empty()) {
    Log::e(kTag, __LINE__, "no app_id setting !!!");
    refusal_ = "the connect configuration has no \"app_id\" (the application id)";
    return kUnsupportedMode;
  }
  if (json::GetString(*root, "workspace_id", &workspace_id_)) {
    Log::d(kTag, __LINE__, "workspace_id is %s", ShortText(workspace_id_).c_str());
  }
  if (workspace_id_.empty()) {
    Log::e(kTag, __LINE__, "no workspace_id setting !!!");
    refusal_ = "the connect configuration has no \"workspace_id\"";
    return kUnsupportedMode;
  }

  if (json::Member(*root, "upstream").isObject()) {
    convjson::Value up = (*root)["upstream"];
    // Overrides a top-level type, which ReadGeneral stored in the same member.
    if (json::GetString(up, "type", &type_)) {
      Log::d(kTag, __LINE__, "type is %s", ShortText(type_).c_str());
    } else if (type_.empty()) {
      Log::d(kTag, __LINE__, "no type setting, use AudioOnly");
      type_ = "AudioOnly";
    }
    if (json::Has(up, "audio_format")) {
      std::string format;
      if (json::GetString(up, "audio_format", &format) && !format.empty()) {
        // Depends on the continuous switch having been set before this call. Only format_ becomes
        // raw-opus; the upstream object still says "opus".
        if (format == "opus" && continuous_bidirectional_.load()) {
          format_ = "raw-opus";
          Log::w(kTag, __LINE__, "continuous bidrectional mode will use raw-opus instead of opus.");
        } else {
          format_ = format;
          Log::i(kTag, __LINE__, "inbound format is %s", ShortText(format_).c_str());
        }
      } else if (format_.empty()) {
        Log::i(kTag, __LINE__, "no inbound format setting, use default pcm");
        format_ = "pcm";
      }
    }
    if (json::GetInt(up, "sample_rate", &sample_rate_)) {
      Log::i(kTag, __LINE__, "sample_rate is %d", sample_rate_);
    } else if (sample_rate_ == 0) {
      Log::i(kTag, __LINE__, "no sample_rat setting, keep empty");
    }
    // Kept the same way as voice detection: a missing key clears the given flag but leaves the
    // live switch alone.
    if (bool value = false; json::GetBool(up, "enable_server_vad_start", &value)) {
      server_vad_start_.store(value);
      server_vad_start_given_ = true;
      server_vad_start_host_value_ = server_vad_start_.load();
      Log::i(kTag, __LINE__, "enable_server_vad_start is %s", BoolText(server_vad_start_.load()));
    } else {
      server_vad_start_given_ = false;
      Log::d(kTag, __LINE__, "no enable_server_vad_start setting, use default %s.",
             BoolText(server_vad_start_.load()));
    }
    // A mode given by the host is kept. Otherwise the word follows from the conversation mode,
    // such as "tap2talk" for kModeTapToTalk.
    if (!json::Has(up, "mode")) {
      const convjson::Value old = up;
      const char* word = ModeWordForUpstream(mode);
      if (word != nullptr) up["mode"] = word;
      // Also put back into *root below; otherwise ReadExtendParams, on collecting upstream, would
      // replace this entry with the object that lacks the mode.
      SetExtendParams("upstream", up);
      (*root)["upstream"] = up;
      Log::d(kTag, __LINE__, "modify upstream_json\nfrom\n  %s\nto\n  %s",
             ShortText(SafeJsonText(old)).c_str(), ShortText(SafeJsonText(up)).c_str());
    }
  }

  if (json::Member(*root, "downstream").isObject()) {
    convjson::Value down = (*root)["downstream"];
    std::string out_format;
    if (json::GetString(down, "audio_format", &out_format)) {
      SetOutFormat(out_format);
      Log::i(kTag, __LINE__, "outbound format is %s", ShortText(out_format).c_str());
    } else if (GetOutFormat().empty()) {
      Log::w(kTag, __LINE__, "no outbound format setting, use default by server.");
    }
    int out_rate = 0;
    if (json::GetInt(down, "sample_rate", &out_rate)) {
      SetOutSampleRate(out_rate);
      Log::i(kTag, __LINE__, "outbound sample_rate is %d", out_rate);
    } else if (GetOutSampleRate() == 0) {
      Log::w(kTag, __LINE__, "no outbound sample_rat setting, use default by server.");
    }
    // The service expects the format word in lower case; the stored value keeps its case.
    out_format = GetOutFormat();
    const std::string lower = to_lower(out_format);
    // For "PCM", the object gets "pcm" while SetOutFormat was given "PCM". A word already in lower
    // case needs no write, so one kept from an earlier call is not added to a downstream without
    // audio_format.
    if (!out_format.empty() && lower != out_format) {
      down["audio_format"] = lower;
      (*root)["downstream"] = down;
    }
  }
  return kSuccess;
}

// Tries each listed name against each top-level member and stores matches under the member's own
// name, so "Start_parameters" is not shortened to "parameters".
void QspConfig::ReadExtendParams(const convjson::Value& root) {
  const std::vector<std::string> members = root.getMemberNames();
  // The list is a copy taken before qsp_params adds its names; those are matched against top-level
  // members from the next call on.
  for (const std::string& name : GetAllExtendParamsName()) {
    for (const std::string& member : members) {
      if (!MatchesExtendName(member, name)) continue;
      const convjson::Value& value = root[member];
      // Numbers, booleans, arrays and null are skipped here, whereas qsp_params below takes values
      // of any JSON type.
      if (value.isObject() || value.isString()) SetExtendParams(member, value);
    }
  }
  const convjson::Value& rule = json::Member(root, "qsp_rule");
  if (rule.isObject()) SetCustomParamsRule(rule);
  const convjson::Value& params = json::Member(root, "qsp_params");
  if (params.isObject()) {
    // Runs last, so an entry here replaces a top-level member of the same name stored above.
    for (const std::string& key : params.getMemberNames()) {
      AddExtendParamsName(key);
      SetExtendParams(key, params[key]);
    }
  }
}

}  // namespace convsdk
