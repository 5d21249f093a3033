/*
 * Builds small KwsrGraph objects from a chain-shaped WFST and moves them through their binary
 * image. The helpers make the WFST and keyword list and turn a graph into bytes or bytes into a
 * graph, so a test can compare two graphs by their images. A fixture holds one reference graph
 * with its image; the tests check the layout, load the image into a graph built with other values,
 * load images from the kit and feed in damaged ones. A successful read replaces what the image
 * carries and leaves the rest, such as the last filler node and keyword pdfs, as it was.
 */
#include "common/engine_core/kwsr/kwsr_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/xgraph.h"
#include "support/conv_log_collector.h"
#include "support/kws_image_dump.h"
#include "support/temp_dir.h"

namespace {

using quor::Keyword;
using quor::KwsrGraph;
using quor::Wfst;
using quor::WfstSymbolTable;
using quor::XGraph;
using quor::XNode;
using testing_support::ConvLogCollector;

// A WFST of `nodes` nodes in a chain, with the kit's output symbols.
Wfst* ChainWfst(int nodes, std::map<std::string, int> symbols = {
                               {"<eps>", 0}, {"!@!SIL!@!", 1}, {"<SB>", 2}, {"A B", 3}, {"GBG", 4}}) {
  XGraph graph;
  std::vector<XNode*> n;
  for (int i = 0; i < nodes; ++i) {
    n.push_back(graph.AddNode());
    n.back()->id = i;
  }
  // The first node is the final one, so even a one-node chain, which has no arcs, has a final
  // node.
  n[0]->final = true;
  // Four nodes give three arcs labelled 1, 2 and 3. The second one carries output label 3, which
  // is "A B" in the default symbols; a two-node chain has a single arc and no keyword label.
  for (int i = 0; i + 1 < nodes; ++i) graph.AddArc(n[i], n[i + 1], i + 1, i == 1 ? 3 : 0, -0.5f * i);
  Wfst* wfst = new Wfst;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. The XGraph dies
  // on return, so the Wfst must not depend on it after Init.
  EXPECT_EQ(wfst->Init(&graph, nullptr, new WfstSymbolTable(symbols)), 0);
  return wfst;
}

std::vector<Keyword> Keywords(const std::vector<std::string>& names) {
  std::vector<Keyword> list;
  for (const std::string& name : names) {
    Keyword k;
    // The id is the list size before the push, so a keyword's id equals its index.
    k.id = static_cast<int>(list.size());
    k.name = name;
    list.push_back(k);
  }
  return list;
}

std::string Image(const KwsrGraph& graph) {
  std::ostringstream os;
  EXPECT_EQ(graph.WriteBinary(os), 0);
  return os.str();
}

int ReadImage(const std::string& bytes, KwsrGraph* graph) {
  std::istringstream is(bytes);
  return graph->ReadBinary(is);
}

TEST(KwsrGraphTest, ConstructorBuildsTheLabelTable) {
  ConvLogCollector log;
  KwsrGraph graph(ChainWfst(4), 1, 3, 1, {5}, {2, 4}, Keywords({"GBG", "A B", "missing"}));
  EXPECT_EQ(graph.SilenceNode(), 1);
  EXPECT_EQ(graph.LastFillerNode(), 1);
  EXPECT_EQ(graph.KeywordEndNode(), 3);
  EXPECT_EQ(graph.SilencePhone(), 1);
  EXPECT_EQ(graph.FillerPhones(), std::vector<uint16_t>{5});
  EXPECT_EQ(graph.ExclusivePhones(), (std::vector<uint16_t>{2, 4}));
  // The table is indexed by output label and holds keyword indices: label 3 is "A B", keyword 1,
  // and label 4 is "GBG", keyword 0. Labels without a keyword hold -1, and lookups past either end
  // also give -1.
  EXPECT_EQ(graph.OlabelToKeyword(), (std::vector<int32_t>{-1, -1, -1, 1, 0}));
  EXPECT_EQ(graph.KeywordOfOlabel(4), 0);
  EXPECT_EQ(graph.KeywordOfOlabel(5), -1);
  EXPECT_EQ(graph.KeywordOfOlabel(-1), -1);
  EXPECT_EQ(log.Count("keyword missing is no output symbol"), 1);
  EXPECT_EQ(graph.GetWfst()->NumNodes(), 4u);
}

class KwsrGraphImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_.reset(new KwsrGraph(ChainWfst(4), 1, 3, 1, {5}, {2, 4}, Keywords({"A B"})));
    graph_->MutableKeywordPdfs() = {{0, 1, 2}};
    image_ = Image(*graph_);
  }
  std::unique_ptr<KwsrGraph> graph_;
  std::string image_;
};

