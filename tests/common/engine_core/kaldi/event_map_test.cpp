/*
 * Builds decision trees from short text or byte strings and checks how they answer, print, copy
 * and change. ReadTree and WriteTree wrap the real reader and writer, so most tests state a tree
 * as text and compare either its answers or its written form. A tree has constant leaves, tables
 * indexed by a key's value, and splits that ask whether a key's value is in a set. The integer set
 * behind the splits is tested first, since its internal form must not change an answer.
 */
#include "common/engine_core/kaldi/event_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::ConstantEventMap;
using quor::kaldi::ConstIntegerSet;
using quor::kaldi::EventMap;
using quor::kaldi::EventType;
using quor::kaldi::SplitEventMap;
using quor::kaldi::TableEventMap;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;
using testing_support::WithoutLineNumbers;

// Every token must be followed by a blank, the last one too.
std::unique_ptr<EventMap> ReadTree(const std::string& text, bool binary = false) {
  // Text gets the closing blank here so that callers can leave it off; binary input goes through
  // byte for byte.
  std::istringstream is(binary ? text : text + " ");
  return EventMap::Read(is, binary);
}

std::string WriteTree(const EventMap& tree, bool binary) {
  std::ostringstream os;
  tree.Write(os, binary);
  return os.str();
}

// Bytes of a literal that holds zero bytes.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  // N counts the terminating zero, hence N - 1. Building the string from the pointer alone would
  // stop at the first zero byte inside the data.
  return std::string(s, N - 1);
}

int MapOr(const EventMap& tree, const EventType& event, int missing = -99) {
  // The start value tells two failures apart: output untouched gives `missing`, while output
  // written despite the failure gives the written value times 1000, so a -1 shows up as -1000.
  int answer = -77;
  return tree.Map(event, &answer) ? answer : (answer == -77 ? missing : answer * 1000);
}

std::vector<int> MultiMapOf(const EventMap& tree, const EventType& event) {
  std::vector<int> answers;
  tree.MultiMap(event, &answers);
  return answers;
}

TEST(ConstIntegerSet, DerivesItsMembershipForm) {
  struct Case {
    std::vector<int> members;
    bool contiguous, bitmap;
  };
  // A run without gaps is contiguous, a short range with gaps uses a bitmap, and a wide one such
  // as 3 to 1000 uses neither. The last row spans the full int range: its width, 4294967295, does
  // not fit an int, so it must not be computed as one.
  const Case cases[] = {
      {{3, 4, 5}, true, false},
      {{3, 9}, false, true},
      {{3, 1000}, false, false},
      {{5, 3, 4, 4}, true, false},
      {{9, 3, 9, 3}, false, true},
      {{}, false, false},
      {{-2147483647 - 1, 2147483647}, false, false},
  };
  for (const Case& c : cases) {
    ConstIntegerSet<int> set(c.members);
    EXPECT_EQ(set.IsContiguous(), c.contiguous);
    EXPECT_EQ(set.UsesBitmap(), c.bitmap);
    for (int v : {-2147483647 - 1, -1, 0, 2, 3, 4, 5, 6, 9, 10, 999, 1000, 2147483647}) {
      int expected = 0;
      // The or keeps the expected count at 1 for repeated members, as count reports membership and
      // not how often a value was given.
      for (int m : c.members) expected |= (m == v);
      EXPECT_EQ(set.count(v), expected) << v;
    }
  }
}

TEST(ConstIntegerSet, ReadSortsAndDeduplicates) {
  std::istringstream is("[ 9 3 9 3 ]");
  ConstIntegerSet<int> set;
  set.Read(is, false);
  EXPECT_EQ(set.Members(), (std::vector<int>{3, 9}));
  EXPECT_TRUE(set.UsesBitmap());
  EXPECT_EQ(set.count(9), 1);
  EXPECT_EQ(set.count(4), 0);
}

