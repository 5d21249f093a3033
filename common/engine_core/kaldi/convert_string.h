#ifndef COMMON_ENGINE_CORE_KALDI_CONVERT_STRING_H_
#define COMMON_ENGINE_CORE_KALDI_CONVERT_STRING_H_

#include <string>

namespace quor {

// True, with the value stored, when the whole of `str` (blanks around it allowed) is one
// base-10 integer that fits in Int; false with `out` untouched otherwise. Never throws.
template <class Int>
bool ConvertStringToInteger(const std::string& str, Int* out);

template <>
bool ConvertStringToInteger<int>(const std::string& str, int* out);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_CONVERT_STRING_H_
