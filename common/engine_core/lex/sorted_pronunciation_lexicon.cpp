/*
 * Builds the lexicon from dictionary text or from a word list run through letter-to-sound, and
 * answers lookups between names, word indexes and units. Both sources collect entries in a
 * LoadingSet; Build sorts them, drops duplicates and puts four special words in front, and Compact
 * packs the result into arrays of words, units, phones and names. Words and units point into the
 * name and phone pools, so LinkPools must run once the pools have their final size, and those
 * pointers end with the next Clear. Name lookup scans the special words, then binary-searches the
 * rest, which depends on Build's order.
 */
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/engine_core/base/text_helpers.h"
#include "common/engine_core/util/file_input.h"
#include "common/engine_core/util/file_output.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/lex/sorted_pronunciation_lexicon";
const char kHeaderTag[8] = {'q', 'u', 'a', 'n', 't', 'b', 'i', 't'};
// Names are stored with their zero byte under a 16-bit length.
constexpr size_t kMaxNameBytes = 65534;

void LogEmpty() { LogMessage("Warning", "LoadTxtFile", kSource, __LINE__) << "Read lex unit empty!"; }

// The type of a non-empty word name.
LexUnitType TypeOfName(std::string_view name) {
  // The fixed names are tested before the brackets, because a fixed name written in angle brackets
  // would otherwise count as a tag.
  if (name == kLexSentenceBeginWord || name == kLexSentenceEndWord) return kLexUnitSentence;
  if (name == kLexUnkWord) return kLexUnitOov;
  // front and back need at least one character, so callers must keep empty names out.
  if (name.front() == '<' && name.back() == '>') return kLexUnitTag;
  return kLexUnitWord;
}

// What a dictionary line loses at its ends, and what parts its pieces.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Narrower than IsBlank: a carriage return is trimmed at the end of a line, but in the middle of
// one it stays part of its piece.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Reads from the current position to the end. A seekable stream is measured first and read in one
// go; for others, and for bytes beyond the measured size, the block loop below takes over.
std::string ReadAll(std::istream& is) {
  std::string text;
  const std::istream::pos_type at = is.tellg();
  if (at != std::istream::pos_type(-1) && is.seekg(0, std::ios::end)) {
    const std::istream::pos_type end = is.tellg();
    is.seekg(at);
    if (end != std::istream::pos_type(-1) && end >= at) {
      text.resize(static_cast<size_t>(end - at));
      is.read(&text[0], static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(is.gcount()));
    }
  } else {
    // A failed seek leaves the stream in an error state that would stop the loop below before its
    // first read.
    is.clear();
  }
  constexpr size_t kBlock = 1 << 16;
  while (is) {
    const size_t size = text.size();
    text.resize(size + kBlock);
    is.read(&text[size], static_cast<std::streamsize>(kBlock));
    // Cuts the block back to what really arrived. A short read also sets the stream's error state,
    // which ends the loop.
    text.resize(size + static_cast<size_t>(is.gcount()));
  }
  return text;
}

// The next piece of [*at, end), or an empty view when none is left.
std::string_view NextPiece(const char** at, const char* end) {
  const char* p = *at;
  while (p < end && IsSeparator(*p)) ++p;
  const char* first = p;
  while (p < end && !IsSeparator(*p)) ++p;
  *at = p;
  // At the end of the line this is an empty view, which callers take as the stop sign; a real
  // piece has at least one character.
  return std::string_view(first, static_cast<size_t>(p - first));
}

}  // namespace

LexUnitType PronunciationLexicon::GetLexUnitType(const std::string& name) {
  if (name.empty()) throw std::runtime_error("");
  return TypeOfName(name);
}

SortedPronunciationLexicon::SortedPronunciationLexicon(PhoneSet* phone_set) : phone_set_(phone_set) {
  std::memcpy(header_tag_, kHeaderTag, sizeof(header_tag_));
  std::memset(reserved_, 0, sizeof(reserved_));
}

SortedPronunciationLexicon::~SortedPronunciationLexicon() = default;

