#ifndef TESTS_SUPPORT_PUSH2TALK_RTC_FACTORIES_H_
#define TESTS_SUPPORT_PUSH2TALK_RTC_FACTORIES_H_

// Installs, through the engine's test hooks, factories that make the real push-to-talk and
// RTC duplex policies and the real WebSocket and RTC protocols, so that a test drives them
// through the engine API whatever the library's own factories make. Header-only; the test
// program links convsdk_engine, convsdk_interaction and speech_client.

#include <memory>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/multimodal_duplex_process_policy.h"
#include "convsdk/interaction/push2talk_process_policy.h"
#include "convsdk/interaction/rtc_interaction_protocol.h"
#include "convsdk/interaction/ws_interaction_protocol.h"

namespace testing_support {

class DialogFactoriesScope {
 public:
  DialogFactoriesScope() {
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind kind, bool voice_interrupt, convsdk::ConvEngine* engine)
            -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          if (kind == convsdk::PolicyKind::kMultiModalDuplex) {
            return std::make_shared<convsdk::MultiModalDuplexProcessPolicy>(engine,
                                                                            voice_interrupt);
          }
          if (kind == convsdk::PolicyKind::kPush2Talk) {
            return std::make_shared<convsdk::Push2TalkProcessPolicy>(engine);
          }
          return nullptr;
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [](int chain, convsdk::ConvEngine* engine)
            -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          if (chain == convsdk::kChainModeRTC) {
            return std::unique_ptr<convsdk::BaseInteractionProtocol>(
                new convsdk::RtcInteractionProtocol());
          }
          if (chain == convsdk::kChainModeWebsocket) {
            return std::unique_ptr<convsdk::BaseInteractionProtocol>(
                new convsdk::WsInteractionProtocol(engine != nullptr ? engine->GetOwnerId()
                                                                     : nullptr));
          }
          return nullptr;
        });
  }
  ~DialogFactoriesScope() { convsdk::test_hooks::ResetForTest(); }
  DialogFactoriesScope(const DialogFactoriesScope&) = delete;
  DialogFactoriesScope& operator=(const DialogFactoriesScope&) = delete;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PUSH2TALK_RTC_FACTORIES_H_
