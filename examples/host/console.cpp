/*
 * Prints stamped or raw text to one stream under a mutex, flushing after each call.
 */
#include "host/console.h"

namespace example {

Console::Console(FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

double Console::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Console::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stamp is taken under the lock, so lines appear in time order.
  std::fprintf(out_, "[%7.3f] %s\n", Seconds(), text.c_str());
  std::fflush(out_);
}

void Console::Raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace example
