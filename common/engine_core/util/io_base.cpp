/*
 * Reads and writes strings either as a 4-byte length with the bytes, or as bare text. The
 * std::string versions hand their binary form to the char-pointer versions, so the length is
 * encoded and checked in one place. A length read from a stream is compared with the bytes left
 * where the stream can tell, and is otherwise trusted only as far as data arrives.
 */
#include "common/engine_core/util/io_base.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/util/io_base";

constexpr size_t kFirstPieceBytes = 64u * 1024u;

// tellg answers -1 on a failed stream, so a short read is logged with position -1. A refused
// length leaves the stream good and gives the real position, just after the length.
void ReadError(std::istream& is, const char* op, int line) {
  LogMessage("Error", op, kSource, line)
      << "error reading from stream at position: " << static_cast<long long>(is.tellg());
}

// Bytes left in a seekable stream, or -1 when it cannot tell.
int64_t BytesLeft(std::istream& is) {
  const std::streampos here = is.tellg();
  if (here == std::streampos(-1)) return -1;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  // Seeking to the end may have set error bits, and with those set the seek back to the old
  // position would do nothing.
  is.clear();
  is.seekg(here);
  if (end == std::streampos(-1)) return -1;
  return static_cast<int64_t>(end - here);
}

// Only logs; the error bits stay set for the caller.
void CheckWrite(std::ostream& os, const char* op, int line) {
  if (os.fail() || os.bad()) {
    LogMessage("Error", op, kSource, line) << "error writing to stream";
  }
}

}  // namespace

int IOBase::ReadString(std::istream& is, char** out) {
  if (out == nullptr) return kStreamBroken;
  *out = nullptr;
  unsigned char len_bytes[4] = {0, 0, 0, 0};
  is.read(reinterpret_cast<char*>(len_bytes), 4);
  if (is.fail() || is.bad()) {
    ReadError(is, "ReadString", __LINE__);
    return kStreamBroken;
  }
  // The bytes 05 00 00 00 give 5, and FF FF FF FF gives -1, which is refused below. Building the
  // value as unsigned avoids shifting into the sign bit.
  const int32_t n = static_cast<int32_t>(
      static_cast<uint32_t>(len_bytes[0]) | (static_cast<uint32_t>(len_bytes[1]) << 8) |
      (static_cast<uint32_t>(len_bytes[2]) << 16) | (static_cast<uint32_t>(len_bytes[3]) << 24));
  const int64_t left = n < 0 ? 0 : BytesLeft(is);
  if (n < 0 || (left >= 0 && left < n)) {
    ReadError(is, "ReadString", __LINE__);
    return kStreamBroken;
  }
  const size_t total = static_cast<size_t>(n);
  std::unique_ptr<char[]> buffer;
  if (left >= 0) {
    // One byte more than the text, for the closing zero. As n is at most 2^31 - 1, the sum cannot
    // overflow size_t.
    buffer.reset(new (std::nothrow) char[total + 1]);
    if (!buffer || !is.read(buffer.get(), static_cast<std::streamsize>(total))) {
      ReadError(is, "ReadString", __LINE__);
      return kStreamBroken;
    }
  } else {
    // A stream that cannot tell its length is read in growing pieces (at most doubling), so
    // a false length costs no more memory than the stream really holds.
    std::vector<char> bytes;
    // For 200000 bytes the pieces are 65536, 65536 and 68928: the first size, the amount read so
    // far, then the remainder.
    while (bytes.size() < total) {
      const size_t piece = std::min(std::max(kFirstPieceBytes, bytes.size()), total - bytes.size());
      const size_t done = bytes.size();
      bytes.resize(done + piece);
      if (!is.read(bytes.data() + done, static_cast<std::streamsize>(piece))) {
        ReadError(is, "ReadString", __LINE__);
        return kStreamBroken;
      }
    }
    buffer.reset(new (std::nothrow) char[total + 1]);
    if (!buffer) {
      ReadError(is, "ReadString", __LINE__);
      return kStreamBroken;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (total > 0) memcpy(buffer.get(), bytes.data(), total);
  }
  buffer[total] = '\0';
  *out = buffer.release();
  return kOk;
}

int IOBase::ReadString(std::istream& is, std::string* out, bool binary) {
  if (binary) {
    char* buffer = nullptr;
    if (ReadString(is, &buffer) != kOk) return kStreamBroken;
    // A null `out` still consumes the string, so the call can be used to skip one.
    if (out != nullptr) out->assign(buffer);
    delete[] buffer;
    return kOk;
  }
  std::string word;
  is >> word;
  if (is.fail() || is.bad()) {
    ReadError(is, "ReadString", __LINE__);
    return kStreamBroken;
  }
  if (out != nullptr) *out = std::move(word);
  return kOk;
}

void IOBase::ReadAllText(std::istream& is, std::string* out) {
  if (!is.good()) {
    LogMessage("Error", "ReadAllText", kSource, __LINE__) << "Input stream is broken";
    return;
  }
  if (out == nullptr) return;
  std::string text;
  is.seekg(0, std::ios::end);
  const std::streampos size = is.tellg();
  if (size != std::streampos(-1)) text.reserve(static_cast<size_t>(size));
  // On a stream that cannot seek, the attempt above sets the failbit; it is cleared before going
  // back to the start.
  is.clear();
  is.seekg(0, std::ios::beg);
  // These iterators work on the stream buffer, so white space is kept and line ends are not
  // treated specially.
  text.assign(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
  *out = std::move(text);
}

void IOBase::WriteCString(std::ostream& os, const char* str, int len) {
  if (len < 0 || (str == nullptr && len > 0)) {
    os.setstate(std::ios::failbit);
    LogMessage("Error", "WriteCString", kSource, __LINE__) << "error writing to stream";
    return;
  }
  // The length goes out lowest byte first whatever the machine's byte order: 300 becomes 2C 01 00
  // 00.
  const uint32_t n = static_cast<uint32_t>(len);
  const char len_bytes[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                             static_cast<char>((n >> 16) & 0xFF),
                             static_cast<char>((n >> 24) & 0xFF)};
  os.write(len_bytes, 4);
  CheckWrite(os, "WriteCString", __LINE__);
  if (len > 0) os.write(str, len);
  CheckWrite(os, "WriteCString", __LINE__);
}

void IOBase::WriteString(std::ostream& os, const std::string& str, bool binary) {
  if (binary) {
    // The length field is a signed 32-bit number. Passing -1 uses the refusal in WriteCString,
    // which fails the stream before a byte is written.
    if (str.size() > static_cast<size_t>(INT_MAX)) {
      WriteCString(os, str.data(), -1);  // no binary form holds it
      return;
    }
    WriteCString(os, str.data(), static_cast<int>(str.size()));
    return;
  }
  // No separator is added: "ab" followed by "cd" reads back as the single word "abcd" unless the
  // caller writes white space between them.
  os.write(str.data(), static_cast<std::streamsize>(str.size()));
  CheckWrite(os, "WriteString", __LINE__);
}

}  // namespace quor
