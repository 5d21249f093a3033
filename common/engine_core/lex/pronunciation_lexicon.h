#ifndef COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H_
#define COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H_

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace quor {

// Unit types.
enum LexUnitType : uint8_t {
  kLexUnitWord = 0,      // an ordinary word
  kLexUnitTag = 1,       // "<...>" other than the three below
  kLexUnitSentence = 2,  // "<s>", "</s>"
  kLexUnitOov = 3,       // "<unk>"
  kLexUnitSilence = 4,   // the built-in "!@!SIL!@!"
};

// One pronunciation of one word.
struct LexUnit {
  uint8_t type = kLexUnitWord;
  int32_t id = -1;           // index in the lexicon's unit array
  uint8_t variant = 0;       // index among the units of its word
  uint16_t num_phones = 0;
  unsigned short* phones = nullptr;  // into the lexicon's phone pool; valid while it is unchanged
};

// One word: its units are first_unit .. first_unit + num_units - 1.
struct LexUnitX {
  int32_t first_unit = 0;
  uint8_t num_units = 0;
  const char* name = nullptr;  // into the lexicon's name pool, NUL-terminated
};

// A run of consecutive units. Made on the heap by a lexicon, owned (and deleted) by the caller;
// it must not outlive a change of the lexicon.
class LexUnitIterator {
 public:
  virtual ~LexUnitIterator() = default;
  virtual bool HasNext() const = 0;
  virtual void Next() = 0;
  virtual const LexUnit* CurrentItem() const = 0;
};

// What a letter-to-sound component is asked with. No such component is part of the engine;
// the options are the caller's business.
struct LtsOption {
  int max_pronunciations = 1;
};

// A letter-to-sound component: pronunciations (phone id sequences) for a written word.
class Lts {
 public:
  virtual ~Lts() = default;
  // Fills `prons` (replacing it); 1 on success, anything else when the word has none.
  virtual int GetPronunciations(const std::string& word, const LtsOption& option,
                                std::vector<std::vector<unsigned short>>* prons) = 0;
};

// A pronunciation dictionary: words with one or more pronunciations each.
class PronunciationLexicon {
 public:
  virtual ~PronunciationLexicon() = default;

  virtual int NumOfLexUnit() const = 0;
  virtual int NumOfLexUnitX() const = 0;
  virtual int Str2LexUnitXId(const char* name) const = 0;
  virtual const char* LexUnitXId2Str(const int& word) const = 0;
  virtual const LexUnit* LexUnitId2LexUnit(const int& unit) const = 0;
  virtual LexUnitIterator* Str2LexUnits(const char* name) const = 0;
  virtual LexUnitIterator* LexUnitXId2LexUnits(const int& word) const = 0;
  virtual const char* LexUnitId2Str(const int& unit) const = 0;
  virtual int LexUnitIdToLexUnitXId(const int& unit) const = 0;
  virtual const LexUnit* LexUnitSilence() const = 0;
  virtual const LexUnit* LexUnitSentenceBegin() const = 0;
  virtual const LexUnit* LexUnitSentenceEnd() const = 0;
  virtual LexUnitIterator* GetLexUnitIterator() const = 0;
  virtual int LoadTxtFile(const char* path) = 0;
  virtual int LoadTxtFile(std::istream& is) = 0;
  virtual int Load(const char* path) = 0;
  virtual int Save(const char* path) = 0;
  virtual int SaveTxtFile(const char* path) = 0;
  virtual int BuildFromWordList(const std::vector<std::string>& words,
                                const PronunciationLexicon* other, Lts* lts,
                                std::vector<std::string>* oov_words,
                                const LtsOption& option) = 0;

  // The type of a word by its name: "<s>" and "</s>" 2, "<unk>" 3, other "<...>" names 1, any
  // other name 0. Throws std::runtime_error("") for an empty name.
  static LexUnitType GetLexUnitType(const std::string& name);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H_
