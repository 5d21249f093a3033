#ifndef COMMON_ENGINE_CORE_KWSR_CTC_PREFIX_DECODER_H_
#define COMMON_ENGINE_CORE_KWSR_CTC_PREFIX_DECODER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/kwsr/ctc_beam_search.h"
#include "common/engine_core/kwsr/decoder.h"
#include "common/engine_core/kwsr/decoder_score_file.h"
#include "common/engine_core/kwsr/decoder_options.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/lex/phone_set.h"

namespace quor {

// Keyword decoder for CTC acoustic models whose scores are class posteriors (class 0 the
// blank): every frame advances a CTC prefix beam search, and after every batch of frames the
// best prefixes are searched for a keyword's token sequence. A hit is scored from the peak
// posteriors of its tokens: the square root of their product.
//
// The graph (its keyword list and per-keyword pdf lists) and the scorer are not owned and must
// outlive the decoder; keyword parameters are read at every decision. Keywords with an empty
// token list are never searched for. One thread at a time.
class CtcPrefixDecoder : public Decoder {
 public:
  // One pronunciation of a keyword.
  struct CtcKeywordInfo {
    int32_t keyword = -1;          // index in the graph's keyword list
    std::vector<int32_t> tokens;   // pdf ids, L of them
    std::vector<int32_t> labels;   // 2L + 1: blank, token 0, blank, ..., blank
  };
  // Posterior given to the classes the filter keeps out.
  static constexpr float kFilteredProb = 1e-20f;

  // `am` and `phones` are not read (they may be null). Opens the score file in debug mode.
  CtcPrefixDecoder(const CtcPrefixDecoderOptions& options, const KwsrGraph* graph,
                   const AcousticModel* am, AcousticModelScorer* scorer, const PhoneSet* phones);
  ~CtcPrefixDecoder() override;
  CtcPrefixDecoder(const CtcPrefixDecoder&) = delete;
  CtcPrefixDecoder& operator=(const CtcPrefixDecoder&) = delete;

  // ---- Decoder ----
  void BeginUtterance() override;
  // The matrix is not read: posteriors come from the scorer. A decision follows each call.
  void ProcessFrames(const ynnFloatRuntimeMatrix& frames, int num_frames,
                     std::vector<KwsrDetection*>* detections) override;
  void ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections, bool flush) override;
  int CurFrame() const override { return frames_ - 1; }
  void EndUtterance() override;
  float GetKeywordEndTimeOffset(int keyword_id) const override;
  float GetFrameShiftSec() const override { return frame_shift_sec_; }
  std::string GetAsrResult() override;
  std::vector<KwsWordAlignment> GetAlignResult() override;
  void LastProcessFrames() override {}
  void SetFrameShiftSec(float seconds) override { frame_shift_sec_ = seconds; }

  // Too long (above max_dur) is always refused; too short (below min_dur) only for two or
  // more tokens. Refusals are noted in the score file.
  virtual bool IsPathLevelDurAcceptable(KwsrDetection* detection, const Keyword& keyword,
                                        int num_tokens);

  // ProcessFrames without the (unused) matrix.
  void ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections);
  // The decision over the current beam: a new detection (the caller owns it) or null.
  KwsrDetection* DetectKeyword();

  // ---- inspection ----
  const CtcBeamSearch& BeamSearch() const { return beam_; }
  const std::vector<CtcKeywordInfo>& KeywordInfo() const { return keyword_info_; }
  // Classes passed unfiltered: the blank, and with the filter on every keyword token.
  const std::vector<bool>& AllowedClasses() const { return allowed_; }
  // The posteriors of the last frame as the search saw them.
  const ynnFloatRuntimeMatrix& LastFrameScores() const { return scores_; }

 private:
  void PrintTopScores(int frame) const;

  struct BestResult {
    int32_t start_frame = 0;
    int32_t end_frame = 0;
    float score = 0.0f;
    int32_t keyword = -1;
  };

  CtcPrefixDecoderOptions options_;
  const KwsrGraph* graph_;
  AcousticModelScorer* scorer_;
  CtcBeamSearch beam_;
  std::vector<CtcKeywordInfo> keyword_info_;  // by pdf list of the graph
  std::vector<bool> allowed_;                 // by class
  int num_pdfs_ = 0;
  ynnFloatRuntimeMatrix scores_;  // one column
  int32_t frames_ = 0;
  BestResult best_;
  float frame_shift_sec_ = 0.01f;

  DecoderScoreFile score_file_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_CTC_PREFIX_DECODER_H_
