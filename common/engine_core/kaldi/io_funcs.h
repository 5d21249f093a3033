#ifndef COMMON_ENGINE_CORE_KALDI_IO_FUNCS_H_
#define COMMON_ENGINE_CORE_KALDI_IO_FUNCS_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace quor {
namespace kaldi {

typedef int32_t int32;
typedef float BaseFloat;

// Readers and writers of the Kaldi binary and text forms. `binary` picks the form. Every read
// failure prints an "ERROR (...)" line to standard error and throws std::runtime_error; the
// stream is then left where the failing read stopped and the destination may be partly set.
//
// Binary: int = 0x04 + 4 bytes, unsigned int = 0xFC + 4 bytes, float = 0x04 + 4 bytes,
// double = 0x08 + 8 bytes (a float reader accepts a stored double and the reverse),
// bool = 'T' / 'F'. Text: the value and one space; bool is read as 'T' / 'F' after blanks.
template <class T>
void ReadBasicType(std::istream& is, bool binary, T* t);

// int and unsigned int throw std::runtime_error "Write failure in WriteBasicType." when the
// stream failed; float does not check the stream.
template <class T>
void WriteBasicType(std::ostream& os, bool binary, T t);

template <>
void ReadBasicType<int>(std::istream& is, bool binary, int* t);
template <>
void ReadBasicType<unsigned int>(std::istream& is, bool binary, unsigned int* t);
template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* t);
template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* t);
// A null destination throws std::runtime_error with an empty text.
template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* b);
template <>
void WriteBasicType<int>(std::ostream& os, bool binary, int t);
template <>
void WriteBasicType<unsigned int>(std::ostream& os, bool binary, unsigned int t);
template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float t);

// Binary: 0x04, an int32 count, the elements (4 bytes each). Text: "[ 1 2 3 ]". The element
// count is checked against the bytes left in a seekable stream before anything is allocated.
// `v` must not be null.
template <class T>
void ReadIntegerVector(std::istream& is, bool binary, std::vector<T>* v);
// Throws std::runtime_error "Write failure in WriteIntegerType." when the stream failed.
template <class T>
void WriteIntegerVector(std::ostream& os, bool binary, const std::vector<T>& v);

template <>
void ReadIntegerVector<int>(std::istream& is, bool binary, std::vector<int>* v);
template <>
void WriteIntegerVector<int>(std::ostream& os, bool binary, const std::vector<int>& v);

// A token is a non-empty word without white space; it is written followed by one space in
// both forms and must be followed by one white-space character when read.
void ReadToken(std::istream& is, bool binary, std::string* token);
// Reads one token (and the character after it) and requires it to equal `token`.
void ExpectToken(std::istream& is, bool binary, const char* token);
void ExpectToken(std::istream& is, bool binary, const std::string& token);
// Throws std::runtime_error "Write failure in WriteToken." when the stream failed.
void WriteToken(std::ostream& os, bool binary, const char* token);
void WriteToken(std::ostream& os, bool binary, const std::string& token);
// The next character (-1 at the end) without consuming it; the text form skips blanks first.
int Peek(std::istream& is, bool binary);
// Invariant: `token` is non-empty and holds no white space (ends the process otherwise).
void CheckToken(const char* token);

// The character `c` (as from istream::peek) for messages: "'x'" when printable, else
// "[character N]" with N the byte as a signed 8-bit number (-1 at the end of the stream).
std::string CharToString(int c);

// A token read from a file, for messages: printable bytes as they are, any other as "\xNN",
// at most 32 bytes of it followed by "..." (a damaged model must not put raw bytes in a log).
std::string TokenToString(const std::string& token);

// The read position for messages: tellg() as a 64-bit number, -1 when it cannot be told.
int64_t StreamPosition(std::istream& is);

// False when `is` can seek and fewer than `bytes` bytes remain after the read position; true
// when they do, or when the stream cannot tell. Leaves the read position and state as they were.
bool StreamHasBytes(std::istream& is, uint64_t bytes);

// Rejects a count read from a file before anything is sized by it: a negative count, or one
// whose items (each at least `min_item_bytes` long in the file) cannot fit in the bytes left of
// a seekable stream, raises an error naming `what`, reported under `operation` and `src`.
void CheckReadCount(std::istream& is, int64_t count, uint64_t min_item_bytes, const char* what,
                    const char* operation, const char* src);

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_IO_FUNCS_H_
