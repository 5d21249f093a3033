#include "convsdk/interaction/debug_disk_governance.h"

#include <mutex>
#include <set>

#include "convsdk/utils/data_utils.h"

namespace convsdk {

namespace {

// Guards DataUtils::debug_info, which every engine instance's governance rebuilds.
std::mutex& GovernanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// True when `path` names an entry directly inside `dir` (the form CalculateDirectorySize
// records); anything else is never removed.
bool IsTopLevelEntryOf(const std::string& dir, const std::string& path) {
  const std::string prefix = dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = path.substr(prefix.size());
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

uint64_t DebugDiskGovernance::CapBytes(int64_t cap_mb) {
  if (cap_mb <= 0) return 0;
  // Past 2^43 MiB the byte count would not fit; such a cap never removes anything anyway.
  constexpr int64_t kMaxMb = static_cast<int64_t>(UINT64_MAX >> 20);
  if (cap_mb > kMaxMb) return UINT64_MAX;
  return static_cast<uint64_t>(cap_mb) << 20;
}

DebugDiskGovernance::Usage DebugDiskGovernance::Run(
    const std::string& debug_dir, int64_t cap_mb,
    const std::function<void(uint64_t size, size_t entries)>& on_measured) {
  Usage usage;
  std::string dir = debug_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::lock_guard<std::mutex> lock(GovernanceMutex());
  auto& list = DataUtils::debug_info;
  // The file system root is never a debug folder to empty.
  if (dir.empty() || dir == "/") {
    list.clear();
    usage.size_before = usage.size_after = UINT64_MAX;
    if (on_measured) on_measured(usage.size_before, 0);
    return usage;
  }
  uint64_t size = DataUtils::CalculateDirectorySize(dir.c_str(), nullptr, true);
  usage.size_before = size;
  usage.entries_before = list.size();
  if (on_measured) on_measured(size, list.size());

  const uint64_t cap = CapBytes(cap_mb);
  std::set<std::string> failed;  // tried once in this call; not tried again
  int attempts = 0;
  while (!list.empty() && size >= cap && attempts < kMaxRemovalsPerRun) {
    const DirFileInfo* oldest = nullptr;
    for (const auto& info : list) {  // ascending by modification time
      if (failed.count(info.path) == 0 && IsTopLevelEntryOf(dir, info.path)) {
        oldest = &info;
        break;
      }
    }
    if (oldest == nullptr) break;
    const std::string path = oldest->path;
    ++attempts;
    if (DataUtils::RmDir(path.c_str()) == 0) {
      ++usage.removed;
    } else {
      ++usage.failed;
      failed.insert(path);
    }
    // Measured again rather than subtracting the record: a folder's record holds only the
    // folder's own size, not its contents.
    size = DataUtils::CalculateDirectorySize(dir.c_str(), nullptr, true);
  }
  usage.size_after = size;
  usage.entries_after = list.size();
  return usage;
}

}  // namespace convsdk
