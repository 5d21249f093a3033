/*
 * Saves the kit lexicon to a byte string and checks what comes back from that string, from altered
 * copies and from image files. SetUp loads the text dictionary and saves it into image_; the tests
 * then patch or cut copies of it at fixed offsets and load them into a fresh lexicon. A damaged
 * image must give 8 and leave no units, while a wrong tag is only logged. Offsets past the unit
 * records hold for the kit's 10 units, 9 words and 9 phones, so a change to the dictionary or the
 * layout means recomputing them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "support/conv_log_collector.h"
#include "support/kws_image_dump.h"
#include "support/temp_dir.h"
#include "tests/common/engine_core/lex/lexicon_test_util.h"

namespace {

using lex_test::Describe;
using lex_test::Phones;
using lex_test::PhonesOf;
using quor::SortedPronunciationLexicon;
using testing_support::ConvLogCollector;

// Offsets of the image with its header.
constexpr size_t kModeAt = 8;
// The counts are four bytes each, so the units fill 53 to 56 and the words start at 57; widening a
// field moves every offset after it.
constexpr size_t kUnitsAt = 53;
constexpr size_t kWordsAt = 57;
constexpr size_t kSpecialWordsAt = 65;
constexpr size_t kNameBytesAt = 70;
constexpr size_t kPhoneBytesAt = 74;
constexpr size_t kUnitRecordsAt = 78;

class LexiconImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phones_ = Phones("sil\na\nb\nc\ng\n");
    lex_.reset(new SortedPronunciationLexicon(phones_.get()));
    ASSERT_EQ(lex_->LoadTxtFile(KWS_KIT_DIR "/lexicon.txt"), 0);
    std::ostringstream os;
    ASSERT_EQ(lex_->Save(os), 0);
    image_ = os.str();
  }
  // Loads `bytes` into a fresh lexicon.
  int LoadBytes(const std::string& bytes, SortedPronunciationLexicon* into) {
    std::istringstream is(bytes);
    return into->Load(is);
  }
  // memcpy is needed because offsets such as 53 are not aligned for an int32_t. The four bytes
  // from `at` must lie inside the image.
  std::string Patched(size_t at, int32_t value) const {
    std::string copy = image_;
    std::memcpy(&copy[at], &value, 4);
    return copy;
  }
  // Declared before lex_, which is built on a bare pointer to this set, so that the set is
  // destroyed after it.
  std::unique_ptr<quor::PhoneSet> phones_;
  std::unique_ptr<SortedPronunciationLexicon> lex_;
  std::string image_;
};

// Reads the image with a separate reader, because a mistake made alike in Save and Load would pass
// the round trip.
TEST_F(LexiconImageTest, PythonReaderSeesEveryField) {
  testing_support::TempDir dir;
  const std::string path = dir.File("lex.bin");
  ASSERT_EQ(lex_->Save(path.c_str()), 0);
  convjson::Value f;
  std::string error;
  ASSERT_TRUE(testing_support::DumpKwsImage("lexicon", path, &f, &error)) << error;
  EXPECT_TRUE(f["header"].asBool());
  EXPECT_EQ(f["mode"].asInt(), 2);
  for (const convjson::Value& b : f["reserved"]) EXPECT_EQ(b.asInt(), 0);
  EXPECT_EQ(f["reserved"].size(), 32u);
  EXPECT_EQ(f["num_units"].asInt(), lex_->NumOfLexUnit());
  EXPECT_EQ(f["num_words"].asInt(), lex_->NumOfLexUnitX());
  EXPECT_EQ(f["special_units"].asInt(), 4);
  EXPECT_EQ(f["special_words"].asInt(), 4);
  EXPECT_EQ(f["phone_bytes"].asInt(), 2 * 9);  // sil, a, b, b c, c b, c, g: 9 phones
  // Each space in the literal stands for a name's closing zero byte: 29 characters and 9 zeros
  // give 38.
  EXPECT_EQ(f["name_bytes"].asInt(),
            static_cast<int>(std::string("<unk> </s> <s> !@!SIL!@! A B BC C GBG ").size()));
  ASSERT_EQ(f["units"].size(), 10u);
  for (int u = 0; u < 10; ++u) {
    const convjson::Value& unit = f["units"][u];
    const quor::LexUnit* ours = lex_->LexUnitId2LexUnit(u);
    EXPECT_EQ(unit[0].asInt(), ours->type);
    EXPECT_EQ(unit[1].asInt(), ours->id);
    EXPECT_EQ(unit[2].asInt(), ours->variant);
    EXPECT_EQ(unit[3].asInt(), ours->num_phones);
    std::vector<unsigned short> phones;
    for (const convjson::Value& p : unit[4]) phones.push_back(static_cast<unsigned short>(p.asInt()));
    EXPECT_EQ(phones, PhonesOf(*ours));
  }
  ASSERT_EQ(f["words"].size(), 9u);
  for (int w = 0; w < 9; ++w) {
    const quor::LexUnitX* ours = lex_->LexUnitXAt(w);
    EXPECT_EQ(f["words"][w][0].asInt(), ours->first_unit);
    EXPECT_EQ(f["words"][w][1].asInt(), ours->num_units);
    EXPECT_EQ(f["words"][w][2].asString(), ours->name);
  }
}

TEST_F(LexiconImageTest, RoundTripThroughAFile) {
  testing_support::TempDir dir;
  const std::string path = dir.File("sub/lex.bin");  // the writer makes the directory
  ASSERT_EQ(lex_->Save(path.c_str()), 0);
  EXPECT_TRUE(SortedPronunciationLexicon::IsValidBinaryFile(path.c_str()));
  SortedPronunciationLexicon back(phones_.get());
  EXPECT_EQ(back.Load(path.c_str()), 0);
  EXPECT_EQ(Describe(back), Describe(*lex_));
  EXPECT_EQ(back.NumSpecialUnits(), 4);
  EXPECT_EQ(back.NumSpecialWords(), 4);
  EXPECT_EQ(back.PhoneWidthMode(), 2);
  EXPECT_EQ(back.Str2LexUnitXId("BC"), 6);
  // Saving what was read gives the same bytes.
  std::ostringstream again;
  ASSERT_EQ(back.Save(again), 0);
  EXPECT_EQ(again.str(), image_);
}

TEST_F(LexiconImageTest, PythonWrittenImagesLoad) {
  const std::vector<std::string> expected = Describe(*lex_);
  struct Case {
    const char* file;
    int mode;
  } cases[] = {{"py_lex16.bin", 2}, {"py_lex8_headerless.bin", 1}};
  // The width mode follows the file that was read, while the description must be equal for both,
  // since phones come out as unsigned short whatever the stored width.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(KWS_KIT_DIR "/images/") + c.file;
    EXPECT_TRUE(SortedPronunciationLexicon::IsValidBinaryFile(path.c_str()));
    SortedPronunciationLexicon lex(phones_.get());
    ConvLogCollector log;
    EXPECT_EQ(lex.Load(path.c_str()), 0);
    EXPECT_EQ(log.Count('E', ""), 0) << log.All();
    EXPECT_EQ(Describe(lex), expected);
    EXPECT_EQ(lex.PhoneWidthMode(), c.mode);
  }
  EXPECT_FALSE(SortedPronunciationLexicon::IsValidBinaryFile(KWS_KIT_DIR "/lexicon.txt"));
  EXPECT_FALSE(SortedPronunciationLexicon::IsValidBinaryFile("/nonexistent"));
}

TEST_F(LexiconImageTest, TextFileIsLoadedAsText) {
  SortedPronunciationLexicon lex(phones_.get());
  EXPECT_EQ(lex.Load(KWS_KIT_DIR "/lexicon.txt"), 0);
  EXPECT_EQ(Describe(lex), Describe(*lex_));
}

TEST_F(LexiconImageTest, ImageCutAtEveryByteIsRefused) {
  // Starts at 0: the stream form of Load does not fall back to text, so even empty input gives 8.
  for (size_t n = 0; n < image_.size(); ++n) {
    SortedPronunciationLexicon lex(phones_.get());
    ASSERT_EQ(LoadBytes(image_.substr(0, n), &lex), 8) << n;
    EXPECT_EQ(lex.NumOfLexUnit(), 0);
    EXPECT_EQ(lex.NumOfLexUnitX(), 0);
  }
}

TEST_F(LexiconImageTest, InconsistentImagesAreRefused) {
  // Ten unit records and 18 more bytes precede word 0: 78 + 80 + 18 = 176 holds its first unit,
  // and after those four bytes its unit count is at 180.
  const size_t first_word_units_at = kUnitRecordsAt + 8 * 10 + 2 * 9 + 4;
  std::string no_nul = image_;
  // The last name's zero byte becomes a letter; its length still covers it.
  no_nul[no_nul.size() - 2 * 9 - 1] = 'x';
  std::string word_overflow = image_;
  word_overflow[first_word_units_at] = 11;  // word 0 claims units 0 .. 10 of 10
  std::string first_unit_negative = Patched(kUnitRecordsAt + 8 * 10 + 2 * 9, -1);
  // The right values are 38 name bytes and 18 phone bytes. A phone pool of 16 is even, so it gets
  // past a test for odd sizes and fails only because the units need 9 phones.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unit count beyond the bytes", Patched(kUnitsAt, 0x7fffffff)},
      {"negative word count", Patched(kWordsAt, -5)},
      {"special words beyond the words", Patched(kSpecialWordsAt, 10)},
      {"name pool not walked", Patched(kNameBytesAt, 39)},
      {"phone pool odd", Patched(kPhoneBytesAt, 17)},
      {"phone pool shorter than the units", Patched(kPhoneBytesAt, 16)},
      {"phone width 3", Patched(kModeAt, 3)},
      {"name without zero byte", no_nul},
      {"word beyond the units", word_overflow},
      {"negative first unit", first_unit_negative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedPronunciationLexicon lex(phones_.get());
    ConvLogCollector log;
    EXPECT_EQ(LoadBytes(c.bytes, &lex), 8);
    EXPECT_EQ(lex.NumOfLexUnit(), 0);
    EXPECT_EQ(log.Count('E', "bad sorted pls image"), 1) << log.All();
  }
}

TEST_F(LexiconImageTest, WrongTagIsLoggedAndReadingGoesOn) {
  std::string bytes = image_;
  // Changing byte 44 spoils only the tag; the fields behind it keep their places and are still
  // read.
  bytes[44] = 'S';
  SortedPronunciationLexicon lex(phones_.get());
  ConvLogCollector log;
  EXPECT_EQ(LoadBytes(bytes, &lex), 0);
  EXPECT_EQ(log.Count('E', "wrong sorted pls image"), 1);
  EXPECT_EQ(Describe(lex), Describe(*lex_));
}

TEST_F(LexiconImageTest, BadImageFileGivesEight) {
  testing_support::TempDir dir;
  const std::string path = dir.File("cut.bin");
  // The cut at 100 falls inside the third unit record, which spans 94 to 101.
  ASSERT_TRUE(testing_support::WriteFile(path, image_.substr(0, 100)));
  EXPECT_EQ(lex_->Load(path.c_str()), 8);
  // The kit words loaded in SetUp are gone: a failed image load clears the lexicon rather than
  // keeping the old content.
  EXPECT_EQ(lex_->NumOfLexUnit(), 0);
}

}  // namespace
