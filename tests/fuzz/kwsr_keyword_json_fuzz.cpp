// Keyword-list JSON from arbitrary text: the list reader, the parameter update of a fixed list,
// and the writer, whose text must read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/keyword_list.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<quor::Keyword> keywords;
  // The result is ignored because whatever list is left, even an empty one, must still survive the
  // write and read below.
  quor::KeywordList::ReadJson(text.c_str(), &keywords);
  std::string written;
  quor::KeywordList::KeywordVecToJson(written, keywords);
  std::vector<quor::Keyword> back;
  // Only success and the number of keywords are compared, not their fields.
  if (quor::KeywordList::ReadJson(written.c_str(), &back) != 0 || back.size() != keywords.size()) {
    __builtin_trap();
  }

  std::vector<quor::Keyword> fixed(3);
  fixed[0].name = "ni hao";
  fixed[1].name = "a";
  // Threshold lists of unequal length, two values against one, take the update and both averaging
  // calls through uneven input.
  fixed[1].vec_threshold1_transmit = {0.1f, 0.2f};
  fixed[1].vec_threshold2_transmit = {10.0f};
  fixed[2].name = "A B";
  // Takes the whole string, while ReadJson above gets a C string that ends at the first zero byte.
  quor::KeywordList::ResetKeywordListParams(text, &fixed);
  quor::KeywordList::DcdPathThresholdByAveraging(fixed);
  quor::KeywordList::CCThresholdByAveraging(fixed);
  return 0;
}
