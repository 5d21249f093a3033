/*
 * Checks the flat form of a decoding graph and its symbol tables, both in memory and as a binary
 * image. A small graph is frozen by Init, written to bytes, and read back, and the getters or a
 * second writing are compared with the source. The fixture builds that graph and its image afresh
 * for each test that uses it. Other tests damage a copy of the image at known byte offsets and
 * expect a refusal that leaves the reader empty. Offsets, record sizes and field order are spelled
 * out here, so a change of the format must be made here too.
 */
#include "common/engine_core/kwsr/wfst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/xgraph.h"
#include "support/conv_log_collector.h"
#include "support/kws_image_dump.h"
#include "support/temp_dir.h"

namespace {

using quor::Wfst;
using quor::WfstArc;
using quor::WfstNode;
using quor::WfstSymbolTable;
using quor::XGraph;
using quor::XNode;
using testing_support::ConvLogCollector;

// Fields of the fixed header.
constexpr size_t kInitAt = 15;
// The three counts are 8 bytes wide, hence the steps 19, 27, 35 and 43, where the node records
// begin.
constexpr size_t kNodesAt = 19;
constexpr size_t kArcsAt = 27;
constexpr size_t kFinalsAt = 35;
constexpr size_t kRecordsAt = 43;

// Node 0 (start, final) -a-> 1 -b-> 2, 2 -> 0, and node 3 without arcs.
void BuildSmallGraph(XGraph* graph) {
  // Ids are set by hand because Init refuses a graph whose ids leave a gap. Node 0 also has a loop
  // on itself, added after its arc to node 1, so it is the one node with two arcs and shows
  // whether arc order is kept.
  std::vector<XNode*> n;
  for (int i = 0; i < 4; ++i) {
    n.push_back(graph->AddNode());
    n.back()->id = i;
  }
  n[0]->start = n[0]->final = true;
  n[2]->weight = 0.5f;
  graph->AddArc(n[0], n[1], 1, 0, -0.25f);
  graph->AddArc(n[0], n[0], 4, 0, -2.0f);
  graph->AddArc(n[1], n[2], 2, 3, -1.5f);
  graph->AddArc(n[2], n[0], 0, 0, 0.0f);
}

// The map is sorted by text, not by id, so the table has to place each entry by its number. Id 3
// is the output label of the arc from node 1 to node 2.
std::map<std::string, int> OutputSymbols() {
  return {{"<eps>", 0}, {"!@!SIL!@!", 1}, {"<SB>", 2}, {"A B", 3}};
}

// EXPECT is used here since ASSERT needs a function returning void; after a failed write the
// caller still gets whatever bytes were written.
std::string Image(const Wfst& wfst) {
  std::ostringstream os;
  EXPECT_EQ(wfst.WriteBinary(os), 0);
  return os.str();
}

int ReadImage(const std::string& bytes, Wfst* wfst) {
  std::istringstream is(bytes);
  return wfst->ReadBinary(is);
}

// Takes the bytes by value, so the caller's image stays intact for the next case. It overwrites in
// place and never grows the string: at + n must not exceed its size. The value goes in with the
// machine's own byte order.
std::string Patched(std::string bytes, size_t at, const void* value, size_t n) {
  std::memcpy(&bytes[at], value, n);
  return bytes;
}

class WfstTest : public ::testing::Test {
 protected:
  // The graph dies at the end of SetUp while wfst_ is used by the test bodies, so Init must have
  // copied what it needs. A failing ASSERT here keeps the test body from running.
  void SetUp() override {
    XGraph graph;
    BuildSmallGraph(&graph);
    ASSERT_EQ(wfst_.Init(&graph, nullptr, new WfstSymbolTable(OutputSymbols())), 0);
    image_ = Image(wfst_);
  }
  Wfst wfst_;
  std::string image_;
};

TEST_F(WfstTest, InitFlattensTheGraph) {
  EXPECT_EQ(wfst_.NumNodes(), 4u);
  EXPECT_EQ(wfst_.NumArcs(), 4u);
  ASSERT_EQ(wfst_.NumFinals(), 1u);
  EXPECT_EQ(wfst_.GetFinals()[0], 0);
  EXPECT_EQ(wfst_.GetInitNodeId(), 0);
  // Pairs of first arc and arc count. The first arc is the running sum of the counts before it: 0,
  // 0+2=2, 2+1=3, 3+1=4. Node 3 has no arcs, and its first arc is 4, one past the last.
  const int expected_nodes[4][2] = {{0, 2}, {2, 1}, {3, 1}, {4, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wfst_.GetNode(i)->first_arc, expected_nodes[i][0]) << i;
    EXPECT_EQ(wfst_.GetNode(i)->num_arcs, expected_nodes[i][1]) << i;
  }
  EXPECT_EQ(wfst_.GetNode(2)->weight, 0.5f);
  // Fields are ilabel, olabel, weight, next node. Arcs lie grouped by source node and, within a
  // node, in the order they were added.
  const WfstArc arcs[4] = {{1, 0, -0.25f, 1}, {4, 0, -2.0f, 0}, {2, 3, -1.5f, 2}, {0, 0, 0.0f, 0}};
  for (int i = 0; i < 4; ++i) {
    const WfstArc* a = wfst_.GetArc(i);
    EXPECT_EQ(a->ilabel, arcs[i].ilabel);
    EXPECT_EQ(a->olabel, arcs[i].olabel);
    EXPECT_EQ(a->weight, arcs[i].weight);
    EXPECT_EQ(a->next_node, arcs[i].next_node);
  }
  EXPECT_EQ(wfst_.GetInputSymbolTable(), nullptr);
  ASSERT_NE(wfst_.GetOutputSymbolTable(), nullptr);
  EXPECT_EQ(wfst_.GetOutputSymbolTable()->Id2Sym(3), "A B");
}

// The smallest graph Init accepts: no arcs, no node marked start or final, and neither symbol
// table.
TEST(WfstInitTest, OneNodeWithoutArcs) {
  XGraph graph;
  graph.AddNode()->id = 0;
  Wfst wfst;
  ASSERT_EQ(wfst.Init(&graph, nullptr, nullptr), 0);
  ASSERT_EQ(wfst.NumNodes(), 1u);
  EXPECT_EQ(wfst.GetNode(0)->first_arc, 0);
  EXPECT_EQ(wfst.GetNode(0)->num_arcs, 0);
  EXPECT_EQ(wfst.GetNode(0)->weight, 0.0f);
  EXPECT_EQ(wfst.NumArcs(), 0u);
  EXPECT_EQ(wfst.NumFinals(), 0u);
}

TEST(WfstInitTest, BrokenNumberingIsRefused) {
  {
    XGraph graph;
    graph.AddNode()->id = 0;
    // Two nodes need the ids 0 and 1; 0 and 2 leave a hole.
    graph.AddNode()->id = 2;
    Wfst wfst;
    ConvLogCollector log;
    EXPECT_EQ(wfst.Init(&graph, nullptr, new WfstSymbolTable(OutputSymbols())), -1);
    EXPECT_EQ(wfst.NumNodes(), 0u);
    // The table passed to the failed Init must not show up in the object.
    EXPECT_EQ(wfst.GetOutputSymbolTable(), nullptr);
    EXPECT_EQ(log.Count('E', "cannot freeze the graph"), 1);
  }
  // An arc to a node of another graph (declared first, so that it outlives the arc's graph).
  XGraph other;
  XNode* stranger = other.AddNode();
  stranger->id = 7;
  XGraph graph;
  XNode* a = graph.AddNode();
  a->id = 0;
  // The numbering of this graph is sound, so the refusal can come only from the arc's target,
  // which is not among its nodes.
  graph.AddArc(a, stranger, 1, 0, 0.0f);
  Wfst wfst;
  EXPECT_EQ(wfst.Init(&graph, nullptr, nullptr), -1);
  EXPECT_EQ(wfst.NumArcs(), 0u);
}

TEST(WfstSymbolTableTest, FromAMap) {
  ConvLogCollector log;
  // Four entries make four slots, ids 0 to 3, so 5 and -1 are each logged and dropped. The count
  // stays 4, and slots 2 and 3 are left without a text.
  WfstSymbolTable table(std::map<std::string, int>{{"<eps>", 0}, {"x", 1}, {"bad", 5}, {"neg", -1}});
  EXPECT_EQ(log.Count('E', "ill-formed wfst symbol input"), 2);
  EXPECT_EQ(table.NumSymbols(), 4u);
  EXPECT_EQ(table.Id2Sym(1), "x");
  EXPECT_EQ(table.Id2Sym(2), "");
  EXPECT_EQ(table.Id2Sym(-1), "");
  EXPECT_EQ(table.Id2Sym(4), "");
  EXPECT_EQ(table.Sym2Id("x"), 1);
  EXPECT_EQ(table.Sym2Id("bad"), -1);
}

TEST(WfstSymbolTableTest, ImageRoundTripAndDuplicates) {
  WfstSymbolTable table(OutputSymbols());
  std::ostringstream os;
  ASSERT_EQ(table.WriteBinary(os), 0);
  std::istringstream is(os.str());
  // This constructor reads an image straight from the stream; the cases below use ReadBinary,
  // which also returns a status.
  WfstSymbolTable back(is);
  ASSERT_EQ(back.NumSymbols(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.Id2Sym(i), table.Id2Sym(i));

  std::ifstream py(KWS_KIT_DIR "/images/py_symtab.bin", std::ios::binary);
  WfstSymbolTable from_python;
  ASSERT_EQ(from_python.ReadBinary(py), 0);
  EXPECT_EQ(from_python.Id2Sym(4), "GBG");
  EXPECT_EQ(from_python.Sym2Id("A B"), 3);

  // A text met twice maps to its later id.
  std::string dup("wfst_sym_tab_v000", 17);
  // Image layout: a 17-byte tag, an 8-byte count, then for each symbol a 4-byte length and its
  // bytes without a terminator.
  const uint64_t count = 3;
  dup.append(reinterpret_cast<const char*>(&count), 8);
  for (const char* s : {"a", "b", "a"}) {
    const int32_t n = 1;
    dup.append(reinterpret_cast<const char*>(&n), 4);
    dup += s;
  }
  std::istringstream dis(dup);
  WfstSymbolTable d;
  ASSERT_EQ(d.ReadBinary(dis), 0);
  // "a" has the ids 0 and 2. The lookup by text gives 2, yet id 0 keeps its text, so the two
  // directions are not inverse for duplicates.
  EXPECT_EQ(d.Sym2Id("a"), 2);
  EXPECT_EQ(d.Id2Sym(0), "a");
}

TEST(WfstSymbolTableTest, PythonReaderSeesEverySymbol) {
  // Lengths in the image count bytes, not characters, which the multi-byte text would reveal if
  // the two sides disagreed.
  WfstSymbolTable table(std::map<std::string, int>{
      {"<eps>", 0}, {"\xe4\xbd\xa0\xe5\xa5\xbd", 1}, {"", 2}, {"with space", 3}});
  std::ostringstream os;
  ASSERT_EQ(table.WriteBinary(os), 0);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("s.bin"), os.str()));
  convjson::Value f;
  std::string error;
  ASSERT_TRUE(testing_support::DumpKwsImage("symtab", dir.File("s.bin"), &f, &error)) << error;
  ASSERT_EQ(f.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[i].asString(), table.Id2Sym(i)) << i;
}

