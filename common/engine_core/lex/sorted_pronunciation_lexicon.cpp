#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

}  // namespace

LexUnitType PronunciationLexicon::GetLexUnitType(const std::string& name) {
  if (name.empty()) throw std::runtime_error("");
  if (name == kLexSentenceBeginWord || name == kLexSentenceEndWord) return kLexUnitSentence;
  if (name == kLexUnkWord) return kLexUnitOov;
  if (name.front() == '<' && name.back() == '>') return kLexUnitTag;
  return kLexUnitWord;
}

SortedPronunciationLexicon::SortedPronunciationLexicon(PhoneSet* phone_set) : phone_set_(phone_set) {
  std::memcpy(header_tag_, kHeaderTag, sizeof(header_tag_));
  std::memset(reserved_, 0, sizeof(reserved_));
}

SortedPronunciationLexicon::~SortedPronunciationLexicon() = default;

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
  if (input.Open() != 0) return 0;
  return LoadTxtFile(input.Stream());
}

int SortedPronunciationLexicon::LoadTxtFile(std::istream& is) {
  if (phone_set_ == nullptr || phone_set_->NumSymbols() < 2) {
    LogEmpty();
    return 0;
  }
  std::vector<LexUnitTxtLoading> entries;
  std::vector<std::string> pieces;
  std::string line;
  while (std::getline(is, line)) {
    if (line.compare(0, 2, "##") == 0) continue;
    Trim(&line);
    SplitStringToVector(line, " \t\n", true, pieces);
    if (pieces.empty()) continue;
    const std::string& word = pieces[0];
    const LexUnitType type = GetLexUnitType(word);
    if (type == kLexUnitSentence || type == kLexUnitOov) continue;  // built in
    if (word.size() > kMaxNameBytes || word.find('\0') != std::string::npos) {
      LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
          << "word name cannot be stored, line refused: " << line.substr(0, 80);
      continue;
    }
    if (pieces.size() - 1 > 65535) {
      LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
          << "more than 65535 phones in one pronunciation, line refused: " << word;
      continue;
    }
    LexUnitTxtLoading entry;
    entry.type = type;
    entry.name = word;
    entry.phones.reserve(pieces.size() - 1);
    for (size_t i = 1; i < pieces.size(); ++i) {
      const int id = phone_set_->PhoneId(pieces[i]);
      if (id < 0) {
        LogMessage("Error", "LoadTxtFile", kSource, __LINE__)
            << "unknown phonetic symbol: \"" << pieces[i]
            << "\", it is not defined in the phonetic symbol set: line " << line;
        entry.phones.push_back(kUnknownPhoneId);
      } else {
        entry.phones.push_back(static_cast<unsigned short>(id));
      }
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    LogEmpty();
    return 0;
  }
  Build(&entries);
  return 0;
}

int SortedPronunciationLexicon::BuildFromWordList(const std::vector<std::string>& words,
                                                  const PronunciationLexicon* /*other*/, Lts* lts,
                                                  std::vector<std::string>* oov_words,
                                                  const LtsOption& option) {
  if (lts == nullptr) {
    LogMessage("Error", "BuildFromWordList", kSource, __LINE__) << "no letter-to-sound component";
    return 8;
  }
  if (oov_words != nullptr) oov_words->clear();
  Clear();
  std::vector<LexUnitTxtLoading> entries;
  std::vector<std::vector<unsigned short>> prons;
  for (const std::string& word : words) {
    prons.clear();
    const bool storable =
        !word.empty() && word.size() <= kMaxNameBytes && word.find('\0') == std::string::npos;
    if (!storable || lts->GetPronunciations(word, option, &prons) != 1) {
      if (oov_words != nullptr) oov_words->push_back(word);
      continue;
    }
    for (std::vector<unsigned short>& pron : prons) {
      if (pron.size() > 65535) {
        LogMessage("Error", "BuildFromWordList", kSource, __LINE__)
            << "more than 65535 phones in one pronunciation of " << word;
        continue;
      }
      LexUnitTxtLoading entry;
      entry.name = word;
      entry.phones = std::move(pron);
      entries.push_back(std::move(entry));
    }
  }
  Build(&entries);
  return 0;
}

namespace {

// Byte-wise order of the phone arrays as they lie in memory.
int ComparePhones(const std::vector<unsigned short>& a, const std::vector<unsigned short>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (a.empty()) return 0;
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(unsigned short));
}

}  // namespace

