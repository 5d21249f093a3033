/*
 * Builds the warning, error and assertion reports used by the stream and vector code. A message
 * object writes its prefix when constructed, gathers text through the stream operator and acts in
 * its destructor: a warning prints, an error prints and then throws. A failed assertion prints and
 * aborts, so no caller can catch it.
 */
#include "common/engine_core/kaldi/kaldi_error.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace quor {
namespace kaldi {

namespace {

void WritePrefix(std::ostream& os, const char* level, const char* operation, const char* file,
                 int line) {
  os << level << " (" << (operation != nullptr ? operation : "") << "():" << GetShortFileName(file)
     << ":" << line << ") ";
}

}  // namespace

// Finds the last slash, then walks back to the one before it: a/b/c.cc gives b/c.cc, while
// kaldi/io-funcs comes back whole.
const char* GetShortFileName(const char* path) {
  if (path == nullptr) return "";
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) return path;
  for (const char* p = last; p != path;) {
    --p;
    if (*p == '/') return p + 1;
  }
  return path;
}

KaldiWarnMessage::KaldiWarnMessage(const char* operation, const char* file, int line) {
  WritePrefix(stream_, "WARNING", operation, file, line);
}

KaldiWarnMessage::~KaldiWarnMessage() {
  std::cerr << stream_.str() << '\n';
  std::cerr.flush();
}

// The count taken here lets the destructor notice an exception that began while the message was
// being built.
KaldiErrorMessage::KaldiErrorMessage(const char* operation, const char* file, int line)
    : uncaught_at_start_(std::uncaught_exceptions()) {
  WritePrefix(stream_, "ERROR", operation, file, line);
}

// Destructors are noexcept by default, so without noexcept(false) the throw would terminate the
// process.
KaldiErrorMessage::~KaldiErrorMessage() noexcept(false) {
  std::string text = stream_.str();
  std::cerr << text << '\n';
  std::cerr.flush();
  // Throwing while another exception unwinds would end the process.
  if (std::uncaught_exceptions() > uncaught_at_start_) return;
  throw std::runtime_error(text);
}

void KaldiAssertFailure_(const char* operation, const char* file, int line, const char* condition) {
  std::cerr << "KALDI_ASSERT: at " << (operation != nullptr ? operation : "") << ":"
            << GetShortFileName(file) << ":" << line
            << ", failed: " << (condition != nullptr ? condition : "") << '\n';
  std::cerr.flush();
  std::abort();
}

}  // namespace kaldi
}  // namespace quor
