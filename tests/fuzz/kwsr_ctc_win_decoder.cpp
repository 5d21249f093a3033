// The CTC window decoder over arbitrary keywords, window options and posteriors. Input: window
// length byte, shift byte (both taken as given, out-of-range values included), a switch byte,
// a chunk byte, a keyword count byte, then per keyword a token count, its token bytes (pdf =
// byte % 7, so some name no pdf of the five) and a threshold byte; the rest are posteriors, one
// byte per (frame, pdf) as byte / 255. Every detection must name a usable keyword, with frames
// in order and a score in [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/ctc_win_decoder.h"
#include "convsdk/utils/log.h"

namespace {

constexpr int kPdfs = 5;

class BytePosteriors : public quor::AcousticModelScorer {
 public:
  BytePosteriors(const uint8_t* data, size_t size) {
    const size_t frames = size / kPdfs;
    scores_.resize(frames * kPdfs);
    for (size_t i = 0; i < scores_.size(); ++i) scores_[i] = data[i] / 255.0f;
  }
  int Frames() const { return static_cast<int>(scores_.size() / kPdfs); }
  int NumPdfs() const { return kPdfs; }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  float GetFrameScore(int frame, int pdf) {
    const float* s = GetFrameScores(frame);
    return s != nullptr && pdf >= 0 && pdf < kPdfs ? s[pdf] : 0.0f;
  }
  // Frames past the input cannot be scored.
  const float* GetFrameScores(int frame) {
    return frame >= 0 && frame < Frames() ? scores_.data() + static_cast<size_t>(frame) * kPdfs
                                          : nullptr;
  }
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  int BeginUtterance() { return 0; }
  int EndUtterance() { return 0; }
  void ClearBuff() {}

 private:
  std::vector<float> scores_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 5 || size > 8192) return 0;
  size_t at = 0;
  quor::CtcWinDecoderOptions options;
  options.ctc_frame_len = static_cast<int>(data[at++]) - 8;
  options.ctc_shift_frame = static_cast<int>(data[at++]) - 8;
  const uint8_t switches = data[at++];
  options.kws_mode = (switches & 0x01) == 0;
  options.ctc_print_score = (switches & 0x02) != 0;
  const int chunk = 1 + data[at++] % 64;
  const int num_keywords = data[at++] % 8;

  std::vector<quor::Keyword> keywords;
  std::vector<std::vector<int32_t>> tokens;
  for (int k = 0; k < num_keywords && at < size; ++k) {
    const int count = data[at++] % 6;
    tokens.emplace_back();
    for (int i = 0; i < count && at < size; ++i) tokens.back().push_back(data[at++] % 7);
    quor::Keyword kw;
    kw.name = "K" + std::to_string(k);
    const uint8_t t = at < size ? data[at++] : 0;
    kw.threshold1 = t / 255.0f;
    kw.self_define = (t & 0x01) != 0 && (switches & 0x04) != 0;
    kw.activation = (t & 0x02) == 0 || (switches & 0x08) == 0;
    kw.min_dur = (switches & 0x10) ? 0.05f : 0.0f;
    kw.max_dur = (switches & 0x20) ? 0.2f : 10.0f;
    keywords.push_back(kw);
  }
  // Fewer token lists than keywords now and then.
  if ((switches & 0x40) && !tokens.empty()) tokens.pop_back();
  quor::KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
  graph.MutableKeywordPdfs() = tokens;
  BytePosteriors scorer(data + at, size - at);

  quor::CtcWinDecoder decoder(options, &graph, nullptr, &scorer);
  std::vector<quor::KwsrDetection*> detections;
  for (int utterance = 0; utterance < 2; ++utterance) {
    decoder.BeginUtterance();
    // One frame past the input now and then: a frame the scorer cannot score.
    const int total = scorer.Frames() + ((switches & 0x80) ? 1 : 0);
    for (int done = 0; done < total; done += chunk) {
      decoder.ProcessFrames(std::min(chunk, total - done), &detections);
    }
    decoder.LastProcessFrames();
    decoder.ProcessDetectionsDcdPath(&detections, true);
    decoder.EndUtterance();
  }
  for (quor::KwsrDetection* d : detections) {
    const bool bad_id = d->keyword_id < 0 || static_cast<size_t>(d->keyword_id) >= tokens.size() ||
                        tokens[d->keyword_id].empty();
    if (bad_id || d->start_time > d->spot_time || d->duration_frames < 0 ||
        !(d->pam >= 0.0f && d->pam <= 1.0f)) {
      __builtin_trap();
    }
    delete d;
  }
  return 0;
}