// Frees the memory as well as the contents. Names, phone pointers and iterators taken from this
// lexicon are invalid afterwards. The tag, mode and reserved bytes stay as they are.
void SortedPronunciationLexicon::Clear() {
  words_.clear();
  words_.shrink_to_fit();
  units_.clear();
  units_.shrink_to_fit();
  phone_pool_.clear();
  phone_pool_.shrink_to_fit();
  name_pool_.clear();
  name_pool_.shrink_to_fit();
  num_special_units_ = 0;
  num_special_words_ = 0;
}

// ---- building ---------------------------------------------------------------------------------

int SortedPronunciationLexicon::LoadTxtFile(const char* path) {
  FileInput input(path, false, convsdk::limits::kMaxLexiconBytes, "lexicon");
  // A dictionary that cannot be opened counts as success, and the present contents stay.
  if (input.Open() != 0) return 0;
  return LoadTxtFile(input.Stream());
}

int SortedPronunciationLexicon::LoadTxtFile(std::istream& is) {
  if (phone_set_ == nullptr || phone_set_->NumSymbols() < 2) {
    LogEmpty();
    return 0;
  }
  return LoadTxtText(ReadAll(is), nullptr);
}

std::string SortedPronunciationLexicon::ReadText(std::istream& is) { return ReadAll(is); }

int SortedPronunciationLexicon::LoadTxtText(std::string_view text,
                                            const std::set<std::string, std::less<>>* words) {
  // Repeated from LoadTxtFile because this method can also be called directly with text.
  if (phone_set_ == nullptr || phone_set_->NumSymbols() < 2) {
    LogEmpty();
    return 0;
  }
  // A large dictionary is parsed in place into a few growing arrays: no allocation per line or
  // piece, which kept the default 73,000-word lexicon from loading quickly.
  if (text.size() >= UINT32_MAX) {
    LogMessage("Error", "LoadTxtFile", kSource, __LINE__) << "lexicon text too large: "
                                                           << text.size() << " bytes";
    return 0;
  }
  // Keyed by views, so that a piece of the text can be looked up without building a string.
  std::unordered_map<std::string_view, unsigned short> phone_ids;
  phone_ids.reserve(phone_set_->index().size());
  for (const auto& symbol : phone_set_->index()) {
    phone_ids.emplace(symbol.first, static_cast<unsigned short>(symbol.second));
  }
  LoadingSet set;
  // Rough sizes only: about one entry per 16 bytes of text. A wrong guess costs a regrowth or some
  // spare memory, not correctness.
  set.entries.reserve(text.size() / 16);
  set.names.reserve(text.size() / 2);
  set.phones.reserve(text.size() / 3);
  std::vector<unsigned short> phones;
  bool any_entry = false;  // a dictionary line, whether its word is wanted or not
  // The first bytes of the wanted words: most lines of a large text are passed over on it.
  bool first_bytes[256] = {};
  if (words != nullptr) {
    for (const std::string& word : *words) {
      if (!word.empty()) first_bytes[static_cast<unsigned char>(word[0])] = true;
    }
  }
  size_t at = 0;
  while (at < text.size()) {
    const size_t newline = text.find('\n', at);
    const size_t line_end = newline == std::string_view::npos ? text.size() : newline;
    const char* begin = text.data() + at;
    const char* end = text.data() + line_end;
    at = newline == std::string_view::npos ? text.size() : newline + 1;
    // Tested before trimming, so only a line that starts with ## in its first column is a comment;
    // an indented one is read as a word.
    if (end - begin >= 2 && begin[0] == '#' && begin[1] == '#') continue;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    const std::string_view line(begin, static_cast<size_t>(end - begin));
    const char* cursor = begin;
    const std::string_view word = NextPiece(&cursor, end);
    if (word.empty()) continue;
    const LexUnitType type = TypeOfName(word);
    if (type == kLexUnitSentence || type == kLexUnitOov) continue;  // built in
    // Set before the filter, so a dictionary that has none of the wanted words still reaches Build
    // and yields the special words, while an empty one leaves the present contents alone.
    any_entry = true;
    // The table lookup is cheap and rejects most lines before the search in the set. The set
    // compares views directly, so the search builds no string.
    if (words != nullptr && (!first_bytes[static_cast<unsigned char>(word[0])] ||
                             words->find(word) == words->end())) {
      continue;
    }
    // A name of 65534 bytes plus its zero gives 65535, the largest 16-bit length. A zero byte
    // inside would end the name early for strcmp and strlen.
    if (word.size() > kMaxNameBytes || word.find('\0') != std::string_view::npos) {
      LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
          << "word name cannot be stored, line refused: " << line.substr(0, 80);
      continue;
    }
    phones.clear();
    for (std::string_view piece = NextPiece(&cursor, end); !piece.empty();
         piece = NextPiece(&cursor, end)) {
      const auto found = phone_ids.find(piece);
      if (found == phone_ids.end()) {
        LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
            << "unknown phonetic symbol: \"" << piece
            << "\", it is not defined in the phonetic symbol set: line " << line;
        // The unknown symbol keeps its place in the pronunciation, so the line is still added with
        // the same number of phones.
        phones.push_back(kUnknownPhoneId);
      } else {
        phones.push_back(found->second);
      }
    }
    if (phones.size() > 65535) {
      LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
          << "more than 65535 phones in one pronunciation, line refused: " << word;
      continue;
    }
    set.Add(type, word.data(), word.size(), phones.data(), phones.size());
  }
  if (!any_entry) {
    LogEmpty();
    return 0;
  }
  Build(&set);
  return 0;
}

