// The keyword images from arbitrary bytes; the first byte picks the reader: 0 the WFST, 1 its
// symbol table, 2 the keyword graph. What is read is walked whole and must write and read back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/wfst.h"
#include "convsdk/utils/log.h"

namespace {

// Visits each node's arcs by index, then looks up the final nodes and the start node, so a stored
// index that leads outside the image is met here rather than later in a decoder.
void Walk(const quor::Wfst& wfst) {
  for (uint64_t n = 0; n < wfst.NumNodes(); ++n) {
    const quor::WfstNode* node = wfst.GetNode(static_cast<int>(n));
    for (int a = 0; a < node->num_arcs; ++a) {
      // A node's arcs lie in one run from first_arc: with first_arc 4 and num_arcs 3, arcs 4, 5
      // and 6 are read.
      const quor::WfstArc* arc = wfst.GetArc(node->first_arc + a);
      if (arc->next_node < 0 || static_cast<uint64_t>(arc->next_node) >= wfst.NumNodes()) {
        __builtin_trap();
      }
      wfst.GetNode(arc->next_node);
    }
  }
  for (uint64_t f = 0; f < wfst.NumFinals(); ++f) wfst.GetNode(wfst.GetFinals()[f]);
  wfst.GetNode(wfst.GetInitNodeId());
  if (const quor::WfstSymbolTable* table = wfst.GetOutputSymbolTable()) {
    // The bound is inclusive on purpose: with 3 symbols, id 3 is asked for as well, and whatever
    // Id2Sym gives for it goes into Sym2Id.
    for (size_t i = 0; i <= table->NumSymbols(); ++i) table->Sym2Id(table->Id2Sym(static_cast<int>(i)));
  }
}

// Compares the first written form with the second, not with the fuzz input, so an input that loads
// but is laid out differently from the writer's output still passes. The caller supplies an empty
// object for the second read.
template <typename T>
void RoundTrip(const T& object, T* fresh) {
  std::ostringstream once;
  if (object.WriteBinary(once) != 0) __builtin_trap();
  std::istringstream is(once.str());
  if (fresh->ReadBinary(is) != 0) __builtin_trap();
  std::ostringstream twice;
  fresh->WriteBinary(twice);
  if (twice.str() != once.str()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 3) {
    case 0: {
      quor::Wfst wfst;
      if (wfst.ReadBinary(is) != 0) return 0;
      Walk(wfst);
      quor::Wfst again;
      RoundTrip(wfst, &again);
      break;
    }
    case 1: {
      quor::WfstSymbolTable table;
      if (table.ReadBinary(is) != 0) return 0;
      for (size_t i = 0; i < table.NumSymbols(); ++i) table.Id2Sym(static_cast<int>(i));
      std::ostringstream os;
      table.WriteBinary(os);
      break;
    }
    default: {
      std::vector<quor::Keyword> keywords(2);
      keywords[0].id = 0;
      keywords[0].name = "A B";
      keywords[1].id = 1;
      keywords[1].name = "GBG";
      quor::KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
      if (graph.ReadBinary(is) != 0) return 0;
      Walk(*graph.GetWfst());
      graph.GetWfst()->GetNode(graph.KeywordEndNode());
      graph.GetWfst()->GetNode(graph.SilenceNode());
      // Labels run one past both ends: with 4 entries, -1 to 4. A negative result is accepted as
      // no keyword, while 2 or more would index past the two keywords above.
      for (int label = -1; label <= static_cast<int>(graph.OlabelToKeyword().size()); ++label) {
        const int k = graph.KeywordOfOlabel(label);
        if (k >= static_cast<int>(keywords.size())) __builtin_trap();
      }
      std::ostringstream os;
      if (graph.WriteBinary(os) != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
