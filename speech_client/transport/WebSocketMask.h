#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASK_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASK_H_

#include <cstddef>
#include <cstdint>

// The RFC 6455 masking kernel: byte i of the output is byte i of the input XORed with key
// byte (offset + i) % 4. Every variant gives the same bytes; MaskCopy picks the fastest one
// the CPU runs (an AVX2 loop where available, else a 16-byte vector loop the compiler maps
// to the target's baseline SIMD). `dst` and `src` are either the same buffer or do not
// overlap. All are pure and thread-safe.

namespace transport {

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4], size_t offset = 0);

// The variants, for tests and benchmarks.
void MaskCopyScalar(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                    size_t offset = 0);  // the plain reference, one byte at a time
void MaskCopyPortable(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                      size_t offset = 0);
// True when this build has the AVX2 loop and the CPU runs it; MaskCopyAvx2 must only be
// called then.
bool MaskHasAvx2();
void MaskCopyAvx2(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t key[4],
                  size_t offset = 0);

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASK_H_
