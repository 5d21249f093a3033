/*
 * Copies detections and alignment words into the plain records that cross the interface. Each text
 * becomes its own zero-terminated new[] array, so a filled record does not depend on the strings
 * it came from. PresetResult gives an entry defaults, ConvertResult overwrites them, and
 * FreeKwsResultTexts later releases the texts.
 */
#include "common/engine_core/libvkkws/vks_kws_result.h"

#include <cstring>

namespace VekSpeech {
namespace {

char* NewText(const std::string& text, size_t min_size = 0) {
  const size_t size = text.size() + 1 > min_size ? text.size() + 1 : min_size;
  // The trailing () zero-fills the array, which supplies the terminator that memcpy leaves out.
  char* out = new char[size]();
  std::memcpy(out, text.data(), text.size());
  return out;
}

bool IsCSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string DoSimpleITN(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80 && IsCSpace(c)) continue;
    out.push_back(ch);
  }
  return out;
}

int MapKeywordType(const std::string& type) {
  // The position in this table is the returned VksKeywordType value, so its order must follow the
  // enum: "dynamic" at index 3 gives kVksKeywordDynamic. A new name also needs the loop bound
  // raised.
  static const char* const kNames[] = {"wakeup", "action", "prefix", "dynamic",
                                       "wakeup_oneshot"};
  for (int i = 0; i < 5; ++i) {
    if (type == kNames[i]) return i;
  }
  return kVksKeywordNone;
}

void PresetResult(VksKwsResult* r) {
  r->pam_maxam = -1.0f;
  r->cc_confidence = 0.0f;
  r->threshold2 = 0.0f;
  r->threshold1_transmit = 1.0f;
  r->threshold2_transmit = 101.0f;
  r->transmit_level = 0;
  r->start_time = 0.0f;
  r->end_time = 0.0f;
  r->oneshot_boundary_time = 0.0f;
  r->keyword = nullptr;
  r->tag = nullptr;
  r->keyword_type = kVksKeywordNone;
  r->credibility = -1;
  r->reserved = 0;
  r->dynamic_lowered = 0;
}

// The text pointers are overwritten without being freed, so an entry that already owns texts must
// pass through FreeKwsResultTexts first. With an offset of 2.0, a start of 0.5 is stored as 2.5.
void ConvertResult(const quor::KwsrDetection& d, float time_offset, VksKwsResult* r) {
  r->start_time = d.start_time + time_offset;
  r->end_time = d.end_time + time_offset;
  r->oneshot_boundary_time = d.oneshot_boundary_time + time_offset;
  r->pam_maxam = d.pam_maxam;
  r->cc_confidence = d.cc_confidence;
  r->threshold1 = d.threshold1;
  r->threshold2 = d.threshold2;
  r->threshold1_transmit = d.threshold1_transmit;
  r->threshold2_transmit = d.threshold2_transmit;
  r->transmit_level = d.transmit_level;
  r->dynamic_lowered = d.dynamic_lowered ? 1 : 0;
  r->keyword_type = MapKeywordType(d.type);
  // As unsigned, a negative value turns huge, so the single comparison keeps 0 to 2 and maps
  // everything else to -1.
  r->credibility = static_cast<uint32_t>(d.credibility) < 3u ? d.credibility : -1;
  r->keyword = NewText(DoSimpleITN(d.keyword));
  // 14 bytes: room for "other_keyword" and its terminator.
  r->tag = NewText(d.is_main ? "main_keyword" : "other_keyword", 14);
  r->pinyin = NewText(d.pinyin);
}

void FreeKwsResultTexts(VksKwsResult* r) {
  delete[] r->keyword;
  r->keyword = nullptr;
  delete[] r->tag;
  r->tag = nullptr;
  delete[] r->pinyin;
  r->pinyin = nullptr;
}

void ConvertAlignment(const quor::KwsWordAlignment& w, VksKwsAlignResult* r) {
  r->score = w.score;
  r->start = w.start;
  r->end = w.end;
  r->word = NewText(DoSimpleITN(w.word));
}

}  // namespace VekSpeech
