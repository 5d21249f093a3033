#ifndef CONVSDK_INTERACTION_DEBUG_DISK_GOVERNANCE_H_
#define CONVSDK_INTERACTION_DEBUG_DISK_GOVERNANCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace convsdk {

// Keeps a debug directory below a size cap by removing its oldest top-level entries (files
// and whole folders), as the dialog policies do at every change to Listening.
//
// Sizes come from DataUtils::CalculateDirectorySize, which leaves out the engine log
// ("debug.log" and its backup), so the log is never counted and never removed. Entries are
// removed with DataUtils::RmDir, which never follows a symbolic link: a linked folder loses
// only its link, never its target. Only entries directly inside the directory are touched.
//
// Thread-safety: Run serialises every caller in the process on one mutex, which also guards
// the process-wide DataUtils::debug_info list it rebuilds.
class DebugDiskGovernance {
 public:
  // Removals per call at most; what is left goes at a later call.
  static constexpr int kMaxRemovalsPerRun = 500;

  struct Usage {
    uint64_t size_before = 0;  // bytes; UINT64_MAX when the directory cannot be read
    size_t entries_before = 0;
    uint64_t size_after = 0;  // bytes after the removals
    size_t entries_after = 0;
    int removed = 0;  // entries removed
    int failed = 0;   // entries whose removal failed (each tried once per call)
  };

  // The cap in bytes for `cap_mb` MiB; a negative value counts as 0 (remove everything).
  static uint64_t CapBytes(int64_t cap_mb);

  // Measures `dir` (trailing slashes ignored) and calls `on_measured(size, entries)` (may
  // be empty) before removing anything; then, oldest first, removes entries while the
  // measured size is at least the cap of `cap_mb` MiB and fewer than kMaxRemovalsPerRun
  // removals were tried, measuring the directory again after each one. Nothing is removed
  // when `dir` is empty, is the root "/" or cannot be read.
  static Usage Run(const std::string& dir, int64_t cap_mb,
                   const std::function<void(uint64_t size, size_t entries)>& on_measured = {});
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_DEBUG_DISK_GOVERNANCE_H_
