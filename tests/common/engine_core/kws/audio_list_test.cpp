/*
 * Feeds a block list and a byte queue known amounts of data and compares counts, indices and
 * contents with values worked out by hand. The list cuts audio into 640-byte blocks, stages any
 * remainder until later audio completes it, and numbers blocks in order of arrival. The queue
 * hands out bytes across entry boundaries and removes what was read, so the steps of its test
 * depend on one another.
 */
#include "common/engine_core/kws/audio_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/kws/data_base.h"

namespace {

std::vector<int> Indices(vkssdk::AudioList& list) {
  std::vector<int> out;
  list.ForEachBlock([&](const vkssdk::AudioBlock& b) { out.push_back(b.index()); });
  return out;
}

TEST(AudioListTest, StagesPartialBlocks) {
  vkssdk::AudioList list(640, 10);
  std::string a(1000, 'a');
  list.CacheAudio(a.data(), 1000, 0.0f);
  EXPECT_EQ(1, list.BlockNum());
  // 1000 bytes make one block of 640 and leave 360; the 280 bytes that follow complete the second
  // block exactly.
  EXPECT_EQ(360, list.staged());
  std::string b(280, 'b');
  list.CacheAudio(b.data(), 280, 0.0f);
  EXPECT_EQ(2, list.BlockNum());
  EXPECT_EQ(0, list.staged());
  std::string second;
  list.ForEachBlock([&](const vkssdk::AudioBlock& blk) {
    if (blk.index() == 1) second.assign(blk.buffer(), 640);
    EXPECT_EQ(320, blk.sample_num());
    EXPECT_FLOAT_EQ(0.0f, blk.vad_prob(0));
  });
  EXPECT_EQ(std::string(360, 'a') + std::string(280, 'b'), second);
}

TEST(AudioListTest, FullListDropsTheOldestAndKeepsCounting) {
  vkssdk::AudioList list(640, 1000);
  std::string block(640, 'x');
  for (int i = 0; i < 1002; ++i) list.PushOne(block.data(), 640, 1.0f);
  EXPECT_EQ(1000, list.BlockNum());
  const std::vector<int> idx = Indices(list);
  // Indices 0 to 1001 were pushed into room for 1000, so 0 and 1 are gone.
  EXPECT_EQ(2, idx.front());
  EXPECT_EQ(1001, idx.back());
  EXPECT_EQ(1002, list.NextIndex());
  list.ClearList();
  EXPECT_EQ(0, list.BlockNum());
  EXPECT_EQ(0, list.NextIndex());
}

TEST(AudioListTest, PoolSmallerThanOneBlockDropsEverything) {
  vkssdk::AudioList list(640, 0);
  std::string block(640, 'x');
  list.PushOne(block.data(), 640, 1.0f);
  EXPECT_EQ(0, list.BlockNum());
  list.FlushOne();  // on the empty list: nothing
  EXPECT_EQ(0, list.BlockNum());
}

TEST(AudioListTest, BlockGuards) {
  vkssdk::AudioBlock b;
  EXPECT_EQ(-1, b.index());
  EXPECT_EQ(320, b.sample_num());
  b.LoadBuffer("abc", 3);  // no buffer: logged, nothing copied
  b.SetVadProb(0.5f, 16);
  // A block of 320 samples has probability slots up to 15, so writing slot 16 leaves the default
  // 1.0 in place.
  EXPECT_FLOAT_EQ(1.0f, b.vad_prob(15));
  b.SetVadProb(0.5f, 15);
  EXPECT_FLOAT_EQ(0.5f, b.vad_prob(15));
}

TEST(InputQueueTest, GetCrossesEntriesAndRemoves) {
  quor::DataBase<char> q;
  EXPECT_EQ(-1, q.Pushback(nullptr, 3));
  EXPECT_EQ(-1, q.Pushback("a", 0));
  ASSERT_EQ(0, q.Pushback("abc", 3));
  ASSERT_EQ(0, q.Pushback("defg", 4));
  EXPECT_EQ(2, q.ArrayNum());
  EXPECT_EQ(7, q.ElementNum());
  char buf[8] = {};
  int index = 0;
  int offset = 0;
  // TryGet is all or nothing: 7 bytes cannot fill 8, so nothing is taken, whereas Get below
  // returns the 2 bytes it finds.
  EXPECT_EQ(0, q.TryGet(buf, 8, &index, &offset, false));  // not 8 available
  EXPECT_EQ(0, index);
  EXPECT_EQ(5, q.Get(buf, 5, &index, &offset, true));
  EXPECT_EQ(std::string("abcde"), std::string(buf, 5));
  EXPECT_EQ(0, index);
  // Five bytes use up "abc" and two of "defg". The emptied entry is removed, so the read position
  // is entry 0, offset 2.
  EXPECT_EQ(2, offset);
  EXPECT_EQ(1, q.ArrayNum());
  EXPECT_EQ(2, q.Get(buf, 8, &index, &offset, true));
  EXPECT_EQ(std::string("fg"), std::string(buf, 2));
  EXPECT_EQ(0, q.ArrayNum());
  EXPECT_EQ(0, q.Get(buf, 8, &index, &offset, true));
  int bad = -1;
  EXPECT_EQ(0, q.Get(buf, 8, &bad, &offset, true));
}

}  // namespace
