/*
 * Checks the text helpers: reading lines from a C file, splitting, converting to floats, trimming,
 * and picking out Chinese characters, ASCII letters and digits. Most cases are tables of input and
 * expected output. Output variables often start with a stale value, which shows whether a helper
 * replaces or keeps what it was given. CFile and AllLines supply the file, the buffer and the
 * captured error text for the line reader.
 */
#include "common/engine_core/base/text_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// A read-only C file holding `content`, closed with the object.
class CFile {
 public:
  explicit CFile(const std::string& content) {
    path_ = dir_.File("lines.txt");
    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // failure is recorded and the code goes on.
    EXPECT_TRUE(testing_support::WriteFile(path_, content));
    file_ = fopen(path_.c_str(), "rb");
  }
  // The destructor body runs before the members are destroyed, so the file is closed before its
  // directory object goes away.
  ~CFile() {
    if (file_ != nullptr) fclose(file_);
  }
  FILE* get() { return file_; }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  FILE* file_ = nullptr;
};

// Every line GetLine gives for `content` with a buffer of `size` bytes, and the text it
// writes to standard error.
Strings AllLines(const std::string& content, int size, std::string* notes) {
  CFile file(content);
  // Filled with 'x' so that the empty buffer at end of file is seen to be written by GetLine, even
  // when the file has no line at all.
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  Strings lines;
  testing_support::StderrCapture err;
  while (quor::GetLine(file.get(), buffer.data(), size) != nullptr)
    lines.emplace_back(buffer.data());
  EXPECT_EQ(buffer[0], '\0');  // at end of file the buffer is left empty
  *notes = err.Stop();
  return lines;
}

