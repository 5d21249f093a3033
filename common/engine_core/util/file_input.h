#ifndef COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_
#define COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_

#include <fstream>
#include <string>

namespace quor {

// An input file with its path and mode. The owner reads through Stream() after Open(); the
// stream closes at the latest with the object. Single-threaded.
class FileInput {
 public:
  // Stores both; opens nothing. A null path is kept as empty (it never opens).
  FileInput(const char* path, bool binary);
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
  bool OpenStream();

  bool binary_;
  std::ifstream stream_;
  std::string path_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_FILE_INPUT_H_
