/*
 * Sets up the shared TalkDuplexPolicy for duplex dialogs through one constant table of traits; the
 * constructor adds nothing else. The table also carries the listener function, which hands each
 * event and its engine pointer to ConvProcessPolicy::PolicyOnMessage.
 */
#include "convsdk/interaction/mix_duplex_process_policy.h"

namespace convsdk {

namespace {

const TalkDuplexTraits kMixDuplexTraits = {
    "MixDuplexProcessPolicy",
    /*duplex=*/true,
    /*voice_interrupt_default=*/true,
    "[%p] init interaction protocol",
    /*voice_start_trace_info=*/true,
    "[%p] reset AEC engine done, ret:%d, change enable_voice_interrupt_ to %s",
    DebugRecordingFlavour::kDuplex,
    &MixDuplexPolicyOnMessage,
};

}  // namespace

MixDuplexProcessPolicy::MixDuplexProcessPolicy(ConvEngine* engine)
    : TalkDuplexPolicy(engine, kMixDuplexTraits) {}

void MixDuplexPolicyOnMessage(ConvEvent* event, void* engine) {
  ConvProcessPolicy::PolicyOnMessage(event, engine);
}

}  // namespace convsdk
