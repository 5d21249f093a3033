// Pronunciations into phone models: the weights of every arc, the windows each context form
// asks the acoustic model for, and the pronunciations that build nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "convsdk/utils/json_utils.h"
#include "support/conv_log_collector.h"
#include "support/kws_graph_text.h"
#include "support/temp_dir.h"

namespace {

using quor::AcousticModel;
using quor::KwsrGraph;
using quor::KwsrGraphBuilder;
using quor::XArc;
using quor::XGraph;
using quor::XNode;
using testing_support::ConvLogCollector;
using Window = std::vector<unsigned short>;

const std::string kKit = KWS_KIT_DIR;
// Kit phone ids.
constexpr unsigned short kSil = 1, kA = 2, kB = 3, kC = 4, kG = 5;

// A real model that records every window it is asked for.
class SpyAcousticModel : public AcousticModel {
 public:
  explicit SpyAcousticModel(std::unique_ptr<AcousticModel> inner, std::vector<Window>* windows)
      : inner_(std::move(inner)), windows_(windows) {}
  void GetHMM(const std::vector<unsigned short>& phones, quor::PhysicalHmm& hmm) const override {
    windows_->push_back(phones);
    inner_->GetHMM(phones, hmm);
  }
  int GetFeatDim() const override { return inner_->GetFeatDim(); }
  void ReadBinary(const char* base) override { inner_->ReadBinary(base); }
  void ReadBinary(std::istream& tree, std::istream& mdl) override { inner_->ReadBinary(tree, mdl); }
  void Output(const char* base, bool binary) const override { inner_->Output(base, binary); }
  int ContextSize() const override { return inner_->ContextSize(); }
  int CentralPhonePosition() const override { return inner_->CentralPhonePosition(); }
  int NumPdfs() const override { return inner_->NumPdfs(); }
  int NumPhones() const override { return inner_->NumPhones(); }
  int SelfLoopOfSrcHmmState(int t) const override { return inner_->SelfLoopOfSrcHmmState(t); }
  int TransitionIdToPhone(int t) const override { return inner_->TransitionIdToPhone(t); }
  int TransitionIdToPdfClass(int t) const override { return inner_->TransitionIdToPdfClass(t); }
  int TransitionIdToHmmState(int t) const override { return inner_->TransitionIdToHmmState(t); }
  int TransitionIdToTransitionState(int t) const override {
    return inner_->TransitionIdToTransitionState(t);
  }
  int TransitionIdToTransitionIndex(int t) const override {
    return inner_->TransitionIdToTransitionIndex(t);
  }
  int TransitionIdToPdf(int t) const override { return inner_->TransitionIdToPdf(t); }
  bool IsSelfLoop(int t) const override { return inner_->IsSelfLoop(t); }
  bool NotBackSkip(int t) const override { return inner_->NotBackSkip(t); }
  bool IsLeftRight(int t) const override { return inner_->IsLeftRight(t); }
  int NumTransitionIds() const override { return inner_->NumTransitionIds(); }
  float GetTransitionProb(int t) const override { return inner_->GetTransitionProb(t); }
  float GetTransitionLogProb(int t) const override { return inner_->GetTransitionLogProb(t); }
  int GetMaxEmittingState() const override { return inner_->GetMaxEmittingState(); }

 private:
  std::unique_ptr<AcousticModel> inner_;
  std::vector<Window>* windows_;
};

class UnitFormsTest : public ::testing::Test {
 protected:
  // A builder over the kit's phones and lexicon (plus `extra` lines) and the model `name`,
  // whose windows land in windows_.
  void MakeBuilder(const std::string& name, const std::string& extra = "") {
    std::istringstream lexicon(testing_support::ReadFile(kKit + "/lexicon.txt") + extra);
    std::ifstream phones(kKit + "/phones.txt");
    std::unique_ptr<AcousticModel> am = quor::AcousticModelMaker::MakeFromBinaryFile(kKit + "/" + name);
    ASSERT_NE(am, nullptr);
    builder_.reset(new KwsrGraphBuilder(
        lexicon, phones, std::unique_ptr<AcousticModel>(new SpyAcousticModel(std::move(am), &windows_)),
        0.1f));
  }

  // A pronunciation of the given phones (kept alive by the fixture).
  const quor::LexUnit& Unit(const Window& phones) {
    phone_store_.push_back(phones);
    unit_.num_phones = static_cast<uint16_t>(phone_store_.back().size());
    unit_.phones = phone_store_.back().data();
    unit_.id = -1;
    return unit_;
  }