TEST(EventMap, ConstantAndTable) {
  auto constant = ReadTree("CE 5");
  EXPECT_EQ(MapOr(*constant, {{-1, 2}, {0, 7}}), 5);
  EXPECT_EQ(constant->MaxResult(), 5);

  auto table = ReadTree("TE -1 3 ( CE 10 CE 11 CE 12 )");
  EXPECT_EQ(MapOr(*table, {{-1, 1}}), 11);
  int answer = 0;
  EXPECT_FALSE(table->Map({{-1, 3}}, &answer));
  // A value outside the table fails and also sets the answer to -1, unlike a split with an absent
  // key, which leaves it alone.
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(table->Map({{0, 1}}, &answer));
  EXPECT_EQ(table->MaxResult(), 12);
  EXPECT_EQ(MultiMapOf(*table, {{-1, 2}}), std::vector<int>{12});
  // Without the key, MultiMap cannot choose and gathers the answers of the whole table in order.
  // With the key present but out of range, as in the next check, it gathers nothing.
  EXPECT_EQ(MultiMapOf(*table, {}), (std::vector<int>{10, 11, 12}));
  EXPECT_TRUE(MultiMapOf(*table, {{-1, -4}}).empty());
}

TEST(EventMap, SplitMembershipForms) {
  struct Case {
    std::string yes_set;
    std::vector<int> yes_values;
  };
  const Case cases[] = {{"[ 3 4 5 ]", {3, 4, 5}}, {"[ 3 9 ]", {3, 9}}, {"[ 3 1000 ]", {3, 1000}}};
  for (const Case& c : cases) {
    auto tree = ReadTree("SE 0 " + c.yes_set + " { CE 1 CE 2 }");
    // The probes include values inside, between and just beyond the members, such as 4 for the set
    // 3 and 9, where a plain range test would answer wrongly.
    for (int v : {2, 3, 4, 9, 1000, 1001}) {
      bool yes = false;
      for (int m : c.yes_values) yes |= (m == v);
      EXPECT_EQ(MapOr(*tree, {{-1, 0}, {0, v}}), yes ? 1 : 2) << c.yes_set << " " << v;
    }
    int answer = 42;
    EXPECT_FALSE(tree->Map({{1, 3}}, &answer));  // key missing: answer untouched
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(MultiMapOf(*tree, {{1, 3}}), (std::vector<int>{1, 2}));
  }
}

TEST(EventMap, UnsortedRepeatedYesSetAnswersLikeTheSortedOne) {
  auto sorted = ReadTree("SE 0 [ 3 9 ] { CE 1 CE 2 }");
  auto unsorted = ReadTree("SE 0 [ 9 3 9 ] { CE 1 CE 2 }");
  for (int v = -2; v < 12; ++v) {
    EXPECT_EQ(MapOr(*unsorted, {{0, v}}), MapOr(*sorted, {{0, v}})) << v;
  }
  // Equal bytes show that the set is stored sorted and without repeats, not merely searched that
  // way.
  EXPECT_EQ(WriteTree(*unsorted, true), WriteTree(*sorted, true));
}

TEST(EventMap, NullEntries) {
  auto table = ReadTree("TE 0 3 ( NULL CE 4 NULL )");
  int answer = 0;
  EXPECT_FALSE(table->Map({{0, 0}}, &answer));
  EXPECT_EQ(MapOr(*table, {{0, 1}}), 4);
  std::vector<const EventMap*> children;
  table->GetChildren(&children);
  // GetChildren leaves out the null entries, so callers can use each pointer it returns.
  EXPECT_EQ(children.size(), 1u);
  EXPECT_EQ(KaldiErrorOf([] { ReadTree("SE 0 [ 1 ] { CE 1 NULL }"); }),
            "ERROR (Read():kaldi/event-map:N) SplitEventMap::Read, NULL pointers.");
  // A lone NULL is a valid tree that reads as a null pointer, so callers of Read must test the
  // result.
  EXPECT_EQ(ReadTree("NULL "), nullptr);
}

TEST(EventMap, MaxResultOfOnlyEmptyEntriesWarns) {
  auto tree = ReadTree("SE 0 [ 1 ] { TE 1 2 ( NULL NULL ) TE 1 0 ( ) }");
  CerrCapture capture;
  // The smallest int stands for "no answer". One warning is expected for the whole tree, although
  // both tables below the split are empty too.
  EXPECT_EQ(tree->MaxResult(), std::numeric_limits<int>::min());
  EXPECT_EQ(WithoutLineNumbers(capture.Text()),
            "WARNING (MaxResult():kaldi/event-map:N) EventMap::MaxResult(), empty result\n");
}

