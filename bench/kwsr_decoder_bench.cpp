// The keyword graph builder compiles a list whenever a grammar changes; the WFST decoder runs
// once per 10 ms feature frame. Both over the keyword test kit: 20 keywords of four words and
// the filler loop, three-state phone models, random log-scores (fixed seed).

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "convsdk/utils/log.h"

namespace {

const std::string kKit = KWS_KIT_DIR;
constexpr int kFrames = 6000;  // one minute of frames, then a new utterance

// Log-scores from a fixed table. It also takes a network scorer's window and normalisation
// calls (no-ops), so no member is marked override.
class TableScorer : public quor::AcousticModelScorer {
 public:
  TableScorer(int pdfs, int frames) : pdfs_(pdfs), scores_(static_cast<size_t>(pdfs) * frames) {
    std::mt19937 rng(35);
    std::uniform_real_distribution<float> score(-20.0f, 0.0f);
    for (float& s : scores_) s = score(rng);
  }
  int NumPdfs() const { return pdfs_; }
  float GetFrameScore(int frame, int pdf) {
    return scores_[static_cast<size_t>(frame % kFrames) * pdfs_ + pdf];
  }
  const float* GetFrameScores(int frame) {
    return &scores_[static_cast<size_t>(frame % kFrames) * pdfs_];
  }
  int BeginUtterance() { return 0; }
  int EndUtterance() { return 0; }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  void ClearBuff() {}

 private:
  int pdfs_;
  std::vector<float> scores_;
};

std::unique_ptr<quor::KwsrGraphBuilder> MakeBuilder() {
  std::ifstream lexicon(kKit + "/lexicon.txt");
  std::ifstream phones(kKit + "/phones.txt");
  std::ifstream tree(kKit + "/mono3.tree", std::ios::binary);
  std::ifstream mdl(kKit + "/mono3.mdl", std::ios::binary);
  return std::unique_ptr<quor::KwsrGraphBuilder>(
      new quor::KwsrGraphBuilder(lexicon, phones, tree, mdl, 0.1f));
}

// 20 distinct keywords of four words each from A, B, C and BC (which has two pronunciations).
std::string KeywordList() {
  const char* words[] = {"A", "B", "C", "BC"};
  std::string text = R"({"word_list":[)";
  for (int k = 0; k < 20; ++k) {
    int code = k * 13 % 256;  // four base-4 digits, distinct for every k
    std::string name;
    for (int w = 0; w < 4; ++w, code /= 4) name += std::string(w > 0 ? " " : "") + words[code % 4];
    text += std::string(k > 0 ? "," : "") + R"({"name":")" + name + R"(","threshold1":-0.5})";
  }
  return text + "]}";
}

std::unique_ptr<quor::KwsrGraph> Build(quor::KwsrGraphBuilder* builder) {
  std::istringstream keywords(KeywordList());
  std::istringstream fillers(R"({"word_list":[{"name":"GBG"}]})");
  return builder->Build(keywords, fillers, "", false, quor::KwsrRecognizerOptions());
}

void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

void BM_BuildKeywordGraph(benchmark::State& state) {
  Quiet();
  std::unique_ptr<quor::KwsrGraphBuilder> builder = MakeBuilder();
  for (auto _ : state) {
    std::unique_ptr<quor::KwsrGraph> graph = Build(builder.get());
    benchmark::DoNotOptimize(graph.get());
  }
}
BENCHMARK(BM_BuildKeywordGraph)->Unit(benchmark::kMicrosecond);

// One frame of search and keyword decision per iteration; items are frames.
void BM_DecodeFrame(benchmark::State& state) {
  Quiet();
  std::unique_ptr<quor::KwsrGraphBuilder> builder = MakeBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = Build(builder.get());
  if (graph == nullptr) {
    state.SkipWithError("no graph");
    return;
  }
  const quor::AcousticModel* am = builder->GetAcousticModel();
  TableScorer scorer(am->NumPdfs(), kFrames);
  quor::WfstDecoderOptions options;
  options.kws_mode = true;
  quor::WfstDecoder decoder(options, graph.get(), am, &scorer);
  decoder.BeginUtterance();
  std::vector<quor::KwsrDetection*> detections;
  for (auto _ : state) {
    if (decoder.CurFrame() + 1 >= kFrames) decoder.BeginUtterance();
    decoder.ProcessFrames(1, &detections);
    for (quor::KwsrDetection* d : detections) delete d;
    detections.clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["graph_states"] = static_cast<double>(graph->GetWfst()->NumNodes());
  state.counters["active_tokens"] = decoder.NumActiveTokens();
}
BENCHMARK(BM_DecodeFrame);

}  // namespace
