#ifndef COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H_
#define COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/pronunciation_lexicon.h"

namespace quor {

// The built-in words, in their fixed order at the front of every lexicon.
constexpr char kLexUnkWord[] = "<unk>";
constexpr char kLexSentenceEndWord[] = "</s>";
constexpr char kLexSentenceBeginWord[] = "<s>";
constexpr char kLexSilenceWord[] = "!@!SIL!@!";
// Most pronunciations kept per word.
constexpr int kMaxPronunciationsPerWord = 251;

// Iterates over a run of units of a SortedPronunciationLexicon.
class SortedLexUnitIterator : public LexUnitIterator {
 public:
  SortedLexUnitIterator(const LexUnit* current, const LexUnit* end) : current_(current), end_(end) {}
  bool HasNext() const override { return current_ != end_; }
  void Next() override { ++current_; }
  const LexUnit* CurrentItem() const override { return current_; }

 private:
  const LexUnit* current_;
  const LexUnit* end_;
};

// A pronunciation dictionary held in a few flat arrays: words 0 to 3 are the built-in
// "<unk>", "</s>", "<s>" and "!@!SIL!@!" (units 0 to 3, one each), the other words follow in
// byte-wise order of their names, each word's units ordered by phone count, then by their
// phone bytes. Built from a text dictionary ("word phone phone ..." per line) or read from its
// binary image ("sortedpls", optionally after a 44-byte "quantbit" header). A word keeps at most
// 251 pronunciations.
//
// Lookups return pointers into the lexicon: they stay valid until the next load, build or
// Clear. Nothing throws out of the lexicon. Single-threaded while loading; the lookups may run
// concurrently afterwards.
class SortedPronunciationLexicon : public PronunciationLexicon {
 public:
  // `phone_set` is not owned and must outlive the lexicon.
  explicit SortedPronunciationLexicon(PhoneSet* phone_set);
  ~SortedPronunciationLexicon() override;
  SortedPronunciationLexicon(const SortedPronunciationLexicon&) = delete;
  SortedPronunciationLexicon& operator=(const SortedPronunciationLexicon&) = delete;

  int NumOfLexUnit() const override { return static_cast<int>(units_.size()); }
  int NumOfLexUnitX() const override { return static_cast<int>(words_.size()); }
  // Word index, or -1 (null included).
  int Str2LexUnitXId(const char* name) const override;
  // Null when out of range.
  const char* LexUnitXId2Str(const int& word) const override;
  const LexUnit* LexUnitId2LexUnit(const int& unit) const override;
  // New iterators (the caller deletes them), or null when the word is absent.
  LexUnitIterator* Str2LexUnits(const char* name) const override;
  LexUnitIterator* LexUnitXId2LexUnits(const int& word) const override;
  const char* LexUnitId2Str(const int& unit) const override;
  // The word holding the unit, or -1 when the unit is out of range.
  int LexUnitIdToLexUnitXId(const int& unit) const override;
  const LexUnit* LexUnitSilence() const override;
  const LexUnit* LexUnitSentenceBegin() const override;
  const LexUnit* LexUnitSentenceEnd() const override;
  LexUnitIterator* GetLexUnitIterator() const override;

