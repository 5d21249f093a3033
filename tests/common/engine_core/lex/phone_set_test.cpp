/*
 * Loads phone lists from text and from files and checks the numbering that results. Ids follow the
 * order of the lines, with <eps> at 0 whether or not the text names it, and the symbol list, the
 * records and the name index must agree on them. Load reports 0 even for input it rejects, so
 * trouble shows only in the log and in the size of the set.
 */
#include "common/engine_core/lex/phone_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/conv_log_collector.h"

namespace {

using quor::PhoneSet;
using testing_support::ConvLogCollector;

std::vector<std::string> Load(PhoneSet* set, const std::string& text) {
  std::istringstream is(text);
  EXPECT_EQ(set->Load(is), 0);
  return set->symbols();
}

TEST(PhoneSetTest, KitPhoneSetHasEpsilonFirstAndOneRecordPerSymbol) {
  PhoneSet set;
  ConvLogCollector log;
  ASSERT_EQ(set.Load(KWS_KIT_DIR "/phones.txt"), 0);
  EXPECT_EQ(set.path(), KWS_KIT_DIR "/phones.txt");
  const std::vector<std::string> expected = {"<eps>", "sil", "a", "b", "c", "g"};
  EXPECT_EQ(set.symbols(), expected);
  ASSERT_EQ(set.phones().size(), expected.size());
  EXPECT_EQ(set.index().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(set.phones()[i]->id, i);
    EXPECT_EQ(set.phones()[i]->name, expected[i]);
    EXPECT_TRUE(set.phones()[i]->plain);
    EXPECT_EQ(set.PhoneId(expected[i]), static_cast<int>(i));
    EXPECT_STREQ(set.PhoneName(static_cast<int>(i)), expected[i].c_str());
  }
  EXPECT_EQ(set.PhoneId("x"), -1);
  // With ids 0 to 5 in use, 6 is the first one past the end.
  EXPECT_EQ(set.PhoneName(6), nullptr);
  EXPECT_EQ(set.PhoneName(-1), nullptr);
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
}

TEST(PhoneSetTest, LineForms) {
  struct Case {
    const char* text;
    std::vector<std::string> symbols;
  } cases[] = {
      {"# only a comment\n\n", {"<eps>"}},
      {"sil 1 extra columns\r\na\tx\n", {"<eps>", "sil", "a"}},
      {"<eps>\nsil\n#a\n  b  \n", {"<eps>", "sil", "b"}},
      {"sil\n(sp)\n", {"<eps>", "sil", "sp"}},
      {"sil\nsil\n", {"<eps>", "sil", "sil"}},  // repeated: appended, first id kept
  };
  // Only the first column counts, and blank lines and lines starting with # take no id: in the
  // third text b gets id 2 although it stands on the fourth line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PhoneSet set;
    EXPECT_EQ(Load(&set, c.text), c.symbols);
  }
}

TEST(PhoneSetTest, ParenthesisedSymbolIsNotPlain) {
  PhoneSet set;
  Load(&set, "sil\n(sp)\n");
  ASSERT_EQ(set.phones().size(), 3u);
  EXPECT_EQ(set.phones()[2]->name, "sp");
  EXPECT_FALSE(set.phones()[2]->plain);
  // The parentheses are stripped before the name is indexed, so only the bare form is found.
  EXPECT_EQ(set.PhoneId("sp"), 2);
  EXPECT_EQ(set.PhoneId("(sp)"), -1);
}

TEST(PhoneSetTest, ProblemsAreLoggedAndDoNotStopTheLoad) {
  {
    PhoneSet set;
    ConvLogCollector log;
    Load(&set, "# comments only\n");
    EXPECT_EQ(set.symbols(), std::vector<std::string>{"<eps>"});
    EXPECT_EQ(log.Count('E', "phonetic symbol sil must be defined in the phonetic symbol file"), 1);
  }
  {
    PhoneSet set;
    ConvLogCollector log;
    Load(&set, "sil\na\na\n");
    // The repeated a takes id 3 but the index keeps the first, so four symbols (<eps>, sil, a, a)
    // face three index entries.
    EXPECT_EQ(set.symbols().size(), 4u);
    EXPECT_EQ(set.index().size(), 3u);
    EXPECT_EQ(set.PhoneId("a"), 2);
    EXPECT_EQ(log.Count('E', "s.th.wrong in loading code"), 1);
    EXPECT_EQ(log.Count('E', "sil must be defined"), 0);
  }
}

TEST(PhoneSetTest, MissingFileLeavesTheSetEmpty) {
  PhoneSet set;
  Load(&set, "sil\na\n");
  // A failed open drops the symbols loaded before and does not even leave <eps>.
  EXPECT_EQ(set.Load("/nonexistent/phones.txt"), 0);
  EXPECT_TRUE(set.symbols().empty());
  EXPECT_TRUE(set.index().empty());
  EXPECT_TRUE(set.phones().empty());
  EXPECT_EQ(set.path(), "/nonexistent/phones.txt");
}

// 65535 is the unknown-phone id: a set that would need it is refused.
TEST(PhoneSetTest, SetNeedingTheUnknownIdIsRefused) {
  std::string text = "sil\n";
  // sil has id 1 and p2 to p65534 take ids 2 to 65534, so with <eps> the set holds 65535 symbols,
  // the most that fits below the unknown id.
  for (int i = 2; i < 65535; ++i) text += "p" + std::to_string(i) + "\n";
  {
    PhoneSet set;
    Load(&set, text);
    EXPECT_EQ(set.NumSymbols(), 65535u);  // ids 0 .. 65534
  }
  text += "one_too_many\n";
  PhoneSet set;
  ConvLogCollector log;
  Load(&set, text);
  // Refusal empties the whole set, <eps> included, instead of keeping the first 65535 symbols.
  EXPECT_EQ(set.NumSymbols(), 0u);
  EXPECT_EQ(log.Count('E', "too many phonetic symbols"), 1);
}

}  // namespace
