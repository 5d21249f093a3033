#ifndef TESTS_SUPPORT_KWS_GRAPH_TEXT_H_
#define TESTS_SUPPORT_KWS_GRAPH_TEXT_H_

// Keyword graphs as text, for golden comparisons. Header-only: test programs that use it link
// quor_kwsr themselves.

#include <cstdio>
#include <string>

#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/wfst.h"

namespace testing_support {

// One line per arc in node order: "<from> -> <to> <ilabel> <output symbol> <weight %.4f>",
// then "final <id>" per final node. A weight that prints as "-0.0000" is written "0.0000".
inline std::string WfstArcsText(const quor::Wfst& wfst) {
  std::string text;
  const quor::WfstSymbolTable* symbols = wfst.GetOutputSymbolTable();
  char weight[32];
  for (uint64_t n = 0; n < wfst.NumNodes(); ++n) {
    const quor::WfstNode* node = wfst.GetNode(static_cast<int>(n));
    for (int a = 0; a < node->num_arcs; ++a) {
      const quor::WfstArc* arc = wfst.GetArc(node->first_arc + a);
      snprintf(weight, sizeof(weight), "%.4f", arc->weight);
      std::string w = weight;
      if (w == "-0.0000") w = "0.0000";
      text += std::to_string(n) + " -> " + std::to_string(arc->next_node) + " " +
              std::to_string(arc->ilabel) + " " +
              (symbols != nullptr ? symbols->Id2Sym(arc->olabel) : std::to_string(arc->olabel)) +
              " " + w + "\n";
    }
  }
  for (uint64_t f = 0; f < wfst.NumFinals(); ++f) {
    text += "final " + std::to_string(wfst.GetFinals()[f]) + "\n";
  }
  return text;
}

// A header line with the graph's distinguished nodes and phone lists, the output symbols
// ("symbols: a|b|c"), then WfstArcsText.
inline std::string KwsGraphText(const quor::KwsrGraph& graph) {
  auto phones = [](const std::vector<uint16_t>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(list[i]);
    return text;
  };
  const quor::Wfst& wfst = *graph.GetWfst();
  std::string text = "nodes " + std::to_string(wfst.NumNodes()) + " arcs " +
                     std::to_string(wfst.NumArcs()) + " init " +
                     std::to_string(wfst.GetInitNodeId()) + " last_filler " +
                     std::to_string(graph.LastFillerNode()) + " keyword_end " +
                     std::to_string(graph.KeywordEndNode()) + " silence_phone " +
                     std::to_string(graph.SilencePhone()) + " fillers [" +
                     phones(graph.FillerPhones()) + "] exclusive [" +
                     phones(graph.ExclusivePhones()) + "]\n";
  text += "symbols:";
  if (const quor::WfstSymbolTable* symbols = wfst.GetOutputSymbolTable()) {
    for (size_t i = 0; i < symbols->NumSymbols(); ++i) {
      text += (i > 0 ? "|" : " ") + symbols->Id2Sym(static_cast<int>(i));
    }
  }
  return text + "\n" + WfstArcsText(wfst);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KWS_GRAPH_TEXT_H_
