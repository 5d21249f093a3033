#ifndef TESTS_SUPPORT_CERR_CAPTURE_H_
#define TESTS_SUPPORT_CERR_CAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

namespace testing_support {

// Collects what is written through std::cerr while it lives (the stream, not file
// descriptor 2). Not nestable; one thread.
class CerrCapture {
 public:
  CerrCapture() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(saved_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string Text() const { return text_.str(); }
  void Clear() { text_.str(std::string()); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CERR_CAPTURE_H_
