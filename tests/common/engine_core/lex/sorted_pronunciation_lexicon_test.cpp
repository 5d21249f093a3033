/*
 * Builds lexicons from dictionary text, word lists and files and compares the resulting tables. A
 * load puts four built-in words first, with ids 0 to 3, then the words of the text in byte order;
 * units are numbered straight through, so a word is a run of consecutive unit ids and its
 * pronunciations carry variants from 0. Equal pronunciations are merged and long lists are cut.
 * Input without entries leaves the old tables standing, whereas a load with entries replaces them.
 * Expected tables are written in the form that Describe prints.
 */
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "tests/common/engine_core/lex/lexicon_test_util.h"

namespace {

using lex_test::Describe;
using lex_test::Phones;
using lex_test::PhonesOf;
using quor::LexUnit;
using quor::LexUnitIterator;
using quor::PronunciationLexicon;
using quor::SortedPronunciationLexicon;
using testing_support::ConvLogCollector;

const char kKitPhones[] = "sil\na\nb\nc\ng\n";  // ids 1..5

// BC is the one kit word with two pronunciations, so after it unit ids run ahead of word ids: C is
// word 7 but unit 8.
std::vector<std::string> KitWords() {
  return {"<unk>:3/0/0[ ]", "</s>:2/1/0[ ]", "<s>:2/2/0[ ]", "!@!SIL!@!:4/3/0[ 1 ]",
          "A:0/4/0[ 2 ]", "B:0/5/0[ 3 ]", "BC:0/6/0[ 3 4 ]0/7/1[ 4 3 ]", "C:0/8/0[ 4 ]",
          "GBG:0/9/0[ 5 ]"};
}

// Gives every test an empty lexicon over the kit phones. LoadText expects 0, which is also the
// result for a text without entries or with refused lines, so tests have to check the tables or
// the log as well.
class LexiconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phones_ = Phones(kKitPhones);
    lex_.reset(new SortedPronunciationLexicon(phones_.get()));
  }
  void LoadText(const std::string& text) {
    std::istringstream is(text);
    EXPECT_EQ(lex_->LoadTxtFile(is), 0);
  }
  // The lexicon uses this set through a bare pointer at each text load, so the set must outlive
  // it.
  std::unique_ptr<quor::PhoneSet> phones_;
  std::unique_ptr<SortedPronunciationLexicon> lex_;
};

// A name that begins with < and ends with > is a tag from two characters on, so <> is one and a
// lone < is a word. The silence word counts as a plain word here, so its type 4 in the built table
// is not derived from its name.
TEST(LexUnitTypeTest, ByName) {
  struct Case {
    const char* name;
    quor::LexUnitType type;
  } cases[] = {{"<s>", quor::kLexUnitSentence}, {"</s>", quor::kLexUnitSentence},
               {"<unk>", quor::kLexUnitOov},    {"<noise>", quor::kLexUnitTag},
               {"<>", quor::kLexUnitTag},       {"<", quor::kLexUnitWord},
               {"a>", quor::kLexUnitWord},      {"!@!SIL!@!", quor::kLexUnitWord},
               {"hello", quor::kLexUnitWord}};
  for (const Case& c : cases) EXPECT_EQ(PronunciationLexicon::GetLexUnitType(c.name), c.type) << c.name;
  EXPECT_THROW(PronunciationLexicon::GetLexUnitType(""), std::runtime_error);
}

TEST_F(LexiconTest, KitDictionaryBuildsSpecialsThenSortedWords) {
  ConvLogCollector log;
  EXPECT_EQ(lex_->LoadTxtFile(KWS_KIT_DIR "/lexicon.txt"), 0);
  EXPECT_EQ(Describe(*lex_), KitWords());
  EXPECT_EQ(lex_->NumOfLexUnit(), 10);
  EXPECT_EQ(lex_->NumOfLexUnitX(), 9);
  EXPECT_EQ(lex_->NumSpecialUnits(), 4);
  EXPECT_EQ(lex_->NumSpecialWords(), 4);
  EXPECT_EQ(lex_->PhoneWidthMode(), 2);
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
}

