/*
 * Writes debug output to a numbered series of files, one open at a time. The constructor fixes the
 * format, SetDebugMode supplies the naming settings, and Start must succeed before either Write
 * has a target. DebugFileSeries picks the path, while the owned FILE pointer doubles as the "is
 * open" flag that the writers test.
 */
#include "convsdk/utils/file_debug.h"

#include <cerrno>
#include <cstring>

#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "WaveDebug";

}  // namespace

// Extension and mode are kept as bare pointers, which is sound because they point at string
// literals.
FileDebug::FileDebug(bool binary, bool append)
    : binary_(binary),
      ext_(binary ? "bin" : "txt"),
      mode_(binary ? (append ? "ab+" : "wb") : (append ? "a+" : "w")) {}

FileDebug::~FileDebug() {
  std::lock_guard<std::mutex> lock(mutex_);
  fp_.reset();
}

void FileDebug::SetDebugMode(bool enabled, const std::string& debug_dir,
                             const std::string& file_stem) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.Set(enabled, debug_dir, file_stem);
}

void FileDebug::Start(const char* start_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returning here leaves a previously opened file in place, so later writes still go to it.
  if (!files_.enabled() || !files_.Next(start_text, ext_)) return;
  const std::string& path = files_.path();
  fp_.reset();
  Directory::Create(path.c_str());
  fp_.reset(fopen(path.c_str(), mode_));
  if (!fp_) {
    logsdk::Log::i(kTag, __LINE__, "open debug file %s failed: %s", path.c_str(),
                   strerror(errno));
  }
}

int FileDebug::Write(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_.enabled() || !binary_ || !fp_ || bytes == nullptr || len < 1) return 0;
  return static_cast<int>(fwrite(bytes, 1, static_cast<size_t>(len), fp_.get()));
}

int FileDebug::Write(const float* values, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_.enabled() || !fp_) return 0;
  if (count > 0 && values == nullptr) return 0;
  if (binary_) {
    if (count < 1) return 0;
    return static_cast<int>(fwrite(values, sizeof(float), static_cast<size_t>(count), fp_.get()));
  }
  int written = 0;
  // Values {1.5, 2} give "1.500, 2.000, " plus a newline and return 2; a count of 0 writes just
  // the newline.
  for (int i = 0; i < count; ++i) {
    if (fprintf(fp_.get(), "%.3f, ", values[i]) > 0) ++written;
  }
  fputc('\n', fp_.get());
  return written;
}

void FileDebug::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_.enabled()) return;
  if (fp_) {
    fp_.reset();
    logsdk::Log::i(kTag, __LINE__, "close debug file %s", files_.path().c_str());
  }
}

std::string FileDebug::GetDebugFilePath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.path();
}

}  // namespace convsdk