TEST(GetLineTest, StripsLineEndsAndSplitsOverlongLines) {
  struct Case {
    const char* content;
    int size;
    Strings lines;
    const char* notes;
  };
  // A buffer of 8 holds 7 characters and the closing zero, so "abcdefghij" comes out as "abcdefg"
  // and "hij" with one note. Only one carriage return is removed from a line end: "a\r\r\n" leaves
  // "a\r".
  const Case cases[] = {
      {"one\r\ntwo\n\nthree", 64, {"one", "two", "", "three"}, ""},
      {"cr only\r", 64, {"cr only"}, ""},
      {"a\r\r\n", 64, {"a\r"}, ""},
      {"", 64, {}, ""},
      {"abcdefghij\n", 8, {"abcdefg", "hij"}, "input line too long (max. 7 characters allowed"},
      // A line of size - 2 characters and its line feed fills the buffer too.
      {"abcdef\nxy\n", 8, {"abcdef", "xy"}, "input line too long (max. 7 characters allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string notes;
    EXPECT_EQ(AllLines(c.content, c.size, &notes), c.lines);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST(GetLineTest, NullFileOrBufferGivesNull) {
  char buffer[8] = "stale";
  EXPECT_EQ(quor::GetLine(nullptr, buffer, sizeof(buffer)), nullptr);
  // Even without a file the buffer is emptied, so a caller does not read the old text again.
  EXPECT_EQ(buffer[0], '\0');
  CFile file("line\n");
  EXPECT_EQ(quor::GetLine(file.get(), nullptr, 8), nullptr);
  EXPECT_EQ(quor::GetLine(file.get(), buffer, 0), nullptr);
}

TEST(SplitStringToVectorTest, Table) {
  struct Case {
    const char* text;
    const char* delim;
    bool omit;
    Strings out;
  };
  // The delimiter text is a set of single characters, not one long separator. An empty text gives
  // one empty item, or none when empty items are left out. With an empty or null set the text
  // stays whole.
  const Case cases[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a,b,", ",", false, {"a", "b", ""}},
      {"a,b,", ",", true, {"a", "b"}},
      {"", ",", false, {""}},
      {"", ",", true, {}},
      {",", ",", false, {"", ""}},
      {"a b\tc", " \t", false, {"a", "b", "c"}},
      {"a|b&c", "|&", true, {"a", "b", "c"}},
      {"no delimiter", "", false, {"no delimiter"}},
      {"no delimiter", nullptr, true, {"no delimiter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + (c.delim ? c.delim : "(null)"));
    // The old item has to be gone afterwards: the result replaces the content and is not appended
    // to it.
    Strings out = {"stale"};
    quor::SplitStringToVector(c.text, c.delim, c.omit, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(SplitStringToFloatsTest, Table) {
  struct Case {
    std::string text;
    const char* delim;
    bool omit;
    bool ok;
    std::vector<float> out;
  };
  // A text that starts with a zero byte gives an empty list and success, although more bytes
  // follow. Its literal is split because "\01" would be read as a single octal escape.
  const Case cases[] = {
      {"1.0, 2", ", ", true, true, {1.0f, 2.0f}},
      {"1.0, 2", ",", false, true, {1.0f, 2.0f}},  // " 2" keeps its blank, which converts
      {"", ",", false, true, {}},
      {std::string("\0"
                   "1,2",
                   4),
       ",",
       false,
       true,
       {}},
      {"0.5|0.25&1e1\t-3", "|&,\t", true, true, {0.5f, 0.25f, 10.0f, -3.0f}},
      {"1,,2", ",", false, false, {1.0f, 0.0f, 0.0f}},  // the empty item fails; later unset
      {"1,x,3", ",", true, false, {1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> out = {9.0f};
    EXPECT_EQ(quor::SplitStringToFloats<float>(c.text, c.delim, c.omit, &out), c.ok);
    // The size is checked after a failure too: "1,,2" fails at its second item, yet the vector has
    // 3 elements.
    ASSERT_EQ(out.size(), c.out.size());
    // After a failure only the elements before the bad item are defined.
    const size_t checked = c.ok ? out.size() : 1;
    for (size_t i = 0; i < checked; ++i) EXPECT_EQ(out[i], c.out[i]);
  }
  EXPECT_THROW(quor::SplitStringToFloats<float>("1", ",", true, nullptr), std::runtime_error);
}

TEST(ConvertStringToRealTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    float value;
  };
  // White space around the number is allowed but any other rest is refused, including a zero byte
  // counted in the length. 1e400 is refused because it is beyond the range of float.
  const Case cases[] = {
      {" 2.5 ", true, 2.5f},
      {"\t-1e-3\n", true, -0.001f},
      {"0x10", true, 16.0f},
      {"2.5x", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"1e400", false, 0},
      {"abc", false, 0},
      {std::string("2.5\0", 4), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float out = 7.0f;
    EXPECT_EQ(quor::ConvertStringToReal(c.text, &out), c.ok);
    // On failure the output keeps its old value, here 7.
    EXPECT_EQ(out, c.ok ? c.value : 7.0f);
  }
}

TEST(TrimTest, RemovesTheSixWhiteSpaceBytesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rword \t\n\v\f\r", "word"},
      {"  inner  space  ", "inner  space"},
      {" \t \r\n", ""},
      {"", ""},
      {"\xa0x\xa0", "\xa0x\xa0"},  // a non-breaking space byte is not white space
  };
  for (const auto& c : cases) {
    std::string s = c.first;
    quor::Trim(&s);
    EXPECT_EQ(s, c.second);
  }
  // A null pointer is accepted and has no effect.
  quor::Trim(nullptr);
}

TEST(SplitStringOnFirstSpaceTest, Table) {
  struct Case {
    const char* text;
    const char* first;
    const char* rest;
  };
  // Leading white space is skipped, the first run after the key is dropped, and the rest is
  // trimmed at its end. White space inside the rest stays, as in "v1\t v2".
  const Case cases[] = {
      {"  key   a b  ", "key", "a b"},
      {"key", "key", ""},
      {"key   ", "key", ""},
      {"   ", "", ""},
      {"", "", ""},
      {"k\tv1\t v2\n", "k", "v1\t v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string first = "stale", rest = "stale";
    quor::SplitStringOnFirstSpace(c.text, &first, &rest);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(KeepCnCharsOrNumsOrAlphabetsAndSplitTest, Table) {
  struct Case {
    const char* text;
    Strings out;
  };
  // Each kept character becomes an item of its own. E3 90 80 decodes to 0x3000 + 0x400 = 0x3400,
  // the first character of the kept range, and E9 BF BF to 0x9FFF, the last; their outer
  // neighbours are dropped.
  const Case cases[] = {
      {"Hi, \xe4\xbd\xa0\xe5\xa5\xbd!2", {"H", "i", "\xe4\xbd\xa0", "\xe5\xa5\xbd", "2"}},
      {"", {}},
      {"\xe3\x90\x80\xe9\xbf\xbf", {"\xe3\x90\x80", "\xe9\xbf\xbf"}},  // U+3400 and U+9FFF
      {"\xe3\x8f\xbf\xea\x80\x80", {}},                                // U+33FF and U+A000
      {"caf\xc3\xa9 9", {"c", "a", "f", "9"}},                         // é is dropped
      {"\xf0\x9f\x98\x80x\xe4\xbd", {"x"}},  // a four-byte and a cut sequence are dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Strings out = {"stale"};
    quor::KeepCnCharsOrNumsOrAlphabetsAndSplit(c.text, out);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
