#ifndef EXAMPLES_HOST_CONSOLE_H_
#define EXAMPLES_HOST_CONSOLE_H_

// The example host's console: whole lines on standard output, each stamped with the seconds
// since the console was made. Thread-safe (the engine's callback thread and the streaming
// thread both print).

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace example {

class Console {
 public:
  explicit Console(FILE* out = stdout);
  // "[  1.234] text\n", flushed.
  void Line(const std::string& text);
  // The text as is, without a stamp, flushed.
  void Raw(const std::string& text);
  double Seconds() const;

 private:
  FILE* out_;
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace example

#endif  // EXAMPLES_HOST_CONSOLE_H_
