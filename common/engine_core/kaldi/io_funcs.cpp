/*
 * Reads and writes numbers, integer vectors and tokens on a stream, in a raw binary form or in
 * readable text. The typed entry points are thin specialisations that hand an expected marker or
 * an alternative width to the shared templates at the top. In binary form a one-byte marker
 * precedes each number and states its width, so a reader that has lost its place usually stops
 * there instead of taking wrong bytes as a value. Failed reads go through the error message
 * object, which prints and throws. The size checks and text helpers also serve other readers that
 * must refuse a damaged count or print untrusted bytes.
 */
#include "common/engine_core/kaldi/io_funcs.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/io-funcs";

// The end-of-stream value -1 is not blank, so a token that ends the stream counts as unterminated.
bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Shared by the int and unsigned int readers; `marker` is 4 or -4.
template <class T>
void ReadIntegerType(std::istream& is, bool binary, T* t, int marker) {
  if (binary) {
    // get() returns bytes as 0 to 255, so -1 can only mean the end; this test must come before the
    // narrowing below, which would turn byte 0xFF into -1 as well.
    const int len_c_in = is.get();
    if (len_c_in == -1) {
      QUOR_KALDI_ERR("ReadBasicType", kSource) << "ReadBasicType: encountered end of stream.";
    }
    // Narrowing restores the sign of the marker: byte 0xFC arrives as 252 and becomes -4, the
    // unsigned int marker, while 4 stays 4.
    const int len_c = static_cast<signed char>(len_c_in);
    if (len_c != marker) {
      QUOR_KALDI_ERR("ReadBasicType", kSource)
          << "ReadBasicType: did not get expected integer type, " << len_c << " vs. " << marker
          << ".  You can change this code to successfully"
          << " read it later, if needed.";
    }
    is.read(reinterpret_cast<char*>(t), sizeof(*t));
  } else {
    is >> *t;
  }
  // One check covers both forms: a short binary read and text that does not parse as a T both set
  // the fail bit.
  if (is.fail()) {
    QUOR_KALDI_ERR("ReadBasicType", kSource)
        << "Read failure in ReadBasicType, file position is " << StreamPosition(is)
        << ", next char is " << is.peek();
  }
}

// Shared by the float and double readers: a stored value of the other width is converted.
template <class Real, class Other>
void ReadFloatType(std::istream& is, bool binary, Real* t) {
  if (binary) {
    // The marker is only peeked at, because the reader for the other width must still find it in
    // the stream.
    const int c = is.peek();
    if (c == static_cast<int>(sizeof(Other))) {
      Other other;
      // The recursion is one level deep: a float reader that sees 8 calls the double reader, for
      // which 8 is its own width, so that call consumes the marker and eight bytes.
      ReadBasicType<Other>(is, true, &other);
      *t = static_cast<Real>(other);
    } else if (c == static_cast<int>(sizeof(Real))) {
      is.get();
      is.read(reinterpret_cast<char*>(t), sizeof(*t));
    } else {
      QUOR_KALDI_ERR("ReadBasicType", kSource) << "ReadBasicType: expected float, saw " << c
                                               << ", at file position " << StreamPosition(is);
    }
  } else {
    is >> *t;
  }
  if (is.fail()) {
    QUOR_KALDI_ERR("ReadBasicType", kSource)
        << "ReadBasicType: failed to read, at file position " << StreamPosition(is);
  }
}

// The marker is written in binary form only; -4 goes out as byte 0xFC. Text carries no type, so
// the reader must already know which type to ask for.
template <class T>
void WriteIntegerType(std::ostream& os, bool binary, T t, int marker) {
  if (binary) {
    os.put(static_cast<char>(marker));
    os.write(reinterpret_cast<const char*>(&t), sizeof(t));
  } else {
    os << t << " ";
  }
  if (os.fail()) throw std::runtime_error("Write failure in WriteBasicType.");
}

// Leaves by exception when the temporary message is destroyed, so the callers need no return after
// it.
void ReadIntegerVectorFailure(std::istream& is) {
  QUOR_KALDI_ERR("ReadIntegerVector", kSource)
      << "ReadIntegerVector: read failure at file position " << StreamPosition(is);
}

}  // namespace

// tellg() gives -1 once the stream has failed, so a position reported after a failed extraction is
// -1. Callers that want the starting position must take it before they read.
int64_t StreamPosition(std::istream& is) {
  return static_cast<int64_t>(static_cast<std::streamoff>(is.tellg()));
}