  // Pdf of the first and last emitting state of the model a transition id belongs to.
  int Pdf(int trans_id) const { return builder_->GetAcousticModel()->TransitionIdToPdf(trans_id); }

  std::unique_ptr<KwsrGraphBuilder> builder_;
  std::vector<Window> windows_;
  std::vector<Window> phone_store_{};
  quor::LexUnit unit_;
};

// Outgoing arcs of a node, in insertion order.
std::vector<XArc*> Out(const XNode* node) {
  std::vector<XArc*> arcs;
  for (XArc* a = XGraph::FirstOutArc(node); a != nullptr; a = XGraph::NextOutArc(node, a)) {
    arcs.push_back(a);
  }
  return arcs;
}

// The arcs of a node that enter another node (not self-loops).
std::vector<XArc*> Forward(const XNode* node) {
  std::vector<XArc*> arcs;
  for (XArc* a : Out(node)) {
    if (a->to != node) arcs.push_back(a);
  }
  return arcs;
}

// With lm 2.0 and am 0.5 over the three-state model: every entry arc of a two-phone
// pronunciation carries 2.0 / 2 / 3 + 0.5 + 0.1 log P(t), every self-loop 0.5 + 0.1 log P(t),
// with log P from the Python table of the model's transitions.
TEST_F(UnitFormsTest, WeightsOfEveryArc) {
  MakeBuilder("mono3");
  convjson::Value table;
  ASSERT_TRUE(convsdk::json::Parse(
      testing_support::ReadFile(kKit + "/expected/mono3_transitions.json"), &table));
  std::istringstream keywords(R"({"word_list":[{"name":"BC","lm_boost":2.0,"am_boost":0.5}]})");
  std::istringstream fillers;
  std::unique_ptr<KwsrGraph> graph = builder_->Build(keywords, fillers, "", false, {});
  ASSERT_NE(graph, nullptr);
  const quor::Wfst& wfst = *graph->GetWfst();
  int entries = 0, self_loops = 0, ends = 0;
  for (uint64_t n = 0; n < wfst.NumNodes(); ++n) {
    const quor::WfstNode* node = wfst.GetNode(static_cast<int>(n));
    for (int a = 0; a < node->num_arcs; ++a) {
      const quor::WfstArc* arc = wfst.GetArc(node->first_arc + a);
      if (arc->next_node <= graph->KeywordEndNode()) {
        if (static_cast<int>(n) > graph->KeywordEndNode()) {
          EXPECT_EQ(arc->ilabel, 0);
          EXPECT_EQ(arc->weight, 0.0f);
          ++ends;
        }
        continue;
      }
      const convjson::Value& t = table[std::to_string(arc->ilabel)];
      ASSERT_TRUE(t.isObject()) << arc->ilabel;
      const double log_p = t["log_prob"].asDouble();
      if (t["self_loop"].asBool()) {
        EXPECT_EQ(arc->next_node, static_cast<int>(n));
        EXPECT_NEAR(arc->weight, 0.5 + 0.1 * log_p, 1e-6) << arc->ilabel;
        ++self_loops;
      } else {
        EXPECT_NE(arc->next_node, static_cast<int>(n));
        EXPECT_NEAR(arc->weight, 2.0 / 2 / 3 + 0.5 + 0.1 * log_p, 1e-6) << arc->ilabel;
        ++entries;
      }
    }
  }
  // Two pronunciations of two phones of three states.
  EXPECT_EQ(entries, 12);
  EXPECT_EQ(self_loops, 12);
  EXPECT_EQ(ends, 2);
}

TEST_F(UnitFormsTest, SilenceContextPadsWithSilence) {
  MakeBuilder("tri3");
  quor::KwsrRecognizerOptions options;
  options.fillers_cdphone_ext = "SILCONTEXT_HYP_EXT";
  options.keyword_cdphone_ext_opt = "SILCONTEXT_HYP_EXT";
  std::istringstream keywords(R"({"word_list":[{"name":"BC"}]})");
  std::istringstream fillers(R"({"word_list":[{"name":"GBG"}]})");
  std::unique_ptr<KwsrGraph> graph = builder_->Build(keywords, fillers, "", false, options);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(windows_, (std::vector<Window>{{kSil, kSil, kSil},
                                           {kSil, kG, kSil},
                                           {kSil, kB, kC},
                                           {kB, kC, kSil},
                                           {kSil, kC, kB},
                                           {kC, kB, kSil}}));
  // The tree answers the windows: b after sil starts in pdf 8, c before sil ends in pdf 16.
  const quor::Wfst& wfst = *graph->GetWfst();
  const quor::WfstNode* start = wfst.GetNode(0);
  std::vector<int> first_pdfs;
  for (int a = 0; a < start->num_arcs; ++a) {
    first_pdfs.push_back(Pdf(wfst.GetArc(start->first_arc + a)->ilabel));
  }
  EXPECT_EQ(first_pdfs, (std::vector<int>{0, 18, 8, 13}));
}

// Over a width-1 tree the context forms have no neighbours to model: one-phone windows, so the
// graph equals the monophone one.
TEST_F(UnitFormsTest, ContextFormsOverAWidthOneTreeUseOnePhoneWindows) {
  MakeBuilder("mono1");
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    quor::KwsrRecognizerOptions options;
    if (i == 1) {
      options.fillers_cdphone_ext = "SILCONTEXT_HYP_EXT";
      options.keyword_cdphone_ext_opt = "SILCONTEXT_HYP_EXT";
    }
    windows_.clear();
    std::istringstream keywords(R"({"word_list":[{"name":"BC"}]})");
    std::istringstream fillers(R"({"word_list":[{"name":"GBG"}]})");
    std::unique_ptr<KwsrGraph> graph = builder_->Build(keywords, fillers, "", false, options);
    ASSERT_NE(graph, nullptr);
    texts[i] = testing_support::KwsGraphText(*graph);
    EXPECT_EQ(windows_, (std::vector<Window>{{kSil}, {kG}, {kB}, {kC}, {kC}, {kB},  // the build
                                             {kB}, {kC}, {kC}, {kB}}));  // keyword pdfs
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(UnitFormsTest, MonophoneAndSilenceContextOfAPronunciationWithoutPhones) {
  MakeBuilder("mono1");
  for (auto form : {quor::kMonophoneExt, quor::kSilContextExt}) {
    XGraph* graph = builder_->BeginGraph();
    XNode* from = builder_->NewNode();
    XNode* to = builder_->NewNode();
    if (form == quor::kMonophoneExt) {
      builder_->BuildMonophoneLexUnit(from, to, Unit({}), 7, 1.0f, 1.0f);
    } else {
      builder_->BuildSilContextLexUnit(from, to, Unit({}), 7, 1.0f, 1.0f);
    }
    ASSERT_EQ(graph->NumArcs(), 1u);
    const XArc* arc = graph->FirstArc();
    EXPECT_EQ(arc->from, from);
    EXPECT_EQ(arc->to, to);
    EXPECT_EQ(arc->ilabel, 0);
    EXPECT_EQ(arc->olabel, 7);
    EXPECT_EQ(arc->weight, 0.0f);
    builder_->EndGraph();
  }
  EXPECT_TRUE(windows_.empty());
}

// Three phones with left {a, b} and right {c, g}: the main chain in a and c; a model of the
// first phone after b that joins the chain at the end of phone 1 with phone 1's last entry
// arc; a model of the last phone before g that leaves the chain at the end of phone 1.
TEST_F(UnitFormsTest, ApproximateContextOfThreePhones) {
  MakeBuilder("tri3");
  XGraph* graph = builder_->BeginGraph();
  XNode* from = builder_->NewNode();
  XNode* to = builder_->NewNode();
  builder_->BuildApproxContextLexUnit(from, to, Unit({kG, kA, kB}), 9, 3.0f, 0.25f, {kA, kB},
                                      {kC, kG});
  EXPECT_EQ(windows_, (std::vector<Window>{{kA, kG, kA},
                                           {kG, kA, kB},
                                           {kA, kB, kC},
                                           {kB, kG, kA},
                                           {kA, kB, kG}}));
  // Nodes: from 0, to 1, chain 2-10 (three states per phone), extra first phone 11-13,
  // extra last phone 14-16.
  ASSERT_EQ(graph->NumNodes(), 17u);
  std::vector<XNode*> n;
  for (XNode* node = graph->FirstNode(); node != nullptr; node = graph->NextNode(node)) {
    n.push_back(node);
  }
  XNode* end_of_1 = n[7];
  // The main chain's end and the extra last phone's end carry the olabel into `to`.
  for (XNode* end : {n[10], n[16]}) {
    const std::vector<XArc*> out = Forward(end);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->to, to);
    EXPECT_EQ(out[0]->olabel, 9);
    EXPECT_EQ(out[0]->ilabel, 0);
  }
  // Phone 1's last entry arc, copied from the extra first phone's end.
  const std::vector<XArc*> into_last_state_of_1 = Forward(n[6]);
  ASSERT_EQ(into_last_state_of_1.size(), 1u);
  const XArc* captured = into_last_state_of_1[0];
  EXPECT_EQ(captured->to, end_of_1);
  const std::vector<XArc*> join = Forward(n[13]);
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0]->to, end_of_1);
  EXPECT_EQ(join[0]->ilabel, captured->ilabel);
  EXPECT_EQ(join[0]->olabel, captured->olabel);
  EXPECT_EQ(join[0]->weight, captured->weight);
  // The extra models' first states: from `from` and from the end of phone 1.
  std::vector<XNode*> from_start;
  for (XArc* a : Forward(from)) from_start.push_back(a->to);
  EXPECT_EQ(from_start, (std::vector<XNode*>{n[2], n[11]}));
  std::vector<XNode*> from_end_of_1;
  for (XArc* a : Forward(end_of_1)) from_end_of_1.push_back(a->to);
  EXPECT_EQ(from_end_of_1, (std::vector<XNode*>{n[8], n[14]}));
  // lm 3.0 over 3 phones of 3 states on each entry arc, am 0.25 on every arc.
  const AcousticModel& am = *builder_->GetAcousticModel();
  for (XArc* a = graph->FirstArc(); a != nullptr; a = graph->NextArc(a)) {
    if (a->ilabel == 0) continue;
    const float expected = 0.1f * am.GetTransitionLogProb(a->ilabel) + 0.25f +
                           (a->from == a->to ? 0.0f : 3.0f / 3 / 3);
    EXPECT_FLOAT_EQ(a->weight, expected);
  }
  builder_->EndGraph();
}

