// A folder of the run's own under /tmp for the targets that hand files to the code they drive;
// removed with everything in it when the run ends.
#ifndef TESTS_FUZZ_FUZZ_TEMP_DIR_H_
#define TESTS_FUZZ_FUZZ_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_temp {

class Dir {
 public:
  explicit Dir(const std::string& stem) {
    std::string pattern = "/tmp/" + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    path_ = pattern;
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzz_temp

#endif  // TESTS_FUZZ_FUZZ_TEMP_DIR_H_