TEST(WfstSymbolTableTest, BadImages) {
  WfstSymbolTable table(OutputSymbols());
  std::ostringstream os;
  table.WriteBinary(os);
  const std::string image = os.str();
  {
    std::string wrong_tag = image;
    wrong_tag[0] = 'W';
    std::istringstream is(wrong_tag);
    WfstSymbolTable t;
    ConvLogCollector log;
    EXPECT_EQ(t.ReadBinary(is), 0);  // logged, and reading goes on
    EXPECT_EQ(log.Count('E', "invalid wfst symbol table"), 1);
    EXPECT_EQ(t.NumSymbols(), 4u);
  }
  // Tries every proper prefix, the empty one included. A cut exactly between two symbols must fail
  // too, as the count promises more.
  for (size_t n = 0; n < image.size(); ++n) {
    std::istringstream is(image.substr(0, n));
    WfstSymbolTable t;
    ASSERT_EQ(t.ReadBinary(is), -1) << n;
    EXPECT_EQ(t.NumSymbols(), 0u);
  }
  // 2^62 entries of at least 4 bytes each come to 2^64, which wraps to 0 in 64 bits, so a plain
  // multiplication would let this count pass a size check.
  const uint64_t huge = uint64_t{1} << 62;
  const int32_t negative = -1;
  const int32_t too_long = 1000;
  // Offset 17 is the count and 25 the length of the first text. The whole image is 62 bytes (25,
  // four lengths, 21 of text), so a length of 1000 runs past its end.
  for (const std::string& bad : {Patched(image, 17, &huge, 8), Patched(image, 25, &negative, 4),
                                 Patched(image, 25, &too_long, 4)}) {
    std::istringstream is(bad);
    WfstSymbolTable t;
    EXPECT_EQ(t.ReadBinary(is), -1);
    EXPECT_EQ(t.NumSymbols(), 0u);
  }
}

