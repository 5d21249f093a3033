/*
 * Turns keyword-list JSON into Keyword values, writes them back as JSON, and updates the tuning of
 * keywords already loaded. Reading and updating share one path: WordList finds the array,
 * ApplyKeys walks a table of key names, and ApplyField or ApplyTransmit converts each value and
 * stores it. Conversion failures travel as exceptions and are turned into one Warning and the
 * return value 2 at the public methods, so the helpers in between need no error codes. The
 * remaining methods put spaces into keyword names and average the thresholds of a list.
 */
#include "common/engine_core/kwsr/keyword_list.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "common/engine_core/base/encode_converter.h"
#include "common/engine_core/base/text_helpers.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;
namespace kj = kwsjson;

const char kSource[] = "common/engine_core/kwsr/keyword_list";

// The two transmit lists of one keyword differ in length.
class TransmitMismatch : public std::runtime_error {
 public:
  // The text is empty because LogUnreadable recognises this type and writes its own message.
  TransmitMismatch() : std::runtime_error("") {}
};

// How one key of a keyword object is stored.
struct FieldSpec {
  // Exactly one of the four member pointers below is set; it decides both the conversion and the
  // destination. ApplyField tests number, flag and text in turn and takes the list for granted
  // when all three are null, so an entry with none set would write through a null member pointer.
  const char* key;
  float Keyword::*number;
  bool Keyword::*flag;
  std::string Keyword::*text;
  std::vector<float> Keyword::*list;
};

// The position of the non-null pointer in the braces has to follow the member order of FieldSpec;
// these four helpers are the place to change if a member is added or moved.
constexpr FieldSpec Number(const char* key, float Keyword::*m) { return {key, m, nullptr, nullptr, nullptr}; }
constexpr FieldSpec Flag(const char* key, bool Keyword::*m) { return {key, nullptr, m, nullptr, nullptr}; }
constexpr FieldSpec Text(const char* key, std::string Keyword::*m) { return {key, nullptr, nullptr, m, nullptr}; }
constexpr FieldSpec List(const char* key, std::vector<float> Keyword::*m) {
  return {key, nullptr, nullptr, nullptr, m};
}

// The plain fields; the transmit lists and level are handled apart.
const FieldSpec kFields[] = {
    Number(kj::kLmBoostTag, &Keyword::lm_boost),
    Number(kj::kAmBoostTag, &Keyword::am_boost),
    Number(kj::kThreshold1Tag, &Keyword::threshold1),
    Number(kj::kThreshold1BeamTag, &Keyword::threshold1_beam),
    Number(kj::kThreshold2Tag, &Keyword::threshold2),
    Number(kj::kThreshold2BeamTag, &Keyword::threshold2_beam),
    Number(kj::kEndtimeOffsetTag, &Keyword::endtime_offset),
    Number(kj::kAmscoreThresTag, &Keyword::amscore_thres),
    Number(kj::kAmscoreAvgThresTag, &Keyword::amscore_avg_thres),
    Text(kj::kCcNameTag, &Keyword::cc_name),
    Text(kj::kPinyinTag, &Keyword::pinyin),
    Flag(kj::kIsMainTag, &Keyword::is_main),
    Flag(kj::kEnableDynamicThreshTag, &Keyword::enable_dynamic_thresh),
    Number(kj::kSubsegThresholdTag, &Keyword::subseg_threshold),
    Number(kj::kSubsegThresholdBeamTag, &Keyword::subseg_threshold_beam),
    Number(kj::kMinDurTag, &Keyword::min_dur),
    Number(kj::kMinDurBeamTag, &Keyword::min_dur_beam),
    Number(kj::kMaxDurTag, &Keyword::max_dur),
    List(kj::kEachSubsegMinDurTag, &Keyword::each_subseg_min_dur),
    List(kj::kEachSubsegMaxDurTag, &Keyword::each_subseg_max_dur),
    List(kj::kEachSubsegThresholdTag, &Keyword::each_subseg_threshold),
    Text(kj::kTypeTag, &Keyword::type),
    Flag(kj::kActivationTag, &Keyword::activation),
    Flag(kj::kSelfDefineTag, &Keyword::self_define),
    Number(kj::kHighThresholdTag, &Keyword::high_threshold),
};

