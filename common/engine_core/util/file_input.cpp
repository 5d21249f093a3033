#include "common/engine_core/util/file_input.h"

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/util/file_input";

}  // namespace

FileInput::FileInput(const char* path, bool binary)
    : binary_(binary), path_(path != nullptr ? path : "") {}

FileInput::~FileInput() = default;

bool FileInput::OpenStream() {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  const std::ios::openmode mode = binary_ ? std::ios::in | std::ios::binary : std::ios::in;
  if (!path_.empty()) stream_.open(path_.c_str(), mode);
  if (stream_.is_open()) return true;
  stream_.setstate(std::ios::failbit);
  return false;
}

int FileInput::Open() {
  if (OpenStream()) return kOk;
  convsdk::logsdk::LogMessage("Warning", "Open", kSource, __LINE__)
      << "unable to open the input file: \"" << path_ << "\"";
  return kOpenFailed;
}

void FileInput::OpenOrFail() {
  if (OpenStream()) return;
  convsdk::logsdk::LogMessage("Error", "OpenOrFail", kSource, __LINE__)
      << "unable to open the input file: \"" << path_ << "\"";
}

int FileInput::Close() {
  if (stream_.is_open()) stream_.close();
  return kOk;
}

}  // namespace quor