TEST_F(WfstTest, ImageRoundTrip) {
  // The tag is 13 bytes with no terminator; the two flags for the symbol tables follow it at 13
  // and 14.
  EXPECT_EQ(image_.substr(0, 13), "wfst_bin_v001");
  EXPECT_EQ(image_[13], 0);  // no input table
  EXPECT_EQ(image_[14], 1);
  Wfst back;
  ASSERT_EQ(ReadImage(image_, &back), 0);
  // Writing the copy again compares every stored field at once, including those no getter is
  // called for here.
  EXPECT_EQ(Image(back), image_);
  EXPECT_EQ(back.GetInputSymbolTable(), nullptr);
  EXPECT_EQ(back.GetOutputSymbolTable()->Id2Sym(2), "<SB>");

  XGraph graph;
  BuildSmallGraph(&graph);
  Wfst both;
  ASSERT_EQ(both.Init(&graph, new WfstSymbolTable(std::map<std::string, int>{{"<eps>", 0}, {"t", 1}}),
                      new WfstSymbolTable(OutputSymbols())),
            0);
  const std::string with_input = Image(both);
  Wfst back_both;
  ASSERT_EQ(ReadImage(with_input, &back_both), 0);
  EXPECT_EQ(back_both.GetInputSymbolTable()->Id2Sym(1), "t");
  EXPECT_EQ(Image(back_both), with_input);
}