// Key orders of the reader and of the update; "transmit" stands for the two transmit lists,
// the level and the transmit values, taken together at that point.
const char kTransmit[] = "transmit";
// A new plain key needs an entry in kFields and one in each order table: a key missing from a
// table is not read there, and one missing from kFields is skipped by ApplyKeys without a message.
// The name is absent on purpose of lookup, since ReadKeyword takes it before the rest. The order
// shows when a value is bad, because the keys before it have already been stored.
const char* const kReadOrder[] = {
    kj::kLmBoostTag, kj::kAmBoostTag, kj::kThreshold1Tag, kj::kThreshold1BeamTag,
    kj::kThreshold2Tag, kj::kThreshold2BeamTag, kTransmit, kj::kEndtimeOffsetTag,
    kj::kAmscoreThresTag, kj::kAmscoreAvgThresTag, kj::kCcNameTag, kj::kPinyinTag,
    kj::kIsMainTag, kj::kEnableDynamicThreshTag, kj::kSubsegThresholdTag,
    kj::kSubsegThresholdBeamTag, kj::kMinDurTag, kj::kMinDurBeamTag, kj::kMaxDurTag,
    kj::kEachSubsegMinDurTag, kj::kEachSubsegMaxDurTag, kj::kEachSubsegThresholdTag,
    kj::kTypeTag, kj::kActivationTag, kj::kSelfDefineTag, kj::kHighThresholdTag};
// Holds the same keys as kReadOrder in another order. As the update works on a copy, the order
// only decides which of several bad values gets reported.
const char* const kUpdateOrder[] = {
    kj::kLmBoostTag, kj::kAmBoostTag, kj::kThreshold1Tag, kj::kThreshold1BeamTag,
    kj::kAmscoreThresTag, kj::kAmscoreAvgThresTag, kj::kThreshold2Tag, kj::kThreshold2BeamTag,
    kTransmit, kj::kEndtimeOffsetTag, kj::kCcNameTag, kj::kPinyinTag, kj::kIsMainTag,
    kj::kSubsegThresholdTag, kj::kSubsegThresholdBeamTag, kj::kMinDurTag, kj::kMinDurBeamTag,
    kj::kMaxDurTag, kj::kEachSubsegMinDurTag, kj::kEachSubsegMaxDurTag,
    kj::kEachSubsegThresholdTag, kj::kTypeTag, kj::kEnableDynamicThreshTag, kj::kActivationTag,
    kj::kSelfDefineTag, kj::kHighThresholdTag};

// The lists are stored in JSON as one string, not as an array: "0.5|0.6" gives 0.5 and 0.6. A JSON
// array makes asString throw, which Converted reports as a wrong type.
std::vector<float> ToList(const convjson::Value& value) {
  std::vector<float> list;
  // A piece that is no number is left as the splitter leaves it.
  SplitStringToFloats(value.asString(), kKeywordListDelimiters, true, &list);
  return list;
}

// A number beyond the float range, which no field can hold (and which would not survive the
// writer), is refused like a value of the wrong type.
class NumberOutOfRange : public std::runtime_error {
 public:
  explicit NumberOutOfRange(const char* key)
      : std::runtime_error(std::string("value of ") + key + " beyond the float range") {}
};

// A value of the wrong type; the text names the key and the keyword, which jsoncpp's own
// message does not, so that a host can find it in a long list.
class WrongType : public std::runtime_error {
 public:
  // Builds texts such as: min_dur of keyword "hello": reason. With an empty name the middle part
  // is dropped, as happens when the name itself is the value that fails.
  WrongType(const char* key, const std::string& keyword, const char* why)
      : std::runtime_error(std::string(key) + Of(keyword) + ": " + why) {}

 private:
  static std::string Of(const std::string& keyword) {
    return keyword.empty() ? std::string() : " of keyword \"" + convsdk::ShortText(keyword) + "\"";
  }
};

// Runs one conversion of `key`'s value; jsoncpp's failure becomes a WrongType.
template <typename Convert>
auto Converted(const char* key, const Keyword& keyword, Convert convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const NumberOutOfRange&) {
    // Passed on unchanged because its text already names the key. This handler has to stand before
    // the one for std::exception, its base class, which would otherwise wrap it as a wrong type.
    throw;
  } catch (const std::exception& e) {
    throw WrongType(key, keyword.name, e.what());
  }
}

