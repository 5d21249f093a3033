/*
 * Freezes a linked graph into flat node, arc and final arrays, and saves or loads them as a binary
 * image. Init numbers the arcs in node order, so a node needs only its first arc and a count.
 * ReadBinary lets ReadImage fill the members and check the indices before the symbol tables are
 * read. Both Init and ReadBinary clear the object first and again on failure, so no half-built
 * graph remains.
 */
#include "common/engine_core/kwsr/wfst.h"

#include <cassert>
#include <cstring>

#include "common/engine_core/kwsr/xgraph.h"
#include "common/engine_core/util/image_reader.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/wfst";
// Leaves out the terminating NUL, which is not part of the image. The marker has to be declared as
// an array, since sizeof a pointer would give the wrong length.
constexpr size_t kTagBytes = sizeof(kWfstBinaryMarker) - 1;

// Returns -1 so that a check can set the reason and leave in one statement.
int Fail(std::string* why, const char* text) {
  *why = text;
  return -1;
}

// Callers name T explicitly to fix the width in the image, whatever type the argument has.
template <typename T>
void Put(std::ostream& os, T value) {
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
void PutArray(std::ostream& os, const std::vector<T>& values) {
  if (!values.empty()) {
    os.write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
}

}  // namespace

Wfst::Wfst() = default;
Wfst::~Wfst() = default;

void Wfst::Clear() {
  input_.reset();
  output_.reset();
  init_node_ = 0;
  nodes_.clear();
  // clear() alone keeps the capacity; this asks for the memory back.
  nodes_.shrink_to_fit();
  arcs_.clear();
  arcs_.shrink_to_fit();
  finals_.clear();
  finals_.shrink_to_fit();
}

int Wfst::Init(XGraph* graph, WfstSymbolTable* input, WfstSymbolTable* output) {
  Clear();
  // Ownership passes before any check, so the tables are freed even when Init fails and the caller
  // must not delete them. A null graph gives a WFST with tables but no nodes.
  input_.reset(input);
  output_.reset(output);
  if (graph == nullptr) return 0;
  const uint64_t num_nodes = graph->NumNodes();
  nodes_.assign(static_cast<size_t>(num_nodes), WfstNode{0, 0, 0.0f});
  arcs_.assign(static_cast<size_t>(graph->NumArcs()), WfstArc{0, 0, 0.0f, -1});
  finals_.reserve(static_cast<size_t>(graph->NumFinals()));
  uint64_t i = 0;
  uint64_t k = 0;
  const char* why = nullptr;
  for (XNode* node = graph->FirstNode(); node != nullptr && why == nullptr;
       node = graph->NextNode(node), ++i) {
    if (node->id < 0 || static_cast<uint64_t>(node->id) != i) {
      why = "node ids are not 0, 1, 2, ...";
      break;
    }
    WfstNode& record = nodes_[i];
    // `k` runs on across all nodes: nodes with 2, 0 and 3 arcs get first_arc 0, 2 and 2.
    record.first_arc = static_cast<int32_t>(k);
    record.num_arcs = static_cast<int32_t>(node->out_arcs.NumElems());
    record.weight = node->weight;
    for (XArc* arc = XGraph::FirstOutArc(node); arc != nullptr; arc = XGraph::NextOutArc(node, arc)) {
      if (k >= arcs_.size() || arc->to == nullptr || arc->to->id < 0 ||
          static_cast<uint64_t>(arc->to->id) >= num_nodes) {
        why = "an arc leads out of the graph";
        // Leaves only the arc loop; the outer loop then stops because `why` is set.
        break;
      }
      arcs_[k] = WfstArc{arc->ilabel, arc->olabel, arc->weight, arc->to->id};
      ++k;
    }
    if (node->final) finals_.push_back(node->id);
  }
  // A shortfall would leave preset records in the arrays, among them arcs whose next node is -1.
  if (why == nullptr && (i != nodes_.size() || k != arcs_.size())) why = "counts do not match";
  if (why == nullptr) return 0;
  LogMessage("Error", "Init", kSource, __LINE__) << "cannot freeze the graph: " << why;
  Clear();
  return -1;
}

const WfstNode* Wfst::GetNode(int id) const {
  assert(id >= 0 && static_cast<size_t>(id) < nodes_.size());
  return &nodes_[id];
}

const WfstArc* Wfst::GetArc(int id) const {
  assert(id >= 0 && static_cast<size_t>(id) < arcs_.size());
  return &arcs_[id];
}

// The order of writes has to match the reads in ReadImage.
int Wfst::WriteBinary(std::ostream& os) const {
  os.write(kWfstBinaryMarker, kTagBytes);
  Put<uint8_t>(os, input_ != nullptr ? 1 : 0);
  Put<uint8_t>(os, output_ != nullptr ? 1 : 0);
  Put<int32_t>(os, init_node_);
  Put<uint64_t>(os, nodes_.size());
  Put<uint64_t>(os, arcs_.size());
  Put<uint64_t>(os, finals_.size());
  PutArray(os, nodes_);
  PutArray(os, arcs_);
  PutArray(os, finals_);
  if (input_ != nullptr && input_->WriteBinary(os) != 0) return -1;
  if (output_ != nullptr && output_->WriteBinary(os) != 0) return -1;
  // A failed stream stays failed and ignores further writes, so one test at the end covers them
  // all.
  return os.fail() ? -1 : 0;
}

int Wfst::ReadBinary(std::istream& is) {
  Clear();
  std::string why;
  if (ReadImage(is, &why) == 0) return 0;
  LogMessage("Error", "ReadBinary", kSource, __LINE__) << "bad wfst image: " << why;
  Clear();
  return -1;
}

int Wfst::ReadImage(std::istream& is, std::string* why) {
  ImageReader in(is);
  char tag[kTagBytes];
  if (!in.ReadBytes(tag, kTagBytes)) return Fail(why, "cut short");
  if (std::memcmp(tag, kWfstBinaryMarker, kTagBytes) != 0) return Fail(why, "wrong tag");
  uint8_t has_input = 0;
  uint8_t has_output = 0;
  int32_t init = 0;
  uint64_t num_nodes = 0;
  uint64_t num_arcs = 0;
  uint64_t num_finals = 0;
  if (!in.Read(&has_input) || !in.Read(&has_output) || !in.Read(&init) || !in.Read(&num_nodes) ||
      !in.Read(&num_arcs) || !in.Read(&num_finals)) {
    return Fail(why, "cut short");
  }
  if (!in.ReadArray(num_nodes, &nodes_) || !in.ReadArray(num_arcs, &arcs_) ||
      !in.ReadArray(num_finals, &finals_)) {
    return Fail(why, "counts beyond the bytes left");
  }
  // The sum is formed in 64 bits, since two large int32 values could overflow. A node without arcs
  // may have first_arc equal to the arc count.
  for (const WfstNode& node : nodes_) {
    if (node.first_arc < 0 || node.num_arcs < 0 ||
        static_cast<uint64_t>(node.first_arc) + static_cast<uint64_t>(node.num_arcs) > num_arcs) {
      return Fail(why, "node arcs beyond the arcs");
    }
  }
  for (const WfstArc& arc : arcs_) {
    if (arc.next_node < 0 || static_cast<uint64_t>(arc.next_node) >= num_nodes) {
      return Fail(why, "arc to a node outside the graph");
    }
  }
  for (WfstNodeId final_node : finals_) {
    if (final_node < 0 || static_cast<uint64_t>(final_node) >= num_nodes) {
      return Fail(why, "final node outside the graph");
    }
  }
  // An image without nodes is refused here, as no index is below 0.
  if (init < 0 || static_cast<uint64_t>(init) >= num_nodes) {
    return Fail(why, "initial node outside the graph");
  }
  init_node_ = init;
  if (has_input != 0) {
    // The member owns the table before it is read, so the Clear in ReadBinary frees it if reading
    // fails.
    input_.reset(new WfstSymbolTable);
    if (input_->ReadBinary(is) != 0) return Fail(why, "bad input symbol table");
  }
  if (has_output != 0) {
    output_.reset(new WfstSymbolTable);
    if (output_->ReadBinary(is) != 0) return Fail(why, "bad output symbol table");
  }
  return 0;
}

}  // namespace quor