TEST_F(WfstTest, PythonReaderSeesEveryField) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("w.bin"), image_));
  convjson::Value f;
  std::string error;
  ASSERT_TRUE(testing_support::DumpKwsImage("wfst", dir.File("w.bin"), &f, &error)) << error;
  EXPECT_EQ(f["has_input"].asInt(), 0);
  EXPECT_EQ(f["has_output"].asInt(), 1);
  EXPECT_EQ(f["init"].asInt(), 0);
  // The sizes are asserted before the loops so that a short dump stops the test rather than being
  // indexed past its end.
  ASSERT_EQ(f["nodes"].size(), wfst_.NumNodes());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f["nodes"][i][0].asInt(), wfst_.GetNode(i)->first_arc);
    EXPECT_EQ(f["nodes"][i][1].asInt(), wfst_.GetNode(i)->num_arcs);
    EXPECT_EQ(f["nodes"][i][2].asFloat(), wfst_.GetNode(i)->weight);
  }
  ASSERT_EQ(f["arcs"].size(), wfst_.NumArcs());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f["arcs"][i][0].asInt(), wfst_.GetArc(i)->ilabel);
    EXPECT_EQ(f["arcs"][i][1].asInt(), wfst_.GetArc(i)->olabel);
    EXPECT_EQ(f["arcs"][i][2].asFloat(), wfst_.GetArc(i)->weight);
    EXPECT_EQ(f["arcs"][i][3].asInt(), wfst_.GetArc(i)->next_node);
  }
  ASSERT_EQ(f["finals"].size(), 1u);
  EXPECT_EQ(f["finals"][0].asInt(), 0);
  // A table the image does not hold is dumped as null, not as an empty list.
  EXPECT_TRUE(f["input_symbols"].isNull());
  ASSERT_EQ(f["output_symbols"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f["output_symbols"][i].asString(), wfst_.GetOutputSymbolTable()->Id2Sym(i));
  }
}

