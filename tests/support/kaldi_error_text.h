#ifndef TESTS_SUPPORT_KALDI_ERROR_TEXT_H_
#define TESTS_SUPPORT_KALDI_ERROR_TEXT_H_

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "support/cerr_capture.h"

namespace testing_support {
inline namespace kaldi_error_text {

// Replaces the line number of every "(op():file:123) " prefix by N, so texts compare exactly
// whatever line raised them.
inline std::string WithoutLineNumbers(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("():", i);
    if (open == std::string::npos) break;
    size_t colon = text.find(':', open + 3);
    if (colon == std::string::npos) break;
    size_t digits = colon + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    if (digits == colon + 1 || digits >= text.size() || text[digits] != ')') {
      out.append(text, i, colon + 1 - i);
      i = colon + 1;
      continue;
    }
    out.append(text, i, colon + 1 - i);
    out += "N";
    i = digits;
  }
  out.append(text, i, std::string::npos);
  return out;
}

// Runs `fn`, which must raise a Kaldi error. Checks that standard error received exactly the
// error's text and a newline (after any earlier lines, returned in `before` when given), and
// returns the text with its line number replaced by N. Returns "<no error>" otherwise.
template <class Fn>
std::string KaldiErrorOf(Fn&& fn, std::string* before = nullptr) {
  CerrCapture capture;
  try {
    fn();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    const std::string printed = capture.Text();
    const std::string tail = what + "\n";
    EXPECT_GE(printed.size(), tail.size()) << printed;
    if (printed.size() >= tail.size()) {
      EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
      if (before != nullptr)
        *before = WithoutLineNumbers(printed.substr(0, printed.size() - tail.size()));
    }
    return WithoutLineNumbers(what);
  }
  return "<no error>";
}

}  // namespace kaldi_error_text
}  // namespace testing_support

#endif  // TESTS_SUPPORT_KALDI_ERROR_TEXT_H_
