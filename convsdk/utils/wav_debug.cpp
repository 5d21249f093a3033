#include "convsdk/utils/wav_debug.h"

#include <cstring>
#include <exception>

#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "WaveDebug";

}  // namespace

bool BuildDebugFileName(const std::string& start_text, const std::string& file_stem, int count,
                        const char* ext, std::string* name, std::string* error) {
  const std::string stem = SanitizeFileId(file_stem);
  if (stem.empty()) {
    *error = "unusable debug file stem \"" + file_stem + "\"";
    return false;
  }
  if (start_text.empty()) {
    *name = stem + "." + ext;
    return true;
  }
  const std::string start = SanitizeFileId(start_text);
  if (start.empty()) {
    *error = "unusable debug start time \"" + start_text + "\"";
    return false;
  }
  *name = start + "/" + stem + "_" + std::to_string(count) + "." + ext;
  return true;
}

WavDebug::~WavDebug() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
}

void WavDebug::SetDebugMode(bool enabled, const std::string& debug_dir,
                            const std::string& file_stem) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
  debug_dir_ = debug_dir;
  file_stem_ = file_stem;
}

void WavDebug::Start(const char* start_text, int sample_rate, int bits, int channels) {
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
  if (!BuildDebugFileName(start_text, file_stem_, start_count_, "wav", &name, &error)) {
    logsdk::Log::e(kTag, __LINE__, "%s", error.c_str());
    return;
  }
  logsdk::Log::d(kTag, __LINE__, "saving path %s, current wav name %s", debug_dir_.c_str(),
                 name.c_str());
  path_ = Path::Combine(debug_dir_, name);
  logsdk::Log::i(kTag, __LINE__, "open debug file %s to write", path_.c_str());
  file_.reset();  // completes the previous dump
  try {
    file_.reset(new WavOutFile(path_.c_str(), sample_rate, bits, channels));
  } catch (const std::exception& e) {
    logsdk::Log::i(kTag, __LINE__, "create wavout file %s failed with msg: %s", path_.c_str(),
                   e.what());
    file_.reset();
  }
}

int WavDebug::Write(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !file_ || bytes == nullptr || len < 2) return 0;
  const int count = len / 2;
  // The bytes may be unaligned; copy them into whole samples first.
  scratch_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint8_t lo = static_cast<uint8_t>(bytes[2 * i]);
    const uint8_t hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    scratch_[static_cast<size_t>(i)] = static_cast<short>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return WriteLocked(scratch_.data(), count);
}

int WavDebug::Write(const short* samples, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(samples, count);
}

int WavDebug::WriteLocked(const short* samples, int count) {
  if (!enabled_ || !file_) return 0;
  try {
    return file_->Write(samples, count);
  } catch (const std::exception& e) {
    logsdk::Log::i(kTag, __LINE__, "write wavout file %s failed with msg: %s", path_.c_str(),
                   e.what());
    return 0;
  }
}

void WavDebug::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !file_) return;
  file_.reset();
  logsdk::Log::i(kTag, __LINE__, "close debug file %s", path_.c_str());
}

std::string WavDebug::GetDebugWavPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

}  // namespace convsdk