TEST_F(KwsrGraphImageTest, LayoutAndPythonReader) {
  // The 17-character tag has no terminator after it: the version byte follows at 17 and the flags
  // byte at 18.
  EXPECT_EQ(image_.substr(0, 17), "kwsgraph_bin_v001");
  EXPECT_EQ(image_[17], 1);
  EXPECT_EQ(image_[18], 3);
  testing_support::TempDir dir;
  ASSERT_EQ(graph_->WriteBinary(dir.File("g.bin").c_str()), 0);
  EXPECT_EQ(testing_support::ReadFile(dir.File("g.bin")), image_);
  convjson::Value f;
  std::string error;
  ASSERT_TRUE(testing_support::DumpKwsImage("graph", dir.File("g.bin"), &f, &error)) << error;
  EXPECT_EQ(f["version"].asInt(), 1);
  EXPECT_EQ(f["flags"].asInt(), 3);
  EXPECT_EQ(f["keyword_end_node"].asInt(), 3);
  EXPECT_EQ(f["silence_phone"].asInt(), 1);
  ASSERT_EQ(f["filler_phones"].size(), 1u);
  EXPECT_EQ(f["filler_phones"][0].asInt(), 5);
  ASSERT_EQ(f["exclusive_phones"].size(), 2u);
  EXPECT_EQ(f["exclusive_phones"][1].asInt(), 4);
  EXPECT_EQ(f["wfst"]["nodes"].size(), 4u);
  EXPECT_EQ(f["wfst"]["arcs"].size(), 3u);
  // This is the output label that ChainWfst gives its second arc, and it indexes "A B" in the
  // symbols below.
  EXPECT_EQ(f["wfst"]["arcs"][1][1].asInt(), 3);
  EXPECT_EQ(f["wfst"]["output_symbols"][3].asString(), "A B");
}

TEST_F(KwsrGraphImageTest, RoundTripKeepsWhatTheImageDoesNotHold) {
  testing_support::TempDir dir;
  ASSERT_EQ(graph_->WriteBinary(dir.File("g.bin").c_str()), 0);
  // A graph with other values, the same keyword list and its own last filler node.
  KwsrGraph other(ChainWfst(2, {{"<eps>", 0}}), 0, 1, 9, {}, {}, Keywords({"A B"}));
  other.MutableKeywordPdfs() = {{7}};
  EXPECT_EQ(other.OlabelToKeyword(), std::vector<int32_t>{-1});
  ASSERT_EQ(other.ReadBinary(dir.File("g.bin").c_str()), 0);
  EXPECT_EQ(other.KeywordEndNode(), 3);
  EXPECT_EQ(other.SilencePhone(), 1);
  EXPECT_EQ(other.FillerPhones(), std::vector<uint16_t>{5});
  EXPECT_EQ(other.ExclusivePhones(), (std::vector<uint16_t>{2, 4}));
  EXPECT_EQ(other.GetWfst()->NumNodes(), 4u);
  EXPECT_EQ(other.LastFillerNode(), 0);
  EXPECT_EQ(other.KeywordPdfs(), std::vector<std::vector<int32_t>>{{7}});
  // The label table follows the new symbols.
  EXPECT_EQ(other.OlabelToKeyword(), (std::vector<int32_t>{-1, -1, -1, 0, -1}));
  // The bytes match although the last filler nodes (0 and 1) and the pdf lists differ, so the
  // image holds neither.
  EXPECT_EQ(Image(other), image_);
}

