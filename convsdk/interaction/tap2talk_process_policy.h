#ifndef CONVSDK_INTERACTION_TAP2TALK_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_TAP2TALK_PROCESS_POLICY_H_

// The tap-to-talk policy of the WebSocket chain (mode tap2talk): voice barge-in starts
// switched off, so a response cannot be interrupted by voice; the end of the user's speech
// always comes from the service. Everything it shares with duplex is TalkDuplexPolicy.

#include "convsdk/interaction/talk_duplex_policy.h"

namespace convsdk {

class Tap2TalkProcessPolicy : public TalkDuplexPolicy {
 public:
  explicit Tap2TalkProcessPolicy(ConvEngine* engine);
  ~Tap2TalkProcessPolicy() override = default;
};

// The listener the protocol calls for every event of a tap-to-talk dialog, on the thread
// that delivers it; `engine` is the ConvEngine. The event is valid only during the call.
void Tap2TalkPolicyOnMessage(ConvEvent* event, void* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_TAP2TALK_PROCESS_POLICY_H_
