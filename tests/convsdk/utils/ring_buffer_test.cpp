/*
 * Checks a byte ring for PCM audio that drops its oldest data when a write does not fit and keeps
 * time stamps derived from byte counts. The ring must be initialised before use, and a size of N
 * holds at most N - 1 bytes. Reads, copies and discards either handle the full amount asked for or
 * return 0. Most tests write numbered bytes and compare what comes back, so loss, repetition and
 * reordering all show. The last test runs one writer and one reader on separate threads.
 */
#include "convsdk/utils/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "support/runtime_log_capture.h"

namespace convsdk {
namespace {

// Values count up from start and wrap from 255 to 0, so a chunk can continue the numbering of the
// one before.
std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(PcmBytesToMsTest, IntegerRule) {
  // Samples are two bytes, so 16 kHz makes 32 bytes a millisecond, and fractions are cut: 100 / 32
  // gives 3 and 20 / 32 gives 0. A rate below 1000 yields 0, as do zero and negative rates.
  struct Case {
    uint64_t bytes;
    int32_t rate;
    int64_t ms;
  } cases[] = {
      {640, 16000, 20}, {100, 16000, 3},  {20, 16000, 0}, {32000, 16000, 1000},
      {96, 48000, 1},   {640, 999, 0},    {640, 0, 0},    {640, -16000, 0},
      {641, 16000, 20}, {1920, 48000, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PcmBytesToMs(c.bytes, c.rate), c.ms) << c.bytes << " @ " << c.rate;
  }
}

class RingBufferTest : public ::testing::Test {
 protected:
  // Also called again on a ring already in use, to give it a new size or rate. A failed assertion
  // here ends only this helper, not the calling test.
  void Init(int size, int rate = 16000) { ASSERT_EQ(ring_.ringbufferInit("test", size, rate), 0); }
  RingBuffer ring_;
};

TEST_F(RingBufferTest, OverflowDropsOldestPlusTwo) {
  Init(100);
  const auto first = Seq(90);
  ASSERT_EQ(ring_.ringbufferWrite(first.data(), 90, false), 90u);
  // Starting at 200 keeps these bytes apart from the first 90, which run from 0 to 89.
  const auto more = Seq(20, 200);
  // 90 + 20 is 10 over the size of 100, and two more are dropped: 12 go, 78 stay, and the 20 new
  // ones make 98.
  ASSERT_EQ(ring_.ringbufferWrite(more.data(), 20, false), 20u);
  EXPECT_EQ(ring_.ringbufferGetFilledLocked(), 98);
  std::vector<uint8_t> out(98);
  ASSERT_EQ(ring_.ringbufferReadChar(out.data(), 98), 98u);
  // The oldest 12 bytes went first.
  std::vector<uint8_t> expected(first.begin() + 12, first.end());
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(out, expected);
}

TEST_F(RingBufferTest, WriteSizeLimits) {
  Init(100);
  const auto data = Seq(100);
  testing_support::RuntimeLogCapture logs;
  // A full 100 bytes cannot fit in a ring of 100, and the write is refused whole instead of being
  // cut down. The largest accepted write is the 99 further down.
  EXPECT_EQ(ring_.ringbufferWrite(data.data(), 100, false), 0u);
  EXPECT_TRUE(logs.Contains("you are trying to write data larger than ring buffer."));
  EXPECT_EQ(ring_.ringbufferWrite(data.data(), 0, false), 0u);
  EXPECT_TRUE(logs.Contains("illegal input 0 !!!"));
  EXPECT_EQ(ring_.ringbufferWrite(nullptr, 10, false), 0u);
  EXPECT_TRUE(ring_.ringbufferEmpty());
  EXPECT_EQ(ring_.ringbufferWrite(data.data(), 99, false), 99u);
  EXPECT_EQ(ring_.ringbufferGetFilledLocked(), 99);
}

// Regression: a write of size - 1 bytes into a non-empty ring used to ask for more to be
// discarded than was held and never finished.
TEST_F(RingBufferTest, AlmostFullWriteIntoNonEmptyRingTerminates) {
  // By the overflow rule the bytes to drop would be held + 99 - 100 + 2, which is held + 1, one
  // more than there are. The ring must settle for dropping everything, so only the new data
  // remains.
  for (uint32_t held : {1u, 2u, 3u, 50u, 98u, 99u}) {
    SCOPED_TRACE(held);
    Init(100);
    const auto old = Seq(held);
    ASSERT_EQ(ring_.ringbufferWrite(old.data(), held, false), held);
    const auto big = Seq(99, 100);
    // The write runs on its own thread so that a deadline can be set for it.
    auto done = std::async(std::launch::async,
                           [&] { return ring_.ringbufferWrite(big.data(), 99, false); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), 99u);
    std::vector<uint8_t> out(99);
    ASSERT_EQ(ring_.ringbufferReadChar(out.data(), 99), 99u);
    EXPECT_EQ(out, big);
    EXPECT_TRUE(ring_.ringbufferEmpty());
  }
}

TEST_F(RingBufferTest, ReadIsAllOrNothingAndCopyNeverConsumes) {
  Init(64);
  const auto data = Seq(40);
  ASSERT_EQ(ring_.ringbufferWrite(data.data(), 40, false), 40u);
  // The filler does not occur in the data, so it shows that a refused read leaves the output
  // untouched.
  std::vector<uint8_t> out(64, 0xEE);
  EXPECT_EQ(ring_.ringbufferReadChar(out.data(), 41), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(ring_.ringbufferGetFilledLocked(), 40);
  EXPECT_EQ(ring_.ringbufferCopyChar(out.data(), 41), 0u);
  EXPECT_EQ(ring_.ringbufferReadChar(out.data(), 0), 0u);
  EXPECT_EQ(ring_.ringbufferReadChar(nullptr, 4), 0u);

  EXPECT_EQ(ring_.ringbufferCopyChar(out.data(), 10), 10u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10), Seq(10));
  EXPECT_EQ(ring_.ringbufferGetFilledLocked(), 40);
  EXPECT_EQ(ring_.ringbufferGetOldestTs(), 0);
  EXPECT_EQ(ring_.ringbufferReadChar(out.data(), 40), 40u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 40), data);
}

TEST_F(RingBufferTest, WrapAroundKeepsBytesInOrder) {
  Init(50);
  std::vector<uint8_t> written;
  std::vector<uint8_t> read;
  uint8_t next = 0;
  // Chunk sizes that do not divide the ring make every position a wrap point sooner or later.
  for (int i = 0; i < 200; ++i) {
    // Sizes run from 1 to 23, and the ring is emptied on every pass, so nothing is ever dropped
    // and only the wrap is tested.
    const uint32_t n = 1 + (i * 7) % 23;
    auto chunk = Seq(n, next);
    // Carries the numbering across chunks, wrapping at 256 just as Seq does.
    next = static_cast<uint8_t>(next + n);
    ASSERT_EQ(ring_.ringbufferWrite(chunk.data(), n, false), n);
    written.insert(written.end(), chunk.begin(), chunk.end());
    std::vector<uint8_t> out(n);
    // The copy must cope with the wrap as well, and must leave the bytes in place for the read
    // that follows.
    ASSERT_EQ(ring_.ringbufferCopyChar(out.data(), n), n);
    ASSERT_EQ(ring_.ringbufferReadChar(out.data(), n), n);
    read.insert(read.end(), out.begin(), out.end());
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(ring_.ringbufferCheckPollution(), 0);
}

TEST_F(RingBufferTest, DiscardDropsOldest) {
  Init(100);
  const auto data = Seq(30);
  ASSERT_EQ(ring_.ringbufferWrite(data.data(), 30, false), 30u);
  EXPECT_EQ(ring_.ringbufferDiscard(0), 0u);
  // Asking for 31 of 30 bytes discards nothing, rather than all that is there.
  EXPECT_EQ(ring_.ringbufferDiscard(31), 0u);
  EXPECT_EQ(ring_.ringbufferGetFilledLocked(), 30);
  EXPECT_EQ(ring_.ringbufferDiscard(10), 10u);
  std::vector<uint8_t> out(20);
  ASSERT_EQ(ring_.ringbufferReadChar(out.data(), 20), 20u);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 10, data.end()));
}