float ToFloat(const convjson::Value& value, const char* key) {
  const double number = value.asDouble();
  // Tested as a double, before the cast, since a double beyond the float range has no defined
  // float value. The negated <= also refuses NaN, for which every ordered comparison is false. So
  // 1e39 is refused, the largest float being about 3.4e38.
  if (!(std::fabs(number) <= std::numeric_limits<float>::max())) throw NumberOutOfRange(key);
  return static_cast<float>(number);
}

// Stores the key of `object` in `keyword` when present and not null. jsoncpp's conversions
// throw for a value of the wrong type.
void ApplyField(const convjson::Value& object, const FieldSpec& spec, Keyword* keyword) {
  // On a const object, operator[] yields a null value for a missing key and inserts nothing, so
  // missing and null look the same here and both leave the field as it is.
  const convjson::Value& value = object[spec.key];
  if (value.isNull()) return;
  Converted(spec.key, *keyword, [&] {
    if (spec.number != nullptr) {
      keyword->*spec.number = ToFloat(value, spec.key);
    } else if (spec.flag != nullptr) {
      keyword->*spec.flag = value.asBool();
    } else if (spec.text != nullptr) {
      keyword->*spec.text = value.asString();
    } else {
      keyword->*spec.list = ToList(value);
    }
  });
}

// The transmit lists, the level (clamped to the first list) and the transmit values, which
// are taken only where both lists hold the level.
void ApplyTransmit(const convjson::Value& object, Keyword* keyword) {
  const convjson::Value& vec1 = object[kj::kVecThreshold1TransmitTag];
  if (!vec1.isNull()) {
    // Stored before the second list is looked at, so that when an object brings both lists, the
    // new lengths are compared with each other and not with an old list.
    keyword->vec_threshold1_transmit =
        Converted(kj::kVecThreshold1TransmitTag, *keyword, [&] { return ToList(vec1); });
  }
  const convjson::Value& vec2 = object[kj::kVecThreshold2TransmitTag];
  if (!vec2.isNull()) {
    keyword->vec_threshold2_transmit =
        Converted(kj::kVecThreshold2TransmitTag, *keyword, [&] { return ToList(vec2); });
    // Compared only when the object brings a second list. A first list on its own can leave the
    // lengths unequal; the index check further down covers that case.
    if (keyword->vec_threshold2_transmit.size() != keyword->vec_threshold1_transmit.size()) {
      throw TransmitMismatch();
    }
  }
  const convjson::Value& level = object[kj::kTransmitLevelTag];
  if (!level.isNull()) {
    int value = Converted(kj::kTransmitLevelTag, *keyword, [&] { return level.asInt(); });
    // The upper limit has to be applied before the lower one. With three values, last is 2 and
    // level 5 becomes 2; with an empty list, last is -1, the level drops to -1 and is then raised
    // to 0.
    const int last = static_cast<int>(keyword->vec_threshold1_transmit.size()) - 1;
    if (value > last) value = last;
    if (value < 0) value = 0;
    keyword->transmit_level = value;
  }
  // Runs even when the object has no transmit key at all, using the lists and level the keyword
  // already holds; new lists without a level are thus read at the old level. With 0.5|0.7|0.9,
  // 60|70|80 and level 1, the values taken are 0.7 and 70.
  const std::vector<float>& list1 = keyword->vec_threshold1_transmit;
  const std::vector<float>& list2 = keyword->vec_threshold2_transmit;
  if (list1.empty()) return;
  const size_t at = static_cast<size_t>(keyword->transmit_level);
  // The sign is tested on the int, because a negative level has already become a huge size_t in
  // `at`. Both lists are tested so that the two thresholds change together or not at all.
  if (keyword->transmit_level < 0 || at >= list1.size() || at >= list2.size()) {
    LogMessage("Warning", "ApplyTransmit", kSource, __LINE__)
        << "transmit level " << keyword->transmit_level << " outside the transmit lists ("
        << list1.size() << " and " << list2.size() << " values) of keyword " << keyword->name
        << ", transmit thresholds unchanged";
    return;
  }
  keyword->threshold1_transmit = list1[at];
  keyword->threshold2_transmit = list2[at];
}

// Drives the fields by the order table instead of by the object, so unknown keys in the JSON are
// ignored. Names are compared as text, and the transmit marker is tested first because it has no
// entry in kFields.
void ApplyKeys(const convjson::Value& object, const char* const* order, size_t count,
               Keyword* keyword) {
  for (size_t i = 0; i < count; ++i) {
    const std::string key = order[i];
    if (key == kTransmit) {
      ApplyTransmit(object, keyword);
      continue;
    }
    for (const FieldSpec& spec : kFields) {
      if (key == spec.key) {
        ApplyField(object, spec, keyword);
        break;
      }
    }
  }
}

