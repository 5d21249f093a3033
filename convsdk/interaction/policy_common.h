#ifndef CONVSDK_INTERACTION_POLICY_COMMON_H_
#define CONVSDK_INTERACTION_POLICY_COMMON_H_

// Small helpers the dialog policies share.

namespace convsdk {

class ConvEngine;
class InteractionProtocol;

// "true" / "false" for log lines.
inline const char* BoolText(bool value) { return value ? "true" : "false"; }

// The engine's protocol facade, or null without an engine.
InteractionProtocol* ProtocolOf(ConvEngine* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_POLICY_COMMON_H_