// Appends the name and phones to the shared buffers and records where they start. Offsets are used
// because the buffers move as they grow. The caller must keep num_phones within 65535, since it is
// narrowed to 16 bits.
void SortedPronunciationLexicon::LoadingSet::Add(uint8_t type, const char* name, size_t name_size,
                                                 const unsigned short* phone_ids,
                                                 size_t num_phones) {
  LexUnitTxtLoading entry;
  entry.type = type;
  entry.num_phones = static_cast<uint16_t>(num_phones);
  entry.phones_at = static_cast<uint32_t>(phones.size());
  entry.name_at = static_cast<uint32_t>(names.size());
  entry.name_size = static_cast<uint32_t>(name_size);
  phones.insert(phones.end(), phone_ids, phone_ids + num_phones);
  names.insert(names.end(), name, name + name_size);
  entries.push_back(entry);
}

int SortedPronunciationLexicon::BuildFromWordList(const std::vector<std::string>& words,
                                                  const PronunciationLexicon* /*other*/, Lts* lts,
                                                  std::vector<std::string>* oov_words,
                                                  const LtsOption& option) {
  // Refused before Clear, so the present contents survive this error.
  if (lts == nullptr) {
    LogMessage("Error", "BuildFromWordList", kSource, __LINE__) << "no letter-to-sound component";
    return 8;
  }
  if (oov_words != nullptr) oov_words->clear();
  Clear();
  LoadingSet set;
  std::vector<std::vector<unsigned short>> prons;
  for (const std::string& word : words) {
    prons.clear();
    const bool storable =
        !word.empty() && word.size() <= kMaxNameBytes && word.find('\0') == std::string::npos;
    // Any result but 1 sends the word to the out-of-vocabulary list, as does a name that cannot be
    // stored. Such words get no entry.
    if (!storable || lts->GetPronunciations(word, option, &prons) != 1) {
      if (oov_words != nullptr) oov_words->push_back(word);
      continue;
    }
    for (const std::vector<unsigned short>& pron : prons) {
      if (pron.size() > 65535) {
        LogMessage("Error", "BuildFromWordList", kSource, __LINE__)
            << "more than 65535 phones in one pronunciation of " << word;
        continue;
      }
      set.Add(kLexUnitWord, word.data(), word.size(), pron.data(), pron.size());
    }
  }
  Build(&set);
  return 0;
}

