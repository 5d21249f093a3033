#ifndef COMMON_ENGINE_CORE_KWSR_WFST_DECODER_H_
#define COMMON_ENGINE_CORE_KWSR_WFST_DECODER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/base/block_mem_pool.h"
#include "common/engine_core/kwsr/decoder.h"
#include "common/engine_core/kwsr/decoder_score_file.h"
#include "common/engine_core/kwsr/decoder_options.h"
#include "common/engine_core/kwsr/hash_list.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/kwsr/kwsr_graph.h"

namespace quor {

// What a pdf contributes to the per-frame reference maxima of the keyword decision.
struct KwsrSenoneFlag {
  bool counts_max_am = true;  // false for pdfs of the exclusive phones
  bool silence = false;       // a pdf of the silence phone
  bool garbage = false;       // a pdf of a filler phone
};

// The default keyword decoder: frame-synchronous Viterbi token passing over a keyword graph,
// with the scores of an acoustic-model scorer. Tokens carry, besides the path score, sums of
// the path's acoustic score and of three per-frame maxima (best pdf, best silence pdf, best
// garbage pdf), from which the keyword decision forms a hit's features between the keyword's
// start and end. After each frame the token at the keyword end node is judged against its
// keyword's thresholds, durations, sub-segments and the silence around it.
//
// Dynamic thresholds (when the first keyword enables them): a near miss of keyword 0 arms a
// pre-low state; more than 1000 ms later the thresholds of keyword 0 are lowered by its beams
// for kws_recover_time seconds. Times come from a millisecond clock (monotonic by default).
//
// The graph, the acoustic model and the scorer are not owned and must outlive the decoder;
// the graph's keyword parameters are read at every decision. One thread at a time. The search
// allocates nothing per frame once warm (tokens and hash elements are pooled), except the
// one-byte-per-frame silence record of the utterance.
class WfstDecoder : public Decoder {
 public:
  // Milliseconds of a clock that never steps back.
  using MillisecondClock = std::function<int64_t()>;
  // std::chrono::steady_clock in milliseconds.
  static int64_t SteadyClockMs();

  // A hypothesis of the search, from a BlockMemPool. Sums are of acoustic-scaled scores.
  struct Token {
    float am;         // the chosen pdfs' scores along the path
    float max_am;     // per-frame best score over the pdfs that count toward it
    float sil;        // per-frame best silence score
    float gbg;        // per-frame best garbage score
    int32_t kw_label;  // last keyword output label on the path, -1 none
    int32_t kw_frame;  // frame of kw_label, -1 none
    float score;      // acoustic plus graph weights
    int32_t frame;    // frame at which the token was made
    int32_t ref_count;  // the hash entry and the successors holding it
    WfstArc arc;      // the arc taken
    Token* prev;
    Token* prev_word;  // nearest ancestor with a non-zero output label, or the root
  };

  enum ThresholdStatus { kNormalThreshold = 0, kPreLowThreshold = 1, kLowThreshold = 2 };
  // How long a near miss waits before the thresholds are lowered.
  static constexpr int64_t kPreLowDelayMs = 1000;

  // Copies the options, builds the pdf and phone tables of `am`, reads the per-pdf threshold
  // file, marks the senone types and opens the score file in debug mode. An empty clock means
  // SteadyClockMs.
  WfstDecoder(const WfstDecoderOptions& options, const KwsrGraph* graph, const AcousticModel* am,
              AcousticModelScorer* scorer, MillisecondClock clock = MillisecondClock());
  ~WfstDecoder() override;
  WfstDecoder(const WfstDecoder&) = delete;
  WfstDecoder& operator=(const WfstDecoder&) = delete;

  // ---- Decoder ----
  // Releases all tokens, tells the scorer, and puts the root token on the start state. The
  // dynamic-threshold state is kept.
  void BeginUtterance() override;
  // The matrix is not read: scores come from the scorer.
  void ProcessFrames(const ynnFloatRuntimeMatrix& frames, int num_frames,
                     std::vector<KwsrDetection*>* detections) override;
  // Judges the token at the keyword end node (with the tail-silence check when configured:
  // non-main hits wait n frames for m frames of silence; main and "prefix" hits go at once).
  // With `flush` only the held-back hits are released, unchecked.
  void ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections, bool flush) override;
  int CurFrame() const override { return frame_; }
  void EndUtterance() override;
  float GetKeywordEndTimeOffset(int keyword_id) const override;
  float GetFrameShiftSec() const override { return frame_shift_sec_; }
  // The best path through the final states as "word[start,end] ..." in seconds; "" when no
  // final state holds a token.
  std::string GetAsrResult() override;
  std::vector<KwsWordAlignment> GetAlignResult() override;
  void LastProcessFrames() override {}
  void SetFrameShiftSec(float seconds) override { frame_shift_sec_ = seconds; }
  int GetThresholdStatus() const override { return threshold_status_; }
  // Restarts the low-threshold period (a pending pre-low is dropped).
  void ClearThresholdStatusLow() override;

