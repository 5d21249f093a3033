/*
 * Checks two allocators: a pool that carves equal elements out of larger blocks, and a ring that
 * hands out variable lengths from one fixed buffer. The pool tests run in both cache modes and
 * follow an element through get, return, reuse and purge by means of the counters. The ring
 * expects blocks to be released in allocation order; the tests cover the skip to the start when
 * the tail is too short, and what happens when the pointer or length passed to Free does not
 * match. Captured log messages tell a normal release from one that draws a warning.
 */
#include "common/engine_core/base/block_mem_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "support/conv_log_collector.h"

namespace {

using quor::BlockMemPool;
using quor::CircularMemPool;
using testing_support::ConvLogCollector;

const char kFreeWarning[] = "Free common/engine_core/base/block_mem_pool ";

// The parameter is the cache mode, so each TEST_P body has to hold for the array and for the list.
class BlockMemPoolModes : public testing::TestWithParam<BlockMemPool::CachMethod> {};

TEST_P(BlockMemPoolModes, HandsOutABlockBackToFrontThenGrows) {
  // Elements of 16 bytes, three to a block. The first one handed out is the last in the block,
  // hence the pointer names in reverse.
  BlockMemPool pool(16, 3, GetParam());
  auto* third = static_cast<char*>(pool.GetElem());
  auto* second = static_cast<char*>(pool.GetElem());
  auto* first = static_cast<char*>(pool.GetElem());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first + 16);
  EXPECT_EQ(third, first + 32);
  EXPECT_EQ(pool.NumBlocks(), 1);
  auto* fourth = static_cast<char*>(pool.GetElem());
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(pool.NumBlocks(), 2);
  // The first block ends at third + 15, so the new element must lie wholly outside it.
  EXPECT_TRUE(fourth < first || fourth > third + 15);
  EXPECT_EQ(pool.NumInUse(), 4);
  // Two blocks make 6 elements, of which 4 are in use.
  EXPECT_EQ(pool.NumCached(), 2);
}

TEST_P(BlockMemPoolModes, TheLastReturnedElementComesBackFirst) {
  BlockMemPool pool(24, 4, GetParam());
  void* a = pool.GetElem();
  void* b = pool.GetElem();
  void* c = pool.GetElem();
  memset(a, 0x5A, 24);  // the caller owns every byte of an element it holds
  pool.ReturnElem(a);
  pool.ReturnElem(c);
  // Returned elements are reused in last-in, first-out order: a then c went back, so c comes
  // first.
  EXPECT_EQ(pool.GetElem(), c);
  EXPECT_EQ(pool.GetElem(), a);
  pool.ReturnElem(b);
  EXPECT_EQ(pool.GetElem(), b);
  // Three gets at the start, two after the first returns and one at the end.
  EXPECT_EQ(pool.NumGets(), 6);
  EXPECT_EQ(pool.NumReturns(), 3);
  EXPECT_EQ(pool.NumBlocks(), 1);
}

TEST_P(BlockMemPoolModes, ManyElementsStayDistinctAndReusable) {
  BlockMemPool pool(12, 5, GetParam());
  std::set<void*> held;
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> taken;
    for (int i = 0; i < 23; ++i) {
      void* e = pool.GetElem();
      // The insert fails if the pool hands out an element that is still held.
      ASSERT_TRUE(held.insert(e).second);
      memset(e, i, 12);
      taken.push_back(e);
    }
    for (void* e : taken) {
      pool.ReturnElem(e);
      held.erase(e);
    }
  }
  EXPECT_EQ(pool.NumBlocks(), 5);  // 23 elements need 5 blocks of 5, reused every round
  EXPECT_EQ(pool.NumInUse(), 0);
  // Purged only after every element was returned, since it gives up the blocks they live in. The
  // pool stays usable and allocates a new block on the next get.
  pool.PurgeMemory();
  EXPECT_EQ(pool.NumBlocks(), 0);
  EXPECT_EQ(pool.NumCached(), 0);
  EXPECT_NE(pool.GetElem(), nullptr);
  EXPECT_EQ(pool.NumBlocks(), 1);
}