void SortedPronunciationLexicon::Build(LoadingSet* set) {
  const std::vector<LexUnitTxtLoading>& entries = set->entries;
  auto name_of = [set](const LexUnitTxtLoading& e) {
    return std::string_view(set->names.data() + e.name_at, e.name_size);
  };
  // Byte-wise order of the phone arrays as they lie in memory, shorter first.
  auto compare_phones = [set](const LexUnitTxtLoading& a, const LexUnitTxtLoading& b) {
    // Comparing lengths first also means that memcmp below reads the same number of ids from both
    // sides.
    if (a.num_phones != b.num_phones) return a.num_phones < b.num_phones ? -1 : 1;
    if (a.num_phones == 0) return 0;
    // This is not numeric order on a little-endian machine: id 256 lies as 00 01 and sorts before
    // id 1, which lies as 01 00. It only has to be consistent, so that equal pronunciations end up
    // side by side.
    return std::memcmp(set->phones.data() + a.phones_at, set->phones.data() + b.phones_at,
                       a.num_phones * sizeof(unsigned short));
  };
  // Names hold no zero byte, so comparing views byte by byte is strcmp's order.
  std::vector<uint32_t> order(entries.size());
  // Indexes are sorted instead of entries. The list is made before the specials are added, so it
  // covers the ordinary entries alone.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const int by_name = name_of(entries[x]).compare(name_of(entries[y]));
    if (by_name != 0) return by_name < 0;
    return compare_phones(entries[x], entries[y]) < 0;
  });

  // Specials first, then the sorted entries without duplicates and beyond the cap.
  const int sil = phone_set_ != nullptr ? phone_set_->PhoneId("sil") : -1;
  const unsigned short sil_phone = sil >= 0 ? static_cast<unsigned short>(sil) : kUnknownPhoneId;
  const struct {
    const char* name;
    uint8_t type;
  } specials[] = {{kLexUnkWord, kLexUnitOov},
                  {kLexSentenceEndWord, kLexUnitSentence},
                  {kLexSentenceBeginWord, kLexUnitSentence},
                  {kLexSilenceWord, kLexUnitSilence}};
  std::vector<uint32_t> kept;
  kept.reserve(entries.size() + 4);
  for (const auto& s : specials) {
    // The index the next Add will fill. Specials are appended behind the ordinary entries but come
    // first in kept, which gives them word indexes 0 to 3.
    kept.push_back(static_cast<uint32_t>(set->entries.size()));
    // Only silence gets a phone; the other three are stored with a count of 0.
    set->Add(s.type, s.name, std::strlen(s.name), &sil_phone, s.type == kLexUnitSilence ? 1 : 0);
  }
  const size_t first_ordinary = kept.size();

  size_t count = 0;  // entries of the current word after its first
  auto warn_truncated = [&count](int line) {
    if (count >= static_cast<size_t>(kMaxPronunciationsPerWord)) {
      LogMessage("Warning", "Build", kSource, line) << count << " of pron var, truncate to 250";
    }
  };
  // Sorting has put equal names together and equal pronunciations next to each other, so comparing
  // with the last kept entry is enough. For one word with pronunciations A, A, B, count runs 0, 1,
  // 2 and the second A is dropped.
  for (const uint32_t index : order) {
    const LexUnitTxtLoading& entry = entries[index];
    if (kept.size() > first_ordinary) {
      const LexUnitTxtLoading& last = entries[kept.back()];
      if (name_of(entry) == name_of(last)) {
        ++count;
        if (compare_phones(entry, last) == 0 ||
            count > static_cast<size_t>(kMaxPronunciationsPerWord - 1)) {
          continue;
        }
      } else {
        warn_truncated(__LINE__);
        count = 0;
      }
    }
    kept.push_back(index);
  }
  warn_truncated(__LINE__);  // the last word too

  // The entries live in the loading set, so the old contents can go before the new arrays are
  // made. Clear also zeroes the special counts, which is why they are set after it.
  Clear();
  Compact(*set, kept);
  num_special_units_ = 4;
  num_special_words_ = 4;
  mode_ = 2;
}

