// The "sortedpls" image of SortedPronunciationLexicon: little-endian, packed.
//   [header: "quantbit", int32 phone-width mode (2: 16-bit ids, 1: 8-bit ids), 32 reserved]
//   "sortedpls", int32 units U, words X, special units, special words, '@',
//   int32 name-pool bytes N, phone-pool bytes P,
//   U x {u8 type, i32 id, u8 variant, u16 phones}, the phone pool (P bytes),
//   X x {i32 first unit, u8 units}, the name pool (N bytes), X x u16 name length (with NUL).
#include <cstring>
#include <fstream>

#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "common/engine_core/util/file_input.h"
#include "common/engine_core/util/file_output.h"
#include "common/engine_core/util/image_reader.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/lex/sorted_lexicon_image";
// No closing zero is stored, so sizeof gives exactly the 9 bytes that are written and compared.
const char kImageTag[9] = {'s', 'o', 'r', 't', 'e', 'd', 'p', 'l', 's'};
const char kHeaderTag[8] = {'q', 'u', 'a', 'n', 't', 'b', 'i', 't'};
// 8 tag bytes, 4 bytes of mode and 32 reserved bytes: the image tag starts at this offset when a
// header is present.
constexpr int kHeaderBytes = 44;
// 1 byte of type, 4 of id, 1 of variant and 2 of phone count, without padding.
constexpr int kUnitRecordBytes = 8;
constexpr int kWordRecordBytes = 5;

// Stores the reason and hands back the error code, so that ReadImage can leave with a single
// return and Load can log the text.
int Bad(std::string* why, const std::string& text) {
  *why = text;
  return 8;
}

template <typename T>
void Put(std::ostream& os, T value) {
  // The bytes go out as they lie in memory, so the image is little-endian only when written on a
  // little-endian machine.
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
T Get(const unsigned char* p) {
  T value;
  // Copied rather than cast, because the packed records put values at odd offsets: a unit's id
  // starts at byte 1 of its record.
  std::memcpy(&value, p, sizeof(T));
  return value;
}

}  // namespace

int SortedPronunciationLexicon::Save(const char* path) {
  FileOutput output(path, true);
  const int open = output.Open();
  if (open != 0) return open;
  int result = Save(output.Stream());
  output.Close();
  // Tested after Close, so that an error showing up only while closing can still be caught. A
  // failure the other Save has already logged is not logged twice.
  if (result == 0 && output.Stream().fail()) {
    LogMessage("Error", "Save", kSource, __LINE__) << "error writing to stream";
    result = 8;
  }
  return result;
}

// The counts go out ahead of their records, so the pools are checked against the units and words
// before the first byte is written. With two units of 2 and 3 phones, the phone pool must hold
// exactly 5 ids.
int SortedPronunciationLexicon::Save(std::ostream& os) {
  // The counts below are what the records walk; the writer never stores anything else.
  uint64_t phones = 0;
  for (const LexUnit& unit : units_) phones += unit.num_phones;
  uint64_t names = 0;
  for (const LexUnitX& word : words_) names += std::strlen(word.name) + 1;
  if (phones != phone_pool_.size() || names != name_pool_.size()) {
    LogMessage("Error", "Save", kSource, __LINE__) << "inconsistent lexicon pools, nothing written";
    return 8;
  }
  // Phones go out as 16-bit ids whatever width was loaded, so the mode changes here even for a
  // lexicon that came from an 8-bit image.
  mode_ = 2;
  os.write(header_tag_, sizeof(header_tag_));
  Put<int32_t>(os, mode_);
  os.write(reserved_, sizeof(reserved_));
  os.write(kImageTag, sizeof(kImageTag));
  Put<int32_t>(os, static_cast<int32_t>(units_.size()));
  Put<int32_t>(os, static_cast<int32_t>(words_.size()));
  Put<int32_t>(os, num_special_units_);
  Put<int32_t>(os, num_special_words_);
  os.put('@');
  Put<int32_t>(os, static_cast<int32_t>(name_pool_.size()));
  // The pool is counted in ids but the image wants bytes: 5 ids give 10.
  Put<int32_t>(os, static_cast<int32_t>(phone_pool_.size() * 2));
  for (const LexUnit& unit : units_) {
    Put<uint8_t>(os, unit.type);
    Put<int32_t>(os, unit.id);
    Put<uint8_t>(os, unit.variant);
    Put<uint16_t>(os, unit.num_phones);
  }
  if (!phone_pool_.empty()) {
    os.write(reinterpret_cast<const char*>(phone_pool_.data()),
             static_cast<std::streamsize>(phone_pool_.size() * 2));
  }
  for (const LexUnitX& word : words_) {
    // The first unit is an index and can be stored as it is. The pointers in units_ and words_ are
    // not written; LinkPools sets them again after loading.
    Put<int32_t>(os, word.first_unit);
    Put<uint8_t>(os, word.num_units);
  }
  if (!name_pool_.empty()) {
    os.write(name_pool_.data(), static_cast<std::streamsize>(name_pool_.size()));
  }
  for (const LexUnitX& word : words_) {
    Put<uint16_t>(os, static_cast<uint16_t>(std::strlen(word.name) + 1));
  }
  // A stream keeps its error state, so one test here covers all the writes above.
  if (os.fail()) {
    LogMessage("Error", "Save", kSource, __LINE__) << "error writing to stream";
    return 8;
  }
  return 0;
}

