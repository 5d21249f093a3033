#ifndef COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_
#define COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_

#include <cstdint>
#include <fstream>
#include <string>

#include "convsdk/utils/input_limits.h"

namespace quor {

// An input file with its path and mode. The owner reads through Stream() after Open(); the
// stream closes at the latest with the object. Single-threaded.
class FileInput {
 public:
  // Stores them; opens nothing. A null path is kept as empty (it never opens). A file that is
  // not a regular one or is larger than `max_bytes` is refused at Open, naming it as `kind`.
  FileInput(const char* path, bool binary,
            uint64_t max_bytes = convsdk::limits::kMaxNetworkFileBytes,
            const char* kind = "model file");
  ~FileInput();
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  // Opens the path for reading (binary mode when asked): kOk, or a Warning and kOpenFailed.
  int Open();
  // The same opening with an Error on failure; the caller tests Stream() afterwards.
  void OpenOrFail();
  // Closes the stream (a failed close leaves it failed). Always kOk.
  int Close();

  std::ifstream& Stream() { return stream_; }
  const std::string& Path() const { return path_; }
  bool Binary() const { return binary_; }

 private:
  // False when the file could not be opened; `*refused` tells whether it was refused.
  bool OpenStream(bool* refused);

  bool binary_;
  uint64_t max_bytes_;
  const char* kind_;
  std::ifstream stream_;
  std::string path_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_