// Works in two passes: the first adds up the exact sizes, the second copies. Entries named a, a, b
// with 2, 3 and 1 phones give 6 phones, 2 words and 4 name bytes; word a starts at unit 0 with 2
// units, word b at unit 2.
void SortedPronunciationLexicon::Compact(const LoadingSet& set, const std::vector<uint32_t>& kept) {
  auto name_of = [&set](const LexUnitTxtLoading& e) {
    return std::string_view(set.names.data() + e.name_at, e.name_size);
  };
  size_t phone_count = 0;
  size_t name_bytes = 0;
  size_t word_count = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const LexUnitTxtLoading& entry = set.entries[kept[i]];
    phone_count += entry.num_phones;
    // Entries of one word must be neighbours in kept, because a new word begins wherever the name
    // differs from the one before.
    if (i == 0 || name_of(entry) != name_of(set.entries[kept[i - 1]])) {
      ++word_count;
      name_bytes += entry.name_size + 1;
    }
  }
  units_.resize(kept.size());
  words_.reserve(word_count);
  phone_pool_.resize(phone_count);
  name_pool_.resize(name_bytes);
  std::vector<uint16_t> name_lengths;
  name_lengths.reserve(word_count);

  size_t phone_at = 0;
  size_t name_at = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const LexUnitTxtLoading& entry = set.entries[kept[i]];
    const bool new_word = i == 0 || name_of(entry) != name_of(set.entries[kept[i - 1]]);
    if (new_word) {
      LexUnitX word;
      word.first_unit = static_cast<int32_t>(i);
      words_.push_back(word);
      if (entry.name_size > 0) {
        std::memcpy(name_pool_.data() + name_at, set.names.data() + entry.name_at, entry.name_size);
      }
      name_pool_[name_at + entry.name_size] = '\0';
      name_at += entry.name_size + 1;
      name_lengths.push_back(static_cast<uint16_t>(entry.name_size + 1));
    }
    LexUnitX& word = words_.back();
    LexUnit& unit = units_[i];
    unit.type = entry.type;
    // The id is the unit's position in units_, so LexUnitId2LexUnit can use it as an index.
    unit.id = static_cast<int32_t>(i);
    // Taken before the count goes up, so the variants of a word run from 0.
    unit.variant = word.num_units;
    unit.num_phones = entry.num_phones;
    ++word.num_units;
    if (entry.num_phones > 0) {
      std::memcpy(phone_pool_.data() + phone_at, set.phones.data() + entry.phones_at,
                  entry.num_phones * sizeof(unsigned short));
    }
    phone_at += entry.num_phones;
  }
  // Last step, after both pools are filled: it sets the name and phone pointers that were left
  // open above.
  LinkPools(name_lengths);
}

// Gives each unit and word its pointer by walking both pools from the start. False means the
// lengths do not use a pool up exactly, and some pointers may already be set by then.
bool SortedPronunciationLexicon::LinkPools(const std::vector<uint16_t>& name_lengths) {
  size_t at = 0;
  for (LexUnit& unit : units_) {
    // at does not pass the pool size, so the subtraction cannot wrap, whereas at + num_phones
    // would need a check of its own.
    if (unit.num_phones > phone_pool_.size() - at) return false;
    unit.phones = phone_pool_.data() + at;
    at += unit.num_phones;
  }
  if (at != phone_pool_.size()) return false;
  at = 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    const size_t len = name_lengths[w];
    if (len == 0 || len > name_pool_.size() - at) return false;
    const char* name = name_pool_.data() + at;
    // The last byte is tested first, which stops strlen inside the pool. A length of 3 fits "ab"
    // with its zero; a zero any earlier is refused.
    if (name[len - 1] != '\0' || std::strlen(name) != len - 1) return false;
    words_[w].name = name;
    at += len;
  }
  return at == name_pool_.size();
}

// ---- lookups ----------------------------------------------------------------------------------

int SortedPronunciationLexicon::FindSpecialWord(const char* name) const {
  // Special words stand in a fixed order rather than a sorted one, so they are searched one by
  // one.
  const int n = std::min<int>(num_special_words_, static_cast<int>(words_.size()));
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(words_[i].name, name) == 0) return i;
  }
  return -1;
}

int SortedPronunciationLexicon::Str2LexUnitXId(const char* name) const {
  if (name == nullptr) return -1;
  const int special = FindSpecialWord(name);
  if (special >= 0) return special;
  // The binary search starts behind the special words, whose order would break it. The rest is in
  // byte-wise name order, which is what strcmp follows.
  const size_t first = std::min<size_t>(std::max(num_special_words_, 0), words_.size());
  const auto it = std::lower_bound(
      words_.begin() + first, words_.end(), name,
      [](const LexUnitX& word, const char* key) { return std::strcmp(word.name, key) < 0; });
  // lower_bound gives the first name not below the key, which may be a different word, so equality
  // is tested too.
  if (it == words_.end() || std::strcmp(it->name, name) != 0) return -1;
  return static_cast<int>(it - words_.begin());
}

const LexUnitX* SortedPronunciationLexicon::LexUnitXAt(int word) const {
  if (word < 0 || static_cast<size_t>(word) >= words_.size()) return nullptr;
  return &words_[word];
}

