#ifndef TESTS_SUPPORT_FS_PROBE_H_
#define TESTS_SUPPORT_FS_PROBE_H_

#include <string>

namespace testing_support {

// True when something (a symbolic link too, even a dangling one) stands at `path`.
bool PathExists(const std::string& path);

// Runs `command` through /bin/sh with standard error joined to standard output, appends the
// output to `*out` and returns the exit status (-1 when it could not run or was killed).
int RunShell(const std::string& command, std::string* out);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FS_PROBE_H_