TEST(WfstPythonImageTest, PythonWrittenImagesLoad) {
  convjson::Value expected;
  std::ifstream json(KWS_KIT_DIR "/images/expected.json");
  ASSERT_TRUE(convsdk::json::Parse(std::string(std::istreambuf_iterator<char>(json), {}), &expected));
  // The second image carries an input table as well, so both flag settings are read.
  for (const char* name : {"py_wfst.bin", "py_wfst_both_tables.bin"}) {
    SCOPED_TRACE(name);
    const convjson::Value& e = expected[name];
    std::ifstream is(std::string(KWS_KIT_DIR "/images/") + name, std::ios::binary);
    Wfst wfst;
    ASSERT_EQ(wfst.ReadBinary(is), 0);
    EXPECT_EQ(wfst.GetInitNodeId(), e["init"].asInt());
    ASSERT_EQ(wfst.NumNodes(), e["nodes"].size());
    for (uint64_t i = 0; i < wfst.NumNodes(); ++i) {
      EXPECT_EQ(wfst.GetNode(i)->first_arc, e["nodes"][static_cast<int>(i)][0].asInt());
      EXPECT_EQ(wfst.GetNode(i)->num_arcs, e["nodes"][static_cast<int>(i)][1].asInt());
      EXPECT_EQ(wfst.GetNode(i)->weight, e["nodes"][static_cast<int>(i)][2].asFloat());
    }
    ASSERT_EQ(wfst.NumArcs(), e["arcs"].size());
    for (uint64_t i = 0; i < wfst.NumArcs(); ++i) {
      const convjson::Value& a = e["arcs"][static_cast<int>(i)];
      EXPECT_EQ(wfst.GetArc(i)->ilabel, a[0].asInt());
      EXPECT_EQ(wfst.GetArc(i)->olabel, a[1].asInt());
      EXPECT_EQ(wfst.GetArc(i)->weight, a[2].asFloat());
      EXPECT_EQ(wfst.GetArc(i)->next_node, a[3].asInt());
    }
    ASSERT_EQ(wfst.NumFinals(), e["finals"].size());
    for (uint64_t i = 0; i < wfst.NumFinals(); ++i) {
      EXPECT_EQ(wfst.GetFinals()[i], e["finals"][static_cast<int>(i)].asInt());
    }
    // Compares presence both ways: a table missing from the object fails, and so does one the
    // expected data does not have.
    EXPECT_EQ(wfst.GetInputSymbolTable() != nullptr, !e["input_symbols"].isNull());
    for (uint64_t i = 0; i < e["output_symbols"].size(); ++i) {
      EXPECT_EQ(wfst.GetOutputSymbolTable()->Id2Sym(static_cast<int>(i)),
                e["output_symbols"][static_cast<int>(i)].asString());
    }
  }
}