TEST_F(UnitFormsTest, ApproximateContextOfOneAndTwoPhones) {
  MakeBuilder("tri3");
  XGraph* graph = builder_->BeginGraph();
  XNode* from = builder_->NewNode();
  XNode* to = builder_->NewNode();
  // One phone, left {a, b}, right {c}: two separate models.
  builder_->BuildApproxContextLexUnit(from, to, Unit({kG}), 4, 0.0f, 0.0f, {kA, kB}, {kC});
  EXPECT_EQ(windows_, (std::vector<Window>{{kA, kG, kC}, {kB, kG, kC}}));
  EXPECT_EQ(graph->NumNodes(), 2u + 2 * 3);
  EXPECT_EQ(Forward(from).size(), 2u);
  int into_to = 0;
  for (XArc* a = graph->FirstArc(); a != nullptr; a = graph->NextArc(a)) into_to += a->to == to;
  EXPECT_EQ(into_to, 2);
  // Two phones: one chain of two models per (left, right) pair.
  windows_.clear();
  builder_->BuildApproxContextLexUnit(from, to, Unit({kG, kA}), 4, 0.0f, 0.0f, {kB}, {kC, kSil});
  EXPECT_EQ(windows_, (std::vector<Window>{{kB, kG, kA}, {kG, kA, kC}, {kB, kG, kA}, {kG, kA, kSil}}));
  EXPECT_EQ(graph->NumNodes(), 2u + 2 * 3 + 4 * 3);
  // Empty neighbour lists build nothing.
  windows_.clear();
  builder_->BuildApproxContextLexUnit(from, to, Unit({kG}), 4, 0.0f, 0.0f, {}, {kC});
  builder_->BuildApproxContextLexUnit(from, to, Unit({kG, kA}), 4, 0.0f, 0.0f, {kB}, {});
  EXPECT_TRUE(windows_.empty());
  EXPECT_EQ(graph->NumNodes(), 2u + 2 * 3 + 4 * 3);
  builder_->EndGraph();
}