// A keyword list needs a few words of a large dictionary: the others are skipped unparsed,
// and what is kept is built exactly as from the whole text.
TEST_F(LexiconTest, OnlyTheWantedWordsOfATextAreKept) {
  ConvLogCollector log;
  const std::string text = "C c\nBC c b\nA a\nB b\nBC b c\nZ q\nGBG g\n";
  // NOWORD is wanted but absent, which is no error. Ids are given after the filter, so BC starts
  // at unit 4 here and at 6 in the full kit.
  const std::set<std::string, std::less<>> wanted = {"BC", "GBG", "NOWORD"};
  EXPECT_EQ(lex_->LoadTxtText(text, &wanted), 0);
  const std::vector<std::string> all = KitWords();
  EXPECT_EQ(Describe(*lex_), (std::vector<std::string>{all[0], all[1], all[2], all[3],
                                                       "BC:0/4/0[ 3 4 ]0/5/1[ 4 3 ]",
                                                       "GBG:0/6/0[ 5 ]"}));
  // The unknown phone of an unwanted line is not even looked at.
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
  // A text with entries but none wanted leaves the specials; one without entries, nothing.
  const std::set<std::string, std::less<>> none = {"NOWORD"};
  // The text has entries, so the earlier words are replaced even though nothing is kept but the
  // specials.
  EXPECT_EQ(lex_->LoadTxtText(text, &none), 0);
  EXPECT_EQ(Describe(*lex_), (std::vector<std::string>{all[0], all[1], all[2], all[3]}));
  SortedPronunciationLexicon empty(phones_.get());
  EXPECT_EQ(empty.LoadTxtText("## comment\n\n", &wanted), 0);
  EXPECT_EQ(empty.NumOfLexUnitX(), 0);
  EXPECT_EQ(log.Count("Read lex unit empty!"), 1);
}

TEST_F(LexiconTest, Lookups) {
  lex_->LoadTxtFile(KWS_KIT_DIR "/lexicon.txt");
  EXPECT_EQ(lex_->Str2LexUnitXId("!@!SIL!@!"), 3);
  // The built-in words are not in byte order, as <unk> at 0 sorts after </s> at 1, so a binary
  // search over the whole table could miss them.
  EXPECT_EQ(lex_->Str2LexUnitXId("<unk>"), 0);
  EXPECT_EQ(lex_->Str2LexUnitXId("A"), 4);
  EXPECT_EQ(lex_->Str2LexUnitXId("GBG"), 8);
  EXPECT_EQ(lex_->Str2LexUnitXId("D"), -1);
  EXPECT_EQ(lex_->Str2LexUnitXId("0"), -1);  // sorts before every word
  EXPECT_EQ(lex_->Str2LexUnitXId("zzz"), -1);
  EXPECT_EQ(lex_->Str2LexUnitXId(nullptr), -1);
  EXPECT_EQ(lex_->Str2LexUnits("D"), nullptr);

  EXPECT_STREQ(lex_->LexUnitXId2Str(6), "BC");
  EXPECT_EQ(lex_->LexUnitXId2Str(9), nullptr);
  EXPECT_EQ(lex_->LexUnitXId2Str(-1), nullptr);
  EXPECT_EQ(lex_->LexUnitId2LexUnit(10), nullptr);
  EXPECT_EQ(lex_->LexUnitId2LexUnit(-1), nullptr);
  EXPECT_EQ(lex_->LexUnitXId2LexUnits(9), nullptr);

  // Units 6 and 7 both belong to BC, word 6, which is why unit 9 maps to word 8.
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(9), 8);  // last unit: last word
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(7), 6);
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(6), 6);
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(0), 0);
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(-1), -1);
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(10), -1);
  EXPECT_STREQ(lex_->LexUnitId2Str(7), "BC");
  EXPECT_EQ(lex_->LexUnitId2Str(10), nullptr);

  // The caller owns the iterator. An unknown word gives null rather than an empty iterator, so it
  // must be checked before use.
  std::unique_ptr<LexUnitIterator> it(lex_->Str2LexUnits("BC"));
  ASSERT_NE(it, nullptr);
  std::vector<std::vector<unsigned short>> prons;
  for (; it->HasNext(); it->Next()) prons.push_back(PhonesOf(*it->CurrentItem()));
  EXPECT_EQ(prons, (std::vector<std::vector<unsigned short>>{{3, 4}, {4, 3}}));

  std::unique_ptr<LexUnitIterator> all(lex_->GetLexUnitIterator());
  int count = 0;
  for (; all->HasNext(); all->Next()) EXPECT_EQ(all->CurrentItem()->id, count++);
  EXPECT_EQ(count, 10);

  ASSERT_NE(lex_->LexUnitSilence(), nullptr);
  EXPECT_EQ(lex_->LexUnitSilence()->id, 3);
  EXPECT_EQ(PhonesOf(*lex_->LexUnitSilence()), std::vector<unsigned short>{1});
  EXPECT_EQ(lex_->LexUnitSentenceBegin()->id, 2);
  EXPECT_EQ(lex_->LexUnitSentenceEnd()->id, 1);
}

