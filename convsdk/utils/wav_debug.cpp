/*
 * Passes PCM from callers to one WAV file at a time while debug mode is on. Start takes the next
 * path from the file series and opens the file, both Write overloads end in WriteLocked, and Stop
 * or the destructor drops the file object, whose own destructor completes the header. One mutex
 * guards the series, the file and the scratch buffer.
 */
#include "convsdk/utils/wav_debug.h"

#include <cstring>
#include <exception>

#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "WaveDebug";

}  // namespace

WavDebug::~WavDebug() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
}

void WavDebug::SetDebugMode(bool enabled, const std::string& debug_dir,
                            const std::string& file_stem) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.Set(enabled, debug_dir, file_stem);
}

void WavDebug::Start(const char* start_text, int sample_rate, int bits, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Next runs before the old file is dropped, so when it refuses, the previous dump stays open and
  // goes on taking samples.
  if (!files_.enabled() || !files_.Next(start_text, "wav")) return;
  file_.reset();  // completes the previous dump
  try {
    file_.reset(new WavOutFile(files_.path().c_str(), sample_rate, bits, channels));
  } catch (const std::exception& e) {
    logsdk::Log::i(kTag, __LINE__, "create wavout file %s failed with msg: %s",
                   files_.path().c_str(), e.what());
    file_.reset();
  }
}

int WavDebug::Write(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_.enabled() || !file_ || bytes == nullptr || len < 2) return 0;
  // An odd last byte is dropped: 5 bytes give 2 samples.
  const int count = len / 2;
  // The bytes may be unaligned; copy them into whole samples first.
  scratch_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Going through uint8_t stops a negative char from spreading its sign over the high byte.
    // Bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF gives -1.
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

// The caller must hold mutex_. It is not recursive, so the byte overload calls this function and
// not the public Write.
int WavDebug::WriteLocked(const short* samples, int count) {
  if (!files_.enabled() || !file_) return 0;
  try {
    return file_->Write(samples, count);
  } catch (const std::exception& e) {
    logsdk::Log::i(kTag, __LINE__, "write wavout file %s failed with msg: %s",
                   files_.path().c_str(), e.what());
    return 0;
  }
}

void WavDebug::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_.enabled() || !file_) return;
  file_.reset();
  logsdk::Log::i(kTag, __LINE__, "close debug file %s", files_.path().c_str());
}

std::string WavDebug::GetDebugWavPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.path();
}

}  // namespace convsdk