TEST(EventMap, ReadErrors) {
  struct Case {
    std::string input;
    bool binary;
    std::string error;
  };
  const std::string r = "ERROR (Read():kaldi/event-map:N) ";
  // In binary an integer is a size byte and then its bytes, lowest first; the byte is 4 for a
  // signed int and -4 (fc) for the unsigned table size. The fourth row marks the size as signed
  // and is refused. In the fifth, position 13 is 3 bytes of "TE " plus 5 for the key and 5 for the
  // size.
  const Case cases[] = {
      {"XE 1", false, r + "EventMap::read, was not expecting character 'X', at file position 0"},
      {"\x01", true,
       r + "EventMap::read, was not expecting character [character 1], at file "
           "position 0"},
      {"", true,
       r + "EventMap::read, was not expecting character [character -1], at file "
           "position -1"},
      {Lit("TE \x04\x00\x00\x00\x00\x04\x01\x00\x00\x00( CE \x04\x01\x00\x00\x00) "), true,
       "ERROR (ReadBasicType():kaldi/io-funcs:N) ReadBasicType: did not get expected integer "
       "type, 4 vs. -4.  You can change this code to successfully read it later, if needed."},
      {Lit("TE \x04\x00\x00\x00\x00\xfc\xff\xff\xff\xff( "), true,
       r + "TableEventMap::Read, entries: read failure, count 4294967295 cannot fit in the "
           "stream, at file position 13"},
      {"CE 2147483647", false, r + "ConstantEventMap::Read, answer 2147483647 is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(KaldiErrorOf([&] { ReadTree(c.input, c.binary); }), c.error);
  }
}

// A chain of `depth` split nodes, each with a constant on its yes side.
std::string Chain(int depth) {
  std::string text;
  // The leaf counts as a level, so depth - 1 splits are written. Depth 3 gives SE 0 [ 0 ] { CE 1
  // SE 0 [ 1 ] { CE 1 CE 0 } }.
  for (int i = 0; i < depth - 1; ++i) text += "SE 0 [ " + std::to_string(i) + " ] { CE 1 ";
  text += "CE 0 ";
  for (int i = 0; i < depth - 1; ++i) text += "} ";
  return text;
}

TEST(EventMap, DepthIsLimited) {
  auto deep = ReadTree(Chain(EventMap::kMaxDepth));
  // The yes sets hold 0 to 998, so 5000 follows the no side through the full chain to the final CE
  // 0.
  EXPECT_EQ(MapOr(*deep, {{0, 5000}}), 0);
  const std::string text = KaldiErrorOf([] { ReadTree(Chain(EventMap::kMaxDepth + 1)); });
  // Searching backwards from position 0 is a starts-with test; the file position at the end of the
  // message is left unchecked.
  EXPECT_EQ(text.rfind("ERROR (Read():kaldi/event-map:N) EventMap::Read, the tree is deeper than "
                       "1000 levels, at file position ",
                       0),
            0u)
      << text;
}

TEST(EventMap, RoundTripsInBothForms) {
  const std::string text = "TE -1 3 ( SE 0 [ 1 2 ] { CE 0 CE 1 } NULL TE 1 2 ( CE 3 NULL ) )";
  auto tree = ReadTree(text);
  EXPECT_EQ(WriteTree(*tree, false),
            "TE -1 3 ( SE 0 [ 1 2 ]\n{ CE 0 CE 1 } \nNULL TE 1 2 ( CE 3 NULL ) \n) \n");
  for (bool binary : {true, false}) {
    const std::string written = WriteTree(*tree, binary);
    auto again = ReadTree(written, binary);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WriteTree(*again, binary), written);
  }
  // The binary form has no line breaks and no brackets around the yes set: a size byte, the count
  // 2, then the members 1 and 2 as plain 4-byte values.
  EXPECT_EQ(WriteTree(*tree, true),
            Lit("TE \x04\xff\xff\xff\xff\xfc\x03\x00\x00\x00( SE \x04\x00\x00\x00\x00"
                "\x04\x02\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00{ CE "
                "\x04\x00\x00\x00\x00"
                "CE \x04\x01\x00\x00\x00} NULL TE "
                "\x04\x01\x00\x00\x00\xfc\x02\x00\x00\x00( CE \x04\x03\x00\x00\x00NULL ) ) "));
}

