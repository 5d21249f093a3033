#ifndef COMMON_ENGINE_CORE_BASE_TEXT_HELPERS_H_
#define COMMON_ENGINE_CORE_BASE_TEXT_HELPERS_H_

#include <cstdio>
#include <string>
#include <vector>

namespace quor {

// Text helpers of the configuration, lexicon and keyword-list readers. White space is
// exactly space, tab, line feed, vertical tab, form feed and carriage return. All are
// reentrant and keep no state.

// Reads one line with fgets into `buffer` (`size` bytes) and strips its line end (a final
// line feed and a carriage return before it, or a final carriage return). A line of
// size - 1 bytes or more notes "input line too long (max. <size - 1> characters allowed" on
// standard error; its rest comes with the next call. Returns `buffer`, or null at end of
// file, on a read error, for a null file or buffer or a size below 1; at end of file and
// on error buffer[0] is set to 0.
char* GetLine(FILE* file, char* buffer, int size);

// Splits `full` at every byte of `delim` (a null `delim` splits nowhere) into `out`, which
// is cleared first. With `omit_empty_strings` empty pieces are dropped ("" gives none);
// without, "a,,b" gives "a", "", "b" and "" gives one empty piece.
void SplitStringToVector(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<std::string>& out);

// Splits as above and converts each piece with ConvertStringToReal. An empty text (or one
// whose first byte is zero) gives an empty `out` and true. The first piece that does not convert
// gives false (earlier elements are set). Throws std::runtime_error("") for a null `out`. Defined
// for float.
template <typename F>
bool SplitStringToFloats(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<F>* out);

// strtod of the whole text (leading and trailing white space allowed) rounded to single
// precision. False (out untouched) when no number is read, when anything but white space
// follows it, or when it is out of range of a double.
bool ConvertStringToReal(const std::string& str, float* out);

// Removes white space from both ends, in place; null is ignored.
void Trim(std::string* str);

// `first` = the first run of non-white bytes; `rest` = what follows it with white space
// removed at both ends (inner white space kept). Both empty for an all-white text.
void SplitStringOnFirstSpace(const std::string& str, std::string* first, std::string* rest);

// Decodes UTF-8 and keeps, in order, each CJK ideograph (U+3400 to U+9FFF), ASCII digit and
// ASCII letter as a UTF-8 string of its own in `out` (cleared first). Everything else,
// invalid bytes included, is dropped.
void KeepCnCharsOrNumsOrAlphabetsAndSplit(const std::string& text, std::vector<std::string>& out);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_TEXT_HELPERS_H_
