/*
 * Writes the connect configuration as JSON and reads names and texts out of service messages. The
 * readers parse the whole message on each call and look in more than one place, since message
 * flavours put the same fact under different members. Nothing is kept between calls.
 */
#include "host/dialog_host.h"

#include "host/host_text.h"

namespace example {

// header.name is tried first, then payload.output.event. Text that does not parse as an object, a
// message with neither member and an empty name all end in "OtherMessage".
std::string EventName(const std::string& response) {
  Json::Value root;
  std::string name;
  if (ParseJsonObject(response, &root) &&
      (JsonString(JsonMember(root, "header"), "name", &name) ||
       JsonString(JsonMember(JsonMember(root, "payload"), "output"), "event", &name)) &&
      !name.empty()) {
    return name;
  }
  return "OtherMessage";
}

const char* DialogStateName(int state) {
  switch (state) {
    case 0: return "Idle";
    case 1: return "Listening";
    case 2: return "Responding";
    case 3: return "Thinking";
    default: return "Unknown";
  }
}

// Only the fields read from the settings vary; log and WAV saving, intervals and the detector
// switches are fixed here.
std::string BuildConnectConfig(const HostSettings& s) {
  Json::Value root(Json::objectValue);
  root["chain_mode"] = "ws";
  root["mode"] = s.mode;
  root["url"] = s.url;
  root["apikey"] = s.api_key;
  root["ws_version"] = 3;
  root["app_id"] = s.app_id;
  root["workspace_id"] = s.workspace_id;
  root["log_level"] = s.log_level;
  root["save_log"] = false;
  root["save_wav"] = false;
  root["ping_interval_ms"] = 2000;
  root["heart_beat_interval_ms"] = 20000;
  root["recv_timeout"] = 2000;
  // No on-device echo canceller or voice detector: the host decides when the user speaks.
  root["acoustic_echo_cancelling_attributes"]["enable_aec_module"] = false;
  root["voice_activity_detection_attributes"]["enable_vad_module"] = false;
  root["voice_activity_detection_attributes"]["enable_external_vad_module"] = true;
  root["upstream"]["type"] = "AudioOnly";
  root["upstream"]["audio_format"] = s.upstream_format;
  root["upstream"]["sample_rate"] = s.upstream_rate_hz;
  root["downstream"]["audio_format"] = s.downstream_format;
  root["downstream"]["sample_rate"] = s.downstream_rate_hz;
  root["client_info"]["user_id"] = "veritalk-example-user";
  return WriteJsonCompact(root);
}

bool ReadContentText(const std::string& response, std::string* text, bool* finished) {
  Json::Value root;
  if (!ParseJsonObject(response, &root)) return false;
  const Json::Value& payload = JsonMember(root, "payload");
  // payload comes before payload.output, so its text wins when both have one.
  for (const Json::Value* where : {&payload, &JsonMember(payload, "output")}) {
    if (JsonString(*where, "text", text)) {
      // A missing or non-boolean flag counts as not finished. When no text is found, *finished is
      // left untouched.
      const Json::Value& flag = JsonMember(*where, "finished");
      *finished = flag.isBool() && flag.asBool();
      return true;
    }
  }
  return false;
}

}  // namespace example