TEST(EventMap, CopyReplacesLeaves) {
  auto tree = ReadTree("SE 0 [ 1 ] { CE 0 TE 1 2 ( CE 1 NULL ) }");
  auto plain = tree->Copy();
  EXPECT_EQ(WriteTree(*plain, true), WriteTree(*tree, true));
  auto replacement = ReadTree("CE 7");
  // The list is indexed by a leaf's answer: leaf 1 is replaced by CE 7. The pointers stay owned by
  // the caller, here by `replacement`.
  std::vector<const EventMap*> leaves = {nullptr, replacement.get()};
  auto copied = tree->Copy(leaves);
  EXPECT_EQ(MapOr(*copied, {{0, 1}, {1, 0}}), 0);  // leaf 0 has a null entry: kept
  EXPECT_EQ(MapOr(*copied, {{0, 2}, {1, 0}}), 7);
}

TEST(EventMap, MapValues) {
  auto tree = ReadTree("TE 0 3 ( CE 0 SE 1 [ 1 2 ] { CE 1 CE 2 } CE 3 )");
  // The first argument lists the keys to renumber, the second maps old values to new. Table
  // entries 0, 1 and 2 move to places 2, 5 and 0, so asking for 2 gives the old entry 0. The pair
  // for 9 matches nothing and does no harm.
  auto mapped = tree->MapValues({0, 1}, {{0, 2}, {1, 5}, {2, 0}, {9, 9}});
  EXPECT_EQ(MapOr(*mapped, {{0, 2}, {1, 1}}), 0);
  EXPECT_EQ(MapOr(*mapped, {{0, 0}, {1, 1}}), 3);
  EXPECT_EQ(MapOr(*mapped, {{0, 5}, {1, 5}}), 1);  // yes set {1, 2} became {5, 0}
  EXPECT_EQ(MapOr(*mapped, {{0, 5}, {1, 1}}), 2);
  // Keys not listed keep their values.
  auto same = tree->MapValues({7}, {});
  EXPECT_EQ(WriteTree(*same, true), WriteTree(*tree, true));

  const std::string m = "ERROR (MapValues():kaldi/event-map:N) ";
  // Table entries 0 and 1 would both land on place 1, and one subtree would be lost.
  EXPECT_EQ(KaldiErrorOf([&] {
              tree->MapValues({0}, {{0, 1}, {1, 1}, {2, 2}});
            }),
            m + "Multiple values map to the same point: this code cannot handle this case.");
  EXPECT_EQ(KaldiErrorOf([&] {
              tree->MapValues({0}, {{0, 1}, {2, 2}});
            }),
            m + "Could not map value 1 for key 0");
  EXPECT_EQ(KaldiErrorOf([&] {
              tree->MapValues({1}, {{1, 1}});
            }),
            m + "Value 2, for key 1, cannot be mapped.");
}

TEST(EventMap, Prune) {
  // An answer of -1 marks a leaf to remove. In a table a removed entry becomes NULL, so that later
  // entries keep their index, and the table is shortened at the end, here from 4 to 3. A split
  // that loses one side is replaced by the other.
  auto tree = ReadTree("TE 0 4 ( CE 0 CE -1 SE 1 [ 1 ] { CE -1 CE 2 } CE -1 )");
  auto pruned = tree->Prune();
  ASSERT_NE(pruned, nullptr);
  EXPECT_EQ(WriteTree(*pruned, false), "TE 0 3 ( CE 0 NULL CE 2 ) \n");
  // When nothing is left, Prune returns a null pointer and not an empty tree.
  EXPECT_EQ(ReadTree("TE 0 2 ( CE -1 NULL )")->Prune(), nullptr);
  EXPECT_EQ(ReadTree("SE 0 [ 1 ] { CE -1 CE -1 }")->Prune(), nullptr);
}

}  // namespace
