#ifndef CONVSDK_UTILS_DATA_UTILS_H_
#define CONVSDK_UTILS_DATA_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {

// One entry found by DataUtils::CalculateDirectorySize.
struct DirFileInfo {
  int64_t time = 0;  // modification time, seconds since 1970 (st_mtime)
  int64_t size = 0;  // bytes of the entry itself (st_size, links not followed)
  std::string path;  // "<dir>/<name>"
};

// PCM conversions, the sound level, debug-directory sizing and removal, channel extraction.
// Reentrant except CalculateDirectorySize (see there).
class DataUtils {
 public:
  // Entries of the last top-level CalculateDirectorySize, ascending by time (among equal
  // times the later-scanned entry first). Not locked: the debug-disk governance, its only
  // user, fills and reads it one call at a time.
  static std::vector<DirFileInfo> debug_info;

  // len / 2 little-endian 16-bit samples from `bytes` into `out` when len >= 2.
  static void ByteArrayToShortArray(const char* bytes, int len, short* out);
  // 2 * count little-endian bytes from `in` into `out`.
  static void ShortArrayToByteArray(const short* in, int count, char* out);

  // Sound level of 16-bit PCM (`len` bytes): `db` in -160..0 and `level` in 0..100.
  // A null `pcm` logs an error and changes nothing; len < 1 gives 1.0 dB and level 100.
  // A trailing odd byte is not read.
  static void CalSoundLevelInDB(const char* pcm, int len, int* level, float* db);

  // Total bytes of the files below `dir` (or `root` when `dir` is null), symbolic links
  // counted by their own size and never entered; files whose path holds the engine log's
  // file name ("debug.log") are skipped. With `root` given (the top call) each counted
  // entry is recorded in debug_info, which `reset` empties first. Returns UINT64_MAX when
  // the directory cannot be opened. `root`/`dir` itself may be a link to a directory.
  // Directories deeper than kMaxDepth levels are not entered. Not thread-safe (debug_info).
  static uint64_t CalculateDirectorySize(const char* root, const char* dir, bool reset);

  // Removes `path`: a directory with everything below it, a file, or a symbolic link (the
  // link itself; its target is never touched and links are never entered). Returns 0
  // when `path` does not exist or everything was removed, -1 when `path` cannot be
  // examined or something below it could not be removed (each failure is logged).
  static int RmDir(const char* path);

  // From interleaved 16-bit stereo (`channels` 2) copies the left (`select` 0) or right
  // (`select` 1) samples into `out` and returns the bytes written (len / 2 for whole
  // frames). Any other `channels` or `select` copies nothing and returns `len`; null
  // buffers or a negative `len` return 0.
  static int GetChannelData(const uint8_t* in, int len, int channels, uint8_t* out, int select);

  static constexpr int kMaxDepth = 32;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_DATA_UTILS_H_