  // Builds from a text dictionary. Always 0: a file that cannot be opened leaves the lexicon
  // as it was (the file layer logs it); a phone set of fewer than two symbols, or a text
  // without entries, logs "Read lex unit empty!" and leaves it as it was; a phone the set lacks
  // is logged and stored as kUnknownPhoneId; a line that cannot be stored (more than 65,535
  // phones, a word name of 65,535 bytes or more or with a zero byte) is refused with one Error.
  int LoadTxtFile(const char* path) override;
  int LoadTxtFile(std::istream& is) override;
  // The same from a dictionary text, keeping only the entries of `words` (all when null): a
  // keyword list needs a handful of a large dictionary's words. A text with entries but none
  // of `words` gives the four specials alone.
  int LoadTxtText(std::string_view text, const std::set<std::string, std::less<>>* words);
  // The rest of a stream as one text, read at once when the stream can tell its length.
  static std::string ReadText(std::istream& is);
  // The binary image when the file holds one (0, 4 when it cannot be opened, 8 when the image
  // is bad: one Error and the lexicon is left empty), else LoadTxtFile(path).
  int Load(const char* path) override;
  // Writes the image (with its header, 16-bit phones): 0, 4 when the file cannot be opened, 8
  // when writing fails.
  int Save(const char* path) override;
  // One line per pronunciation of every ordinary word and tag: "word p1 p2 ... \n" (each
  // phone followed by a space; an id the phone set lacks is written "<>"). 0, or 4.
  int SaveTxtFile(const char* path) override;
  // Builds from `words` through `lts` (1 = success); words without pronunciation go to
  // `oov_words` (may be null). `other` is not consulted. 0, or 8 with an Error when `lts` is
  // null (the lexicon is then left as it was).
  int BuildFromWordList(const std::vector<std::string>& words, const PronunciationLexicon* other,
                        Lts* lts, std::vector<std::string>* oov_words,
                        const LtsOption& option) override;

  // The image forms. Save: 0, or 8 when the stream fails. Load: 0, or 8 (one Error, lexicon
  // empty) for an image that is cut short or inconsistent: counts beyond the bytes left, a
  // word whose units pass the unit count, phone or name pools that the records do not walk
  // exactly, a name without its closing zero byte, an unknown phone width.
  int Save(std::ostream& os);
  int Load(std::istream& is);
  // True when the file holds the tag "sortedpls", after an optional "quantbit" header.
  static bool IsValidBinaryFile(const char* path);
  // Frees every array and zeroes the counts.
  void Clear();

  int NumSpecialUnits() const { return num_special_units_; }
  int NumSpecialWords() const { return num_special_words_; }
  // 2 for 16-bit phone ids, 1 when the last image read held 8-bit ids (widened since).
  int PhoneWidthMode() const { return mode_; }
  const PhoneSet* GetPhoneSet() const { return phone_set_; }
  // The word record, or null when out of range.
  const LexUnitX* LexUnitXAt(int word) const;

 private:
  // One dictionary entry while the lexicon is built. Its name and phones lie in the pools of
  // the LoadingSet that holds it, so a large dictionary costs a few arrays, not two
  // allocations a line.
  struct LexUnitTxtLoading {
    uint8_t type = kLexUnitWord;
    int32_t id = -1;
    uint16_t num_phones = 0;
    uint32_t phones_at = 0;
    uint32_t name_at = 0;
    uint32_t name_size = 0;
  };
  struct LoadingSet {
    std::vector<LexUnitTxtLoading> entries;
    std::vector<unsigned short> phones;
    std::vector<char> names;
    void Add(uint8_t type, const char* name, size_t name_size, const unsigned short* phone_ids,
             size_t num_phones);
  };

  void Build(LoadingSet* set);
  // Fills the flat arrays from the entries of `set` in the order of `kept` (sorted, specials
  // in front).
  void Compact(const LoadingSet& set, const std::vector<uint32_t>& kept);
  // Points every unit at its phones and every word at its name; false when the pools are not
  // walked exactly.
  bool LinkPools(const std::vector<uint16_t>& name_lengths);
  int FindSpecialWord(const char* name) const;
  const LexUnit* SpecialUnit(const char* name) const;
  int ReadImage(std::istream& is, std::string* why);

  PhoneSet* phone_set_;
  std::vector<LexUnitX> words_;
  std::vector<LexUnit> units_;
  std::vector<unsigned short> phone_pool_;
  std::vector<char> name_pool_;
  int num_special_units_ = 0;
  int num_special_words_ = 0;
  // The image header: "quantbit", the phone-width mode and 32 reserved bytes.
  char header_tag_[8];
  int32_t mode_ = 2;
  char reserved_[32];
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H_
