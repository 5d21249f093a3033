/*
 * Checks BlockRingBuffer by writing byte patterns with capture times and comparing what is read,
 * what is left in the blocks and how much was dropped. The ring runs in two modes: resident, with
 * a fixed set of equal blocks, and non-resident, with one block per write under a byte limit. Both
 * make room by discarding the oldest data, but resident mode loses whole blocks and non-resident
 * mode only the bytes needed. Stamps move with the data at 32 bytes per ms (16 kHz, 16-bit mono),
 * rounded down. Init must come before any write, and writes fail after Deinit.
 */
#include "convsdk/utils/block_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "support/runtime_log_capture.h"

namespace convsdk {
namespace {

using Info = std::vector<std::pair<uint32_t, uint64_t>>;

// Counts up from start and wraps after 255. Runs of up to 256 bytes have no repeats, so a shifted
// or swapped read shows up in a comparison.
std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

constexpr uint64_t T = 1700000000000ULL;  // a capture time in ms

// Resident mode needs a positive block size and count whose product fits in an int: 65536 x 65536
// is 2^32 and is refused. Non-resident mode needs a positive limit and accepts 0 for size and
// count.
TEST(BlockRingBufferInitTest, RefusesBadParameters) {
  struct Case {
    int limit;
    bool resident;
    int size;
    int count;
    int expected;
  } cases[] = {
      {0, true, 0, 4, -53},        {0, true, 100, 0, -53},  {0, true, -1, 4, -53},
      {0, true, 1 << 16, 1 << 16, -53},                      {-1, false, 0, 0, -53},
      {400, true, 100, 4, 0},      {1000, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    BlockRingBuffer ring;
    testing_support::RuntimeLogCapture logs;
    EXPECT_EQ(ring.BlockRingbufferInit("r", c.limit, 16000, c.resident, c.size, c.count),
              c.expected)
        << c.limit << " " << c.resident << " " << c.size << " " << c.count;
    if (c.expected != 0) {
      EXPECT_TRUE(logs.Contains("r invalide params!!"));
    }
  }
}

// Four blocks of 100 bytes, so the ring holds 400 bytes at most, and fewer when writes leave
// blocks partly filled.
class ResidentRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit given is replaced by count x size.
    ASSERT_EQ(ring_.BlockRingbufferInit("mic", 7, 16000, true, 100, 4), 0);
  }
  BlockRingBuffer ring_;
};

TEST_F(ResidentRingTest, WriteSplitsIntoStampedBlocksAndReadReturnsFirstStamp) {
  const auto data = Seq(250);
  ASSERT_EQ(ring_.BlockRingbufferWrite(data.data(), 250, T), 250u);
  // Each entry is bytes left and stamp. 100 bytes are 3.125 ms, so the second block starts at T +
  // 3 and the third at T + 6; the unused block shows as zeros.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{100, T}, {100, T + 3}, {50, T + 6}, {0, 0}}));
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 250);

  std::vector<uint8_t> out(120);
  uint64_t ts = 99;
  // Takes the whole first block and 20 bytes of the second. The stamp returned is that of the
  // first byte read.
  ASSERT_EQ(ring_.BlockRingbufferReadChar(out.data(), 120, &ts), 120u);
  EXPECT_EQ(ts, T);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + 120));
  // 20 bytes count as 0 ms; the blocks holding data moved to the front.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{80, T + 3}, {50, T + 6}, {0, 0}, {0, 0}}));
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 130);

  out.assign(500, 0);
  // Asking for more than is stored returns what there is, here 80 + 50 bytes, and not an error.
  ASSERT_EQ(ring_.BlockRingbufferReadChar(out.data(), 500, &ts), 130u);
  EXPECT_EQ(ts, T + 3);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 130),
            std::vector<uint8_t>(data.begin() + 120, data.end()));
  EXPECT_TRUE(ring_.BlockRingbufferEmpty());
  ts = 42;
  EXPECT_EQ(ring_.BlockRingbufferReadChar(out.data(), 10, &ts), 0u);
  EXPECT_EQ(ts, 42u);  // left alone when empty
}

