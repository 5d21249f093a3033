// Push-to-talk policy: debug audio recordings and the debug-folder cap.

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/push2talk_process_policy.h"

namespace convsdk {

// The debug hooks of this policy have empty bodies: the dialog and pipeline steps may call them at
// no risk to the turn, since they write nothing and change no flag.
void Push2TalkProcessPolicy::DebugDiskGovernance() {}

void Push2TalkProcessPolicy::ProcessDataSavingForDebug(ConvEvent event) { (void)event; }

void Push2TalkProcessPolicy::AppendReceivedAudio(const unsigned char* data, int size) {
  (void)data;
  (void)size;
}

void Push2TalkProcessPolicy::AppendDecodedAudio(const unsigned char* data, int size) {
  (void)data;
  (void)size;
}

void Push2TalkProcessPolicy::CloseDebugDumps() {}

}  // namespace convsdk
