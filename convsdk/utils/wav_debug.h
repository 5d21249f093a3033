#ifndef CONVSDK_UTILS_WAV_DEBUG_H_
#define CONVSDK_UTILS_WAV_DEBUG_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/debug_file_name.h"
#include "convsdk/utils/wav_out_file.h"

namespace convsdk {

// Debug dumper of 16-bit PCM into WAV files named from a debug directory, a start text and
// a file stem: "<dir>/<start>/<stem>_<n>.wav", where n counts repeated starts with the same
// start text (0, 1, 2, ...), or "<dir>/<stem>.wav" for an empty start text. The start text
// and the stem are used as single path components (characters outside [A-Za-z0-9._-]
// become '_'). The start text's sub-directory must exist. Nothing is written while the
// dumper is disabled. File errors are logged under "WaveDebug", never thrown.
// Thread-safe: every operation takes the dumper's mutex.
class WavDebug {
 public:
  WavDebug() = default;
  ~WavDebug();  // completes an open file
  WavDebug(const WavDebug&) = delete;
  WavDebug& operator=(const WavDebug&) = delete;

  void SetDebugMode(bool enabled, const std::string& debug_dir, const std::string& file_stem);
  // Completes the previous file and opens the next one; see the class comment.
  void Start(const char* start_text, int sample_rate, int bits, int channels);
  // Writes len / 2 little-endian 16-bit samples. Returns the samples written.
  int Write(const char* bytes, int len);
  // Writes `count` samples. Returns the samples written (0 when disabled or without a file).
  int Write(const short* samples, int count);
  // Completes and closes the current file.
  void Stop();
  // Path of the file Start opened last ("" before).
  std::string GetDebugWavPath();

 private:
  int WriteLocked(const short* samples, int count);

  std::mutex mutex_;
  DebugFileSeries files_;              // guarded by mutex_
  std::unique_ptr<WavOutFile> file_;   // guarded by mutex_
  std::vector<short> scratch_;         // guarded by mutex_; aligned copy of byte input
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_WAV_DEBUG_H_
