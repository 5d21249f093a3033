// The masking variants against the byte-at-a-time reference, and the per-connection key pool.
#include "speech_client/transport/WebSocketMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "speech_client/transport/WebSocketFraming.h"
#include "speech_client/transport/WebSocketMaskKeys.h"

namespace {

using MaskFn = void (*)(uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t);

// One implementation under test; all share the MaskFn signature, so the same loops can drive them.
struct Variant {
  const char* name;
  MaskFn fn;
  bool available;
};

// The AVX2 entry is listed on every machine and only flagged when the CPU can't run it. Callers
// must test `available` before calling `fn`, as an unsupported instruction would kill the process.
std::vector<Variant> Variants() {
  return {{"dispatched", &transport::MaskCopy, true},
          {"portable", &transport::MaskCopyPortable, true},
          {"avx2", &transport::MaskCopyAvx2, transport::MaskHasAvx2()}};
}

// Takes the low byte of one generator step per element. The generator is passed by pointer and
// advances, so successive calls give different data while one seed still reproduces the whole run.
std::vector<uint8_t> Random(size_t n, std::mt19937* rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>((*rng)());
  return v;
}

// Every length up to a few blocks of every loop width, plus the audio frame sizes, each at
// every key offset, copying and in place: bit-identical to the reference.
TEST(WebSocketMask, VariantsMatchTheReferenceAtEveryLengthAndOffset) {
  const unsigned seed = 20240611;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // 16387 is 16384 + 3 and 65541 is 65536 + 5, so these two leave a tail after the wide blocks of
  // a large buffer.
  for (size_t n : {640u, 3200u, 12800u, 16384u, 16387u, 65541u}) lengths.push_back(n);
  for (const Variant& v : Variants()) {
    if (!v.available) {
      std::printf("[  SKIPPED ] %s: not run by this CPU\n", v.name);
      continue;
    }
    for (size_t n : lengths) {
      // The key has four bytes, so offsets 0 to 3 are all the places at which masking can start in
      // it.
      for (size_t offset = 0; offset < 4; ++offset) {
        const std::vector<uint8_t> src = Random(n, &rng);
        const std::vector<uint8_t> keyv = Random(4, &rng);
        // `got` has one byte more than the payload, preset to 0xEE. It must survive the call,
        // which is how a write past the end is noticed.
        std::vector<uint8_t> want(n), got(n + 1, 0xEE), in_place = src;
        transport::MaskCopyScalar(want.data(), src.data(), n, keyv.data(), offset);
        v.fn(got.data(), src.data(), n, keyv.data(), offset);
        // Source and destination are the same buffer here, so a variant that writes a block before
        // it has finished reading it would differ from the reference.
        v.fn(in_place.data(), in_place.data(), n, keyv.data(), offset);
        // Compares n bytes only, because `got` is one longer than `want`.
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
            << v.name << " n=" << n << " offset=" << offset;
        ASSERT_EQ(got[n], 0xEE) << v.name << " wrote past the end, n=" << n;
        ASSERT_EQ(in_place, want) << v.name << " in place n=" << n << " offset=" << offset;
      }
    }
  }
}

// Unaligned source and destination (the payload sits 2, 4 or 10 + 4 bytes into a frame).
TEST(WebSocketMask, UnalignedBuffersGiveTheSameBytes) {
  std::mt19937 rng(7);
  const std::vector<uint8_t> base = Random(4096 + 64, &rng);
  const uint8_t key[4] = {0xA5, 0x01, 0xFF, 0x5A};
  for (const Variant& v : Variants()) {
    if (!v.available) continue;
    for (size_t s = 0; s < 16; ++s) {
      // 6 and 14 are the 2-byte and 10-byte headers plus the 4-byte key; 0 and 1 add the buffer
      // start and an odd address.
      for (size_t d : {0u, 1u, 6u, 14u}) {
        // The source always ends at base + 4096, so moving its start also changes the length: s =
        // 15 gives 4081 bytes and with it another tail.
        const size_t n = 4096 - s;
        // The 32 spare bytes leave room for the largest shift, 14.
        std::vector<uint8_t> want(n), out(n + 32);
        transport::MaskCopyScalar(want.data(), base.data() + s, n, key, 0);
        v.fn(out.data() + d, base.data() + s, n, key, 0);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + static_cast<long>(d)))
            << v.name << " src+" << s << " dst+" << d;
      }
    }
  }
}

