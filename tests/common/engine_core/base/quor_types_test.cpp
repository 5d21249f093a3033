/*
 * Checks the conversion of text to bool, int and float, and of bool and int to text. A text that
 * does not convert gives false or zero together with one log line, so the tables check the value
 * and the captured log side by side. A collector is created before the conversions it watches, and
 * the count of its lines also shows that good input logs nothing.
 */
#include "common/engine_core/base/quor_types.h"

#include <gtest/gtest.h>

#include <string>

#include "support/conv_log_collector.h"

namespace {

using quor::LexicalConvert;
using testing_support::ConvLogCollector;

// The stream log writes a Warning at info level, led by the function, the source and the line.
const char kWarningHead[] = "Convert common/engine_core/base/quor_types ";

struct BoolCase {
  const char* text;
  bool value;
  const char* warning;  // empty: none
};

TEST(LexicalConvertTest, TextToBool) {
  // Case is ignored, and the warning shows the lowered text, so "YES" is reported as "yes". Blanks
  // are not stripped: " true" fails.
  const BoolCase cases[] = {
      {"TRUE", true, ""},
      {"true", true, ""},
      {"T", true, ""},
      {"1", true, ""},
      {"", true, ""},
      {"False", false, ""},
      {"f", false, ""},
      {"0", false, ""},
      {"no", false, "Invalid format for bool argument [expected true or false]: no"},
      {"YES", false, "Invalid format for bool argument [expected true or false]: yes"},
      {" true", false, "Invalid format for bool argument [expected true or false]:  true"},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.text);
    ConvLogCollector log;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((LexicalConvert<bool, std::string>::Convert(c.text)), c.value);
    if (*c.warning == '\0') {
      EXPECT_EQ(log.Count("Quor::LogMessage"), 0) << log.All();
    } else {
      // The head and the message are counted separately because the source line number stands
      // between them.
      EXPECT_EQ(log.Count('I', std::string(kWarningHead)), 1) << log.All();
      EXPECT_EQ(log.Count('I', c.warning), 1) << log.All();
    }
  }
}

struct IntCase {
  const char* text;
  int value;
  bool warns;
};

TEST(LexicalConvertTest, TextToInt) {
  // The prefix selects the base, so 0x1A is 26 and 017 is 8 + 7 = 15. Text after the number is
  // ignored. 4294967297 is 2^32 + 1, of which the low 32 bits leave 1, without a warning.
  const IntCase cases[] = {
      {"0x1A", 26, false},  {"017", 15, false},       {"-3 apples", -3, false}, {"  42", 42, false},
      {"12abc", 12, false}, {"4294967297", 1, false}, {"word", 0, true},        {"", 0, true},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    ConvLogCollector log;
    EXPECT_EQ((LexicalConvert<int, std::string>::Convert(c.text)), c.value);
    const std::string warning = std::string("Invalid integer option \"") + c.text + "\"";
    EXPECT_EQ(log.Count('I', warning), c.warns ? 1 : 0) << log.All();
    EXPECT_EQ(log.Count("Quor::LogMessage"), c.warns ? 1 : 0);
  }
}

TEST(LexicalConvertTest, TextToFloat) {
  ConvLogCollector log;
  EXPECT_FLOAT_EQ((LexicalConvert<float, std::string>::Convert("2.5")), 2.5f);
  EXPECT_FLOAT_EQ((LexicalConvert<float, std::string>::Convert(" -1e-2x")), -0.01f);
  // An exact comparison: the result has to be the same float as the literal.
  EXPECT_EQ((LexicalConvert<float, std::string>::Convert("0.1")), 0.1f);
  // Counted before the failing text, as the same collector is used to the end of the test.
  EXPECT_EQ(log.Count("Quor::LogMessage"), 0);
  EXPECT_EQ((LexicalConvert<float, std::string>::Convert("abc")), 0.0f);
  EXPECT_EQ(log.Count('I', "Invalid floating-point option \"abc\""), 1) << log.All();
}

TEST(LexicalConvertTest, ValuesToText) {
  EXPECT_EQ((LexicalConvert<std::string, bool>::Convert(true)), "true");
  EXPECT_EQ((LexicalConvert<std::string, bool>::Convert(false)), "false");
  // Written as a subtraction because 2147483648 does not fit in an int, so its negation would not
  // be an int literal.
  EXPECT_EQ((LexicalConvert<std::string, int>::Convert(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ((LexicalConvert<std::string, int>::Convert(0)), "0");
}

}  // namespace