// 0, or 2 for a keyword to skip; throws for a value of the wrong type or unequal transmit
// lists.
int ReadKeyword(const convjson::Value& object, Keyword* keyword) {
  // A null element is let through to the name lookup, where it counts as nameless and is skipped.
  // Any other non-object is stopped here, since jsoncpp allows a lookup by key only on an object
  // or null.
  if (!object.isNull() && !object.isObject()) {
    throw WrongType("a keyword", "", "not a JSON object");
  }
  const convjson::Value& name = object[kj::kNameTag];
  if (name.isNull()) {
    LogMessage("Warning", "ReadJson", kSource, __LINE__) << "wrong keyword format";
    return 2;
  }
  // Stored before the other keys so that their error texts can name the keyword. The name keeps
  // its white space; only the test for a blank name strips it.
  keyword->name = Converted(kj::kNameTag, *keyword, [&] { return name.asString(); });
  if (NoWhiteSpaceStr(keyword->name).empty()) {
    LogMessage("Warning", "ReadJson", kSource, __LINE__) << "bad keyword string found";
    return 2;
  }
  ApplyKeys(object, kReadOrder, std::size(kReadOrder), keyword);
  if (!object[kj::kTypeTag].isNull()) {
    LogMessage("Information", "ReadJson", kSource, __LINE__)
        << "keyword: " << convsdk::ShortText(keyword->name) << ", type "
        << convsdk::ShortText(keyword->type);
  }
  return 0;
}

// `line` comes from the caller, so the log points at the catch that ended the call and not at this
// helper.
void LogUnreadable(const char* operation, int line, const std::exception& e) {
  LogMessage warning("Warning", operation, kSource, line);
  if (dynamic_cast<const TransmitMismatch*>(&e) != nullptr) {
    warning << "vec_threshold2_transmit and vec_threshold1_transmit differ in length";
  } else {
    warning << "wrong value type in keyword/filler Json: " << e.what();
  }
}

// The "word_list" array of a parsed text, or null after its Warning.
const convjson::Value* WordList(const char* text, convjson::Value* root, bool quote_text) {
  if (text == nullptr || !convsdk::json::Parse(text, root)) {
    LogMessage("Warning", "ReadJson", kSource, __LINE__) << "Failed parsing keyword/filler Json";
    return nullptr;
  }
  const convjson::Value& list = convsdk::json::Member(*root, kj::kWordListTag);
  if (!list.isArray()) {
    LogMessage warning("Warning", "ReadJson", kSource, __LINE__);
    warning << "Expecting a list in keyword/filler Json";
    // Reached only after a successful parse, so `text` is not null here.
    if (quote_text) warning << " " << text;
    return nullptr;
  }
  // Points into `root`, which the caller has to keep alive and unchanged while it walks the list.
  return &list;
}

// The inverse of ToList: the '|' it writes is one of kKeywordListDelimiters. 0.25 and 1.5 become
// "0.250000|1.500000"; %f keeps six decimals, so finer digits are lost, and an empty list gives an
// empty string.
std::string JoinList(const std::vector<float>& list) {
  std::string out;
  char buffer[64];
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += '|';
    const int n = std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(list[i]));
    if (n >= 0 && static_cast<size_t>(n) < sizeof(buffer)) {
      out += buffer;
    } else {  // very large values
      std::vector<char> big(static_cast<size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), "%f", static_cast<double>(list[i]));
      out += big.data();
    }
  }
  return out;
}

}  // namespace

std::string NoWhiteSpaceStr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only these six ASCII characters are dropped, so the bytes of multi-byte UTF-8 characters
    // pass through untouched.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// Reads into the caller's keyword directly: keys not in the object keep their values, and after a
// return of 2 the fields stored before the failure stay changed. The id is not set here.
int KeywordList::ReadJson(const convjson::Value& object, Keyword* keyword) {
  if (keyword == nullptr) return 2;
  try {
    return ReadKeyword(object, keyword);
  } catch (const std::exception& e) {
    LogUnreadable("ReadJson", __LINE__, e);
    return 2;
  }
}

