#ifndef CONVSDK_ENGINE_LISTENER_POST_H_
#define CONVSDK_ENGINE_LISTENER_POST_H_

// How the voice and keyword listeners reach the dialog policy: one snapshot of the engine,
// its policy and the policy looper, and a post that never waits.

#include <memory>

#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/easy_message.h"

namespace convsdk {

class AudioEngine;
class ConvEngine;
class ConvProcessPolicy;

struct PolicyPostTarget {
  ConvEngine* engine = nullptr;
  std::shared_ptr<ConvProcessPolicy> policy;  // held for the duration of one report
  std::shared_ptr<EasyLooper> looper;         // "conv_policy_thread"; null when not running
  void* owner_id = nullptr;                   // the engine's log owner pointer
};

// The target of `audio_engine` (empty fields where something is missing).
PolicyPostTarget GetPolicyPostTarget(AudioEngine* audio_engine);

// Posts `msg` for the policy. Without a policy or looper the message is dropped with a
// warning and its malloc'ed payloads are freed. True when queued.
bool PostToPolicy(const PolicyPostTarget& target, const EasyMessage& msg, const char* tag);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_LISTENER_POST_H_