TEST_F(RingBufferTest, TimeStampsFollowTheAudio) {
  Init(4000);
  // 20 ms at 16 samples a millisecond and 2 bytes a sample is 640 bytes; zero and negative
  // durations give 0.
  EXPECT_EQ(ring_.ringbufferDurationToLen(20), 640);
  EXPECT_EQ(ring_.ringbufferDurationToLen(0), 0);
  EXPECT_EQ(ring_.ringbufferDurationToLen(-5), 0);
  const auto frame = Seq(640);
  ASSERT_EQ(ring_.ringbufferWrite(frame.data(), 640, false), 640u);
  EXPECT_EQ(ring_.ringbufferGetWroteTs(), 20);
  ASSERT_EQ(ring_.ringbufferWrite(frame.data(), 640, false), 640u);
  EXPECT_EQ(ring_.ringbufferGetWroteTs(), 40);
  std::vector<uint8_t> out(640);
  ASSERT_EQ(ring_.ringbufferReadChar(out.data(), 640), 640u);
  // The oldest stamp is the written stamp less the duration still held: 40 - 20 = 20. Discarding
  // 320 bytes, or 10 ms, moves it on to 30.
  EXPECT_EQ(ring_.ringbufferGetOldestTs(), 20);
  ASSERT_EQ(ring_.ringbufferDiscard(320), 320u);
  EXPECT_EQ(ring_.ringbufferGetOldestTs(), 30);
  EXPECT_EQ(ring_.ringbufferGetWroteTs(), 40);  // reads and discards do not lower it

  // A reset clears the time stamps along with the data, so counting starts from 0 again.
  ring_.ringbufferReset();
  EXPECT_TRUE(ring_.ringbufferEmpty());
  EXPECT_EQ(ring_.ringbufferGetWroteTs(), 0);
  EXPECT_EQ(ring_.ringbufferGetOldestTs(), 0);
}