TEST_F(KwsrGraphImageTest, PythonWrittenGraphs) {
  KwsrGraph graph(ChainWfst(2, {{"<eps>", 0}}), 0, 1, 9, {8}, {8, 9}, Keywords({"A B"}));
  ASSERT_EQ(graph.ReadBinary(KWS_KIT_DIR "/images/py_graph.bin"), 0);
  EXPECT_EQ(graph.KeywordEndNode(), 2);
  EXPECT_EQ(graph.SilencePhone(), 1);
  EXPECT_EQ(graph.FillerPhones(), std::vector<uint16_t>{5});
  EXPECT_EQ(graph.ExclusivePhones(), (std::vector<uint16_t>{2, 4}));
  EXPECT_EQ(graph.GetWfst()->NumArcs(), 3u);
  EXPECT_EQ(graph.KeywordOfOlabel(3), 0);
  // Flags 0: no phone lists, so the lists keep their values.
  ASSERT_EQ(graph.ReadBinary(KWS_KIT_DIR "/images/py_graph_flags0.bin"), 0);
  // The silence phone is replaced even with flags 0. The lists still hold what the first image put
  // there, not the constructor's {8} and {8, 9}, so the two reads depend on this order.
  EXPECT_EQ(graph.SilencePhone(), 7);
  EXPECT_EQ(graph.FillerPhones(), std::vector<uint16_t>{5});
  EXPECT_EQ(graph.ExclusivePhones(), (std::vector<uint16_t>{2, 4}));
}

TEST_F(KwsrGraphImageTest, BadImagesLeaveTheGraphUnchanged) {
  std::vector<std::string> bad;
  // Takes each proper prefix, from the empty string to one byte short, so a cut inside any field
  // must be rejected.
  for (size_t n = 0; n < image_.size(); ++n) bad.push_back(image_.substr(0, n));
  std::string wrong_tag = image_;
  wrong_tag[0] = 'x';
  bad.push_back(wrong_tag);
  std::string end_node_out = image_;
  const int32_t four = 4;
  // The end node starts at byte 19, right after the flags. The chain's nodes are 0 to 3, so 4 is
  // the first id out of range.
  std::memcpy(&end_node_out[19], &four, 4);
  bad.push_back(end_node_out);
  std::string inflated_fillers = image_;
  const uint16_t many = 60000;
  // Byte 25 starts the filler count; 60000 entries would run far past the end of the image.
  std::memcpy(&inflated_fillers[25], &many, 2);
  bad.push_back(inflated_fillers);
  // A valid WFST of one node: the silence node 1 is outside it.
  KwsrGraph tiny(ChainWfst(1), 0, 0, 1, {}, {}, {});
  bad.push_back(Image(tiny));

  // The target differs from the bad images in its nodes and phones, so a partly applied read would
  // show in its bytes.
  KwsrGraph target(ChainWfst(6), 2, 5, 3, {1}, {}, Keywords({"A B"}));
  const std::string before = Image(target);
  for (size_t i = 0; i < bad.size(); ++i) {
    ASSERT_EQ(ReadImage(bad[i], &target), -1) << "case " << i;
    ASSERT_EQ(Image(target), before) << "case " << i;
    // The label table is not compared through the bytes, so it is checked on its own.
    EXPECT_EQ(target.KeywordOfOlabel(3), 0);
  }
  EXPECT_EQ(target.ReadBinary("/nonexistent/graph.bin"), -1);
  EXPECT_EQ(target.ReadBinary(static_cast<const char*>(nullptr)), -1);
}

TEST_F(KwsrGraphImageTest, WriteToAnUnopenablePathFails) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("file"), "x"));
  // "file" is a regular file, so no path below it can be opened.
  EXPECT_EQ(graph_->WriteBinary(dir.File("file/g.bin").c_str()), -1);
  EXPECT_EQ(graph_->WriteBinary(static_cast<const char*>(nullptr)), -1);
}

}  // namespace
