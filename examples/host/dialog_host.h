#ifndef EXAMPLES_HOST_DIALOG_HOST_H_
#define EXAMPLES_HOST_DIALOG_HOST_H_

// The service messages and the engine API's connect configuration as a host that drives the
// engine itself (the lower layer, convsdk::Conversation) writes and reads them. The example
// dialog runs on the public dialog class (host/veritalk_host.h) and uses the readers; the
// end-to-end tests of the engine use the connect configuration.

#include <string>

namespace example {

struct HostSettings {
  std::string url;
  std::string api_key;  // never printed; only its masked form
  std::string mode = "duplex";
  std::string upstream_format = "pcm";
  int upstream_rate_hz = 16000;
  std::string downstream_format = "pcm";
  int downstream_rate_hz = 16000;
  std::string app_id;
  std::string workspace_id;
  std::string log_level = "error";
  bool verbose = false;
};

// The connect configuration JSON: internal echo cancelling off and host-driven voice
// detection (the host decides speech and reports it with VoiceDetectedBegin/End).
std::string BuildConnectConfig(const HostSettings& settings);

// The text of a SpeechContent or RespondingContent message (`payload.text`, else
// `payload.output.text`) and its `finished` flag; false when the message carries none.
bool ReadContentText(const std::string& response, std::string* text, bool* finished);

// The name a service message gives itself (flavours 1 and 2: header.name; flavour 3:
// payload.output.event), or "OtherMessage".
std::string EventName(const std::string& response);

// Dialog state names as the engine numbers them (0 Idle, 1 Listening, 2 Responding,
// 3 Thinking).
const char* DialogStateName(int state);

}  // namespace example

#endif  // EXAMPLES_HOST_DIALOG_HOST_H_