TEST_P(BlockMemPoolModes, UnusableSizesGiveNull) {
  // The last pair asks for 2^20 * 2^12 = 2^32 bytes, more than a 32-bit int can hold. A failed get
  // must not count as an element in use.
  for (auto sizes : {std::make_pair(0, 3), std::make_pair(-8, 3), std::make_pair(8, 0),
                     std::make_pair(8, -1), std::make_pair(1 << 20, 1 << 12)}) {
    BlockMemPool pool(sizes.first, sizes.second, GetParam());
    EXPECT_EQ(pool.GetElem(), nullptr);
    EXPECT_EQ(pool.NumBlocks(), 0);
    EXPECT_EQ(pool.NumInUse(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothCaches, BlockMemPoolModes,
                         testing::Values(BlockMemPool::kCachArray, BlockMemPool::kCachList));

TEST(BlockMemPoolTest, ListModeSpacesSmallElementsEightBytesApart) {
  BlockMemPool list(4, 3, BlockMemPool::kCachList);
  EXPECT_EQ(list.ElemSize(), 8);
  auto* a = static_cast<char*>(list.GetElem());
  auto* b = static_cast<char*>(list.GetElem());
  // The earlier element has the higher address because a block is handed out from its back.
  EXPECT_EQ(a - b, 8);
  BlockMemPool array(4, 3, BlockMemPool::kCachArray);
  EXPECT_EQ(array.ElemSize(), 4);
  auto* c = static_cast<char*>(array.GetElem());
  auto* d = static_cast<char*>(array.GetElem());
  EXPECT_EQ(c - d, 4);
}

TEST(CircularMemPoolTest, HundredByteRing) {
  ConvLogCollector log;
  CircularMemPool ring(100);
  char* first = ring.Malloc(40);
  ASSERT_NE(first, nullptr);
  char* second = ring.Malloc(40);
  EXPECT_EQ(second, first + 40);
  EXPECT_EQ(ring.Malloc(30), nullptr);  // 20 bytes free: refused, nothing changes
  EXPECT_EQ(ring.FreeBytes(), 20);
  EXPECT_EQ(ring.Malloc(20), first + 80);  // ends exactly at the end
  // Oldest first, as the ring expects, so no message may be logged.
  ring.Free(first, 40);
  ring.Free(second, 40);
  ring.Free(first + 80, 20);
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.FreeBytes(), 100);
  EXPECT_EQ(log.Count("Quor::LogMessage"), 0) << log.All();

  // The example with the skip: 40 + 40, release the first, then 30 goes to the start.
  ring.Clear();
  first = ring.Malloc(40);
  second = ring.Malloc(40);
  ring.Free(first, 40);
  // Only 20 bytes are left behind position 80, too few for 30, so the block goes to the start,
  // where 40 are free.
  char* third = ring.Malloc(30);
  EXPECT_EQ(third, first);  // the write position moved from 80 to 30
  EXPECT_EQ(ring.HeldBytes(), 70);
  // The gap between write position 30 and read position 40. The 20 skipped bytes count neither as
  // held nor as free.
  EXPECT_EQ(ring.FreeBytes(), 10);
  ring.Free(second, 40);  // the read position passes the skipped bytes to the start
  EXPECT_EQ(ring.HeldBytes(), 30);
  ring.Free(third, 30);
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Malloc(100), first);  // the whole capacity is back
  EXPECT_EQ(log.Count("Quor::LogMessage"), 0) << log.All();
}

TEST(CircularMemPoolTest, FreeLongerThanHeldEmptiesTheRing) {
  CircularMemPool ring(100);
  char* a = ring.Malloc(30);
  ring.Malloc(10);
  // Only 30 + 10 = 40 bytes are held; the excess length is cut off and does not drive the count
  // below zero.
  ring.Free(a, 60);
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.HeldBytes(), 0);
  EXPECT_NE(ring.Malloc(100), nullptr);
}

TEST(CircularMemPoolTest, ReleasingAnotherBlockWarnsAndReleasesTheOldest) {
  ConvLogCollector log;
  CircularMemPool ring(64);
  char* a = ring.Malloc(16);
  char* b = ring.Malloc(16);
  // The pointer only triggers the warning. The release still happens at the read position, so it
  // is the 16 bytes of a that go.
  ring.Free(b, 16);
  EXPECT_EQ(log.Count('I', kFreeWarning), 1) << log.All();
  EXPECT_EQ(log.Count('I', "not equal with current read ptr"), 1);
  EXPECT_EQ(ring.HeldBytes(), 16);
  ring.Free(b, 16);  // now b is the oldest
  EXPECT_TRUE(ring.Empty());
  (void)a;
}