// XOR with the same key is its own inverse. The length, 16387, is not a multiple of four, so the
// tail must be restored too.
TEST(WebSocketMask, MaskingTwiceRestoresThePayload) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data = Random(16384 + 3, &rng);
  const std::vector<uint8_t> original = data;
  const uint8_t key[4] = {1, 2, 3, 4};
  transport::ApplyWsMask(data.data(), data.size(), key);
  // Without this, a mask function that does nothing would pass.
  EXPECT_NE(data, original);
  transport::ApplyWsMask(data.data(), data.size(), key);
  EXPECT_EQ(data, original);
}

// The frame written into a used buffer is the frame EncodeClientFrame makes.
TEST(WebSocketMask, FrameIntoAReusedBufferIsByteIdentical) {
  std::mt19937 rng(5);
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  // Room for the largest payload and the longest header, 10 + 4 bytes. The 0xCC fill and the
  // frames left by earlier rounds stand in for stale content that must not show in a new frame.
  std::vector<uint8_t> buffer(70000 + 14, 0xCC);
  // The header grows between 125 and 126 and between 65535 and 65536, from 2 to 4 to 10 bytes
  // before the key, so both sides of each step are tried.
  for (size_t n : {0u, 5u, 125u, 126u, 640u, 65535u, 65536u, 70000u}) {
    const std::vector<uint8_t> payload = Random(n, &rng);
    const std::vector<uint8_t> want =
        transport::EncodeClientFrame(2, payload.data(), n, transport::kWsMessageWhole, key);
    const size_t size = transport::EncodeClientFrameInto(buffer.data(), 2, payload.data(), n,
                                                         transport::kWsMessageWhole, key);
    ASSERT_EQ(size, want.size()) << n;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin())) << n;
    // Independent unmasking of the payload part.
    const size_t header = transport::ClientHeaderSize(n);
    // The payload starts right after the header and key, and byte i is masked with key[i & 3]:
    // byte 5 uses key[1]. Doing this by hand catches an error that both encoders would share.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(buffer[header + i] ^ key[i & 3]), payload[i]) << n << " @" << i;
    }
  }
}

TEST(WsMaskKeyPool, EveryKeyIsFreshAndRefillsComeInBatches) {
  transport::WsMaskKeyPool pool;
  // Each key takes four bytes of the pool, so this is how many keys one refill can serve.
  constexpr size_t kPerRefill = transport::WsMaskKeyPool::kPoolBytes / 4;
  std::set<uint32_t> seen;
  uint8_t previous[4] = {0, 0, 0, 0};
  size_t repeats_of_previous = 0;
  for (size_t i = 0; i < 100 * kPerRefill; ++i) {
    uint8_t key[4];
    ASSERT_TRUE(pool.Next(key));
    // The four bytes are packed into one integer so that the set can count distinct keys.
    seen.insert(static_cast<uint32_t>(key[0]) | (static_cast<uint32_t>(key[1]) << 8) |
                (static_cast<uint32_t>(key[2]) << 16) | (static_cast<uint32_t>(key[3]) << 24));
    if (std::equal(key, key + 4, previous)) ++repeats_of_previous;
    std::copy(key, key + 4, previous);
    // The first key triggers the first refill and key kPerRefill - 1 is still served from it; only
    // the one after may trigger the second. These are the points where an off-by-one would show.
    if (i == 0 || i == kPerRefill - 1) {
      EXPECT_EQ(pool.Refills(), 1u) << i;
    } else if (i == kPerRefill) {
      EXPECT_EQ(pool.Refills(), 2u);
    }
  }
  EXPECT_EQ(pool.Refills(), 100u);
  // Two equal neighbours would mean that the pool did not move on between calls.
  EXPECT_EQ(repeats_of_previous, 0u);
  // 6400 random 32-bit keys: a handful of coincidences at most.
  EXPECT_GE(seen.size(), 100 * kPerRefill - 3);
}

}  // namespace