// Looks at the tag alone, with or without the header before it. Counts and pools are checked
// later, by ReadImage.
bool SortedPronunciationLexicon::IsValidBinaryFile(const char* path) {
  if (path == nullptr) return false;
  std::ifstream is;
  if (!convsdk::OpenInputStream(path, convsdk::limits::kMaxLexiconBytes, "lexicon", &is)) {
    return false;
  }
  char head[8];
  if (!is.read(head, sizeof(head))) return false;
  char tag[9];
  if (std::memcmp(head, kHeaderTag, sizeof(head)) == 0) {
    is.seekg(kHeaderBytes, std::ios::beg);
    if (!is.read(tag, sizeof(tag))) return false;
  } else {
    std::memcpy(tag, head, sizeof(head));
    if (!is.get(tag[8])) return false;
  }
  return std::memcmp(tag, kImageTag, sizeof(tag)) == 0;
}

int SortedPronunciationLexicon::Load(const char* path) {
  // Refused once here, like a missing lexicon, rather than by each reader below.
  if (path != nullptr && convsdk::CheckInputFile(path, convsdk::limits::kMaxLexiconBytes,
                                                 "lexicon") == convsdk::InputFileCheck::kRefused) {
    return 0;
  }
  // Text is the fallback: what does not carry the image tag is parsed as a dictionary.
  if (!IsValidBinaryFile(path)) return LoadTxtFile(path);
  FileInput input(path, true, convsdk::limits::kMaxLexiconBytes, "lexicon");
  const int open = input.Open();
  if (open != 0) return open;
  return Load(input.Stream());
}

int SortedPronunciationLexicon::Load(std::istream& is) {
  Clear();
  std::string why;
  if (ReadImage(is, &why) == 0) return 0;
  LogMessage("Error", "Load", kSource, __LINE__) << "bad sorted pls image: " << why;
  // ReadImage fills the arrays as it goes, so a failure halfway leaves units or words whose
  // pointers were not set. This second Clear drops them.
  Clear();
  return 8;
}

