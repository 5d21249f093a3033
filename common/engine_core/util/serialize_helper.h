#ifndef COMMON_ENGINE_CORE_UTIL_SERIALIZE_HELPER_H_
#define COMMON_ENGINE_CORE_UTIL_SERIALIZE_HELPER_H_

#include <cstdint>
#include <cstring>
#include <istream>
#include <type_traits>
#include <vector>

namespace quor {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the binary model forms are little-endian and are copied as they lie in memory"
#endif

// A growable byte buffer with a read cursor: model objects append their fields in order and
// read them back in the same order. Byte forms are little-endian, packed, untagged: int and
// unsigned int 4 bytes, float its 4-byte IEEE pattern, bool 1 byte, unsigned long and
// unsigned long long 8 bytes; a vector of int is a 4-byte count and the elements.
//
// A buffer is used for one write pass or one read pass (nothing rewinds the cursor). Reads
// are bounded by the data: one that asks for more than is left copies nothing, zero-fills
// its target, returns false and sets a failed flag that stays set for the buffer's life.
// Single-threaded.
class SerializeHelper {
 public:
  // Reserves `capacity` bytes of data.
  explicit SerializeHelper(unsigned long capacity);
  ~SerializeHelper();
  SerializeHelper(const SerializeHelper&) = delete;
  SerializeHelper& operator=(const SerializeHelper&) = delete;

  // Appends `n` bytes from `src` (null with n > 0 appends nothing).
  void Serialize(const void* src, unsigned long n);
  // Copies `n` bytes at the cursor to `dst` and advances the cursor.
  bool Deserialize(void* dst, unsigned long n);

  // Scalars: unsigned int, int, float, bool, unsigned long, unsigned long long (and other
  // arithmetic types, sizeof(T) bytes).
  template <typename T>
  void Serialize(const T& value) {
    static_assert(std::is_arithmetic<T>::value, "scalar byte forms only");
    if constexpr (std::is_same<T, bool>::value) {
      const uint8_t b = value ? 1 : 0;
      Serialize(&b, 1);
    } else {
      Serialize(&value, sizeof(T));
    }
  }
  template <typename T>
  bool Deserialize(T& value) {
    static_assert(std::is_arithmetic<T>::value, "scalar byte forms only");
    if constexpr (std::is_same<T, bool>::value) {
      uint8_t b = 0;
      const bool ok = Deserialize(&b, 1);
      value = b != 0;
      return ok;
    } else {
      return Deserialize(&value, sizeof(T));
    }
  }

  // A vector of int: 4-byte count, then the elements. Throws std::length_error with the text
  // "Unexpected size of a array to be serialized." for 2^32 elements or more.
  template <typename T>
  void Serialize(const std::vector<T>& v);
  // Reads a count and the elements. A count larger than the bytes left fails before any
  // resize and leaves `v` empty.
  template <typename T>
  bool Deserialize(std::vector<T>& v);

  // Replaces the data with a block read from `in`: a 4-byte little-endian signed length n,
  // then n bytes, read in pieces of at most 10 MiB. The cursor does not move. A negative
  // length or a stream that ends early empties the data, sets the failed flag and gives
  // false; a seekable stream with fewer bytes left than announced is refused before
  // anything is allocated.
  bool Read(std::istream& in);

  const char* Data() const { return data_.data(); }
  size_t Size() const { return data_.size(); }
  uint64_t ReadPosition() const { return read_pos_; }
  // Bytes between the cursor and the end of the data.
  size_t Remaining() const {
    return read_pos_ < data_.size() ? data_.size() - static_cast<size_t>(read_pos_) : 0;
  }
  bool Failed() const { return failed_; }

 private:
  std::vector<char> data_;
  uint64_t read_pos_ = 0;
  bool failed_ = false;
};

template <>
void SerializeHelper::Serialize<int>(const std::vector<int>& v);
template <>
bool SerializeHelper::Deserialize<int>(std::vector<int>& v);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_SERIALIZE_HELPER_H_
