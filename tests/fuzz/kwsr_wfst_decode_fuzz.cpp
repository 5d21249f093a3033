// A keyword list from arbitrary bytes compiled with the keyword test kit and decoded over 50
// scripted frames. Input: one byte of switches, the keyword-list JSON up to a zero byte, then
// one byte per (frame, pdf) of the kit's five-pdf model, read as the log-score -byte / 8
// (missing bytes score -20). Every detection must name a keyword of the list and span frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "convsdk/utils/log.h"

namespace {

constexpr int kFrames = 50;
constexpr int kPdfs = 5;

// Scores from the input bytes. Like the decoder tests' scorer, it also takes a network
// scorer's window calls, so no member is marked override.
class ByteScorer : public quor::AcousticModelScorer {
 public:
  ByteScorer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int NumPdfs() const { return kPdfs; }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  float GetFrameScore(int frame, int pdf) {
    if (frame < 0 || pdf < 0 || pdf >= kPdfs) return -1.0e10f;
    const size_t i = static_cast<size_t>(frame) * kPdfs + static_cast<size_t>(pdf);
    return i < size_ ? -static_cast<float>(data_[i]) / 8.0f : -20.0f;
  }
  const float* GetFrameScores(int) { return nullptr; }
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  int BeginUtterance() { return 0; }
  int EndUtterance() { return 0; }
  void ClearBuff() {}

 private:
  const uint8_t* data_;
  size_t size_;
};

quor::KwsrGraphBuilder* Builder() {
  static quor::KwsrGraphBuilder* builder = [] {
    const std::string kit = KWS_KIT_DIR;
    std::ifstream lexicon(kit + "/lexicon.txt");
    std::ifstream phones(kit + "/phones.txt");
    std::ifstream tree(kit + "/mono1.tree", std::ios::binary);
    std::ifstream mdl(kit + "/mono1.mdl", std::ios::binary);
    return new quor::KwsrGraphBuilder(lexicon, phones, tree, mdl, 0.1f);
  }();
  return builder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 4096 || Builder()->GetAcousticModel() == nullptr) return 0;
  const uint8_t switches = data[0];
  const uint8_t* json_begin = data + 1;
  const uint8_t* json_end =
      static_cast<const uint8_t*>(memchr(json_begin, 0, size - 1));
  if (json_end == nullptr) json_end = data + size;
  const std::string json(reinterpret_cast<const char*>(json_begin), json_end - json_begin);
  const uint8_t* scores = json_end < data + size ? json_end + 1 : data + size;

  quor::KwsrRecognizerOptions build_options;
  if (switches & 0x10) build_options.keyword_cdphone_ext_opt = "APPROX_CDPHONE_EXT";
  if (switches & 0x20) build_options.fillers_cdphone_ext = "SILCONTEXT_HYP_EXT";
  std::istringstream keywords(json);
  std::istringstream fillers(R"({"word_list":[{"name":"GBG"}]})");
  std::unique_ptr<quor::KwsrGraph> graph = Builder()->Build(keywords, fillers, "c", false, build_options);
  if (!graph) return 0;

  quor::WfstDecoderOptions options;
  options.kws_mode = (switches & 0x01) == 0;
  if (switches & 0x02) {
    options.fast_wuw_tail_frm_num_do_sil_det = 3;
    options.fast_wuw_tail_sil_frm_num = 2;
  }
  if (switches & 0x04) {
    options.wuw_head_frm_num_do_sil_det = 5;
    options.wuw_head_sil_frm_num = 3;
  }
  if (switches & 0x08) options.debug_mode = true;
  if (switches & 0x40) options.max_active = 3;
  if (switches & 0x80) options.tany_speech_beg_offset = -4;
  ByteScorer scorer(scores, static_cast<size_t>(data + size - scores));
  int64_t now = 0;
  quor::WfstDecoder decoder(options, graph.get(), Builder()->GetAcousticModel(), &scorer,
                            [&now] { return now += 400; });
  std::vector<quor::KwsrDetection*> detections;
  for (int utterance = 0; utterance < 2; ++utterance) {
    decoder.BeginUtterance();
    decoder.ProcessFrames(kFrames / 2, &detections);
    decoder.ProcessFrames(kFrames - kFrames / 2, &detections);
    decoder.GetAsrResult();
    decoder.GetAlignResult();
    decoder.ProcessDetectionsDcdPath(&detections, true);
    decoder.EndUtterance();
  }
  for (quor::KwsrDetection* d : detections) {
    if (d->keyword_id < 0 || static_cast<size_t>(d->keyword_id) >= graph->Keywords().size() ||
        d->duration_frames <= 0) {
      __builtin_trap();
    }
    delete d;
  }
  return 0;
}
