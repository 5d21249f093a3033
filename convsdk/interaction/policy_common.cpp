/*
 * Gives the policies one null-tolerant way to reach the engine's interaction protocol.
 */
#include "convsdk/interaction/policy_common.h"

#include "convsdk/engine/conv_engine.h"

namespace convsdk {

InteractionProtocol* ProtocolOf(ConvEngine* engine) {
  return engine != nullptr ? engine->GetInteractionProtocol() : nullptr;
}

}  // namespace convsdk
