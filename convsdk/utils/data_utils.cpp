/*
 * Converts 16-bit PCM between bytes and samples, measures its loudness, takes one channel out of
 * stereo, and sizes or deletes directory trees. The tree work runs in two recursive helpers,
 * SizeOf and RemoveAt, which look up each entry relative to an open descriptor of its parent; the
 * path text they carry along serves log lines, the log-name match and the records.
 * CalculateDirectorySize and RmDir check the starting path and hand over to them. The only shared
 * state is debug_info, which SizeOf fills in time order.
 */
#include "convsdk/utils/data_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "convsdk/utils/log.h"

namespace convsdk {

std::vector<DirFileInfo> DataUtils::debug_info;

namespace {

constexpr const char* kTag = "DataUtils";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `name` under `parent_fd` as a directory; unless `follow`, a symbolic link (even one
// swapped in after the type check) is refused rather than entered.
DirHandle OpenDirNoFollow(int parent_fd, const char* name, bool follow = false) {
  const int fd = openat(parent_fd, name,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return DirHandle();
  // On success the stream owns `fd` and DirCloser's closedir closes it; only after a failure is it
  // still ours to close.
  DIR* d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return DirHandle(d);
}

// Without this check the recursive walks would enter the directory itself again and climb into its
// parent.
bool IsDotOrDotDot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Sums the entries of `d` (whose path text is `path`); records them when `record`.
// A subdirectory that cannot be opened adds nothing.
uint64_t SizeOf(DIR* d, const std::string& path, int depth, bool record,
                const std::string& log_name) {
  uint64_t total = 0;
  const int fd = dirfd(d);
  while (struct dirent* ent = readdir(d)) {
    if (IsDotOrDotDot(ent->d_name)) continue;
    const std::string child = path + "/" + ent->d_name;
    struct stat st;
    if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logsdk::Log::w(kTag, __LINE__, "stat %s failed: %s", child.c_str(), strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The starting directory has depth 0, so directories down to level 32 are entered and one at
      // level 33 is not. This also bounds the descriptors held open, one per level.
      if (depth + 1 > DataUtils::kMaxDepth) {
        logsdk::Log::w(kTag, __LINE__, "%s is nested too deep, not sized", child.c_str());
      } else if (DirHandle sub = OpenDirNoFollow(fd, ent->d_name)) {
        // Passing false keeps deeper entries out of debug_info: only direct entries of the
        // starting directory are recorded, and a subdirectory's record holds its own st_size, not
        // this sum.
        total += SizeOf(sub.get(), child, depth + 1, false, log_name);
      } else {
        logsdk::Log::w(kTag, __LINE__, "opendir %s failed: %s", child.c_str(), strerror(errno));
      }
    } else if (!log_name.empty() && child.find(log_name) != std::string::npos) {
      continue;  // the engine log is governed by its own rotation
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
    if (record) {
      DirFileInfo info;
      info.time = static_cast<int64_t>(st.st_mtime);
      info.size = static_cast<int64_t>(st.st_size);
      info.path = child;
      auto& list = DataUtils::debug_info;
      // Inserting at the lower bound keeps the list sorted without a separate sort: with times 10,
      // 20, 30 held, a new 20 goes to index 1, ahead of the older 20.
      auto pos = std::lower_bound(list.begin(), list.end(), info.time,
                                  [](const DirFileInfo& a, int64_t t) { return a.time < t; });
      list.insert(pos, std::move(info));
    }
  }
  return total;
}

// Removes the entry `name` under `parent_fd` (path text `path`); false on any failure.
bool RemoveAt(int parent_fd, const char* name, const std::string& path, int depth) {
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    logsdk::Log::e(kTag, __LINE__, "get directory stat error");
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > DataUtils::kMaxDepth) {
      logsdk::Log::e(kTag, __LINE__, "%s is nested too deep, not removed", path.c_str());
      return false;
    }
    bool ok = true;
    {
      DirHandle d = OpenDirNoFollow(parent_fd, name);
      if (!d) {
        logsdk::Log::e(kTag, __LINE__, "opendir %s failed: %s", path.c_str(), strerror(errno));
        return false;
      }
      // Borrowed from the stream, which closes it at the end of this scope, before the directory
      // itself is unlinked.
      const int fd = dirfd(d.get());
      while (struct dirent* ent = readdir(d.get())) {
        if (IsDotOrDotDot(ent->d_name)) continue;
        // The call stands left of && so that the remaining entries are still removed after one has
        // failed; with the operands swapped, the first failure would end the removals.
        ok = RemoveAt(fd, ent->d_name, path + "/" + ent->d_name, depth + 1) && ok;
      }
    }
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
      logsdk::Log::w(kTag, __LINE__, "rmdir %s failed: %s", path.c_str(), strerror(errno));
      return false;
    }
    // Can still be false although the directory is gone, for example when an entry that failed
    // here was removed by someone else in the meantime.
    return ok;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    if (unlinkat(parent_fd, name, 0) != 0) {
      logsdk::Log::w(kTag, __LINE__, "remove %s failed: %s", path.c_str(), strerror(errno));
      return false;
    }
    return true;
  }
  logsdk::Log::e(kTag, __LINE__, "unknow file type!");
  return true;
}

}  // namespace

void DataUtils::ByteArrayToShortArray(const char* bytes, int len, short* out) {
  if (bytes == nullptr || out == nullptr || len < 2) return;
  // Through plain char, a byte such as 0xFF could sign-extend and overwrite the high byte in the
  // OR below. Building samples from single bytes also makes host byte order and alignment
  // irrelevant: 0x34 0x12 gives 0x1234.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  for (int i = 0; i < len / 2; ++i) {
    out[i] = static_cast<short>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  }
}

