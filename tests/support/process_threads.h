#ifndef TESTS_SUPPORT_PROCESS_THREADS_H_
#define TESTS_SUPPORT_PROCESS_THREADS_H_

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

// The names of this process's threads, as the kernel keeps them (at most 15 characters).
inline std::vector<std::string> ProcessThreadNames() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PROCESS_THREADS_H_
