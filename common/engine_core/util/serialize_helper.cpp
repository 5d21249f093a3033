/*
 * Keeps model fields as raw bytes in one buffer, appended at the end and read from a separate
 * cursor. Read fills the buffer from a stream and does not reset the cursor, so it belongs before
 * the first Deserialize. Errors collect in failed_, which lets a caller read many fields and test
 * once at the end.
 */
#include "common/engine_core/util/serialize_helper.h"

#include <algorithm>
#include <stdexcept>

namespace quor {

namespace {

constexpr size_t kReadPieceBytes = 10u * 1024u * 1024u;
constexpr size_t kFirstGrowthBytes = 64u * 1024u;

// Bytes left in a seekable stream, or -1 when the stream cannot tell.
int64_t BytesLeft(std::istream& in) {
  const std::streampos here = in.tellg();
  if (here == std::streampos(-1)) return -1;
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.seekg(here);
  // A failed seek must not leave the stream unusable, since the caller still reads from it in
  // pieces.
  if (end == std::streampos(-1) || !in) {
    in.clear();
    in.seekg(here);
    return -1;
  }
  return static_cast<int64_t>(end - here);
}

}  // namespace

SerializeHelper::SerializeHelper(unsigned long capacity) { data_.reserve(capacity); }

SerializeHelper::~SerializeHelper() = default;

void SerializeHelper::Serialize(const void* src, unsigned long n) {
  if (src == nullptr || n == 0) return;
  const char* bytes = static_cast<const char*>(src);
  data_.insert(data_.end(), bytes, bytes + n);
}

bool SerializeHelper::Deserialize(void* dst, unsigned long n) {
  if (n == 0) return true;
  if (dst == nullptr) {
    failed_ = true;
    return false;
  }
  // The cursor stays put: with 2 bytes left, reading an int fails, yet a later 1-byte read
  // succeeds. Only Failed() shows that something went wrong.
  if (n > Remaining()) {
    memset(dst, 0, n);
    failed_ = true;
    return false;
  }
  memcpy(dst, data_.data() + read_pos_, n);
  read_pos_ += n;
  return true;
}

template <>
void SerializeHelper::Serialize<int>(const std::vector<int>& v) {
  if (v.size() > 0xFFFFFFFFull) {
    throw std::length_error("Unexpected size of a array to be serialized.");
  }
  // The cast fixes the count at 4 bytes, where size_t could write 8. Three elements thus take 4 +
  // 12 = 16 bytes.
  Serialize(static_cast<unsigned int>(v.size()));
  for (int x : v) Serialize(x);
}

template <>
bool SerializeHelper::Deserialize<int>(std::vector<int>& v) {
  unsigned int count = 0;
  if (!Deserialize(count)) {
    v.clear();
    return false;
  }
  // Dividing avoids overflow in the product: with 10 bytes left, 10 / 4 = 2, so a count of 3 is
  // refused.
  if (count > Remaining() / sizeof(int)) {
    v.clear();
    failed_ = true;
    return false;
  }
  v.resize(count);
  return count == 0 || Deserialize(v.data(), count * sizeof(int));
}

bool SerializeHelper::Read(std::istream& in) {
  auto fail = [this] {
    data_.clear();
    failed_ = true;
    return false;
  };
  unsigned char len_bytes[4] = {0, 0, 0, 0};
  if (!in.read(reinterpret_cast<char*>(len_bytes), 4)) return fail();
  const int32_t n = static_cast<int32_t>(
      static_cast<uint32_t>(len_bytes[0]) | (static_cast<uint32_t>(len_bytes[1]) << 8) |
      (static_cast<uint32_t>(len_bytes[2]) << 16) | (static_cast<uint32_t>(len_bytes[3]) << 24));
  if (n < 0) return fail();
  const int64_t left = BytesLeft(in);
  if (left >= 0 && left < n) return fail();
  const size_t total = static_cast<size_t>(n);
  data_.clear();
  // Safe to size at once, because the stream has shown that it holds this many bytes. A block of
  // 25 MiB is then read as 10, 10 and 5 MiB.
  if (left >= 0) data_.resize(total);
  size_t done = 0;
  while (done < total) {
    size_t piece = std::min(kReadPieceBytes, total - done);
    if (left < 0) {
      // A stream that cannot tell its length: the data grows with what really arrives (at
      // most doubling), so a false length costs no more than the stream holds.
      piece = std::min(piece, std::max(kFirstGrowthBytes, done));
      data_.resize(done + piece);
    }
    if (!in.read(data_.data() + done, static_cast<std::streamsize>(piece))) return fail();
    done += piece;
  }
  return true;
}

}  // namespace quor