// Seeks on the stream buffer rather than the stream, which leaves the state flags alone. With the
// position at 10 and the end at 50, a request for 40 bytes is met and one for 41 is not.
bool StreamHasBytes(std::istream& is, uint64_t bytes) {
  std::streambuf* buf = is.rdbuf();
  if (buf == nullptr) return false;
  const std::streampos cur = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  // An unseekable source, such as a pipe, cannot be measured, so it passes here and a shortage
  // shows up only when the read itself fails.
  if (cur == std::streampos(-1)) return true;
  const std::streampos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  // The position goes back before the result is judged, so each later return leaves the reader
  // where it was.
  buf->pubseekpos(cur, std::ios_base::in);
  if (end == std::streampos(-1) || end < cur) return true;
  return static_cast<uint64_t>(static_cast<std::streamoff>(end - cur)) >= bytes;
}

void CheckReadCount(std::istream& is, int64_t count, uint64_t min_item_bytes, const char* what,
                    const char* operation, const char* src) {
  // Bounds the count so that the product below cannot wrap around to a small number. Adding 1
  // keeps the divisor above zero when an item may take no bytes; for 4-byte items the limit is the
  // 64-bit maximum divided by 5.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / (min_item_bytes + 1);
  if (count < 0 || static_cast<uint64_t>(count) > limit ||
      !StreamHasBytes(is, static_cast<uint64_t>(count) * min_item_bytes)) {
    KaldiErrorMessage(operation, src, __LINE__)
        << what << ": read failure, count " << count
        << " cannot fit in the stream, at file position " << StreamPosition(is);
  }
}

// The sign test comes first because isprint is defined only for unsigned char values and EOF. For
// example, 65 gives 'A' in quotes and 200 gives [character -56]; byte 255 and the end of the
// stream both show as -1.
std::string CharToString(int c) {
  const signed char byte = static_cast<signed char>(c);
  std::ostringstream os;
  if (c >= 0 && std::isprint(c)) {
    os << '\'' << static_cast<char>(c) << '\'';
  } else {
    os << "[character " << static_cast<int>(byte) << "]";
  }
  return os.str();
}

// The limit counts input bytes, not output characters: 32 unprintable bytes become 128 characters,
// and a 33rd byte adds the dots.
std::string TokenToString(const std::string& token) {
  constexpr size_t kShown = 32;
  std::string out;
  for (size_t i = 0; i < token.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two hex digits and the terminating zero. The unsigned byte
      // above keeps the value within two digits.
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  if (token.size() > kShown) out += "...";
  return out;
}

template <>
void ReadBasicType<int>(std::istream& is, bool binary, int* t) {
  ReadIntegerType(is, binary, t, 4);
}

template <>
void ReadBasicType<unsigned int>(std::istream& is, bool binary, unsigned int* t) {
  ReadIntegerType(is, binary, t, -4);
}

template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* t) {
  ReadFloatType<float, double>(is, binary, t);
}

template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* t) {
  ReadFloatType<double, float>(is, binary, t);
}

template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* b) {
  if (b == nullptr) throw std::runtime_error("");
  if (!binary) is >> std::ws;
  // Peeking leaves an unexpected character in the stream; only a recognised T or F is consumed.
  const int c = is.peek();
  if (c == 'F') {
    *b = false;
    is.get();
  } else if (c == 'T') {
    *b = true;
    is.get();
  } else {
    QUOR_KALDI_ERR("ReadBasicType", kSource)
        << "Read failure in ReadBasicType<bool>, file position is " << StreamPosition(is)
        << ", next char is " << CharToString(c);
  }
}

template <>
void WriteBasicType<int>(std::ostream& os, bool binary, int t) {
  WriteIntegerType(os, binary, t, 4);
}

template <>
void WriteBasicType<unsigned int>(std::ostream& os, bool binary, unsigned int t) {
  WriteIntegerType(os, binary, t, -4);
}

template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float t) {
  if (binary) {
    // The marker gives the width alone, so a float carries the same 4 as an int, and a reader
    // cannot tell the two apart by it.
    os.put(static_cast<char>(sizeof(t)));
    os.write(reinterpret_cast<const char*>(&t), sizeof(t));
  } else {
    os << t << " ";
  }
}

