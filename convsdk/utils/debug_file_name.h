#ifndef CONVSDK_UTILS_DEBUG_FILE_NAME_H_
#define CONVSDK_UTILS_DEBUG_FILE_NAME_H_

#include <string>

namespace convsdk {

// Builds the dump file name "<start>/<stem>_<count>.<ext>" (or "<stem>.<ext>" for an empty
// start text) from sanitised components. Returns false, with `error` set, when a non-empty
// start text or the stem has no usable characters.
bool BuildDebugFileName(const std::string& start_text, const std::string& file_stem, int count,
                        const char* ext, std::string* name, std::string* error);

// The file series of one debug dumper (WavDebug, FileDebug): the switch, the directory, the
// stem and the path of the current file. A start with the same start text as the one before
// numbers the next file (0, 1, 2, ...); another start text restarts at 0. Logs under
// "WaveDebug". Not thread-safe: the owning dumper guards it with its own mutex.
class DebugFileSeries {
 public:
  void Set(bool enabled, const std::string& debug_dir, const std::string& file_stem);
  bool enabled() const { return enabled_; }
  // Moves to the next file for `start_text` with extension `ext` and logs its path. False,
  // with an error line and the path unchanged, for a null start text or unusable names.
  bool Next(const char* start_text, const char* ext);
  // Path of the file Next chose last ("" before).
  const std::string& path() const { return path_; }

 private:
  bool enabled_ = false;
  std::string file_stem_;
  std::string debug_dir_;
  std::string path_;
  std::string last_start_;
  int start_count_ = 0;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_DEBUG_FILE_NAME_H_