  // ProcessFrames without the (unused) matrix.
  void ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections);
  // The decision for the current frame: a new detection (the caller owns it) or null.
  KwsrDetection* DetectKeyword();
  // Moves the dynamic-threshold state on by the clock.
  void TryChangeThreshold();
  // Reads the per-pdf threshold1 file (see pdf_threshold_table.h): 0, also for an empty path;
  // -1 with an Error when it cannot be opened.
  int ReadPdfidThreshold(const std::string& path);
  // Marks the pdfs of the exclusive, silence and filler phones (kws mode only).
  void MarkSenoneType();

  // ---- inspection ----
  size_t HashSize() const { return hash_.Size(); }
  int NumActiveTokens() const;
  const BlockMemPool& TokenPool() const { return token_pool_; }
  const std::vector<float>& PdfThresholds() const { return pdf_thresholds_; }
  const std::vector<KwsrSenoneFlag>& SenoneFlags() const { return senone_flags_; }
  bool DynamicThresholdEnabled() const { return dynamic_thresh_; }
  // The token at a graph state in the current set, or null.
  const Token* TokenAtState(int state) const;
  // The current set in visiting order.
  std::vector<const Token*> ActiveTokens() const;
  // Pending tail-silence entries.
  size_t NumPendingDetections() const { return pending_count_; }

 private:
  using TokenHash = HashList<int32_t, Token*>;
  using Elem = TokenHash::Elem;

  // ---- search (wfst_decoder.cpp) ----
  Token* NewToken(const WfstArc& arc, Token* prev, float acoustic);
  void GC(Token* token);
  void ReleaseTokens();
  // Puts the token at its arc's next state when it is better than the one there (strictly);
  // the loser is released. True when it went in.
  bool InsertToken(Token* token);
  // True when the arc's output label is a keyword that is switched off.
  bool IsDeactivated(int olabel) const;
  bool IsFillerNode(int32_t state) const { return state <= graph_->LastFillerNode(); }
  // The pdf of a transition id, -1 when it names none.
  int PdfOf(int32_t trans_id) const;
  float FrameScore(int pdf);  // unscaled, cached per frame
  void BeginFrame();
  // Over the previous frame's chain: the cutoff and the adaptive beam; null when it is empty.
  Token* AdaptBeam(float* cutoff, float* adaptive_beam, int* count);
  void ProcessEmitting(float* next_cutoff, float* gbg_cutoff);
  void ProcessNonEmitting(float cutoff, float gbg_cutoff);
  void NormalizeTokensetScore();
  bool CurrentFrameIsSil() const;
  const Token* BestFinalToken() const;
  void PushSilenceFlag(bool silent);

  // ---- decision (wfst_decoder_detect.cpp) ----
  void CollectSubSegmentFeature(int count, const Token* end, KwsrDetection* det) const;
  bool IsPathLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw) const;
  bool IsSubSegLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw) const;
  bool IsSubSegScoreAcceptable(const KwsrDetection& det, const Keyword& kw) const;
  void DetermineOneshotWB(int label, const Token* start, KwsrDetection* det) const;
  // The average threshold1 of the pdfs along the keyword's path, from `end` back to the
  // start-state token the keyword left from (`*start`); false for a path of no frames.
  bool ExpectedThreshold(const Token* end, float* expected, const Token** start) const;
  // Writes to the score file in debug mode.
  void DetectWithTailSilence(std::vector<KwsrDetection*>* detections, bool flush);

  WfstDecoderOptions options_;
  const KwsrGraph* graph_;
  const Wfst* wfst_;
  const AcousticModel* am_;
  AcousticModelScorer* scorer_;
  MillisecondClock clock_;

  BlockMemPool token_pool_;
  TokenHash hash_;
  Elem* prev_chain_ = nullptr;  // the previous frame's set, during ProcessEmitting
  std::vector<int32_t> queue_;   // states of ProcessNonEmitting
  size_t epsilon_budget_ = 0;    // epsilon moves per frame before a cycle is assumed
  bool epsilon_cycle_logged_ = false;
  std::vector<float> scratch_;   // scores for the max/min active cutoff

  std::vector<int32_t> trans2pdf_;    // entry 0 = -1
  std::vector<int32_t> trans2phone_;  // entry 0 = 0
  std::vector<float> pdf_thresholds_;
  std::vector<KwsrSenoneFlag> senone_flags_;
  int sb_label_ = -1;  // output symbol id of "<SB>"
  std::vector<float> score_cache_;
  std::vector<int32_t> score_cache_frame_;

  int32_t frame_ = -1;
  float frame_shift_sec_ = 0.01f;
  float frame_max_am_ = 0.0f;
  float frame_sil_ = 0.0f;
  float frame_gbg_ = 0.0f;
  std::vector<uint8_t> silence_frames_;  // by frame: 1 when the frame was silence

  // Tail-silence check: a ring of at most tail_window_ pending entries.
  int tail_window_ = 0;
  std::vector<KwsrDetectionBuffStruct> pending_;
  size_t pending_head_ = 0;
  size_t pending_count_ = 0;

  // Dynamic thresholds.
  bool dynamic_thresh_ = false;
  int threshold_status_ = kNormalThreshold;
  bool pre_low_pending_ = false;
  float cur_am_max_;
  int64_t pre_low_start_ms_ = 0;
  int64_t low_start_ms_ = 0;

  DecoderScoreFile score_file_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_WFST_DECODER_H_