template <>
void ReadIntegerVector<int>(std::istream& is, bool binary, std::vector<int>* v) {
  QUOR_KALDI_ASSERT(v != NULL, kSource);
  if (binary) {
    const int sz = is.peek();
    if (sz != static_cast<int>(sizeof(int))) {
      QUOR_KALDI_ERR("ReadIntegerVector", kSource)
          << "ReadIntegerVector: expected to see type of size " << sizeof(int) << ", saw instead "
          << sz << ", at file position " << StreamPosition(is);
    }
    is.get();
    int32 count = 0;
    is.read(reinterpret_cast<char*>(&count), sizeof(count));
    // The count must fit in what is left before it sizes anything.
    if (is.fail() || count < 0 || !StreamHasBytes(is, static_cast<uint64_t>(count) * sizeof(int))) {
      ReadIntegerVectorFailure(is);
    }
    v->resize(static_cast<size_t>(count));
    if (count > 0) is.read(reinterpret_cast<char*>(v->data()), sizeof(int) * count);
    if (is.fail()) ReadIntegerVectorFailure(is);
    return;
  }
  is >> std::ws;
  if (is.peek() != '[') {
    QUOR_KALDI_ERR("ReadIntegerVector", kSource)
        << "ReadIntegerVector: expected to see [, saw " << is.peek() << ", at file position "
        << StreamPosition(is);
  }
  is.get();
  is >> std::ws;
  // Text elements gather in a temporary, so a failure part way leaves the caller's vector as it
  // was. The binary branch reads straight into the resized vector instead.
  std::vector<int> tmp;
  while (is.peek() != ']') {
    int next = 0;
    is >> next >> std::ws;
    // This check also ends the loop: a word that is not a number, or a missing closing bracket,
    // makes an extraction fail rather than repeat for ever.
    if (is.fail()) ReadIntegerVectorFailure(is);
    tmp.push_back(next);
  }
  is.get();
  v->swap(tmp);
}

template <>
void WriteIntegerVector<int>(std::ostream& os, bool binary, const std::vector<int>& v) {
  if (binary) {
    os.put(static_cast<char>(sizeof(int)));
    // The count is stored as an int32, so a longer vector ends the process rather than being
    // written with a wrong count.
    QUOR_KALDI_ASSERT(v.size() <= static_cast<size_t>(std::numeric_limits<int32>::max()), kSource);
    const int32 count = static_cast<int32>(v.size());
    os.write(reinterpret_cast<const char*>(&count), sizeof(count));
    if (count > 0) os.write(reinterpret_cast<const char*>(v.data()), sizeof(int) * v.size());
  } else {
    os << "[ ";
    for (int x : v) os << x << " ";
    os << "]\n";
  }
  if (os.fail()) throw std::runtime_error("Write failure in WriteIntegerType.");
}

void ReadToken(std::istream& is, bool binary, std::string* token) {
  QUOR_KALDI_ASSERT(token != NULL, kSource);
  if (!binary) is >> std::ws;
  is >> *token;
  if (is.fail()) {
    QUOR_KALDI_ERR("ReadToken", kSource)
        << "ReadToken, failed to read token at file position " << StreamPosition(is);
  }
  // The peek must find white space, and the end of the stream does not qualify. Exactly one
  // character is then consumed, because in binary form the next byte is data that may itself look
  // like a blank.
  if (!IsBlank(is.peek())) {
    QUOR_KALDI_ERR("ReadToken", kSource)
        << "ReadToken, expected space after token, saw instead " << static_cast<char>(is.peek())
        << ", at file position " << StreamPosition(is);
  }
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* token) {
  // Taken before any extraction, since a failed stream no longer reports its position.
  const int pos_at_start = static_cast<int>(StreamPosition(is));
  CheckToken(token);
  if (!binary) is >> std::ws;
  std::string str;
  is >> str;
  // Consumes the separator. If the token was the last thing in the stream, this get() sets the
  // fail bit, and even a matching token is refused.
  is.get();
  if (is.fail()) {
    QUOR_KALDI_ERR("ExpectToken", kSource) << "Failed to read token [started at file position "
                                           << pos_at_start << "], expected " << token;
  }
  if (str != token) {
    QUOR_KALDI_ERR("ExpectToken", kSource)
        << "Expected token \"" << token << "\", got instead \"" << TokenToString(str) << "\".";
  }
}

void ExpectToken(std::istream& is, bool binary, const std::string& token) {
  ExpectToken(is, binary, token.c_str());
}

void WriteToken(std::ostream& os, bool binary, const char* token) {
  (void)binary;  // the same in both forms
  // A token with a blank inside would be read back as two, so it stops the process before anything
  // is written.
  CheckToken(token);
  os << token << " ";
  if (os.fail()) throw std::runtime_error("Write failure in WriteToken.");
}

void WriteToken(std::ostream& os, bool binary, const std::string& token) {
  WriteToken(os, binary, token.c_str());
}

int Peek(std::istream& is, bool binary) {
  if (!binary) is >> std::ws;
  return is.peek();
}

void CheckToken(const char* token) {
  QUOR_KALDI_ASSERT(token != NULL && *token != '\0', kSource);
  for (const char* p = token; *p != '\0'; ++p) {
    QUOR_KALDI_ASSERT(!IsBlank(static_cast<unsigned char>(*p)), kSource);
  }
}

}  // namespace kaldi
}  // namespace quor