TEST_F(WfstTest, WrongTagLeavesItEmpty) {
  std::string bytes = image_;
  bytes[3] = 'X';
  Wfst wfst;
  XGraph graph;
  BuildSmallGraph(&graph);
  // Fills the object first, so the zero counts below show that a refused read clears old content
  // and not merely that nothing was loaded.
  wfst.Init(&graph, nullptr, nullptr);
  // Unlike a symbol table, which logs a wrong tag and reads on, the graph image is refused.
  EXPECT_EQ(ReadImage(bytes, &wfst), -1);
  EXPECT_EQ(wfst.NumNodes(), 0u);
  EXPECT_EQ(wfst.NumArcs(), 0u);
  EXPECT_EQ(wfst.NumFinals(), 0u);
}

TEST_F(WfstTest, CutAtEveryByteIsRefused) {
  for (size_t n = 0; n < image_.size(); ++n) {
    Wfst wfst;
    ASSERT_EQ(ReadImage(image_.substr(0, n), &wfst), -1) << n;
    EXPECT_EQ(wfst.NumNodes(), 0u);
    // Checks that a cut late in the image leaves no partly read table behind.
    EXPECT_EQ(wfst.GetOutputSymbolTable(), nullptr);
  }
}

TEST_F(WfstTest, InconsistentImagesAreRefused) {
  // 2^61 arcs of 16 bytes make 2^65, which wraps to 0 in 64 bits, so the count has to be checked
  // without a plain product.
  const uint64_t huge = uint64_t{1} << 61;
  // More finals than the one stored, and more than the four nodes.
  const uint64_t five = 5;
  const int32_t n_nodes = 4;
  const int32_t minus_one = -1;
  // 0x7fffffff + 2 does not fit in 32 bits; a range check on the sum must be done in a wider type
  // or it could turn negative and pass.
  const int32_t first_arc_overflow[2] = {0x7fffffff, 2};
  const int32_t past_arcs[2] = {3, 2};  // arcs 3 and 4 of 4
  // Node records take 12 bytes and arc records 16, so the arcs start at 43 + 48 = 91 and the
  // finals at 91 + 64 = 155. In an arc the next node is at byte 12, so arcs_at + 16 + 12 is that
  // of arc 1.
  const size_t arcs_at = kRecordsAt + 12 * 4;
  const size_t finals_at = arcs_at + 16 * 4;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"inflated node count", Patched(image_, kNodesAt, &huge, 8)},
      {"inflated arc count", Patched(image_, kArcsAt, &huge, 8)},
      {"inflated final count", Patched(image_, kFinalsAt, &five, 8)},
      {"first arc overflows", Patched(image_, kRecordsAt, first_arc_overflow, 8)},
      {"arcs past the arc count", Patched(image_, kRecordsAt, past_arcs, 8)},
      {"negative arc count", Patched(image_, kRecordsAt + 4, &minus_one, 4)},
      {"arc to node N", Patched(image_, arcs_at + 12, &n_nodes, 4)},
      {"arc to node -1", Patched(image_, arcs_at + 16 + 12, &minus_one, 4)},
      {"final node N", Patched(image_, finals_at, &n_nodes, 4)},
      {"initial node N", Patched(image_, kInitAt, &n_nodes, 4)},
      {"initial node -1", Patched(image_, kInitAt, &minus_one, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wfst wfst;
    ConvLogCollector log;
    EXPECT_EQ(ReadImage(c.bytes, &wfst), -1);
    EXPECT_EQ(wfst.NumNodes(), 0u);
    EXPECT_EQ(wfst.NumArcs(), 0u);
    // The collector is new for each case, so this asks for exactly one Error per refused image.
    EXPECT_EQ(log.Count('E', "bad wfst image"), 1) << log.All();
  }
}

TEST(WfstEmptyTest, EmptyWfstImageIsRefused) {
  Wfst empty;
  std::ostringstream os;
  ASSERT_EQ(empty.WriteBinary(os), 0);
  // Header only: 13 for the tag, 2 flags, 4 for the initial node and three 8-byte counts make 43.
  // Writing an empty object succeeds, although its image cannot be read back.
  EXPECT_EQ(os.str().size(), 43u);
  Wfst back;
  EXPECT_EQ(ReadImage(os.str(), &back), -1);  // no node for the initial node
}

}  // namespace