void DataUtils::ShortArrayToByteArray(const short* in, int count, char* out) {
  if (in == nullptr || out == nullptr) return;
  for (int i = 0; i < count; ++i) {
    // The unsigned copy makes the shift bring in zeros: -2 becomes 0xFFFE and is stored as 0xFE,
    // 0xFF.
    const auto v = static_cast<uint16_t>(in[i]);
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
}

void DataUtils::CalSoundLevelInDB(const char* pcm, int len, int* level, float* db) {
  if (pcm == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "CalSoundLevelInDB buffer is nullptr!");
    return;
  }
  float d;
  if (len < 1) {
    d = 1.0f;
    if (db != nullptr) *db = d;
    if (level != nullptr) *level = 100;
    return;
  }
  const unsigned samples = static_cast<unsigned>(len) / 2;
  const auto* b = reinterpret_cast<const unsigned char*>(pcm);
  // Starting at 1 keeps the logarithm finite for pure silence.
  float sum = 1.0f;
  // A lone byte is no sample: the quotient below is then infinite and clamps to 0 dB.
  for (unsigned i = 0; i < samples; ++i) {
    // Widened to int before the negation, so -32768 yields 32768, which a 16-bit value could not
    // hold.
    const int x = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    sum += static_cast<float>(x < 0 ? -x : x);
  }
  // Works on the mean absolute amplitude: a mean of 1000 gives 3 * 35.56 - 160, about -53.3 dB,
  // while a full-scale mean of 32767 lands slightly above 0 and is clamped.
  d = std::log10(sum / static_cast<float>(samples)) * 35.555557f - 160.0f;
  if (d > 0.0f) d = 0.0f;
  if (!(d >= -160.0f)) d = -160.0f;  // also catches NaN
  if (db != nullptr) *db = d;
  // Maps -160..0 linearly onto 0..100 and truncates: -53.3 dB becomes 66.
  if (level != nullptr) *level = static_cast<int>(d * 0.625f + 100.0f);
}

uint64_t DataUtils::CalculateDirectorySize(const char* root, const char* dir, bool reset) {
  // `root` is more than the fallback directory: when it is given, entries are recorded and `reset`
  // takes effect, even if `dir` is the one scanned. The list is cleared before the open, so a
  // failed scan leaves it empty.
  if (root != nullptr && reset) debug_info.clear();
  const char* scan = dir != nullptr ? dir : root;
  if (scan == nullptr) return UINT64_MAX;
  // The directory the caller names is used as given, even through a link; nothing below it is.
  DirHandle d = OpenDirNoFollow(AT_FDCWD, scan, true);
  if (!d) {
    logsdk::Log::e(kTag, __LINE__, "opendir %s failed: %s", scan, strerror(errno));
    return UINT64_MAX;
  }
  return SizeOf(d.get(), scan, 0, root != nullptr, logsdk::Log::FileTag());
}

int DataUtils::RmDir(const char* path) {
  if (path == nullptr) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) {
    // ENOTDIR means a leading component is not a directory, so the path cannot exist either; both
    // cases count as already removed.
    if (errno == ENOENT || errno == ENOTDIR) {
      logsdk::Log::w(kTag, __LINE__, "%s is not access", path);
      return 0;
    }
    logsdk::Log::e(kTag, __LINE__, "get directory stat error");
    return -1;
  }
  return RemoveAt(AT_FDCWD, path, path, 0) ? 0 : -1;
}

int DataUtils::GetChannelData(const uint8_t* in, int len, int channels, uint8_t* out,
                              int select) {
  if (in == nullptr || out == nullptr || len < 0) return 0;
  if (channels != 2 || (select != 0 && select != 1)) return len;
  // A stereo frame is 4 bytes, left sample first, and an incomplete last frame is dropped: `len`
  // 10 gives 2 frames and returns 4. For `select` 1, frame 1 copies input bytes 6 and 7 to output
  // bytes 2 and 3.
  const int frames = len / 4;
  for (int f = 0; f < frames; ++f) {
    out[2 * f] = in[4 * f + 2 * select];
    out[2 * f + 1] = in[4 * f + 2 * select + 1];
  }
  return frames * 2;
}

}  // namespace convsdk
