#ifndef SOURCE_MULTIMODAL_VERITALKINPUTLIMITS_H_
#define SOURCE_MULTIMODAL_VERITALKINPUTLIMITS_H_

#include <optional>
#include <string>

#include "Source/MultiModal/MultiModalRequestParam.h"

// What the host hands to start, checked against the input limits before anything is copied,
// queued or sent.
struct VeritalkStartInputs {
  const std::string* apiKey = nullptr;
  const std::optional<std::string>* url = nullptr;
  const std::string* workSpaceId = nullptr;
  const std::string* appId = nullptr;
  const std::optional<std::string>* dialogId = nullptr;
  const std::optional<std::string>* taskId = nullptr;
  const std::string* model = nullptr;
  const MultiModalRequestParam* params = nullptr;
  // The WebSocket chain connects to `url` with the API key: it must parse strictly, and a
  // plain-text one must name this machine.
  bool webSocketChain = false;
};

// Null when every input is within its limit; else the text naming the first one refused and
// why, e.g. "apiKey refused: 10485760 bytes, more than the limit of 4096". Texts only count
// their sizes (the key itself never appears). The request's JSON values are walked without
// recursion, so a tree of any depth is refused safely.
std::optional<std::string> VeritalkStartRefusal(const VeritalkStartInputs& inputs);

#endif  // SOURCE_MULTIMODAL_VERITALKINPUTLIMITS_H_
