#include "convsdk/utils/file_debug.h"

#include <cerrno>
#include <cstring>

#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/wav_debug.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "WaveDebug";

}  // namespace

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
  enabled_ = enabled;
  debug_dir_ = debug_dir;
  file_stem_ = file_stem;
}

void FileDebug::Start(const char* start_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  if (start_text == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "debug start time is null");
    return;
  }
  if (last_start_ == start_text) {
    ++start_count_;
  } else {
    start_count_ = 0;
    last_start_ = start_text;
  }
  std::string name;
  std::string error;
  if (!BuildDebugFileName(start_text, file_stem_, start_count_, ext_, &name, &error)) {
    logsdk::Log::e(kTag, __LINE__, "%s", error.c_str());
    return;
  }
  logsdk::Log::d(kTag, __LINE__, "saving path %s, current wav name %s", debug_dir_.c_str(),
                 name.c_str());
  path_ = Path::Combine(debug_dir_, name);
  logsdk::Log::i(kTag, __LINE__, "open debug file %s to write", path_.c_str());
  fp_.reset();
  Directory::Create(path_.c_str());
  fp_.reset(fopen(path_.c_str(), mode_));
  if (!fp_) {
    logsdk::Log::i(kTag, __LINE__, "open debug file %s failed: %s", path_.c_str(),
                   strerror(errno));
  }
}

int FileDebug::Write(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !binary_ || !fp_ || bytes == nullptr || len < 1) return 0;
  return static_cast<int>(fwrite(bytes, 1, static_cast<size_t>(len), fp_.get()));
}

int FileDebug::Write(const float* values, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !fp_) return 0;
  if (count > 0 && values == nullptr) return 0;
  if (binary_) {
    if (count < 1) return 0;
    return static_cast<int>(fwrite(values, sizeof(float), static_cast<size_t>(count), fp_.get()));
  }
  int written = 0;
  for (int i = 0; i < count; ++i) {
    if (fprintf(fp_.get(), "%.3f, ", values[i]) > 0) ++written;
  }
  fputc('\n', fp_.get());
  return written;
}

void FileDebug::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  if (fp_) {
    fp_.reset();
    logsdk::Log::i(kTag, __LINE__, "close debug file %s", path_.c_str());
  }
}

std::string FileDebug::GetDebugFilePath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

}  // namespace convsdk
