/*
 * Passes itself to the engine log as callback user data, so lines handed to the static callback
 * land in a list that the other methods read under the same mutex.
 */
#include "support/codec_log_capture.h"

#include "convsdk/utils/log.h"

namespace testing_support {

CodecLogCapture::CodecLogCapture() {
  convsdk::logsdk::Log::InitEventTrackLog(
      reinterpret_cast<void*>(
          static_cast<convsdk::ConvEventTrackCallback>(&CodecLogCapture::OnLine)),
      convsdk::logsdk::LogLevelVerbose, this);
}

CodecLogCapture::~CodecLogCapture() {
  // The log keeps the callback; a null user data makes it drop lines.
  convsdk::logsdk::Log::InitEventTrackLog(nullptr, convsdk::logsdk::LogLevelNone, nullptr);
}

void CodecLogCapture::OnLine(convsdk::ConvLogLevel /*level*/, const char* line, void* self) {
  // After the destructor has run, self arrives as null and the line is dropped without touching
  // the dead object.
  if (self == nullptr || line == nullptr) return;
  auto* capture = static_cast<CodecLogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.emplace_back(line);
}

std::vector<std::string> CodecLogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int CodecLogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void CodecLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing_support