const char* SortedPronunciationLexicon::LexUnitXId2Str(const int& word) const {
  const LexUnitX* x = LexUnitXAt(word);
  return x != nullptr ? x->name : nullptr;
}

const LexUnit* SortedPronunciationLexicon::LexUnitId2LexUnit(const int& unit) const {
  if (unit < 0 || static_cast<size_t>(unit) >= units_.size()) return nullptr;
  return &units_[unit];
}

LexUnitIterator* SortedPronunciationLexicon::LexUnitXId2LexUnits(const int& word) const {
  const LexUnitX* x = LexUnitXAt(word);
  if (x == nullptr) return nullptr;
  const LexUnit* first = units_.data() + x->first_unit;
  // The caller has to delete the iterator. It walks units_ directly and is valid until the lexicon
  // is cleared or loaded again.
  return new SortedLexUnitIterator(first, first + x->num_units);
}

LexUnitIterator* SortedPronunciationLexicon::Str2LexUnits(const char* name) const {
  const int word = Str2LexUnitXId(name);
  return word < 0 ? nullptr : LexUnitXId2LexUnits(word);
}

int SortedPronunciationLexicon::LexUnitIdToLexUnitXId(const int& unit) const {
  if (unit < 0 || static_cast<size_t>(unit) >= units_.size()) return -1;
  // Finds the first word that starts after the unit and steps back one. With first units 0, 1, 2,
  // 3, 4, 7, unit 5 stops at word 5 and gives word 4. First units must rise from word to word, as
  // Compact makes them.
  const auto it = std::upper_bound(
      words_.begin(), words_.end(), unit,
      [](int value, const LexUnitX& word) { return value < word.first_unit; });
  return static_cast<int>(it - words_.begin()) - 1;
}

const char* SortedPronunciationLexicon::LexUnitId2Str(const int& unit) const {
  // An id out of range becomes -1 in the inner call, and the outer one turns that into a null
  // pointer.
  return LexUnitXId2Str(LexUnitIdToLexUnitXId(unit));
}

const LexUnit* SortedPronunciationLexicon::SpecialUnit(const char* name) const {
  const int word = FindSpecialWord(name);
  // A loaded word may have 0 units, and its first unit may then equal the number of units, so it
  // is not used as an index.
  if (word < 0 || words_[word].num_units == 0) return nullptr;
  return &units_[words_[word].first_unit];
}

const LexUnit* SortedPronunciationLexicon::LexUnitSilence() const {
  return SpecialUnit(kLexSilenceWord);
}

const LexUnit* SortedPronunciationLexicon::LexUnitSentenceBegin() const {
  return SpecialUnit(kLexSentenceBeginWord);
}

const LexUnit* SortedPronunciationLexicon::LexUnitSentenceEnd() const {
  return SpecialUnit(kLexSentenceEndWord);
}

LexUnitIterator* SortedPronunciationLexicon::GetLexUnitIterator() const {
  // Covers the units of all words, the special ones first. As with the other iterators, the caller
  // deletes it.
  return new SortedLexUnitIterator(units_.data(), units_.data() + units_.size());
}

// ---- text output ------------------------------------------------------------------------------

int SortedPronunciationLexicon::SaveTxtFile(const char* path) {
  FileOutput output(path, false);
  if (output.Open() != 0) return 4;
  std::ostream& os = output.Stream();
  for (const LexUnitX& word : words_) {
    for (int u = 0; u < word.num_units; ++u) {
      const LexUnit& unit = units_[word.first_unit + u];
      // Sentence, unknown and silence units are left out, because Build adds them by itself when
      // the text is read back.
      if (unit.type != kLexUnitWord && unit.type != kLexUnitTag) continue;
      // Each pronunciation gets a line of its own with the name repeated, the form LoadTxtText
      // reads.
      os << word.name << ' ';
      for (int p = 0; p < unit.num_phones; ++p) {
        const char* symbol = phone_set_ != nullptr ? phone_set_->PhoneName(unit.phones[p]) : nullptr;
        // A phone without a symbol, or a lexicon without a phone set, is written as <> so that the
        // number of phones on the line stays right.
        os << (symbol != nullptr ? symbol : "<>") << ' ';
      }
      os << '\n';
    }
  }
  output.Close();
  return 0;
}

}  // namespace quor