int KeywordList::ReadJson(const char* text, std::vector<Keyword>* keywords) {
  if (keywords == nullptr) return 2;
  convjson::Value root;
  const convjson::Value* list = WordList(text, &root, false);
  if (list == nullptr) return 2;
  for (const convjson::Value& element : *list) {
    // A new Keyword for each element, so a key left out gets its default and not the value of the
    // element before.
    Keyword keyword;
    try {
      // A skipped element does not end the read, whereas an exception does; the keywords appended
      // up to then stay in the list although the result is 2.
      if (ReadKeyword(element, &keyword) != 0) continue;
    } catch (const std::exception& e) {
      LogUnreadable("ReadJson", __LINE__, e);
      return 2;
    }
    // The id is the index in the whole output list, not in this JSON. Reading into a list that
    // holds three keywords starts at 3, and skipped elements leave no gap.
    keyword.id = static_cast<int>(keywords->size());
    keywords->push_back(std::move(keyword));
  }
  return 0;
}

int KeywordList::ReadJson(std::istream& is, std::vector<Keyword>* keywords) {
  // Checked first so that a stream that failed to open is reported as such and not as a JSON parse
  // failure.
  if (is.fail()) {
    LogMessage("Warning", "ReadJson", kSource, __LINE__) << "input json stream failed";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // Passed on as a C string, so a zero byte in the stream ends the text.
  return ReadJson(text.c_str(), keywords);
}

// The transmit lists, the level, the two values taken from them and the id are not written.
// Reading the result back gives the transmit fields their defaults and numbers the keywords anew.
void KeywordList::KeywordVecToJson(std::string& out, const std::vector<Keyword>& keywords) {
  convjson::Value root(convjson::objectValue);
  // The assignment returns the member stored inside `root`, so the appends below land there.
  // Creating it as an array up front makes an empty keyword list come out as an empty array, which
  // WordList accepts.
  convjson::Value& list = root[kj::kWordListTag] = convjson::Value(convjson::arrayValue);
  for (const Keyword& k : keywords) {
    convjson::Value item(convjson::objectValue);
    item[kj::kNameTag] = k.name;
    item[kj::kIsMainTag] = k.is_main;
    item[kj::kLmBoostTag] = static_cast<double>(k.lm_boost);
    item[kj::kAmBoostTag] = static_cast<double>(k.am_boost);
    item[kj::kThreshold1Tag] = static_cast<double>(k.threshold1);
    item[kj::kThreshold1BeamTag] = static_cast<double>(k.threshold1_beam);
    item[kj::kEnableDynamicThreshTag] = k.enable_dynamic_thresh;
    item[kj::kAmscoreThresTag] = static_cast<double>(k.amscore_thres);
    item[kj::kAmscoreAvgThresTag] = static_cast<double>(k.amscore_avg_thres);
    item[kj::kCcNameTag] = k.cc_name;
    item[kj::kPinyinTag] = k.pinyin;
    item[kj::kThreshold2Tag] = static_cast<double>(k.threshold2);
    item[kj::kThreshold2BeamTag] = static_cast<double>(k.threshold2_beam);
    item[kj::kSubsegThresholdTag] = static_cast<double>(k.subseg_threshold);
    item[kj::kSubsegThresholdBeamTag] = static_cast<double>(k.subseg_threshold_beam);
    item[kj::kEndtimeOffsetTag] = static_cast<double>(k.endtime_offset);
    // Written as joined strings because ToList reads strings; a JSON array here could not be read
    // back.
    item[kj::kEachSubsegThresholdTag] = JoinList(k.each_subseg_threshold);
    item[kj::kEachSubsegMinDurTag] = JoinList(k.each_subseg_min_dur);
    item[kj::kEachSubsegMaxDurTag] = JoinList(k.each_subseg_max_dur);
    item[kj::kMinDurTag] = static_cast<double>(k.min_dur);
    item[kj::kMinDurBeamTag] = static_cast<double>(k.min_dur_beam);
    item[kj::kMaxDurTag] = static_cast<double>(k.max_dur);
    item[kj::kTypeTag] = k.type;
    item[kj::kActivationTag] = k.activation;
    item[kj::kHighThresholdTag] = static_cast<double>(k.high_threshold);
    item[kj::kSelfDefineTag] = k.self_define;
    list.append(std::move(item));
  }
  out = convsdk::json::WriteCompact(root);
  LogMessage("Verbose", "KeywordVecToJson", kSource, __LINE__)
      << "kws_engine: keywords size = " << keywords.size();
}

// Each element changes every keyword of the same name and only the keys it contains; a name that
// matches nothing is passed over silently. Elements apply in order, so a later one wins over an
// earlier one. A nameless element ends the call with 2, unlike in ReadJson, and updates from
// earlier elements remain.
int KeywordList::ResetKeywordListParams(const std::string& text, std::vector<Keyword>* keywords) {
  if (keywords == nullptr) return 2;
  convjson::Value root;
  const convjson::Value* list = WordList(text.c_str(), &root, true);
  if (list == nullptr) return 2;
  for (const convjson::Value& element : *list) {
    try {
      if (!element.isNull() && !element.isObject()) {
        throw WrongType("a keyword", "", "not a JSON object");
      }
      const convjson::Value& name = element[kj::kNameTag];
      if (name.isNull()) {
        LogMessage("Warning", "ResetKeywordListParams", kSource, __LINE__)
            << "wrong keyword format";
        return 2;
      }
      // The empty Keyword only fills the parameter: no name is known yet, so an error text leaves
      // it out.
      const std::string wanted =
          Converted(kj::kNameTag, Keyword(), [&] { return name.asString(); });
      const std::string bare = NoWhiteSpaceStr(wanted);
      for (Keyword& keyword : *keywords) {
        const std::string keyword_bare = NoWhiteSpaceStr(keyword.name);
        // Names match without regard to white space: "ni hao" in the JSON finds "nihao" in the
        // list, also after SplitKeywordNameStrings has put spaces in.
        if (keyword_bare != bare) continue;
        LogMessage("Verbose", "ResetKeywordListParams", kSource, __LINE__)
            << "set keywords name: " << wanted << " compare " << bare << " with " << keyword_bare;
        // Applied to a copy, so that a failing value leaves the keyword as it was.
        Keyword updated = keyword;
        ApplyKeys(element, kUpdateOrder, std::size(kUpdateOrder), &updated);
        // The id and the name come through unchanged, as neither is in kUpdateOrder.
        keyword = std::move(updated);
      }
    } catch (const std::exception& e) {
      LogUnreadable("ResetKeywordListParams", __LINE__, e);
      return 2;
    }
  }
  return 0;
}

int KeywordList::SplitKeywordNameStrings(std::vector<Keyword>* keywords) {
  if (keywords == nullptr) return 0;
  std::vector<std::string> pieces;
  for (Keyword& k : *keywords) {
    SplitStringToVector(k.name, " \t\n", true, pieces);
    // Names that white space already divides are left alone, and so are those IsAllAlpha accepts,
    // which keeps a single alphabetic word in one piece.
    if (pieces.size() != 1 || EncodeConverter::IsAllAlpha(k.name.c_str(), k.name.size())) {
      continue;
    }
    KeepCnCharsOrNumsOrAlphabetsAndSplit(k.name, pieces);
    // With fewer than two pieces there is nothing to separate, and the name stays as it was.
    if (pieces.size() < 2) continue;
    std::string joined;
    for (const std::string& piece : pieces) {
      // Puts one space between pieces and none at the ends: three pieces A, B and C become "A B
      // C".
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    k.name = joined;
  }
  return 0;
}

float KeywordList::DcdPathThresholdByAveraging(const std::vector<Keyword>& keywords) {
  float sum = 0.0f;
  int count = 0;
  for (const Keyword& k : keywords) {
    // Only negative thresholds count, so the default 0 does not pull the average up: -2, 0 and -4
    // give -3.
    if (k.threshold1 < 0.0f) {
      sum += k.threshold1;
      ++count;
    }
  }
  // NaN stands for "no keyword to average". A caller has to test for it with isnan, because
  // comparing it with == is false even against itself.
  return count > 0 ? sum / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
}

float KeywordList::CCThresholdByAveraging(const std::vector<Keyword>& keywords) {
  float sum = 0.0f;
  int count = 0;
  for (const Keyword& k : keywords) {
    // Both limits are excluded, so thresholds of 0 (the default) and 100 take no part: 40, 0, 100
    // and 60 give 50. With none in between, the result is NaN as above.
    if (k.threshold2 > 0.0f && k.threshold2 < 100.0f) {
      sum += k.threshold2;
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace quor
