/*
 * Maps a chain number to a newly made protocol object, which the caller owns and still has to
 * initialise. A factory installed through the test hooks takes precedence for every chain, and its
 * result is returned as it is, null included.
 */
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/interaction/rtc_interaction_protocol.h"
#include "convsdk/interaction/ws_interaction_protocol.h"

namespace convsdk {

std::unique_ptr<BaseInteractionProtocol> CreateInteractionProtocolImpl(int chain,
                                                                       ConvEngine* engine) {
  if (auto maker = test_hooks::GetProtocolFactory()) return maker(chain, engine);
  switch (chain) {
    case kChainModeWebsocket:
      // Without an engine the protocol gets a null owner id.
      return std::unique_ptr<BaseInteractionProtocol>(
          new WsInteractionProtocol(engine != nullptr ? engine->GetOwnerId() : nullptr));
    case kChainModeRTC:
      return std::unique_ptr<BaseInteractionProtocol>(new RtcInteractionProtocol());
    default:
      return nullptr;
  }
}

}  // namespace convsdk