TEST_F(UnitFormsTest, ApproximateContextWithoutNeighboursFallsBackToSilence) {
  MakeBuilder("tri3");
  builder_->BeginGraph();
  XNode* from = builder_->NewNode();
  XNode* to = builder_->NewNode();
  builder_->BuildApproxContextLexUnit(from, to, Unit({kA, kB, kC}), 4, 0.0f, 0.0f, {}, {});
  EXPECT_EQ(windows_, (std::vector<Window>{{kSil, kA, kB}, {kA, kB, kC}, {kB, kC, kSil}}));
  builder_->EndGraph();
}

TEST_F(UnitFormsTest, MainKeywordsTakeEveryPhoneButTheLastAsRightContext) {
  MakeBuilder("tri3");
  quor::KwsrRecognizerOptions options;
  options.keyword_cdphone_ext_opt = "APPROX_CDPHONE_EXT";
  std::istringstream keywords(R"({"word_list":[{"name":"A","is_main":true},{"name":"C"}]})");
  std::istringstream fillers;
  windows_.clear();
  ASSERT_NE(builder_->Build(keywords, fillers, "", false, options), nullptr);
  // The silence word is refused in the monophone form over the width-3 tree (first window);
  // then "A" with right ids 0 .. 4 (the phone set's last symbol, g, is left out), then "C".
  ASSERT_EQ(windows_.size(), 1u + 5 + 1);
  for (unsigned short r = 0; r < 5; ++r) EXPECT_EQ(windows_[1 + r], (Window{kSil, kA, r}));
  EXPECT_EQ(windows_[6], (Window{kSil, kC, kSil}));
}

