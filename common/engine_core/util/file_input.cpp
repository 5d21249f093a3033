/*
 * Opens an input file through the size- and type-checked convsdk helper and keeps the stream for
 * its owner to read. Both opening calls share OpenStream and differ in log level and in whether
 * they return a code.
 */
#include "common/engine_core/util/file_input.h"

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/util/file_input";

}  // namespace

FileInput::FileInput(const char* path, bool binary, uint64_t max_bytes, const char* kind)
    : binary_(binary),
      max_bytes_(max_bytes),
      kind_(kind != nullptr ? kind : "model file"),
      path_(path != nullptr ? path : "") {}

FileInput::~FileInput() = default;

bool FileInput::OpenStream(bool* refused) {
  *refused = false;
  const std::ios::openmode mode = binary_ ? std::ios::in | std::ios::binary : std::ios::in;
  if (!path_.empty()) return convsdk::OpenInputStream(path_, max_bytes_, kind_, &stream_, mode, refused);
  // An empty path never reaches the helper, so the stream is closed and marked failed by hand; a
  // caller testing Stream() then sees the failure.
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  stream_.setstate(std::ios::failbit);
  return false;
}

int FileInput::Open() {
  bool refused = false;
  if (OpenStream(&refused)) return kOk;
  // A refusal has logged its own line, naming the file and why.
  if (!refused) {
    convsdk::logsdk::LogMessage("Warning", "Open", kSource, __LINE__)
        << "unable to open the input file: \"" << path_ << "\"";
  }
  return kOpenFailed;
}

void FileInput::OpenOrFail() {
  bool refused = false;
  // OpenStream runs first and sets refused before the right side reads it; a refusal is already
  // logged.
  if (OpenStream(&refused) || refused) return;
  convsdk::logsdk::LogMessage("Error", "OpenOrFail", kSource, __LINE__)
      << "unable to open the input file: \"" << path_ << "\"";
}

int FileInput::Close() {
  if (stream_.is_open()) stream_.close();
  return kOk;
}

}  // namespace quor