TEST_F(LexiconTest, EmptyLexiconAnswersNothing) {
  EXPECT_EQ(lex_->NumOfLexUnit(), 0);
  EXPECT_EQ(lex_->Str2LexUnitXId("A"), -1);
  EXPECT_EQ(lex_->LexUnitSilence(), nullptr);
  EXPECT_EQ(lex_->LexUnitIdToLexUnitXId(0), -1);
  // Unlike a lookup of an unknown word, this returns an iterator even when there are no units.
  std::unique_ptr<LexUnitIterator> all(lex_->GetLexUnitIterator());
  EXPECT_FALSE(all->HasNext());
}

TEST_F(LexiconTest, SentenceMarksAndUnknownInTheTextAreTheBuiltInOnes) {
  LoadText("<s> a\n</s> b\n<unk> c\nA a\n");
  // Four built-in units and A make five: the lines for the three marks add no pronunciation, and
  // <s> keeps zero phones.
  EXPECT_EQ(lex_->NumOfLexUnit(), 5);
  EXPECT_EQ(lex_->Str2LexUnitXId("<s>"), 2);
  EXPECT_EQ(lex_->Str2LexUnitXId("</s>"), 1);
  EXPECT_EQ(lex_->Str2LexUnitXId("<unk>"), 0);
  EXPECT_EQ(lex_->LexUnitSentenceBegin()->num_phones, 0);
}

// Pronunciations sort by phone count first: of "a b", "c" and "b", the single phones 3 and 4 come
// before 2 3. Words sort by byte value, so B comes before a.
TEST_F(LexiconTest, LineHandling) {
  struct Case {
    const char* text;
    std::vector<std::string> words;  // after the four specials
  } cases[] = {
      {"## comment a\nA a\n", {"A:0/4/0[ 2 ]"}},
      {"  A \t a  b \r\n\n   \n", {"A:0/4/0[ 2 3 ]"}},
      {"A a\nA a\n", {"A:0/4/0[ 2 ]"}},                      // duplicate dropped
      {"A a\nA a\nA a\nB b\n", {"A:0/4/0[ 2 ]", "B:0/5/0[ 3 ]"}},
      {"A\n", {"A:0/4/0[ ]"}},                               // no phones
      {"<noise> sil\n", {"<noise>:1/4/0[ 1 ]"}},             // a tag
      {"A a b\nA c\nA b\n", {"A:0/4/0[ 3 ]0/5/1[ 4 ]0/6/2[ 2 3 ]"}},
      {"b x\nB x\na x\n", {"B:0/4/0[ 65535 ]", "a:0/5/0[ 65535 ]", "b:0/6/0[ 65535 ]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Needed because a text without entries would leave the words of the case before in place.
    lex_->Clear();
    LoadText(c.text);
    const std::vector<std::string> all = Describe(*lex_);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()), c.words);
  }
}

TEST_F(LexiconTest, UnknownPhoneIsLoggedAndKeptAsTheUnknownId) {
  ConvLogCollector log;
  LoadText("A a zz\n");
  EXPECT_EQ(PhonesOf(*lex_->LexUnitId2LexUnit(4)),
            (std::vector<unsigned short>{2, quor::kUnknownPhoneId}));
  EXPECT_EQ(log.Count('E', "unknown phonetic symbol: \"zz\", it is not defined in the phonetic "
                           "symbol set: line A a zz"),
            1);
}