// A write always starts a new block, so the half-filled block of a is not topped up by b. After
// 150 and 110 bytes all four blocks are taken, though only 260 of 400 bytes are in use.
TEST_F(ResidentRingTest, OverflowDropsWholeOldestBlocks) {
  const auto a = Seq(150, 0);    // 2 blocks
  const auto b = Seq(110, 100);  // 2 blocks
  const auto c = Seq(10, 200);   // 1 block: the oldest block must go
  ASSERT_EQ(ring_.BlockRingbufferWrite(a.data(), 150, T), 150u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(b.data(), 110, T + 100), 110u);
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 260);
  EXPECT_EQ(ring_.BlockRingbufferDroppedBytes(), 0u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(c.data(), 10, T + 200), 10u);
  // 100 bytes dropped, although 10 would have been enough.
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 170);
  EXPECT_EQ(ring_.BlockRingbufferDroppedBytes(), 100u);
  // b keeps its own times: its second block starts 100 bytes after T + 100, at T + 103.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{50, T + 3}, {100, T + 100}, {10, T + 103}, {10, T + 200}}));
  std::vector<uint8_t> out(170);
  uint64_t ts = 0;
  // One read crosses all four blocks and must join them without the unused gaps: 50 + 100 + 10 +
  // 10 = 170.
  ASSERT_EQ(ring_.BlockRingbufferReadChar(out.data(), 170, &ts), 170u);
  EXPECT_EQ(ts, T + 3);
  std::vector<uint8_t> expected(a.begin() + 100, a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(out, expected);
}

// A write larger than the ring is refused whole, never cut short, and refused calls leave the
// stored data alone.
TEST_F(ResidentRingTest, RefusesOversizedAndBadWrites) {
  const auto data = Seq(401);
  EXPECT_EQ(ring_.BlockRingbufferWrite(data.data(), 401, T), 0u);
  EXPECT_EQ(ring_.BlockRingbufferWrite(nullptr, 10, T), 0u);
  EXPECT_EQ(ring_.BlockRingbufferWrite(data.data(), 0, T), 0u);
  EXPECT_EQ(ring_.BlockRingbufferWrite(data.data(), 400, T), 400u);  // exactly the limit
  uint64_t ts = 0;
  EXPECT_EQ(ring_.BlockRingbufferReadChar(nullptr, 10, &ts), 0u);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(ring_.BlockRingbufferReadChar(out.data(), 0, &ts), 0u);
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 400);
}

// Resident blocks survive a reset and are only marked empty, so a new write can use all four at
// once. The drop count covers overflow alone.
TEST_F(ResidentRingTest, ResetKeepsBlocksAndEmpties) {
  const auto data = Seq(250);
  ASSERT_EQ(ring_.BlockRingbufferWrite(data.data(), 250, T), 250u);
  ring_.BlockRingbufferReset();
  EXPECT_TRUE(ring_.BlockRingbufferEmpty());
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(ring_.BlockRingbufferDroppedBytes(), 0u);  // emptied on purpose, not lost
  const auto full = Seq(399);
  ASSERT_EQ(ring_.BlockRingbufferWrite(full.data(), 399, T), 399u);  // all four blocks again
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{100, T}, {100, T + 3}, {100, T + 6}, {99, T + 9}}));
  ring_.BlockRingbufferDeinit();
  EXPECT_EQ(ring_.BlockRingbufferWrite(data.data(), 10, T), 0u);
}

// The engine's case: 32 blocks, many more pushes than blocks without a read.
TEST(BlockRingBufferTest, ThirtyThirdUnreadPushDropsTheOldest) {
  BlockRingBuffer ring;
  ASSERT_EQ(ring.BlockRingbufferInit("mic_transfer", 0, 16000, true, 640, 32), 0);
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(ring.BlockRingbufferDroppedBytes(), 0u);
    // The frame number fills the whole frame, so the reads below can tell which frame was lost.
    const auto frame = std::vector<uint8_t>(640, static_cast<uint8_t>(i));
    ASSERT_EQ(ring.BlockRingbufferWrite(frame.data(), 640, T + 20 * i), 640u);
  }
  EXPECT_EQ(ring.BlockRingbufferGetFilledLocked(), 32 * 640);
  EXPECT_EQ(ring.BlockRingbufferDroppedBytes(), 640u);  // the loss is counted
  std::vector<uint8_t> out(640);
  uint64_t ts = 0;
  // Starts at 1 because frame 0 was overwritten by the 33rd write. A frame of 640 bytes is 20 ms,
  // which matches the stamps.
  for (int i = 1; i < 33; ++i) {
    ASSERT_EQ(ring.BlockRingbufferReadChar(out.data(), 640, &ts), 640u);
    EXPECT_EQ(ts, T + 20 * i);
    EXPECT_EQ(out, std::vector<uint8_t>(640, static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(ring.BlockRingbufferEmpty());
}

// A limit of 1000 bytes and no fixed blocks.
class NonResidentRingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ring_.BlockRingbufferInit("ref", 1000, 16000, false, 0, 0), 0); }
  BlockRingBuffer ring_;
};