void SortedPronunciationLexicon::Build(std::vector<LexUnitTxtLoading>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const LexUnitTxtLoading& a, const LexUnitTxtLoading& b) {
                     const int by_name = std::strcmp(a.name.c_str(), b.name.c_str());
                     if (by_name != 0) return by_name < 0;
                     return ComparePhones(a.phones, b.phones) < 0;
                   });

  // Specials first, then the sorted entries without duplicates and beyond the cap.
  std::vector<LexUnitTxtLoading> kept;
  kept.reserve(entries->size() + 4);
  const int sil = phone_set_ != nullptr ? phone_set_->PhoneId("sil") : -1;
  const struct {
    const char* name;
    uint8_t type;
  } specials[] = {{kLexUnkWord, kLexUnitOov},
                  {kLexSentenceEndWord, kLexUnitSentence},
                  {kLexSentenceBeginWord, kLexUnitSentence},
                  {kLexSilenceWord, kLexUnitSilence}};
  for (const auto& s : specials) {
    LexUnitTxtLoading entry;
    entry.name = s.name;
    entry.type = s.type;
    if (entry.type == kLexUnitSilence) {
      entry.phones.push_back(sil >= 0 ? static_cast<unsigned short>(sil) : kUnknownPhoneId);
    }
    kept.push_back(std::move(entry));
  }
  const size_t first_ordinary = kept.size();

  size_t count = 0;  // entries of the current word after its first
  auto warn_truncated = [&count](int line) {
    if (count >= static_cast<size_t>(kMaxPronunciationsPerWord)) {
      LogMessage("Warning", "Build", kSource, line) << count << " of pron var, truncate to 250";
    }
  };
  for (LexUnitTxtLoading& entry : *entries) {
    if (kept.size() > first_ordinary) {
      const LexUnitTxtLoading& last = kept.back();
      if (entry.name == last.name) {
        ++count;
        if (ComparePhones(entry.phones, last.phones) == 0 ||
            count > static_cast<size_t>(kMaxPronunciationsPerWord - 1)) {
          continue;
        }
      } else {
        warn_truncated(__LINE__);
        count = 0;
      }
    }
    kept.push_back(std::move(entry));
  }
  warn_truncated(__LINE__);  // the last word too
  entries->clear();

  Clear();
  Compact(kept);
  num_special_units_ = 4;
  num_special_words_ = 4;
  mode_ = 2;
}

void SortedPronunciationLexicon::Compact(const std::vector<LexUnitTxtLoading>& entries) {
  size_t phone_count = 0;
  size_t name_bytes = 0;
  size_t word_count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    phone_count += entries[i].phones.size();
    if (i == 0 || entries[i].name != entries[i - 1].name) {
      ++word_count;
      name_bytes += entries[i].name.size() + 1;
    }
  }
  units_.resize(entries.size());
  words_.reserve(word_count);
  phone_pool_.resize(phone_count);
  name_pool_.resize(name_bytes);
  std::vector<uint16_t> name_lengths;
  name_lengths.reserve(word_count);

  size_t phone_at = 0;
  size_t name_at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LexUnitTxtLoading& entry = entries[i];
    const bool new_word = i == 0 || entry.name != entries[i - 1].name;
    if (new_word) {
      LexUnitX word;
      word.first_unit = static_cast<int32_t>(i);
      words_.push_back(word);
      std::memcpy(name_pool_.data() + name_at, entry.name.c_str(), entry.name.size() + 1);
      name_at += entry.name.size() + 1;
      name_lengths.push_back(static_cast<uint16_t>(entry.name.size() + 1));
    }
    LexUnitX& word = words_.back();
    LexUnit& unit = units_[i];
    unit.type = entry.type;
    unit.id = static_cast<int32_t>(i);
    unit.variant = word.num_units;
    unit.num_phones = static_cast<uint16_t>(entry.phones.size());
    ++word.num_units;
    if (!entry.phones.empty()) {
      std::memcpy(phone_pool_.data() + phone_at, entry.phones.data(),
                  entry.phones.size() * sizeof(unsigned short));
    }
    phone_at += entry.phones.size();
  }
  LinkPools(name_lengths);
}

bool SortedPronunciationLexicon::LinkPools(const std::vector<uint16_t>& name_lengths) {
  size_t at = 0;
  for (LexUnit& unit : units_) {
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
    if (name[len - 1] != '\0' || std::strlen(name) != len - 1) return false;
    words_[w].name = name;
    at += len;
  }
  return at == name_pool_.size();
}

// ---- lookups ----------------------------------------------------------------------------------

int SortedPronunciationLexicon::FindSpecialWord(const char* name) const {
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
  const size_t first = std::min<size_t>(std::max(num_special_words_, 0), words_.size());
  const auto it = std::lower_bound(
      words_.begin() + first, words_.end(), name,
      [](const LexUnitX& word, const char* key) { return std::strcmp(word.name, key) < 0; });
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
  return new SortedLexUnitIterator(first, first + x->num_units);
}

LexUnitIterator* SortedPronunciationLexicon::Str2LexUnits(const char* name) const {
  const int word = Str2LexUnitXId(name);
  return word < 0 ? nullptr : LexUnitXId2LexUnits(word);
}

int SortedPronunciationLexicon::LexUnitIdToLexUnitXId(const int& unit) const {
  if (unit < 0 || static_cast<size_t>(unit) >= units_.size()) return -1;
  const auto it = std::upper_bound(
      words_.begin(), words_.end(), unit,
      [](int value, const LexUnitX& word) { return value < word.first_unit; });
  return static_cast<int>(it - words_.begin()) - 1;
}

const char* SortedPronunciationLexicon::LexUnitId2Str(const int& unit) const {
  return LexUnitXId2Str(LexUnitIdToLexUnitXId(unit));
}

const LexUnit* SortedPronunciationLexicon::SpecialUnit(const char* name) const {
  const int word = FindSpecialWord(name);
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
      if (unit.type != kLexUnitWord && unit.type != kLexUnitTag) continue;
      os << word.name << ' ';
      for (int p = 0; p < unit.num_phones; ++p) {
        const char* symbol = phone_set_ != nullptr ? phone_set_->PhoneName(unit.phones[p]) : nullptr;
        os << (symbol != nullptr ? symbol : "<>") << ' ';
      }
      os << '\n';
    }
  }
  output.Close();
  return 0;
}

}  // namespace quor
