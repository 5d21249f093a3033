#ifndef COMMON_ENGINE_CORE_UTIL_FILE_OUTPUT_H_
#define COMMON_ENGINE_CORE_UTIL_FILE_OUTPUT_H_

#include <fstream>
#include <string>

namespace quor {

// An output file with its path and mode. The owner writes through Stream() after Open();
// the stream closes at the latest with the object. Single-threaded.
class FileOutput {
 public:
  // Stores both; opens nothing. A null path is kept as empty (it never opens).
  FileOutput(const char* path, bool binary);
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Creates the missing directories on the way to the path, then opens it for writing,
  // truncating an existing file (binary mode when asked): kOk, or an Error and kOpenFailed.
  int Open();
  // Closes the stream (a failed close, such as a final flush that fails, leaves it failed).
  void Close();

  std::ofstream& Stream() { return stream_; }
  const std::string& Path() const { return path_; }
  bool Binary() const { return binary_; }

 private:
  bool binary_;
  std::ofstream stream_;
  std::string path_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_FILE_OUTPUT_H_