TEST_F(NonResidentRingTest, OverflowDropsOldestBytesAndAdvancesStamp) {
  const auto a = Seq(600, 0);
  const auto b = Seq(300, 100);
  const auto c = Seq(400, 50);
  ASSERT_EQ(ring_.BlockRingbufferWrite(a.data(), 600, T), 600u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(b.data(), 300, T + 1000), 300u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(c.data(), 400, T + 2000), 400u);
  // 300 bytes over the limit: a's first 300 bytes go, its stamp moves on by 9 ms.
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 1000);
  // 600 + 300 + 400 is 300 over the limit. Dropping 300 bytes moves the stamp of a by 300 / 32 =
  // 9.375 ms, counted as 9.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{300, T + 9}, {300, T + 1000}, {400, T + 2000}}));
  EXPECT_EQ(ring_.BlockRingbufferDroppedBytes(), 300u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(c.data(), 400, T + 3000), 400u);
  // 400 more: the rest of a (300) and 100 bytes of b.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{200, T + 1003}, {400, T + 2000}, {400, T + 3000}}));
  EXPECT_EQ(ring_.BlockRingbufferDroppedBytes(), 700u);

  std::vector<uint8_t> out(250);
  uint64_t ts = 0;
  ASSERT_EQ(ring_.BlockRingbufferReadChar(out.data(), 250, &ts), 250u);
  EXPECT_EQ(ts, T + 1003);
  std::vector<uint8_t> expected(b.begin() + 100, b.end());
  expected.insert(expected.end(), c.begin(), c.begin() + 50);
  EXPECT_EQ(out, expected);
  // The read used up the last 200 bytes of b and 50 of c. Those 50 bytes are 1.56 ms, so c now
  // starts at T + 2001.
  EXPECT_EQ(ring_.GetBlockInfo(), (Info{{350, T + 2001}, {400, T + 3000}}));
  EXPECT_EQ(ring_.BlockRingbufferGetFilledLocked(), 750);
}

// A stamp of 0 counts as not set. The read passes over the first block's 0 and reports T from the
// second.
TEST_F(NonResidentRingTest, FirstNonZeroStampIsReturned) {
  const auto a = Seq(10);
  ASSERT_EQ(ring_.BlockRingbufferWrite(a.data(), 10, 0), 10u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(a.data(), 10, T), 10u);
  std::vector<uint8_t> out(20);
  uint64_t ts = 7;
  ASSERT_EQ(ring_.BlockRingbufferReadChar(out.data(), 20, &ts), 20u);
  EXPECT_EQ(ts, T);
  EXPECT_EQ(ring_.BlockRingbufferReadChar(out.data(), 20, nullptr), 0u);
}

// In contrast to resident mode, a reset leaves no blocks at all, so the block list is empty and
// not a row of zeros.
TEST_F(NonResidentRingTest, ResetFreesAndLimitHolds) {
  const auto a = Seq(1001);
  EXPECT_EQ(ring_.BlockRingbufferWrite(a.data(), 1001, T), 0u);
  ASSERT_EQ(ring_.BlockRingbufferWrite(a.data(), 1000, T), 1000u);
  ring_.BlockRingbufferReset();
  EXPECT_TRUE(ring_.BlockRingbufferEmpty());
  EXPECT_TRUE(ring_.GetBlockInfo().empty());
}

// Transfer-ring use: API threads write, the audio thread reads. Sized so it never drops.
TEST(BlockRingBufferConcurrencyTest, WriterAndReaderKeepOrderWithoutLoss) {
  for (bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "non-resident");
    BlockRingBuffer ring;
    ASSERT_EQ(ring.BlockRingbufferInit("xfer", 1 << 20, 16000, resident, 640, 1024), 0);
    constexpr int kFrames = 5000;
    std::thread writer([&] {
      std::vector<uint8_t> frame(640);
      for (int i = 0; i < kFrames; ++i) {
        for (size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<uint8_t>(i + j);
        while (ring.BlockRingbufferGetFilledLocked() > 512 * 640) std::this_thread::yield();
        // The pattern starts at a different byte in neighbouring frames, so lost, repeated or
        // mixed frames show up in the reader's byte check.
        ASSERT_EQ(ring.BlockRingbufferWrite(frame.data(), 640, T + 20ULL * i), 640u);
      }
    });
    std::vector<uint8_t> out(640);
    int frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (frames < kFrames && std::chrono::steady_clock::now() < deadline) {
      // Waits for a full frame. Nobody else takes data out, so once 640 bytes are there the read
      // below must return exactly one frame.
      if (ring.BlockRingbufferGetFilledLocked() < 640) {
        std::this_thread::yield();
        continue;
      }
      uint64_t ts = 0;
      ASSERT_EQ(ring.BlockRingbufferReadChar(out.data(), 640, &ts), 640u);
      ASSERT_EQ(ts, T + 20ULL * frames);
      for (size_t j = 0; j < out.size(); ++j) {
        ASSERT_EQ(out[j], static_cast<uint8_t>(frames + j)) << frames;
      }
      ++frames;
    }
    writer.join();
    EXPECT_EQ(frames, kFrames);
  }
}

}  // namespace
}  // namespace convsdk
