#include "speech_client/transport/WebSocketMask.h"

#include <cstring>

namespace transport {

namespace {

// GCC/Clang vector types: plain loads, XORs and stores that map to SSE2/NEON (16 bytes) and,
// inside a function built for AVX2, to 32-byte registers. The lanes are 32-bit words holding
// the 4 key bytes, so the key is one broadcast.
typedef uint32_t V16 __attribute__((vector_size(16)));

// The key turned so that key byte 0 belongs to output byte 0.
inline void TurnKey(const uint8_t key[4], size_t offset, uint8_t out[4]) {
  for (size_t j = 0; j < 4; ++j) out[j] = key[(offset + j) & 3];
}

// Always inlined, so that inside the AVX2 function they are built for AVX2 too.
#define VERITALK_MASK_INLINE inline __attribute__((always_inline))

template <typename V>
VERITALK_MASK_INLINE void Splat(const uint8_t k[4], V* v) {
  uint32_t word;
  std::memcpy(&word, k, 4);
  *v = V{} + word;
}

template <typename V>
VERITALK_MASK_INLINE void XorBlock(uint8_t* dst, const uint8_t* src, const V& kv) {
  V v;
  std::memcpy(&v, src, sizeof(V));
  v ^= kv;
  std::memcpy(dst, &v, sizeof(V));
}

// Blocks of 4 x 16 bytes, then 16, then single bytes; every block length is a multiple of 4,
// so the key phase never moves.
VERITALK_MASK_INLINE size_t Mask16(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t k[4], size_t i) {
  V16 kv;
  Splat(k, &kv);
  for (; i + 64 <= len; i += 64) {
    XorBlock(dst + i, src + i, kv);
    XorBlock(dst + i + 16, src + i + 16, kv);
    XorBlock(dst + i + 32, src + i + 32, kv);
    XorBlock(dst + i + 48, src + i + 48, kv);
  }
  for (; i + 16 <= len; i += 16) XorBlock(dst + i, src + i, kv);
  return i;
}

VERITALK_MASK_INLINE void MaskTail(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t k[4], size_t i) {
  for (; i < len; ++i) dst[i] = src[i] ^ k[i & 3];
}

#if defined(__x86_64__) || defined(__i386__)
#define VERITALK_MASK_AVX2 1
typedef uint32_t V32 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void MaskAvx2Body(uint8_t* dst, const uint8_t* src, size_t len,
                                                   const uint8_t k[4]) {
  V32 kv;
  Splat(k, &kv);
  size_t i = 0;
  for (; i + 128 <= len; i += 128) {
    XorBlock(dst + i, src + i, kv);
    XorBlock(dst + i + 32, src + i + 32, kv);
    XorBlock(dst + i + 64, src + i + 64, kv);
    XorBlock(dst + i + 96, src + i + 96, kv);
  }
  for (; i + 32 <= len; i += 32) XorBlock(dst + i, src + i, kv);
  i = Mask16(dst, src, len, k, i);
  MaskTail(dst, src, len, k, i);
}

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

void MaskCopyScalar(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                    size_t offset) {
  for (size_t i = 0; i < len; ++i) dst[i] = src[i] ^ key[(offset + i) & 3];
}

void MaskCopyPortable(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                      size_t offset) {
  uint8_t k[4];
  TurnKey(key, offset, k);
  MaskTail(dst, src, len, k, Mask16(dst, src, len, k, 0));
}

bool MaskHasAvx2() {
#ifdef VERITALK_MASK_AVX2
  static const bool has = CpuHasAvx2();
  return has;
#else
  return false;
#endif
}

void MaskCopyAvx2(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                  size_t offset) {
#ifdef VERITALK_MASK_AVX2
  uint8_t k[4];
  TurnKey(key, offset, k);
  MaskAvx2Body(dst, src, len, k);
#else
  MaskCopyPortable(dst, src, len, key, offset);
#endif
}

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4], size_t offset) {
  uint8_t turned[4];
  const uint8_t* k = key;
  if ((offset & 3) != 0) {
    TurnKey(key, offset, turned);
    k = turned;
  }
#ifdef VERITALK_MASK_AVX2
  // Short payloads (pings, small text) are not worth the wider loop's set-up.
  if (len >= 64 && MaskHasAvx2()) {
    MaskAvx2Body(dst, src, len, k);
    return;
  }
#endif
  MaskTail(dst, src, len, k, Mask16(dst, src, len, k, 0));
}

}  // namespace transport
