#ifndef CONVSDK_ENGINE_POLICY_FACTORY_H_
#define CONVSDK_ENGINE_POLICY_FACTORY_H_

// Which dialog policy serves a mode on a chain, and the one place that makes it.

#include <memory>

namespace convsdk {

class ConvEngine;
class ConvProcessPolicy;

enum class PolicyKind {
  kNone,               // no policy: see PolicyChoice::code
  kTap2Talk,           // Tap2TalkProcessPolicy
  kMixDuplex,          // MixDuplexProcessPolicy
  kPush2Talk,          // Push2TalkProcessPolicy
  kMixKwsDuplex,       // MixKwsDuplexProcessPolicy
  kMultiModalDuplex,   // MultiModalDuplexProcessPolicy (RTC chain)
};

struct PolicyChoice {
  PolicyKind kind = PolicyKind::kNone;
  bool enable_voice_interrupt = false;  // the RTC duplex policy's constructor argument
  int code = 0;                         // 0, 54 (mode not on this chain) or 50 (no such mode)
  // For 54: the mode's word in "unsupport this mode <word> with invalid chain_mode(%d)!".
  const char* mode_word = "";
};

// The mode/chain table: modes 0..2 on chains 0 and 1, mode 3 on chain 0 only; any other
// chain gives 54, any other mode 50. Pure.
PolicyChoice SelectProcessPolicy(int mode, int chain);

// Makes the policy of `kind` for `engine`; null when it cannot (the engine reports 50).
std::shared_ptr<ConvProcessPolicy> MakeProcessPolicy(PolicyKind kind, bool enable_voice_interrupt,
                                                     ConvEngine* engine);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_POLICY_FACTORY_H_
