/*
 * Maps a mode and chain to a kind of policy, then builds that kind. The choice is a pure table
 * lookup whose result also carries the error code and the word for its message. Construction asks
 * the test hook first and otherwise makes the matching class, passing it the engine pointer.
 */
#include "convsdk/engine/policy_factory.h"

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/mix_duplex_process_policy.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/interaction/multimodal_duplex_process_policy.h"
#include "convsdk/interaction/push2talk_process_policy.h"
#include "convsdk/interaction/tap2talk_process_policy.h"

namespace convsdk {

PolicyChoice SelectProcessPolicy(int mode, int chain) {
  PolicyChoice choice;
  // Both are false for an unknown chain, so no case below sets a kind and the check after the
  // switch reports it.
  const bool ws = chain == kChainModeWebsocket;
  const bool rtc = chain == kChainModeRTC;
  switch (mode) {
    case kModeTapToTalk:
      choice.mode_word = "TapToTalk";
      if (ws) choice.kind = PolicyKind::kTap2Talk;
      if (rtc) choice.kind = PolicyKind::kMultiModalDuplex;
      break;
    case kModeMixDuplex:
      choice.mode_word = "MultiModalDuplex";
      if (ws) choice.kind = PolicyKind::kMixDuplex;
      if (rtc) {
        choice.kind = PolicyKind::kMultiModalDuplex;
        // The same duplex policy also serves tap and push modes on RTC; only this mode turns voice
        // interruption on.
        choice.enable_voice_interrupt = true;
      }
      break;
    case kModePushToTalk:
      choice.mode_word = "PushToTalk";
      if (ws) choice.kind = PolicyKind::kPush2Talk;
      if (rtc) choice.kind = PolicyKind::kMultiModalDuplex;
      break;
    case kModeMixKwsDuplex:
      // The keyword duplex policy exists on the WebSocket chain only.
      choice.mode_word = rtc ? "MixKwsDuplex" : "MultiModalDuplex";
      if (ws) choice.kind = PolicyKind::kMixKwsDuplex;
      break;
    default:
      // Returns before the check below, which would otherwise replace this code with
      // kUnsupportedMode.
      choice.code = kProcessPolicyFailed;
      return choice;
  }
  // For example, kModeMixKwsDuplex on RTC leaves kNone and yields kUnsupportedMode with the word
  // "MixKwsDuplex".
  if (choice.kind == PolicyKind::kNone) choice.code = kUnsupportedMode;
  return choice;
}

std::shared_ptr<ConvProcessPolicy> MakeProcessPolicy(PolicyKind kind, bool enable_voice_interrupt,
                                                     ConvEngine* engine) {
  // An installed factory decides alone: even its null is returned, with no fallback to the
  // library's classes.
  if (auto maker = test_hooks::GetPolicyFactory()) {
    return maker(kind, enable_voice_interrupt, engine);
  }
  switch (kind) {
    case PolicyKind::kTap2Talk: return std::make_shared<Tap2TalkProcessPolicy>(engine);
    case PolicyKind::kMixDuplex: return std::make_shared<MixDuplexProcessPolicy>(engine);
    case PolicyKind::kPush2Talk: return std::make_shared<Push2TalkProcessPolicy>(engine);
    case PolicyKind::kMixKwsDuplex: return std::make_shared<MixKwsDuplexProcessPolicy>(engine);
    case PolicyKind::kMultiModalDuplex:
      return std::make_shared<MultiModalDuplexProcessPolicy>(engine, enable_voice_interrupt);
    default: break;
  }
  // The other mode policies join here as they are built; until then those modes have none.
  (void)enable_voice_interrupt;
  return nullptr;
}

}  // namespace convsdk
