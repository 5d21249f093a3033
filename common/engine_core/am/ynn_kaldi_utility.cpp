/*
 * Reads tokens, float vectors and float matrices in Kaldi's binary form, the latter two into the
 * runtime's column-based matrices. Each call takes up where the last one stopped, so calls must
 * follow the order in which the data was written. Token errors are logged and reading goes on,
 * with no result to test; the vector and matrix readers also return false. Their sizes are checked
 * against the stream before the data is read.
 */
#include "common/engine_core/am/ynn_kaldi_utility.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/engine_core/kaldi/io_funcs.h"
#include "convsdk/utils/log.h"

namespace quor {
namespace kaldi {
namespace utility {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_kaldi_utility";

// Takes an int so that the end-of-file value of peek() can be passed in; it matches none of these
// characters, which is what ends SkipBlanks on an exhausted stream.
bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipBlanks(std::istream& is) {
  while (IsBlank(is.peek())) is.get();
}

// Floats read in pieces, so a count from a stream that cannot tell its length costs at most
// what really arrives.
bool ReadFloats(std::istream& is, uint64_t count, std::vector<float>* values) {
  // A piece is 262144 floats, or 1 MiB. A count of 300000 takes two reads, of 262144 and 37856
  // floats.
  constexpr uint64_t kPiece = 1u << 18;
  values->clear();
  while (values->size() < count) {
    const uint64_t done = values->size();
    const uint64_t piece = std::min(kPiece, count - done);
    values->resize(done + piece);
    is.read(reinterpret_cast<char*>(values->data() + done),
            static_cast<std::streamsize>(piece * 4));
    if (is.gcount() != static_cast<std::streamsize>(piece * 4)) {
      // Keeps the floats that arrived whole: 10 bytes of a piece leave 2 values, and the odd 2
      // bytes are dropped.
      values->resize(done + static_cast<uint64_t>(is.gcount()) / 4);
      return false;
    }
  }
  return true;
}

// The kind token ("FV" or "FM") of an uncompressed object; other kinds are logged.
bool ExpectKind(std::istream& is, const char* function, char compressed, const char* unsupported,
                const char* kind) {
  bool ok = true;
  // A compressed object is recognised by its first letter, without consuming it. The token is
  // still read afterwards and fails the comparison too, so such input logs two errors.
  if (is.peek() == compressed) {
    LogMessage("Error", function, kSource, __LINE__) << unsupported;
    ok = false;
  }
  std::string token;
  ReadToken(is, true, &token);
  if (token != kind) {
    LogMessage("Error", function, kSource, __LINE__)
        << ": Expected token " << kind << ", got " << kaldi::TokenToString(token);
    ok = false;
  }
  return ok;
}

}  // namespace

// On a failed read the caller's token keeps its old value, and the log is the only sign of the
// failure.
void ReadToken(std::istream& is, bool binary, std::string* token) {
  if (!binary) SkipBlanks(is);
  std::string read;
  if (is >> read) {
    *token = read;
  } else {
    LogMessage("Error", "ReadToken", kSource, __LINE__)
        << "ReadToken, failed to read token at file position " << StreamPosition(is);
  }
  const int next = is.peek();
  if (!IsBlank(next)) {
    LogMessage message("Error", "ReadToken", kSource, __LINE__);
    message << "ReadToken, expected space after token, saw instead ";
    if (next == std::char_traits<char>::eof()) {
      message << "end of stream";
    } else {
      message << static_cast<char>(next);
    }
    message << ", at file position " << StreamPosition(is);
  }
  // Takes exactly one byte. Binary data starts right after the blank, and its first byte may
  // itself have the value of a blank, so skipping more could eat data.
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* token) {
  // Noted before anything is consumed, so the message points to where the token was expected.
  const int32_t position = static_cast<int32_t>(StreamPosition(is));
  if (!binary) SkipBlanks(is);
  std::string read;
  const bool ok = static_cast<bool>(is >> read);
  // Takes the byte after the token without checking that it is a blank, unlike ReadToken.
  is.get();
  if (!ok) {
    LogMessage("Error", "ExpectToken", kSource, __LINE__)
        << "Failed to read token [started at file position " << position << "], expected " << token;
    return;
  }
  if (read != token) {
    LogMessage("Error", "ExpectToken", kSource, __LINE__)
        << "Expected token \"" << token << "\", got instead \"" << kaldi::TokenToString(read) << "\".";
  }
}

// Accepts either the pair or the second token alone. With Alpha and Beta as arguments, both "Alpha
// Beta" and "Beta" pass, while in "Alpha Gamma" the mismatch is logged by ExpectToken.
void ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& first,
                          const std::string& second) {
  std::string read;
  ReadToken(is, binary, &read);
  if (read == first) {
    ExpectToken(is, binary, second.c_str());
  } else if (read != second) {
    LogMessage("Error", "ExpectOneOrTwoTokens", kSource, __LINE__)
        << "Expecting token " << first << " or " << second << " but got " << kaldi::TokenToString(read);
  }
}

bool ReadVector(std::istream& is, ynnFloatRuntimeMatrix* target) {
  // A wrong kind does not end the read: the size and data are still taken from the stream, and the
  // result is false at the end.
  const bool kind_ok = ExpectKind(is, "ReadVector", 'D', "Only uncompressed vector supported", "FV");
  int n = 0;
  ReadBasicType(is, true, &n);
  // The sign is tested first, as a negative n would widen to a huge unsigned value. Widening
  // before the multiplication matters as well: 600000000 * 4 does not fit in an int.
  if (n < 0 || !StreamHasBytes(is, static_cast<uint64_t>(n) * 4)) {
    LogMessage("Error", "ReadVector", kSource, __LINE__)
        << "vector size " << n << " is negative or larger than the stream";
    target->Resize(0, 0);
    return false;
  }
  std::vector<float> values;
  const bool complete = ReadFloats(is, static_cast<uint64_t>(n), &values);
  // A short stream leaves the values that arrived, never a block sized by the count alone.
  target->Resize(values.size(), 1);
  // The vector becomes a single column; when nothing arrived there is nothing to copy.
  if (!values.empty()) std::memcpy(target->Col(0), values.data(), values.size() * sizeof(float));
  if (!complete) {
    LogMessage("Error", "ReadVector", kSource, __LINE__)
        << "Error reading vector data (binary mode); truncated stream? (size = " << n << ")";
  }
  return kind_ok && complete;
}

bool ReadMatrix(std::istream& is, ynnFloatRuntimeMatrix* target) {
  const bool kind_ok = ExpectKind(is, "ReadMatrix", 'C', "Only uncompressed matrix supported", "FM");
  int rows = 0, cols = 0;
  ReadBasicType(is, true, &rows);
  ReadBasicType(is, true, &cols);
  // Negative sizes count as 0 just for this product and are refused below. Two non-negative ints
  // multiply to less than 2^62, so the count, and four times the count, fit in 64 bits.
  const uint64_t count =
      static_cast<uint64_t>(rows < 0 ? 0 : rows) * static_cast<uint64_t>(cols < 0 ? 0 : cols);
  if (rows < 0 || cols < 0 || !StreamHasBytes(is, count * 4)) {
    LogMessage("Error", "ReadMatrix", kSource, __LINE__)
        << "matrix size " << rows << "x" << cols << " is negative or larger than the stream";
    target->Resize(0, 0);
    return false;
  }
  std::vector<float> values;
  const bool complete = ReadFloats(is, count, &values);
  // Kaldi row r (the weights of output unit r) is runtime column r; a short stream keeps the
  // rows that arrived whole.
  const uint64_t whole_rows = cols > 0 ? values.size() / static_cast<uint64_t>(cols) : 0;
  // The dimensions change places: 3 Kaldi rows of 2 values become 2 runtime rows and 3 columns. If
  // just 5 of those 6 floats arrive, 5 / 2 = 2 columns are kept and the fifth value is dropped.
  target->Resize(static_cast<unsigned long>(cols), static_cast<unsigned long>(whole_rows));
  for (uint64_t r = 0; r < target->num_cols_; ++r) {
    // Copied column by column, so nothing here depends on the target's columns lying back to back.
    std::memcpy(target->Col(r), values.data() + r * cols,
                static_cast<size_t>(cols) * sizeof(float));
  }
  if (!complete) {
    LogMessage("Error", "ReadMatrix", kSource, __LINE__)
        << "Error reading matrix data (binary mode); truncated stream? (size = " << rows << "x"
        << cols << ")";
  }
  return kind_ok && complete;
}

}  // namespace utility
}  // namespace kaldi
}  // namespace quor