int SortedPronunciationLexicon::ReadImage(std::istream& is, std::string* why) {
  ImageReader in(is);
  char head[8];
  char tag[9];
  if (!in.ReadBytes(head, sizeof(head))) return Bad(why, "cut short");
  int32_t mode = 1;
  char reserved[32] = {0};
  if (std::memcmp(head, kHeaderTag, sizeof(head)) == 0) {
    if (!in.Read(&mode) || !in.ReadBytes(reserved, sizeof(reserved)) ||
        !in.ReadBytes(tag, sizeof(tag))) {
      return Bad(why, "cut short");
    }
  } else {
    // No header: those 8 bytes began the tag, and the ids are 8-bit.
    std::memcpy(tag, head, sizeof(head));
    if (!in.ReadBytes(tag + 8, 1)) return Bad(why, "cut short");
  }
  if (std::memcmp(tag, kImageTag, sizeof(tag)) != 0) {
    LogMessage("Error", "Load", kSource, __LINE__) << "wrong sorted pls image";
  }
  // The mode decides how the phone pool is read, so other values end the load before any count is
  // used.
  if (mode != 1 && mode != 2) return Bad(why, "unknown phone width " + std::to_string(mode));

  int32_t counts[4];  // units, words, special units, special words
  unsigned char at_sign = 0;
  int32_t name_bytes = 0;
  int32_t phone_bytes = 0;
  if (!in.ReadBytes(counts, sizeof(counts)) || !in.Read(&at_sign) || !in.Read(&name_bytes) ||
      !in.Read(&phone_bytes)) {
    return Bad(why, "cut short");
  }
  const int32_t num_units = counts[0];
  const int32_t num_words = counts[1];
  if (num_units < 0 || num_words < 0 || name_bytes < 0 || phone_bytes < 0 || counts[2] < 0 ||
      counts[3] < 0 || counts[2] > num_units || counts[3] > num_words) {
    return Bad(why, "negative or inconsistent counts");
  }
  if (mode == 2 && phone_bytes % 2 != 0) return Bad(why, "odd 16-bit phone pool");
  // Everything that follows must still be in the stream.
  const uint64_t rest = static_cast<uint64_t>(num_units) * kUnitRecordBytes +
                        static_cast<uint64_t>(phone_bytes) +
                        static_cast<uint64_t>(num_words) * (kWordRecordBytes + 2) +
                        static_cast<uint64_t>(name_bytes);
  // Tested before any array is sized from the counts. For 10 units, 30 phone bytes, 4 words and 25
  // name bytes, 80 + 30 + 28 + 25 = 163 bytes must be left. The sum is 64-bit, so large 32-bit
  // counts cannot wrap it.
  if (!in.Fits(rest, 1)) return Bad(why, "counts beyond the bytes left");

  std::vector<unsigned char> records;
  if (!in.ReadArray(static_cast<uint64_t>(num_units) * kUnitRecordBytes, &records)) {
    return Bad(why, "cut short");
  }
  units_.resize(static_cast<size_t>(num_units));
  for (int32_t u = 0; u < num_units; ++u) {
    const unsigned char* p = records.data() + static_cast<size_t>(u) * kUnitRecordBytes;
    LexUnit& unit = units_[u];
    unit.type = p[0];
    unit.id = Get<int32_t>(p + 1);
    unit.variant = p[5];
    unit.num_phones = Get<uint16_t>(p + 6);
  }
  if (mode == 2) {
    // A 16-bit pool holds half as many ids as bytes. Whether the units use it up exactly is left
    // to LinkPools.
    if (!in.ReadArray(static_cast<uint64_t>(phone_bytes) / 2, &phone_pool_)) {
      return Bad(why, "cut short");
    }
  } else {
    std::vector<uint8_t> narrow;
    if (!in.ReadArray(static_cast<uint64_t>(phone_bytes), &narrow)) return Bad(why, "cut short");
    // Walked before widening, so that a bad count is named as such.
    uint64_t walked = 0;
    for (const LexUnit& unit : units_) walked += unit.num_phones;
    if (walked != narrow.size()) return Bad(why, "8-bit phone pool not walked exactly");
    phone_pool_.assign(narrow.begin(), narrow.end());
  }
  if (!in.ReadArray(static_cast<uint64_t>(num_words) * kWordRecordBytes, &records)) {
    return Bad(why, "cut short");
  }
  words_.resize(static_cast<size_t>(num_words));
  for (int32_t w = 0; w < num_words; ++w) {
    const unsigned char* p = records.data() + static_cast<size_t>(w) * kWordRecordBytes;
    LexUnitX& word = words_[w];
    word.first_unit = Get<int32_t>(p);
    word.num_units = p[4];
    // The sum is taken in 64 bits, so a first unit near the 32-bit limit cannot wrap past the
    // test. With 5 units, a word of 2 units may start at 3 but not at 4.
    if (word.first_unit < 0 ||
        static_cast<int64_t>(word.first_unit) + word.num_units > static_cast<int64_t>(num_units)) {
      return Bad(why, "word " + std::to_string(w) + " beyond the units");
    }
  }
  if (!in.ReadArray(static_cast<uint64_t>(name_bytes), &name_pool_)) return Bad(why, "cut short");
  std::vector<uint16_t> name_lengths;
  if (!in.ReadArray(static_cast<uint64_t>(num_words), &name_lengths)) {
    return Bad(why, "cut short");
  }
  // Comes after the last read into the pools, because it stores pointers into them and a later
  // resize would leave those dangling.
  if (!LinkPools(name_lengths)) return Bad(why, "pools not walked exactly");

  // Clear does not reset the tag, mode and reserved bytes, so they are taken over only once the
  // whole image has passed.
  std::memcpy(header_tag_, kHeaderTag, sizeof(header_tag_));
  mode_ = mode;
  std::memcpy(reserved_, reserved, sizeof(reserved_));
  num_special_units_ = counts[2];
  num_special_words_ = counts[3];
  return 0;
}

}  // namespace quor
