// The token hash list: lookups, insertion order, the hand-over of the whole list, recycling.
#include "common/engine_core/kwsr/hash_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/conv_log_collector.h"

namespace {

using List = quor::HashList<int, int>;

std::vector<int> Keys(const List::Elem* e) {
  std::vector<int> keys;
  for (; e != nullptr; e = e->tail) keys.push_back(e->key);
  return keys;
}

// The tail link is read before Delete, because the element goes back to the list there and may be
// linked elsewhere.
void DeleteAll(List* list, List::Elem* e) {
  while (e != nullptr) {
    List::Elem* next = e->tail;
    list->Delete(e);
    e = next;
  }
}

TEST(HashListTest, FindsByKeyAndKeepsInsertionOrder) {
  List list;
  list.SetSize(4);
  EXPECT_EQ(list.Size(), 4u);
  EXPECT_EQ(list.Find(3), nullptr);
  // 1, 5 and 9 share a bucket.
  for (int key : {5, 2, 1, 9, 8, 3}) ASSERT_NE(list.Insert(key, key * 10), nullptr);
  EXPECT_EQ(Keys(list.GetList()), (std::vector<int>{5, 2, 1, 9, 8, 3}));
  for (int key : {5, 2, 1, 9, 8, 3}) {
    ASSERT_NE(list.Find(key), nullptr) << key;
    EXPECT_EQ(list.Find(key)->val, key * 10);
  }
  // 13 leaves remainder 1 on division by 4, like 1, 5 and 9, so the miss must come from comparing
  // keys and not from an empty bucket.
  EXPECT_EQ(list.Find(13), nullptr);
  list.Find(9)->val = 7;
  EXPECT_EQ(list.Find(9)->val, 7);
  // Clear hands the whole chain to the caller: the list is empty at once, but the elements stay
  // readable until each is given back through Delete.
  List::Elem* all = list.Clear();
  EXPECT_EQ(list.GetList(), nullptr);
  EXPECT_EQ(list.Find(5), nullptr);
  EXPECT_EQ(Keys(all), (std::vector<int>{5, 2, 1, 9, 8, 3}));
  DeleteAll(&list, all);
}

TEST(HashListTest, RecyclesElementsAndGrowsWhenEmpty) {
  testing_support::ConvLogCollector log;
  {
    // The inner scope ends the list's life before the log is counted, so that a message from its
    // destructor would be included.
    List list;
    list.SetSize(2);
    std::vector<const List::Elem*> first;
    for (int key = 0; key < 100; ++key) first.push_back(list.Insert(key, key));
    DeleteAll(&list, list.Clear());
    // Resized while empty; given-back elements serve the next inserts.
    list.SetSize(64);
    for (int key = 0; key < 100; ++key) {
      const List::Elem* e = list.Insert(key * 7, key);
      EXPECT_NE(std::find(first.begin(), first.end(), e), first.end());
    }
    for (int key = 0; key < 100; ++key) EXPECT_EQ(list.Find(key * 7)->val, key);
    DeleteAll(&list, list.Clear());
  }
  EXPECT_EQ(log.Count("Possible memory leak"), 0);
  {
    List leaky;
    leaky.Insert(1, 1);
    leaky.Clear();  // the element is never given back
  }
  // The two numbers differ by one, the single element that Clear handed out and nobody returned.
  EXPECT_EQ(log.Count("Possible memory leak: 1023 != 1024: you might have forgotten to call "
                      "Delete on some Elems"),
            1);
}

}  // namespace
