// The code under test logs and prints usage text for every bad input; a fuzz run would spend its
// time writing it.
#ifndef TESTS_FUZZ_FUZZ_QUIET_H_
#define TESTS_FUZZ_FUZZ_QUIET_H_

#include <cstdio>
#include <iostream>
#include <streambuf>

#include "convsdk/utils/log.h"

namespace fuzz_quiet {

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The SDK's log off and std::cerr swallowed, once per process.
inline void Silence() {
  static NullBuf null_buf;
  static const bool done = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    std::cerr.rdbuf(&null_buf);
    return true;
  }();
  (void)done;
}

}  // namespace fuzz_quiet

#endif  // TESTS_FUZZ_FUZZ_QUIET_H_
