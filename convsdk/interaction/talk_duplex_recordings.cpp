// When the tap-to-talk and duplex policies' debug recordings open and close, and the size
// cap of the debug folder. The files themselves are the shared recorder's.

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/talk_duplex_policy.h"

namespace convsdk {

void TalkDuplexPolicy::DebugDiskGovernance() {
  if (conv_engine == nullptr) return;
  (void)debug_recorder_.Governance(conv_engine->GetConvConfig());
}

void TalkDuplexPolicy::ProcessDataSavingForDebug(ConvEvent event) {
  if (conv_engine == nullptr) return;
  debug_recorder_.SaveByEvent(event.GetMsgType(), conv_session_state.load(),
                              conv_engine->GetConvConfig());
}

void TalkDuplexPolicy::CloseDebugDumps() { debug_recorder_.CloseAll(); }

void TalkDuplexPolicy::AppendReceivedAudio(const unsigned char* data, int size) {
  if (data != nullptr && size > 0) (void)debug_recorder_.recv_dump.Write(data, size);
}

void TalkDuplexPolicy::AppendDecodedAudio(const unsigned char* data, int size) {
  if (data != nullptr && size > 0) (void)debug_recorder_.decoded_dump.Write(data, size);
}

}  // namespace convsdk