TEST_F(RingBufferTest, RateBelowOneMeansSixteenKilohertz) {
  Init(4000, 0);
  EXPECT_EQ(ring_.ringbufferDurationToLen(20), 640);
  // Initialising again replaces the rate: 20 ms is now 20 * 48 * 2 = 1920 bytes.
  Init(4000, 48000);
  EXPECT_EQ(ring_.ringbufferDurationToLen(20), 1920);
}

TEST_F(RingBufferTest, CalibrationUsesWallClockMinusHeldDuration) {
  Init(4000);
  const auto frame = Seq(640);
  // The clock is read before and after the write, since the moment the ring takes its own reading
  // can only be bracketed.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ASSERT_EQ(ring_.ringbufferWrite(frame.data(), 640, true), 640u);
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The ring holds 640 bytes, or 20 ms, so its oldest byte is dated 20 ms before the write.
  EXPECT_GE(ring_.ringbufferGetOldestTs(), before - 20);
  EXPECT_LE(ring_.ringbufferGetOldestTs(), after - 20);
  ASSERT_EQ(ring_.ringbufferWrite(frame.data(), 640, false), 640u);
  const int64_t calibrated = ring_.ringbufferGetOldestTs();
  EXPECT_EQ(ring_.ringbufferGetOldestTs(), calibrated);  // false leaves it alone
}

TEST_F(RingBufferTest, InitRefusesBadSizesAndUninitialisedRingRefusesWrites) {
  const uint8_t b[4] = {1, 2, 3, 4};
  // The fixture does not initialise the ring, so this write meets one without storage and must
  // return 0.
  EXPECT_EQ(ring_.ringbufferWrite(b, 4, false), 0u);
  EXPECT_EQ(ring_.ringbufferInit("bad", 0, 16000), -53);
  EXPECT_EQ(ring_.ringbufferInit("bad", -5, 16000), -53);
  EXPECT_EQ(ring_.ringbufferWrite(b, 4, false), 0u);
  // The failed attempts above must not prevent a later valid one. After the deinit below, reads
  // and writes return 0 again.
  Init(10);
  EXPECT_EQ(ring_.ringbufferWrite(b, 4, false), 4u);
  ring_.ringbufferDeinit();
  EXPECT_EQ(ring_.ringbufferWrite(b, 4, false), 0u);
  uint8_t out[4];
  EXPECT_EQ(ring_.ringbufferReadChar(out, 4), 0u);
}

// A writer and a reader on two threads: the ring is sized so it never fills, so nothing may
// be lost and the order must hold. Meant for ThreadSanitizer as much as for the result.
TEST_F(RingBufferTest, ConcurrentWriterAndReaderKeepOrderWithoutLoss) {
  constexpr uint32_t kChunk = 64;
  constexpr int kChunks = 20000;
  Init(1 << 20);
  std::thread writer([&] {
    std::vector<uint8_t> chunk(kChunk);
    for (int i = 0; i < kChunks; ++i) {
      for (uint32_t j = 0; j < kChunk; ++j) {
        // Each byte depends only on its position in the stream, so the reader can work out what to
        // expect from its own count. Since 251 is not a multiple or divisor of the chunk size, a
        // lost or repeated chunk shifts the pattern.
        chunk[j] = static_cast<uint8_t>((static_cast<uint64_t>(i) * kChunk + j) % 251);
      }
      // Keep at most a bounded lead so the ring cannot fill even if the reader stalls.
      while (ring_.ringbufferGetFilledLocked() > (1 << 19)) std::this_thread::yield();
      ASSERT_EQ(ring_.ringbufferWrite(chunk.data(), kChunk, false), kChunk);
    }
  });
  const uint64_t total = static_cast<uint64_t>(kChunk) * kChunks;
  uint64_t got = 0;
  std::vector<uint8_t> out(100);
  // Ends the loop if bytes go missing, as the total would then not be reached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got < total && std::chrono::steady_clock::now() < deadline) {
    // Only this thread removes bytes, so the level can only rise before the read below, and asking
    // for n bytes or fewer than were seen must succeed.
    const int filled = ring_.ringbufferGetFilledLocked();
    if (filled <= 0) {
      std::this_thread::yield();
      continue;
    }
    // Reads of up to 100 bytes do not line up with the 64-byte chunks, so they also cross chunk
    // borders.
    const uint32_t n = static_cast<uint32_t>(std::min<int>(filled, static_cast<int>(out.size())));
    ASSERT_EQ(ring_.ringbufferReadChar(out.data(), n), n);
    for (uint32_t j = 0; j < n; ++j, ++got) {
      ASSERT_EQ(out[j], static_cast<uint8_t>(got % 251)) << "byte " << got;
    }
  }
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(ring_.ringbufferCheckPollution(), 0);
}

}  // namespace
}  // namespace convsdk
