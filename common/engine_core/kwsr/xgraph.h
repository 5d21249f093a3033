#ifndef COMMON_ENGINE_CORE_KWSR_XGRAPH_H_
#define COMMON_ENGINE_CORE_KWSR_XGRAPH_H_

#include <cstddef>
#include <cstdint>

#include "common/engine_core/base/intrusive_list.h"

namespace quor {

struct XArc;

// A node of a keyword graph under construction. Its arcs are listed in insertion order.
struct XNode {
  XNode();
  XNode(const XNode&) = delete;
  XNode& operator=(const XNode&) = delete;

  int32_t id = -1;  // the builder sets it to the node's position right after creating it
  float weight = 0.0f;
  bool start = false;
  bool final = false;
  List in_arcs;   // XArc, linked through XArc::in_link
  List out_arcs;  // XArc, linked through XArc::out_link
  Link link;      // in XGraph's node list
};

// An arc of a keyword graph under construction: a transition id in, an output symbol out
// (0 = epsilon for both).
struct XArc {
  XArc() = default;
  XArc(const XArc&) = delete;
  XArc& operator=(const XArc&) = delete;

  XNode* from = nullptr;
  XNode* to = nullptr;
  int32_t ilabel = 0;
  int32_t olabel = 0;
  float weight = 0.0f;
  Link link;      // in XGraph's arc list
  Link in_link;   // in to->in_arcs
  Link out_link;  // in from->out_arcs
};

// The mutable graph the keyword graph builder assembles before freezing it into a Wfst. It owns
// its nodes and arcs. Single-threaded.
class XGraph {
 public:
  XGraph();
  // Deletes every arc, then every node.
  ~XGraph();
  XGraph(const XGraph&) = delete;
  XGraph& operator=(const XGraph&) = delete;

  // Appends a node with id -1; the graph owns it.
  XNode* AddNode();
  // Appends an arc to from's outgoing list, to's incoming list and the graph's arc list; both
  // nodes must belong to this graph.
  XArc* AddArc(XNode* from, XNode* to, int ilabel, int olabel, float weight);

  uint64_t NumNodes() const { return nodes_.NumElems(); }
  uint64_t NumArcs() const { return arcs_.NumElems(); }
  // Nodes whose final flag is set.
  uint64_t NumFinals() const;
  // True when the node ids in list order are 0, 1, 2, ...
  bool CheckContinousNodeId() const;

  // Walking the lists: the first node or arc, the next one, null after the last.
  XNode* FirstNode() const { return static_cast<XNode*>(nodes_.Head()); }
  XNode* NextNode(const XNode* node) const { return static_cast<XNode*>(nodes_.Next(node)); }
  XArc* FirstArc() const { return static_cast<XArc*>(arcs_.Head()); }
  XArc* NextArc(const XArc* arc) const { return static_cast<XArc*>(arcs_.Next(arc)); }
  static XArc* FirstOutArc(const XNode* node) { return static_cast<XArc*>(node->out_arcs.Head()); }
  static XArc* NextOutArc(const XNode* node, const XArc* arc) {
    return static_cast<XArc*>(node->out_arcs.Next(arc));
  }
  static XArc* FirstInArc(const XNode* node) { return static_cast<XArc*>(node->in_arcs.Head()); }
  static XArc* NextInArc(const XNode* node, const XArc* arc) {
    return static_cast<XArc*>(node->in_arcs.Next(arc));
  }

 private:
  List nodes_;  // XNode, linked through XNode::link
  List arcs_;   // XArc, linked through XArc::link
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_XGRAPH_H_