TEST_F(UnitFormsTest, UnsupportedAndRefusedPronunciationsBuildNothing) {
  ConvLogCollector log;
  MakeBuilder("tri3");
  quor::KwsrRecognizerOptions options;
  options.keyword_cdphone_ext_opt = "FULLCONTEXT_EXT";
  options.fillers_cdphone_ext = "SILCONTEXT_HYP_EXT";
  std::istringstream keywords(R"({"word_list":[{"name":"BC"}]})");
  std::istringstream fillers;
  std::unique_ptr<KwsrGraph> graph = builder_->Build(keywords, fillers, "", false, options);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(log.Count("not support the full context ext"), 2);  // once per pronunciation
  EXPECT_EQ(graph->GetWfst()->NumNodes(), 5u);  // start, three silence states, end node
  // The monophone form over the width-3 tree: every window is refused, one line per
  // pronunciation, and no node is made for it.
  log.Clear();
  XGraph* x = builder_->BeginGraph();
  XNode* from = builder_->NewNode();
  XNode* to = builder_->NewNode();
  builder_->BuildWord(from, to, "BC", 3, 0.0f, 0.0f, {kSil}, {kSil}, quor::kMonophoneExt);
  EXPECT_EQ(x->NumNodes(), 2u);
  EXPECT_EQ(x->NumArcs(), 0u);
  EXPECT_EQ(log.Count("has no HMM for the phone window"), 2);
  // A phone the model does not know ends a silence-context pronunciation the same way, even
  // after phones that it knows.
  builder_->BuildSilContextLexUnit(from, to, Unit({kA, quor::kUnknownPhoneId}), 3, 0.0f, 0.0f);
  EXPECT_EQ(x->NumNodes(), 2u);
  // The approximate form has nothing to build for a pronunciation without phones.
  builder_->BuildApproxContextLexUnit(from, to, Unit({}), 3, 0.0f, 0.0f, {kA}, {kB});
  EXPECT_EQ(x->NumArcs(), 0u);
  EXPECT_EQ(log.Count("has no approximate context form"), 1);
  // BuildPhone over a one-phone window of the width-3 tree leaves the entry node.
  EXPECT_EQ(builder_->BuildPhone(from, kA, 0.0f, 0.0f), from);
  builder_->EndGraph();
}

TEST_F(UnitFormsTest, CdPhoneCapturesTheLastEntryArc) {
  MakeBuilder("mono3");
  XGraph* graph = builder_->BeginGraph();
  XNode* entry = builder_->NewNode();
  XArc* captured = nullptr;
  XNode* last = builder_->BuildCdPhone(entry, {kB}, 0.6f, 0.0f, &captured);
  ASSERT_EQ(graph->NumNodes(), 4u);
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->to, last);
  EXPECT_EQ(last->id, 3);
  EXPECT_EQ(Pdf(captured->ilabel), 3 * (kB - 1) + 2);  // the third state's pdf
  EXPECT_EQ(builder_->BuildPhone(last, kC, 0.0f, 0.0f)->id, 6);
  builder_->EndGraph();
}

}  // namespace
