/*
 * Collects what is needed to reach the policy's looper, then queues a message there or disposes of
 * it. Holding shared pointers in the target keeps policy and looper alive until the post is done.
 */
#include "convsdk/engine/listener_post.h"

#include <cstdlib>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

PolicyPostTarget GetPolicyPostTarget(AudioEngine* audio_engine) {
  PolicyPostTarget target;
  // Each missing link ends the walk early with later fields null, which PostToPolicy treats as not
  // running.
  if (audio_engine == nullptr) return target;
  target.owner_id = audio_engine->GetOwnerId();
  target.engine = audio_engine->GetConvEngine();
  if (target.engine == nullptr) return target;
  target.policy = target.engine->GetProcessPolicy();
  target.looper = target.engine->GetPolicyLooper();
  return target;
}

bool PostToPolicy(const PolicyPostTarget& target, const EasyMessage& msg, const char* tag) {
  if (target.policy && target.looper) {
    target.looper->SendMessage(target.policy, msg);
    return true;
  }
  logsdk::Log::w(tag, __LINE__, "[%p] policy thread not running, drop command %d.", target.owner_id,
                 msg.what);
  // Nobody else will receive the message, so its payloads end here; std::free accepts null.
  std::free(msg.data);
  std::free(msg.data2);
  return false;
}

}  // namespace convsdk
