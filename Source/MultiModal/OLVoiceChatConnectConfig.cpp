/*
 * Turns a snapshot of session settings into the JSON object the engine connects with, then lays
 * the host's request parameters over it. The builder has to run first and the merge second, since
 * the later write wins on a shared name. No state is kept between calls.
 */
#include "Source/MultiModal/OLVoiceChatConnectConfig.h"

namespace {

constexpr int64_t kPingIntervalMs = 2000;
constexpr int64_t kHeartBeatIntervalMs = 20000;
constexpr int64_t kRecvTimeoutMs = 2000;

}  // namespace

// Used by the builder and by the session's log line, so both agree on whether "word_list" exists.
bool VoiceChatConnectWritesWordList(const OLVoiceChatConnectSettings& s) {
  return s.enableKWS && s.kwsWordList.has_value() && !s.kwsWordList->empty();
}

convjson::Value BuildVoiceChatConnectConfig(const OLVoiceChatConnectSettings& s) {
  convjson::Value config(convjson::objectValue);
  config["apikey"] = s.apiKey;
  config["workspace"] = s.workspace;
  config["url"] = s.url;
  config["chain_mode"] = RawValue(s.chainMode);
  config["ws_version"] = convjson::Int64(s.protocolVersion);
  config["rtc_version"] = convjson::Int64(s.protocolVersion);
  config["app_id"] = s.appId;
  config["workspace_id"] = s.workspaceId;
  config["channel_select"] = convjson::Int64(RawValue(s.channelMode));
  // Debug lines only when the host asked for debug output (enableDebug), which also saves
  // them to the log file; otherwise the console shows info and above.
  config["log_level"] = s.debug ? "debug" : "info";
  config["ping_interval_ms"] = convjson::Int64(kPingIntervalMs);
  config["heart_beat_interval_ms"] = convjson::Int64(kHeartBeatIntervalMs);
  config["recv_timeout"] = convjson::Int64(kRecvTimeoutMs);
  if (!s.soundLevelEvents) config["sound_level_events"] = false;
  // Inverted: useInternalAEC true writes false here.
  config["enable_external_aec_module"] = !s.useInternalAEC;
  config["debug_path"] = s.debugPath;
  config["save_wav"] = s.debug;
  config["save_log"] = s.debug;
  if (!s.model.empty()) {
    convjson::Value qsp(convjson::objectValue);
    qsp["Start_model"] = s.model;
    config["qsp_params"] = qsp;
  }
  if (s.taskId) config["task_id"] = *s.taskId;
  if (!s.useInternalVAD) {
    convjson::Value vad(convjson::objectValue);
    vad["enable_external_vad_module"] = false;
    vad["enable_vad_module"] = false;
    config["voice_activity_detection_attributes"] = vad;
  }
  // Keyword spotting overrides the dialog mode: with enableKWS set and mode push2talk, "mode" is
  // still "kws_duplex" and s.mode goes unused. An enabled but empty word list writes the
  // attributes without "word_list".
  if (s.enableKWS) {
    convjson::Value kws(convjson::objectValue);
    kws["independent_kws_mode"] = s.independentKwsMode;
    kws["vad_awake_front_timeout"] = convjson::Int64(s.kwsAwakeTimeoutMs);
    if (VoiceChatConnectWritesWordList(s)) {
      convjson::Value words(convjson::arrayValue);
      for (const convjson::Value& word : *s.kwsWordList) words.append(word);
      kws["word_list"] = words;
    }
    config["key_words_spotting_attributes"] = kws;
    config["mode"] = "kws_duplex";
  } else {
    config["mode"] = RawValue(s.mode);
  }
  if (!s.dialogId.empty()) config["dialog_id"] = s.dialogId;
  return config;
}

// Nested objects are not combined: if `parameters` holds "key_words_spotting_attributes" with only
// "word_list", the timeout and independent mode built earlier are gone. The object check comes
// first because JsonCpp refuses to list the member names of, say, a string or array.
void MergeVoiceChatRequestParameters(convjson::Value* config, const convjson::Value& parameters) {
  if (config == nullptr || !parameters.isObject()) return;
  for (const std::string& name : parameters.getMemberNames()) (*config)[name] = parameters[name];
}