// Phones are ordered by their bytes as they lie in memory (little-endian), not by value.
TEST(LexiconOrderTest, PronunciationsSortByPhoneBytes) {
  // sil takes id 1 and the loop starts at 2, so p256 has id 256.
  std::string text = "sil\n";
  for (int i = 2; i <= 300; ++i) text += "p" + std::to_string(i) + "\n";
  std::unique_ptr<quor::PhoneSet> phones = Phones(text);
  SortedPronunciationLexicon lex(phones.get());
  std::istringstream is("W p256\nW p2\nW p257\n");
  lex.LoadTxtFile(is);
  // 256 = 00 01, 257 = 01 01, 2 = 02 00.
  EXPECT_EQ(Describe(lex).back(), "W:0/4/0[ 256 ]0/5/1[ 257 ]0/6/2[ 2 ]");
}

TEST(LexiconCapTest, ThreeHundredPronunciationsKeep251) {
  // The 300 pronunciations would have variants 0 to 299; those above 250 are cut, which leaves
  // 251. The message names the highest variant, not the count.
  std::string text = "sil\n";
  for (int i = 2; i <= 301; ++i) text += "p" + std::to_string(i) + "\n";
  std::unique_ptr<quor::PhoneSet> phones = Phones(text);
  std::string dict;
  for (int i = 2; i <= 301; ++i) dict += "W p" + std::to_string(i) + "\n";
  dict += "X p2\n";
  SortedPronunciationLexicon lex(phones.get());
  ConvLogCollector log;
  std::istringstream is(dict);
  lex.LoadTxtFile(is);
  const int w = lex.Str2LexUnitXId("W");
  ASSERT_EQ(w, 4);
  EXPECT_EQ(lex.LexUnitXAt(w)->num_units, 251);
  EXPECT_EQ(lex.LexUnitId2LexUnit(4 + 250)->variant, 250);
  EXPECT_EQ(lex.Str2LexUnitXId("X"), 5);
  // X's unit gets id 255, right after W's last kept unit 254, so the cut leaves no gap.
  EXPECT_EQ(lex.NumOfLexUnit(), 4 + 251 + 1);
  EXPECT_EQ(log.Count('I', "299 of pron var, truncate to 250"), 1) << log.All();
}

TEST(LexiconCapTest, DuplicatesCountTowardsTheCap) {
  std::unique_ptr<quor::PhoneSet> phones = Phones("sil\na\nb\n");
  std::string dict;
  // The copies shrink to one unit, yet each moves b further down the order before the cut is made,
  // so W ends with one unit instead of two.
  for (int i = 0; i < 260; ++i) dict += "W a\n";
  dict += "W b\n";  // sorted after the 260 copies of "a": count 260 > 250, dropped
  SortedPronunciationLexicon lex(phones.get());
  ConvLogCollector log;
  std::istringstream is(dict);
  lex.LoadTxtFile(is);
  EXPECT_EQ(lex.LexUnitXAt(4)->num_units, 1);
  EXPECT_EQ(log.Count('I', "260 of pron var, truncate to 250"), 1) << log.All();
}

TEST_F(LexiconTest, NothingToReadLeavesTheLexiconAsItWas) {
  LoadText("A a\n");
  const std::vector<std::string> before = Describe(*lex_);
  {
    ConvLogCollector log;
    LoadText("## only comments\n\n");
    EXPECT_EQ(log.Count('I', "Read lex unit empty!"), 1);
    EXPECT_EQ(Describe(*lex_), before);
  }
  {
    ConvLogCollector log;
    EXPECT_EQ(lex_->Load("/nonexistent/lexicon.txt"), 0);
    EXPECT_EQ(log.Count("unable to open the input file"), 1);
    EXPECT_EQ(Describe(*lex_), before);
  }
  // With only <eps> known, the text counts as having no entries, unlike an unknown phone in a
  // usable set, which is stored as 65535.
  std::unique_ptr<quor::PhoneSet> tiny = Phones("");  // <eps> only
  SortedPronunciationLexicon lex(tiny.get());
  ConvLogCollector log;
  std::istringstream is("A a\n");
  EXPECT_EQ(lex.LoadTxtFile(is), 0);
  EXPECT_EQ(lex.NumOfLexUnit(), 0);
  EXPECT_EQ(log.Count('I', "Read lex unit empty!"), 1);
}

