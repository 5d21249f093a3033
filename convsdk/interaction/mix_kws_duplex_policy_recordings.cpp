// MixKwsDuplexProcessPolicy: when the debug audio recordings open and close, and the size cap
// of the debug folder. The files themselves are the shared recorder's (debug_recorder.h).

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"

namespace convsdk {

void MixKwsDuplexProcessPolicy::DebugDiskGovernance() {
  if (conv_engine == nullptr) return;
  (void)debug_recorder_.Governance(conv_engine->GetConvConfig());
}

void MixKwsDuplexProcessPolicy::ProcessDataSavingForDebug(ConvEvent event) {
  if (conv_engine == nullptr) return;
  debug_recorder_.SaveByEvent(event.GetMsgType(), conv_session_state.load(),
                              conv_engine->GetConvConfig());
}

}  // namespace convsdk
