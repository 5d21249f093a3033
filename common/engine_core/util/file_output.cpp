/*
 * Opens an output file for writing, replacing its earlier contents, and leaves the stream failed
 * when that does not work.
 */
#include "common/engine_core/util/file_output.h"

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/util/file_output";

}  // namespace

FileOutput::FileOutput(const char* path, bool binary)
    : binary_(binary), path_(path != nullptr ? path : "") {}

FileOutput::~FileOutput() = default;

int FileOutput::Open() {
  // Opening a stream that is still open fails, so a repeated Open closes it first and clears old
  // error flags.
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  if (!path_.empty()) {
    convsdk::Directory::Create(path_.c_str());
    std::ios::openmode mode = std::ios::out | std::ios::trunc;
    if (binary_) mode |= std::ios::binary;
    stream_.open(path_.c_str(), mode);
  }
  if (stream_.is_open()) return kOk;
  // Needed for the empty path, where no open was tried and the cleared stream would still look
  // good.
  stream_.setstate(std::ios::failbit);
  convsdk::logsdk::LogMessage("Error", "Open", kSource, __LINE__)
      << "unable to open the file: " << path_;
  return kOpenFailed;
}

void FileOutput::Close() {
  if (stream_.is_open()) stream_.close();
}

}  // namespace quor
