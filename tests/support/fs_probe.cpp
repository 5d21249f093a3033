/*
 * Checks paths and runs shell commands for tests.
 */
#include "support/fs_probe.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

namespace testing_support {

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, not its target.
  return ::lstat(path.c_str(), &st) == 0;
}

int RunShell(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  // Appending by fread's count keeps zero bytes in the output.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
