#ifndef TESTS_COMMON_ENGINE_CORE_KWSR_WFST_DECODER_TEST_UTIL_H_
#define TESTS_COMMON_ENGINE_CORE_KWSR_WFST_DECODER_TEST_UTIL_H_

// Shared by the WFST decoder tests: a scorer answering from a scripted frame x pdf table, the
// kit's scripted sequences, graphs built from the kit, and hand-made graphs.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "common/engine_core/kwsr/xgraph.h"
#include "convsdk/utils/json_utils.h"
#include "support/temp_dir.h"

namespace kwsr_decoder_test {

inline const std::string& KitDir() {
  static const std::string dir = KWS_KIT_DIR;
  return dir;
}

using ScoreTable = std::vector<std::vector<float>>;

// Log-scores by (frame of the utterance, pdf); frames beyond the table score -1e10 like a
// network scorer outside its window. It also takes a network scorer's window and
// normalisation calls (a no-op here), so none of its members is marked override: they fit the
// decoders' scorer interface whether or not it carries those calls.
class ScriptedScorer : public quor::AcousticModelScorer {
 public:
  explicit ScriptedScorer(ScoreTable table = {}) : table_(std::move(table)) {}
  void SetTable(ScoreTable table) { table_ = std::move(table); }
  int NumPdfs() const { return table_.empty() ? 0 : static_cast<int>(table_[0].size()); }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  float GetFrameScore(int frame, int pdf) {
    ++calls;
    if (frame < 0 || static_cast<size_t>(frame) >= table_.size() || pdf < 0 ||
        static_cast<size_t>(pdf) >= table_[frame].size()) {
      return -1.0e10f;
    }
    return table_[frame][pdf];
  }
  const float* GetFrameScores(int frame) {
    return frame >= 0 && static_cast<size_t>(frame) < table_.size() ? table_[frame].data()
                                                                     : nullptr;
  }
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  int BeginUtterance() {
    ++begins;
    return 0;
  }
  int EndUtterance() {
    ++ends;
    return 0;
  }
  void ClearBuff() {}

  int calls = 0;
  int begins = 0;
  int ends = 0;

 private:
  ScoreTable table_;
};

// The kit's scripted sequences (decode/sequences.json), read once.
inline const convjson::Value& KitSequences() {
  static const convjson::Value root = [] {
    convjson::Value value;
    const std::string text = testing_support::ReadFile(KitDir() + "/decode/sequences.json");
    EXPECT_TRUE(convsdk::json::Parse(text, &value)) << "no kit sequences";
    return value;
  }();
  return root;
}

inline ScoreTable Sequence(const std::string& name) {
  const convjson::Value& scores = KitSequences()["sequences"][name]["scores"];
  EXPECT_TRUE(scores.isArray()) << name;
  ScoreTable table;
  for (const convjson::Value& row : scores) {
    table.emplace_back();
    for (const convjson::Value& v : row) table.back().push_back(static_cast<float>(v.asDouble()));
  }
  return table;
}

inline std::unique_ptr<quor::AcousticModel> KitModel(const std::string& name) {
  return quor::AcousticModelMaker::MakeFromBinaryFile(KitDir() + "/" + name);
}

// A builder over the kit's phones, its lexicon plus `extra_lexicon`, and model `model`.
inline std::unique_ptr<quor::KwsrGraphBuilder> KitBuilder(const std::string& model = "mono1",
                                                          const std::string& extra_lexicon = "") {
  std::istringstream lexicon(testing_support::ReadFile(KitDir() + "/lexicon.txt") + extra_lexicon);
  std::ifstream phones(KitDir() + "/phones.txt");
  std::ifstream tree(KitDir() + "/" + model + ".tree", std::ios::binary);
  std::ifstream mdl(KitDir() + "/" + model + ".mdl", std::ios::binary);
  return std::unique_ptr<quor::KwsrGraphBuilder>(
      new quor::KwsrGraphBuilder(lexicon, phones, tree, mdl, 0.1f));
}

// `keywords` over the kit's fillers (or `fillers`), built by `builder`.
inline std::unique_ptr<quor::KwsrGraph> KitGraph(quor::KwsrGraphBuilder* builder,
                                                 const std::string& keywords,
                                                 const std::string& exclusive = "",
                                                 const std::string* fillers = nullptr) {
  std::istringstream k(keywords);
  std::istringstream f(fillers != nullptr ? *fillers
                                          : testing_support::ReadFile(KitDir() + "/fillers.json"));
  return builder->Build(k, f, exclusive, false, quor::KwsrRecognizerOptions());
}

// A hand-made graph: node 0 is the start and final node; arcs (from, to, ilabel, olabel,
// weight); output symbols in id order; the keyword list names its keywords.
struct HandArc {
  int from;
  int to;
  int ilabel;
  int olabel;
  float weight;
};

inline std::unique_ptr<quor::KwsrGraph> HandGraph(int nodes, const std::vector<HandArc>& arcs,
                                                  const std::vector<std::string>& symbols,
                                                  const std::vector<std::string>& keywords,
                                                  int last_filler_node, int keyword_end_node) {
  quor::XGraph graph;
  std::vector<quor::XNode*> n;
  for (int i = 0; i < nodes; ++i) {
    n.push_back(graph.AddNode());
    n.back()->id = i;
  }
  n[0]->start = true;
  n[0]->final = true;
  for (const HandArc& a : arcs) graph.AddArc(n[a.from], n[a.to], a.ilabel, a.olabel, a.weight);
  std::map<std::string, int> table;
  for (size_t i = 0; i < symbols.size(); ++i) table[symbols[i]] = static_cast<int>(i);
  quor::Wfst* wfst = new quor::Wfst;
  EXPECT_EQ(wfst->Init(&graph, nullptr, new quor::WfstSymbolTable(table)), 0);
  std::vector<quor::Keyword> list;
  for (const std::string& name : keywords) {
    quor::Keyword k;
    k.id = static_cast<int>(list.size());
    k.name = name;
    list.push_back(k);
  }
  return std::unique_ptr<quor::KwsrGraph>(
      new quor::KwsrGraph(wfst, last_filler_node, keyword_end_node, 1, {5}, {}, list));
}

// Options of the kit runs: kws mode on, everything else at its default.
inline quor::WfstDecoderOptions KwsOptions() {
  quor::WfstDecoderOptions options;
  options.kws_mode = true;
  return options;
}

// Decodes a whole table in one utterance and returns every detection (owned by the caller
// through the vector of unique pointers).
inline std::vector<std::unique_ptr<quor::KwsrDetection>> DecodeAll(quor::WfstDecoder* decoder,
                                                                   ScriptedScorer* scorer,
                                                                   const ScoreTable& table) {
  scorer->SetTable(table);
  decoder->BeginUtterance();
  std::vector<quor::KwsrDetection*> raw;
  decoder->ProcessFrames(static_cast<int>(table.size()), &raw);
  decoder->EndUtterance();
  std::vector<std::unique_ptr<quor::KwsrDetection>> owned;
  for (quor::KwsrDetection* d : raw) owned.emplace_back(d);
  return owned;
}

}  // namespace kwsr_decoder_test

#endif  // TESTS_COMMON_ENGINE_CORE_KWSR_WFST_DECODER_TEST_UTIL_H_
