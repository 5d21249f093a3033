#ifndef CONVSDK_INTERACTION_MIX_DUPLEX_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_MIX_DUPLEX_PROCESS_POLICY_H_

// The duplex policy of the WebSocket chain (mode duplex): voice barge-in starts switched on,
// so the user can talk over the agent's answer (a request to speak, then human speech at the
// next Listening); the host's VoiceDetectedEnd ends the user's speech locally; continuous
// bidirectional data keeps the upstream route open. Everything it shares with tap-to-talk
// is TalkDuplexPolicy.

#include "convsdk/interaction/talk_duplex_policy.h"

namespace convsdk {

class MixDuplexProcessPolicy : public TalkDuplexPolicy {
 public:
  explicit MixDuplexProcessPolicy(ConvEngine* engine);
  ~MixDuplexProcessPolicy() override = default;
};

// The listener the protocol calls for every event of a duplex dialog, on the thread that
// delivers it; `engine` is the ConvEngine. The event is valid only during the call.
void MixDuplexPolicyOnMessage(ConvEvent* event, void* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_MIX_DUPLEX_PROCESS_POLICY_H_