TEST(CircularMemPoolTest, AReleaseReachingOverTheDataEndWarnsAndWraps) {
  ConvLogCollector log;
  CircularMemPool ring(100);
  char* a = ring.Malloc(60);
  char* b = ring.Malloc(40);  // full, ends exactly at the end
  ring.Free(a, 60);
  char* c = ring.Malloc(50);
  EXPECT_EQ(c, a);
  ring.Free(b, 60);  // a wrong length: 40 to the end, then 20 of c
  EXPECT_EQ(log.Count('I', "actually free buffer should be continus"), 1) << log.All();
  // 40 + 50 - 60 = 30 bytes remain, and the read position now stands 20 bytes into c.
  EXPECT_EQ(ring.HeldBytes(), 30);
  ring.Free(c + 20, 30);
  EXPECT_TRUE(ring.Empty());
}

TEST(CircularMemPoolTest, UnusableSizesAndLengths) {
  // A ring without a buffer must still accept every call: Malloc gives null, and Free and Clear
  // return normally.
  for (int size : {0, -5}) {
    CircularMemPool ring(size);
    EXPECT_EQ(ring.Malloc(1), nullptr);
    ring.Free(nullptr, 1);
    ring.Clear();
    EXPECT_EQ(ring.Malloc(0), nullptr);
  }
  CircularMemPool ring(10);
  EXPECT_EQ(ring.Malloc(0), nullptr);
  EXPECT_EQ(ring.Malloc(-1), nullptr);
  EXPECT_EQ(ring.Malloc(11), nullptr);
  EXPECT_TRUE(ring.Empty());
}

TEST(CircularMemPoolTest, FixedBlocksDividingTheSizeNeverWarn) {
  ConvLogCollector log;
  // Three blocks of 32 fill 96 exactly, so the write position meets the end without a remainder
  // and nothing is skipped.
  CircularMemPool ring(96);
  std::deque<char*> held;
  for (int i = 0; i < 1000; ++i) {
    char* p = ring.Malloc(32);
    if (p == nullptr) {
      ring.Free(held.front(), 32);
      held.pop_front();
      p = ring.Malloc(32);
    }
    ASSERT_NE(p, nullptr);
    held.push_back(p);
  }
  EXPECT_EQ(log.Count("Quor::LogMessage"), 0);
}

// Blocks of varying length released in allocation order: every skip to the start is
// recovered, so the ring can always be drained back to its full capacity.
TEST(CircularMemPoolTest, TenThousandCyclesThroughTheSkipKeepFullCapacity) {
  ConvLogCollector log;
  // A fixed seed makes each run draw the same lengths, so a failing cycle can be repeated.
  const unsigned seed = 24;
  std::mt19937 rng(seed);
  CircularMemPool ring(100);
  std::deque<std::pair<char*, int>> held;
  int skips = 0;
  for (int cycle = 0; cycle < 10000; ++cycle) {
    const int len = 15 + static_cast<int>(rng() % 31);  // 15..45 bytes
    char* p = ring.Malloc(len);
    // Releases the oldest blocks until the new one fits. This ends at the latest with an empty
    // ring, because 45 bytes fit in 100.
    while (p == nullptr) {
      ASSERT_FALSE(held.empty()) << "seed " << seed << " cycle " << cycle;
      ring.Free(held.front().first, held.front().second);
      held.pop_front();
      p = ring.Malloc(len);
    }
    // An address below the newest held block means that the write position went back to the start.
    if (!held.empty() && p < held.back().first) ++skips;
    memset(p, cycle & 0xFF, static_cast<size_t>(len));
    held.emplace_back(p, len);
  }
  while (!held.empty()) {
    ring.Free(held.front().first, held.front().second);
    held.pop_front();
  }
  // Guards the test itself: without enough wraps it would pass and prove little.
  EXPECT_GT(skips, 1000);
  EXPECT_TRUE(ring.Empty());
  // Succeeds only if no skipped bytes were lost along the way.
  EXPECT_NE(ring.Malloc(100), nullptr);
  EXPECT_EQ(log.Count("Quor::LogMessage"), 0) << log.All();
}

}  // namespace
