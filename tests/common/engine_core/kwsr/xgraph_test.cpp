/*
 * Builds small graphs by hand and checks that an arc can be reached from its source node, its
 * target node and the graph, in the order of creation. AddNode hands out nodes with id -1, so the
 * caller numbers them; the id check and the count of finals then read what the caller set. The
 * last test builds a long two-way chain and deletes it.
 */
#include "common/engine_core/kwsr/xgraph.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quor::XArc;
using quor::XGraph;
using quor::XNode;

TEST(XGraphTest, ArcsAreListedAtBothEndsAndInTheGraph) {
  XGraph graph;
  XNode* a = graph.AddNode();
  XNode* b = graph.AddNode();
  EXPECT_EQ(a->id, -1);
  EXPECT_EQ(a->weight, 0.0f);
  EXPECT_FALSE(a->start || a->final);
  a->id = 0;
  b->id = 1;
  XArc* ab = graph.AddArc(a, b, 5, 2, -0.5f);
  XArc* ba = graph.AddArc(b, a, 0, 0, 0.0f);
  // A self-loop enters both lists of a, so a has two outgoing arcs (ab, aa) and two incoming ones
  // (ba, aa) while the graph holds three.
  XArc* aa = graph.AddArc(a, a, 6, 0, -1.0f);
  EXPECT_EQ(ab->from, a);
  EXPECT_EQ(ab->to, b);
  EXPECT_EQ(ab->ilabel, 5);
  EXPECT_EQ(ab->olabel, 2);
  EXPECT_EQ(ab->weight, -0.5f);
  EXPECT_EQ(graph.NumNodes(), 2u);
  EXPECT_EQ(graph.NumArcs(), 3u);
  EXPECT_EQ(XGraph::FirstOutArc(a), ab);
  EXPECT_EQ(XGraph::NextOutArc(a, ab), aa);
  EXPECT_EQ(XGraph::NextOutArc(a, aa), nullptr);
  EXPECT_EQ(XGraph::FirstInArc(a), ba);
  EXPECT_EQ(XGraph::NextInArc(a, ba), aa);
  EXPECT_EQ(XGraph::FirstInArc(b), ab);
  std::vector<XArc*> all;
  for (XArc* arc = graph.FirstArc(); arc != nullptr; arc = graph.NextArc(arc)) all.push_back(arc);
  EXPECT_EQ(all, (std::vector<XArc*>{ab, ba, aa}));
  EXPECT_EQ(a->out_arcs.NumElems(), 2u);
  EXPECT_EQ(a->in_arcs.NumElems(), 2u);
}

TEST(XGraphTest, FinalsAndContinuousIds) {
  XGraph graph;
  EXPECT_TRUE(graph.CheckContinousNodeId());
  EXPECT_EQ(graph.NumFinals(), 0u);
  for (int i = 0; i < 4; ++i) graph.AddNode()->id = i;
  EXPECT_TRUE(graph.CheckContinousNodeId());
  graph.FirstNode()->final = true;
  graph.NextNode(graph.FirstNode())->final = true;
  EXPECT_EQ(graph.NumFinals(), 2u);
  graph.AddNode();  // id -1
  EXPECT_FALSE(graph.CheckContinousNodeId());
}

// Run under the address sanitizer: the graph frees every node and arc it made.
TEST(XGraphTest, DestructionFreesEverything) {
  XGraph* graph = new XGraph;
  XNode* previous = graph->AddNode();
  for (int i = 0; i < 1000; ++i) {
    XNode* node = graph->AddNode();
    graph->AddArc(previous, node, i, 0, 0.0f);
    // With an arc each way, every arc of the 2000 sits in the lists of two nodes yet must be freed
    // once.
    graph->AddArc(node, previous, 0, i, 0.0f);
    previous = node;
  }
  delete graph;
}

}  // namespace
