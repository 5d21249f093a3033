#ifndef COMMON_ENGINE_CORE_KWSR_KEYWORD_LIST_H_
#define COMMON_ENGINE_CORE_KWSR_KEYWORD_LIST_H_

#include <istream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/keyword.h"
#include "convsdk/utils/json_utils.h"

namespace quor {

// Reading and writing keyword lists: {"word_list": [{"name": ..., ...}, ...]}. Other top-level
// members are ignored. Nothing throws out of these functions: a list that is not valid JSON, has
// no "word_list" array, holds a value of a type its field cannot take (an array where a number
// is expected, a text where a flag is expected ...) or transmit threshold lists of different
// lengths gives 2 with one Warning. Stateless; safe on several threads with separate lists.
class KeywordList {
 public:
  // Appends the keywords read, each with `id` = its index in `keywords`. 0, also when no
  // keyword was accepted (a keyword without a name, or with a blank one, is skipped with a
  // Warning); 2 for a null text or one of the failures above, where the keywords appended
  // before the failing one stay.
  static int ReadJson(const char* text, std::vector<Keyword>* keywords);
  // Fills one keyword (which the caller starts from the defaults). 0, or 2 for a missing or
  // blank name or one of the failures above.
  static int ReadJson(const convjson::Value& object, Keyword* keyword);
  // As the text form; a stream in a failed state gives "input json stream failed" and 2.
  static int ReadJson(std::istream& is, std::vector<Keyword>* keywords);

  // Writes {"word_list": [...]} on one line into `out` (replaced): every field but the id, the
  // transmit lists, the transmit level and the two transmit values; number lists as one text
  // of "%f" values joined by "|".
  static void KeywordVecToJson(std::string& out, const std::vector<Keyword>& keywords);

  // Updates the keywords whose names, without white space, equal an element's name without
  // white space: every key present (and not null) replaces its field; the name never changes.
  // 0; 2 for unparsable text, no "word_list" array, an element without "name" (the elements
  // before it stay applied), a value of the wrong type or transmit lists of different lengths
  // (the keyword concerned stays unchanged, earlier ones keep their new values).
  static int ResetKeywordListParams(const std::string& text, std::vector<Keyword>* keywords);

  // Mean of the threshold1 values below 0; NaN when there is none.
  static float DcdPathThresholdByAveraging(const std::vector<Keyword>& keywords);
  // Mean of the threshold2 values strictly between 0 and 100; NaN when there is none.
  static float CCThresholdByAveraging(const std::vector<Keyword>& keywords);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KEYWORD_LIST_H_
