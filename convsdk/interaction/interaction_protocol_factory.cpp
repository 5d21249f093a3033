#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/interaction_protocol.h"

namespace convsdk {

std::unique_ptr<BaseInteractionProtocol> CreateInteractionProtocolImpl(int chain,
                                                                       ConvEngine* engine) {
  if (auto maker = test_hooks::GetProtocolFactory()) return maker(chain, engine);
  // The WebSocket and RTC protocols join here as they are built; until then a chain has no
  // implementation and the facade answers 350.
  (void)chain;
  (void)engine;
  return nullptr;
}

}  // namespace convsdk
