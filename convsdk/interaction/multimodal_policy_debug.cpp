// RTC duplex policy: debug audio recordings and the debug-folder cap.

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/multimodal_duplex_process_policy.h"

namespace convsdk {

void MultiModalDuplexProcessPolicy::DebugDiskGovernance() {}

void MultiModalDuplexProcessPolicy::ProcessDataSavingForDebug(ConvEvent event) { (void)event; }

void MultiModalDuplexProcessPolicy::AppendReceivedAudio(const unsigned char* data, int size) {
  (void)data;
  (void)size;
}

void MultiModalDuplexProcessPolicy::CloseDebugDumps() {}

}  // namespace convsdk
