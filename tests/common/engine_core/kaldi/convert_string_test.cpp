/*
 * Checks that a string converts to an int when it is one whole decimal number in range, with an
 * optional sign and blanks around it, and fails otherwise.
 */
#include "common/engine_core/kaldi/convert_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConvertStringToInteger, WholeDecimalIntegersThatFit) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {" 42 ", true, 42},
      {"42", true, 42},
      {"+7", true, 7},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483647", true, 2147483647},
      {"42a", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"12345678901234567890", false, 0},
      {"0x10", false, 0},
      {"4 2", false, 0},
      {std::string("4\0 2", 4), false, 0},
  };
  for (const Case& c : cases) {
    // A failed conversion must leave the output alone, so -99 has to survive. The row with a zero
    // byte holds four characters; a parser that stopped at that byte would accept it as 4.
    int out = -99;
    EXPECT_EQ(quor::ConvertStringToInteger(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.value : -99) << "'" << c.text << "'";
  }
}

}  // namespace
