/*
 * Builds and tears down a graph whose nodes and arcs are linked through fields inside the objects
 * themselves. Each arc sits in three lists at once, the graph's and one at either end, so it has a
 * separate link for each.
 */
#include "common/engine_core/kwsr/xgraph.h"

namespace quor {

XNode::XNode() : in_arcs(offsetof(XArc, in_link)), out_arcs(offsetof(XArc, out_link)) {}

XGraph::XGraph() : nodes_(offsetof(XNode, link)), arcs_(offsetof(XArc, link)) {}

XGraph::~XGraph() {
  // Arcs go first because unlinking one touches the lists inside both of its end nodes, which must
  // still exist.
  while (XArc* arc = FirstArc()) {
    arcs_.UnlinkNode(arc);
    arc->from->out_arcs.UnlinkNode(arc);
    arc->to->in_arcs.UnlinkNode(arc);
    delete arc;
  }
  while (XNode* node = FirstNode()) {
    nodes_.UnlinkNode(node);
    delete node;
  }
}

XNode* XGraph::AddNode() {
  XNode* node = new XNode;
  nodes_.InsertTail(node);
  return node;
}

XArc* XGraph::AddArc(XNode* from, XNode* to, int ilabel, int olabel, float weight) {
  XArc* arc = new XArc;
  arc->from = from;
  arc->to = to;
  arc->ilabel = ilabel;
  arc->olabel = olabel;
  arc->weight = weight;
  from->out_arcs.InsertTail(arc);
  to->in_arcs.InsertTail(arc);
  arcs_.InsertTail(arc);
  return arc;
}

uint64_t XGraph::NumFinals() const {
  uint64_t n = 0;
  for (XNode* node = FirstNode(); node != nullptr; node = NextNode(node)) {
    if (node->final) ++n;
  }
  return n;
}

bool XGraph::CheckContinousNodeId() const {
  int64_t expected = 0;
  for (XNode* node = FirstNode(); node != nullptr; node = NextNode(node), ++expected) {
    // Ids 0, 1, 3 fail at the third node, as does a node still at -1; an empty graph passes.
    if (node->id != expected) return false;
  }
  return true;
}

}  // namespace quor