TEST_F(LexiconTest, LinesThatCannotBeStoredAreRefused) {
  std::string long_line = "L";
  for (int i = 0; i < 65536; ++i) long_line += " a";
  ConvLogCollector log;
  // The explicit length 7 keeps the zero byte inside the string; without it the literal would end
  // at N.
  LoadText(long_line + "\n" + std::string("N\0ul a\n", 7) + "A a\n");
  EXPECT_EQ(Describe(*lex_).back(), "A:0/4/0[ 2 ]");
  EXPECT_EQ(lex_->NumOfLexUnitX(), 5);
  EXPECT_EQ(log.Count('E', "more than 65535 phones"), 1);
  EXPECT_EQ(log.Count('E', "word name cannot be stored"), 1);
}

TEST_F(LexiconTest, NoSilencePhoneGivesTheUnknownId) {
  // The built-in silence word takes its phone from the set's sil entry; without one it is still
  // built, with the unknown id.
  std::unique_ptr<quor::PhoneSet> phones = Phones("a\nb\n");
  SortedPronunciationLexicon lex(phones.get());
  std::istringstream is("A a\n");
  lex.LoadTxtFile(is);
  EXPECT_EQ(PhonesOf(*lex.LexUnitSilence()), std::vector<unsigned short>{quor::kUnknownPhoneId});
}

TEST_F(LexiconTest, SaveTxtFileWritesOrdinaryWordsAndTags) {
  LoadText("BC b c\nBC c b\nA a zz\n<noise> sil\n");
  testing_support::TempDir dir;
  // The built-in words are left out. An unknown phone is written as <>, so the original text zz
  // cannot be recovered from the file.
  EXPECT_EQ(lex_->SaveTxtFile(dir.File("out.txt").c_str()), 0);
  EXPECT_EQ(testing_support::ReadFile(dir.File("out.txt")),
            "<noise> sil \nA a <> \nBC b c \nBC c b \n");
  // A directory on the way that is a file.
  EXPECT_EQ(lex_->SaveTxtFile(dir.File("out.txt/deeper.txt").c_str()), 4);
}

// Knows two words and records each request with its limit. For other words it leaves prons alone
// and judges success by whether prons is empty, so the caller must pass in an empty vector.
class FakeLts : public quor::Lts {
 public:
  int GetPronunciations(const std::string& word, const quor::LtsOption& option,
                        std::vector<std::vector<unsigned short>>* prons) override {
    asked.push_back(word + "/" + std::to_string(option.max_pronunciations));
    if (word == "AB") *prons = {{3, 2}, {2, 3}, {2, 3}};
    if (word == "C") *prons = {{4}};
    return prons->empty() ? 0 : 1;
  }
  std::vector<std::string> asked;
};

TEST_F(LexiconTest, BuildFromWordListUsesTheLetterToSoundComponent) {
  LoadText("OLD a\n");
  FakeLts lts;
  quor::LtsOption option;
  option.max_pronunciations = 3;
  std::vector<std::string> oov = {"stale"};
  // The call overwrites the oov list, so "stale" disappears and only the word without a
  // pronunciation remains.
  EXPECT_EQ(lex_->BuildFromWordList({"C", "ZZ", "AB"}, nullptr, &lts, &oov, option), 0);
  EXPECT_EQ(lts.asked, (std::vector<std::string>{"C/3", "ZZ/3", "AB/3"}));
  EXPECT_EQ(oov, std::vector<std::string>{"ZZ"});
  // C was asked first but AB sorts ahead of it; AB's repeated 2 3 is merged, and OLD is gone.
  const std::vector<std::string> all = Describe(*lex_);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{"AB:0/4/0[ 2 3 ]0/5/1[ 3 2 ]", "C:0/6/0[ 4 ]"}));
}

TEST_F(LexiconTest, BuildFromWordListWithoutComponentFails) {
  LoadText("OLD a\n");
  const std::vector<std::string> before = Describe(*lex_);
  ConvLogCollector log;
  // Without the component the call gives 8 and leaves the tables alone, so OLD survives.
  EXPECT_EQ(lex_->BuildFromWordList({"A"}, nullptr, nullptr, nullptr, quor::LtsOption()), 8);
  EXPECT_EQ(Describe(*lex_), before);
  EXPECT_EQ(log.Count('E', ""), 1);
}

}  // namespace
