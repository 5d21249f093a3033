#ifndef SOURCE_MULTIMODAL_OLVOICECHATCONNECTCONFIG_H_
#define SOURCE_MULTIMODAL_OLVOICECHATCONNECTCONFIG_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/VeritalkEnums.h"

namespace convjson = Json;

// What the engine session knows when it connects: its members, the connect arguments and the
// process-wide switches as read when the connect work runs.
struct OLVoiceChatConnectSettings {
  std::string apiKey;
  std::string workspace;  // the resource folder
  std::string url;
  ChainMode chainMode = ChainMode::WebSocket;
  int64_t protocolVersion = 3;
  std::string appId;
  std::string workspaceId;
  OLAudioDataChannelMode channelMode = OLAudioDataChannelMode::both;
  bool useInternalAEC = true;
  std::string debugPath;  // "" when no documents directory is configured
  bool debug = false;     // saves audio and logs
  std::string model;      // "" leaves it out
  std::optional<std::string> taskId;
  bool useInternalVAD = true;
  bool enableKWS = false;
  bool independentKwsMode = false;
  int64_t kwsAwakeTimeoutMs = 10000;
  std::optional<std::vector<convjson::Value>> kwsWordList;
  DialogMode mode = DialogMode::push2talk;
  std::string dialogId;  // "" leaves it out
  bool soundLevelEvents = true;  // false writes "sound_level_events" false
};

// The connect configuration object the engine reads (before the request parameters are
// merged in). Pure.
convjson::Value BuildVoiceChatConnectConfig(const OLVoiceChatConnectSettings& settings);

// True when the keyword attributes carry a word list (enabled, present and not empty).
bool VoiceChatConnectWritesWordList(const OLVoiceChatConnectSettings& settings);

// Adds each top-level member of `parameters` (an object; anything else adds nothing) to
// `config`, replacing a member of the same name whole. One level deep only.
void MergeVoiceChatRequestParameters(convjson::Value* config, const convjson::Value& parameters);

#endif  // SOURCE_MULTIMODAL_OLVOICECHATCONNECTCONFIG_H_
