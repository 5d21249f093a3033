#ifndef COMMON_ENGINE_CORE_KWSR_WFST_H_
#define COMMON_ENGINE_CORE_KWSR_WFST_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine_core/kwsr/kwsr_constants.h"

namespace quor {

class XGraph;

// Node record of a frozen graph (12 bytes in memory and in the image): the node's outgoing arcs
// are arcs first_arc .. first_arc + num_arcs - 1.
struct WfstNode {
  int32_t first_arc;
  int32_t num_arcs;
  float weight;
};

// Arc record (16 bytes): a fresh record is (0, 0, 0.0, -1).
struct WfstArc {
  int32_t ilabel;
  int32_t olabel;
  float weight;
  WfstNodeId next_node;
};

static_assert(sizeof(WfstNode) == 12 && sizeof(WfstArc) == 16, "records are read as they lie");

// Symbol texts by id (0 .. NumSymbols() - 1) and ids by text. Read-only once built.
//
// Image ("wfst_sym_tab_v000"): the 17-byte tag, an unsigned 64-bit symbol count S, then S
// symbols in id order, each a signed 32-bit byte length and the bytes.
class WfstSymbolTable {
 public:
  WfstSymbolTable();
  // Every entry stores its text at its id; an id that is negative or not below the number of
  // entries is logged ("ill-formed wfst symbol input") and left out.
  explicit WfstSymbolTable(const std::map<std::string, int>& symbols);
  explicit WfstSymbolTable(const std::unordered_map<std::string, int>& symbols);
  // Reads an image (see ReadBinary); the table is empty when it fails.
  explicit WfstSymbolTable(std::istream& is);

  // Replaces the table. A wrong tag is logged ("invalid wfst symbol table") and reading goes
  // on; a text met twice maps to its later id. 0, or -1 with one Error and the table empty when
  // the image is cut short or a count or length does not fit in the bytes left.
  int ReadBinary(std::istream& is);
  // 0, or -1 when the stream fails.
  int WriteBinary(std::ostream& os) const;

  // The text of an id; empty when the id is negative or not below NumSymbols().
  const std::string& Id2Sym(int id) const;
  // The id of a text, or -1.
  int Sym2Id(const std::string& symbol) const;
  size_t NumSymbols() const { return id2sym_.size(); }

 private:
  template <typename Map>
  void Build(const Map& symbols);

  std::unordered_map<std::string, int> sym2id_;
  std::vector<std::string> id2sym_;
};

// A weighted finite-state transducer in flat arrays: the frozen form of an XGraph, which the
// decoders walk. Read-only once built or read; the arrays stay valid until the next Init,
// ReadBinary or Clear.
//
// Image ("wfst_bin_v001", little-endian, packed): the 13-byte tag, a byte 1/0 for an input
// symbol table, a byte 1/0 for an output symbol table, the signed 32-bit initial node, unsigned
// 64-bit node, arc and final counts N, A, F, then N node records, A arc records, F signed 32-bit
// final node ids, then the input and the output symbol table images that are flagged.
class Wfst {
 public:
  Wfst();
  ~Wfst();
  Wfst(const Wfst&) = delete;
  Wfst& operator=(const Wfst&) = delete;

  // Freezes `graph`, whose node ids must be 0, 1, 2, ... in list order (the builder numbers
  // them so); takes ownership of both tables (either may be null). Initial node 0. 0, or -1
  // with an Error and the WFST empty when the ids are not continuous or an arc leads out of
  // the graph.
  int Init(XGraph* graph, WfstSymbolTable* input, WfstSymbolTable* output);

  // Records by index; the index must be below NumNodes() / NumArcs().
  const WfstNode* GetNode(int id) const;
  const WfstArc* GetArc(int id) const;
  WfstNodeId GetInitNodeId() const { return init_node_; }
  const WfstNodeId* GetFinals() const { return finals_.data(); }
  uint64_t NumFinals() const { return finals_.size(); }
  uint64_t NumNodes() const { return nodes_.size(); }
  uint64_t NumArcs() const { return arcs_.size(); }
  // Null when the WFST has no such table.
  const WfstSymbolTable* GetInputSymbolTable() const { return input_.get(); }
  const WfstSymbolTable* GetOutputSymbolTable() const { return output_.get(); }

  // Replaces the WFST with an image. -1, with one Error and the WFST empty, for a wrong tag, an
  // image cut short, counts beyond the bytes left, a node whose arcs pass the arc count, an arc,
  // final or initial node outside the nodes, or a bad symbol table; else 0.
  int ReadBinary(std::istream& is);
  // 0, or -1 when the stream fails.
  int WriteBinary(std::ostream& os) const;
  // Frees the arrays and both tables; the initial node becomes 0.
  void Clear();

 private:
  int ReadImage(std::istream& is, std::string* why);

  std::unique_ptr<WfstSymbolTable> input_;
  std::unique_ptr<WfstSymbolTable> output_;
  WfstNodeId init_node_ = 0;
  std::vector<WfstNode> nodes_;
  std::vector<WfstArc> arcs_;
  std::vector<WfstNodeId> finals_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_WFST_H_
