/*
 * Defines tap-to-talk as a trait table over the shared talk policy, with a listener that forwards
 * each event to the base handler.
 */
#include "convsdk/interaction/tap2talk_process_policy.h"

namespace convsdk {

namespace {

// The base class keeps a reference to this table, so it needs static lifetime.
const TalkDuplexTraits kTap2TalkTraits = {
    "Tap2TalkProcessPolicy",
    /*duplex=*/false,
    /*voice_interrupt_default=*/false,
    "[%p] init QSP audio conversation",
    /*voice_start_trace_info=*/false,
    "[%p] reset AEC engine done, ret:%d, change enable_voice_interrupt to %s",
    DebugRecordingFlavour::kStandard,
    &Tap2TalkPolicyOnMessage,
};

}  // namespace

Tap2TalkProcessPolicy::Tap2TalkProcessPolicy(ConvEngine* engine)
    : TalkDuplexPolicy(engine, kTap2TalkTraits) {}

void Tap2TalkPolicyOnMessage(ConvEvent* event, void* engine) {
  ConvProcessPolicy::PolicyOnMessage(event, engine);
}

}  // namespace convsdk
