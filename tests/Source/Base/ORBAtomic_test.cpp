/*
 * Exercises a holder that guards one value for use from several threads: plain reads and writes, a
 * combined read and change through modify(), and copying. The threaded tests join their threads
 * before the final check, so the last read sees a finished state.
 */
#include "Source/Base/ORBAtomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ORBAtomicTest, WriteThenReadFromAnotherThread) {
  ORBAtomic<std::string> holder("start");
  EXPECT_EQ(holder.queueLabel(), "queue.atomic");
  std::thread writer([&] { holder.setWrappedValue("written"); });
  writer.join();
  std::string seen;
  std::thread reader([&] { seen = holder.wrappedValue(); });
  reader.join();
  EXPECT_EQ(seen, "written");
}

TEST(ORBAtomicTest, ConcurrentWritersNeverTearAValue) {
  // Long strings: a torn write would mix two of them.
  ORBAtomic<std::string> holder(std::string(1000, '-'));
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string mine(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        holder.setWrappedValue(mine);
        std::string seen = holder.wrappedValue();
        // The value read may well come from another thread, which is fine. Only a mix of letters
        // counts as torn, and that shows as more than one distinct character.
        if (std::set<char>(seen.begin(), seen.end()).size() != 1) torn++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  std::string last = holder.wrappedValue();
  EXPECT_EQ(std::set<char>(last.begin(), last.end()).size(), 1u);
  // The initial dashes must be gone, leaving the letter of one of the eight writers.
  EXPECT_GE(last[0], 'a');
  EXPECT_LE(last[0], 'h');
}

TEST(ORBAtomicTest, ModifyIsOneExclusiveStep) {
  ORBAtomic<int> counter(0, std::string("test.counter"));
  EXPECT_EQ(counter.queueLabel(), "test.counter");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Reading and writing in two separate calls could lose increments between threads. As one
      // step, 8 threads times 1000 gives exactly 8000.
      for (int i = 0; i < 1000; ++i) counter.modify([](int& v) { ++v; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.wrappedValue(), 8000);
}

TEST(ORBAtomicTest, CopiesCopyTheValueAndShareTheExclusion) {
  ORBAtomic<int> a(1);
  ORBAtomic<int> b = a;
  // Writing to the copy must leave the source at 1; the values are linked neither by construction
  // nor by assignment.
  b.setWrappedValue(2);
  EXPECT_EQ(a.wrappedValue(), 1);
  EXPECT_EQ(b.wrappedValue(), 2);
  a = b;
  EXPECT_EQ(a.wrappedValue(), 2);
}

}  // namespace
