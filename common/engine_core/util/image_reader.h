#ifndef COMMON_ENGINE_CORE_UTIL_IMAGE_READER_H_
#define COMMON_ENGINE_CORE_UTIL_IMAGE_READER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <type_traits>
#include <vector>

namespace quor {

// A read cursor over a binary model image held in a stream (little-endian, packed). It knows
// how many bytes the stream still holds when the stream can seek, so that a count read from
// the image is checked against the bytes left before anything is sized by it; on a stream that
// cannot seek, arrays grow only with the bytes that really arrive. The first short read marks
// the reader failed, and every later read fails too. Single-threaded; the stream must outlive
// the reader.
class ImageReader {
 public:
  explicit ImageReader(std::istream& is);

  bool ok() const { return ok_; }
  // Bytes left after the cursor, or -1 when the stream cannot tell.
  int64_t Left() const { return left_; }
  // True when `count` items of `item_bytes` each can still be in the stream (always true
  // when it cannot tell, false when the product overflows 64 bits).
  bool Fits(uint64_t count, uint64_t item_bytes) const;

  // Exactly `n` bytes into `dst`; false (and failed) on a short read.
  bool ReadBytes(void* dst, uint64_t n);
  template <typename T>
  bool Read(T* value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    return ReadBytes(value, sizeof(T));
  }
  // `count` items into `out` (replaced), after the Fits check; false and `out` empty on
  // failure.
  template <typename T>
  bool ReadArray(uint64_t count, std::vector<T>* out);

 private:
  std::istream& is_;
  int64_t left_;
  bool ok_ = true;
};

template <typename T>
bool ImageReader::ReadArray(uint64_t count, std::vector<T>* out) {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");
  out->clear();
  if (!ok_ || !Fits(count, sizeof(T))) {
    ok_ = false;
    return false;
  }
  // Pieces of at most 1 MiB, so that an unseekable stream never makes us allocate more than
  // it has delivered plus one piece.
  const uint64_t piece = std::max<uint64_t>(1, (1u << 20) / sizeof(T));
  uint64_t done = 0;
  while (done < count) {
    const uint64_t n = std::min(piece, count - done);
    out->resize(static_cast<size_t>(done + n));
    if (!ReadBytes(out->data() + done, n * sizeof(T))) {
      out->clear();
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_IMAGE_READER_H_
