#ifndef CONVSDK_UTILS_FILE_DEBUG_H_
#define CONVSDK_UTILS_FILE_DEBUG_H_

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/utils/debug_file_name.h"

namespace convsdk {

// Debug dumper of raw bytes or numbers into "<dir>/<start>/<stem>_<n>.bin" (binary) or
// ".txt" (text), named like WavDebug's files; the directories are created as needed.
// Binary mode writes bytes and native floats; text mode writes floats as "%.3f, " with a
// newline per call and ignores byte writes. Nothing is written while disabled or without an
// open file. Logs under "WaveDebug". Thread-safe: every operation takes the dumper's mutex.
class FileDebug {
 public:
  FileDebug(bool binary, bool append);
  ~FileDebug();
  FileDebug(const FileDebug&) = delete;
  FileDebug& operator=(const FileDebug&) = delete;

  void SetDebugMode(bool enabled, const std::string& debug_dir, const std::string& file_stem);
  // Closes the previous file and opens the next one.
  void Start(const char* start_text);
  // Binary mode only: writes `len` bytes. Returns the bytes written.
  int Write(const char* bytes, int len);
  // Writes `count` floats (see the class comment). Returns the values written.
  int Write(const float* values, int count);
  void Stop();
  // Path of the file Start opened last ("" before).
  std::string GetDebugFilePath();

 private:
  struct FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
  };

  std::mutex mutex_;
  DebugFileSeries files_;                  // guarded by mutex_
  std::unique_ptr<FILE, FileCloser> fp_;   // guarded by mutex_
  const bool binary_;
  const char* const ext_;
  const char* const mode_;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_FILE_DEBUG_H_
