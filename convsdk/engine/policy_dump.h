#ifndef CONVSDK_ENGINE_POLICY_DUMP_H_
#define CONVSDK_ENGINE_POLICY_DUMP_H_

// Appending the audio path's bytes to one of the policy's raw debug dumps, which the event
// thread opens and closes while the audio threads write.

#include <cstddef>
#include <fstream>
#include <mutex>

namespace convsdk {

// A dump stream with its own lock (DebugDumpStream): appends `len` bytes when open.
template <typename Policy, typename Stream>
auto AppendPolicyDump(Policy& policy, Stream& dump, const void* data, int len)
    -> decltype(dump.Write(data, static_cast<size_t>(len)), void()) {
  (void)policy;
  if (data == nullptr || len <= 0) return;
  (void)dump.Write(data, static_cast<size_t>(len));
}

// A plain file stream, guarded by the policy's dump lock.
template <typename Policy>
void AppendPolicyDump(Policy& policy, std::ofstream& dump, const void* data, int len) {
  if (data == nullptr || len <= 0) return;
  std::lock_guard<std::mutex> lock(policy.dump_mutex);
  if (dump.is_open()) dump.write(static_cast<const char*>(data), len);
}

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_POLICY_DUMP_H_
