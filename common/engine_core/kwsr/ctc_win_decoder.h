#ifndef COMMON_ENGINE_CORE_KWSR_CTC_WIN_DECODER_H_
#define COMMON_ENGINE_CORE_KWSR_CTC_WIN_DECODER_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/decoder.h"
#include "common/engine_core/kwsr/decoder_score_file.h"
#include "common/engine_core/kwsr/decoder_options.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/kwsr/kwsr_graph.h"

namespace quor {

// Keyword decoder for CTC acoustic models. It keeps the posteriors of the last 200 frames and,
// over a window of ctc_frame_len frames moved by ctc_shift_frame, aligns each keyword's token
// sequence (the graph's per-keyword pdf list, blank = pdf 0 between tokens) with a max-product
// CTC Viterbi pass. The best-aligned keyword of a window is its candidate; it is accepted when
// its score (the square root of the product of each token's best posterior in its segment)
// reaches the keyword's threshold1. Scores are expected to be probabilities.
//
// While the first window fills, a call whose partial window shows a keyword's last token above
// 0.1 in a frame other than the first is evaluated at once (an early trigger); afterwards one
// evaluation per ctc_shift_frame frames.
//
// A list with a pause bound inside words takes no alignment whose pause between two phones of
// a word, except before its last, is longer. Nor is an alignment any keyword's whose two
// consecutive tokens peak more than ctc_max_seg_interval_frms frames apart, unless the first
// ends a word every phone of which peaks at ctc_word_alone_peak or higher.
//
// Keywords with an empty token list (a word missing from the lexicon) or a token outside the
// scorer's pdfs are skipped (one Warning naming them at construction).
//
// The graph, the acoustic model and the scorer are not owned and must outlive the decoder.
// Everything is allocated at construction; one thread at a time.
class CtcWinDecoder : public Decoder {
 public:
  // Frames of posterior history the window is taken from.
  static constexpr int kHistoryFrames = 200;
  // The blank class.
  static constexpr int kBlankPdf = 0;
  // The early trigger's posterior bound of a keyword's last token.
  static constexpr float kEarlyTriggerScore = 0.1f;
  // A phone's length at a slow, usual speaking rate: a keyword of more phones than the window
  // holds at this length gets a longer window of its own.
  static constexpr float kUsualPhoneSec = 0.1f;
  // That window holds its phones at this length, so a long command said slowly still fits:
  // at 0.1 s a sixth to a quarter of the readings of a 21-phone command did not fit.
  static constexpr float kSlowPhoneSec = 0.15f;

  // One keyword pronunciation's alignment over a window of T frames and S = 2L + 1 states.
  // The alignment tables are the decoder's, shared: keywords are aligned one after another.
  struct WinGraphParam {
    int keyword = -1;             // index in the graph's keyword list
    int num_frames = 0;           // T, longer for a keyword too long for the shared one
    int num_states = 0;           // S
    int min_frames = 0;           // frames of the shortest alignment: L plus repeated tokens
    std::vector<int32_t> labels;  // extended label sequence: blank, t0, blank, t1, ...
    // The list's pause bound (KwsrGraph::WordPauseFrames): per token, 1 when the blank before
    // it is bounded (the token is inside a word and not its last), and the most blank frames
    // allowed there.
    std::vector<uint8_t> pause_bounded;
    int max_pause = -1;  // -1: no bound
    // Per token, 1 when it is the last of its word (empty when the words' ends are not known).
    std::vector<uint8_t> word_last;
    std::vector<int32_t> tokens;  // the pronunciation's L tokens
    bool usable = false;          // false: skipped (no or bad tokens)
  };

  // A keyword's alignment: frames are utterance frame numbers.
  struct WinGraphResult {
    int32_t first_frame = -1;
    int32_t last_frame = -1;
    float score;  // -FLT_MAX when unset
    WinGraphResult();
  };

  // Copies the options (a window length outside 1 .. 200 and a shift below 1 are clamped; the
  // option reader refuses them first), reads the per-pdf threshold file, copies the keywords'
  // token lists, opens the score file in debug mode and allocates every table.
  CtcWinDecoder(const CtcWinDecoderOptions& options, const KwsrGraph* graph,
                const AcousticModel* am, AcousticModelScorer* scorer);
  ~CtcWinDecoder() override;
  CtcWinDecoder(const CtcWinDecoder&) = delete;
  CtcWinDecoder& operator=(const CtcWinDecoder&) = delete;

  // ---- Decoder ----
  void BeginUtterance() override;
  // The matrix is not read: scores come from the scorer (frames R .. R + num_frames - 1).
  void ProcessFrames(const ynnFloatRuntimeMatrix& frames, int num_frames,
                     std::vector<KwsrDetection*>* detections) override;
  // Appends the current candidate's detection, if accepted; `flush` makes no difference.
  void ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections, bool flush) override;
  int CurFrame() const override { return frames_received_ - 1; }
  void EndUtterance() override;
  float GetKeywordEndTimeOffset(int keyword_id) const override;
  float GetFrameShiftSec() const override { return frame_shift_sec_; }
  // Not available here: logged, "".
  std::string GetAsrResult() override;
  // Not available here: logged, empty.
  std::vector<KwsWordAlignment> GetAlignResult() override;
  // End of input: moves the window back so that it ends at the last frame and evaluates it.
  void LastProcessFrames() override;
  // Also sizes the windows of keywords too long for the shared one at that frame shift, and
  // warns, once, of keywords too long even for the history.
  void SetFrameShiftSec(float seconds) override;

  // ProcessFrames without the (unused) matrix.
  void ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections);
  // The decision on the current candidate: a new detection (the caller owns it) or null.
  KwsrDetection* DetectKeyword();
  // False (with a line in the score file) for a detection too long, or too short with at least
  // two tokens.
  bool IsPathLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw,
                                int num_tokens) const;
  // Reads the per-pdf threshold1 file: 0, also for an empty path; -1 with an Error when it
  // cannot be opened.
  int ReadPdfidThreshold(const std::string& path);

  // ---- inspection ----
  int WindowStart() const { return window_start_; }
  int WindowLength() const { return window_len_; }
  int ShiftFrames() const { return shift_frames_; }
  bool FirstWindow() const { return first_window_; }
  // The last evaluation's candidate: keyword index (-1 none) and its alignment.
  int BestKeyword() const { return best_param_ < 0 ? -1 : params_[best_param_].keyword; }
  const WinGraphResult& BestResult() const { return best_result_; }
  // Pronunciations aligned in the last evaluation: the others could not have been the
  // candidate.
  int AlignedKeywords() const { return aligned_; }
  const std::vector<WinGraphParam>& Params() const { return params_; }
  const std::vector<float>& PdfThresholds() const { return pdf_thresholds_; }
  int NumPdfs() const { return num_pdfs_; }
  // The posteriors of `frame` (NumPdfs() floats) while the history holds it, else null.
  const float* HeldScores(int frame) const;

 private:
  // Window buffers for keywords of up to `frames` frames.
  void SizeWindowRows(int frames);
  // Stores the scorer's posteriors of frames R .. R + m - 1 in the history.
  void PushScoreToBuf(int num_frames);
  void PrintScores(int frame, const float* scores) const;
  // The history column of `frame`, or -1 when the history does not hold it.
  int HistorySlot(int frame) const;
  // Copies history frames first .. last into the window rows; false when either is not held.
  bool GetScores(int first, int last);
  // Loads frames W0 .. min(W0 + T, R) - 1 and, for longer keywords, the frames before them
  // their windows need (from window_first_frame_ on); the count, 0 when W0 is not held.
  int LoadWindow();
  bool JudgeCompute();
  void ProcessFramesCore();
  // Over the keyword's n window rows from `row` on.
  void CtcCompute(const WinGraphParam& p, int row, int n);
  WinGraphResult FindPathResult(const WinGraphParam& p, int row, int n, bool ends_in_blank);
  // The highest state an alignment can be in at frame t: above it no path reaches, so the
  // tables hold minus infinity and "stay" there. The whole column where a score is infinite
  // (infinity minus infinity would not stay minus infinity).
  int TopState(const WinGraphParam& p, int t) const {
    return window_finite_ ? std::min(p.num_states - 1, 2 * t + 1) : p.num_states - 1;
  }
  // Marks the last token of each word; nothing when `word_ends` does not fit the tokens.
  static void MarkWordEnds(WinGraphParam* p, const std::vector<int32_t>& word_ends);
  // Marks the tokens the pause bound holds (inside a word, neither its first nor its last), from
  // the word ends MarkWordEnds marked.
  static void BoundPauses(WinGraphParam* p, int pause);
  // False when two consecutive tokens of the path peak too far apart (FindPathResult's rule).
  bool PeaksCloseEnough(const WinGraphParam& p) const;
  // Range maxima of the loaded rows, per pdf, for the keywords' score bounds.
  void BuildRangeMax(int rows);
  float RangeMax(int first, int last, int pdf) const;
  // No alignment of the keyword over these rows scores above this (-FLT_MAX: none can be
  // made). Valid while window_finite_.
  float ScoreBound(const WinGraphParam& p, int row, int n) const;
  // The first frame of the keyword's window in the current evaluation.
  int KeywordWindowStart(const WinGraphParam& p) const;
  // p(t, q) of the loaded window.
  float WindowScore(int t, int pdf) const {
    return window_rows_[static_cast<size_t>(t) * num_pdfs_ + pdf];
  }
  // log p(t, q); minus infinity where p is not positive.
  float LogWindowScore(int t, int pdf) const {
    return window_log_rows_[static_cast<size_t>(t) * num_pdfs_ + pdf];
  }

  CtcWinDecoderOptions options_;
  const KwsrGraph* graph_;
  AcousticModelScorer* scorer_;
  int num_pdfs_ = 0;
  int window_len_ = 50;    // T
  int shift_frames_ = 10;
  std::vector<WinGraphParam> params_;  // one per pdf list (keyword pronunciation) of the graph
  std::vector<float> pdf_thresholds_;

  // Posterior history: kHistoryFrames columns of num_pdfs_ floats, oldest at history_start_.
  std::vector<float> history_;
  std::vector<int32_t> history_frames_;  // frame number of each column, -1 none
  std::vector<float> history_logs_;       // the columns' logs, for the alignment
  std::vector<uint8_t> history_finite_;   // 1: the column's scores are finite, not negative
  int history_start_ = 0;
  int history_count_ = 0;

  std::vector<float> window_rows_;      // up to max_window_len_ rows of num_pdfs_ floats
  std::vector<float> window_log_rows_;  // their logs, for the alignment
  std::vector<int32_t> path_labels_;  // back-trace scratch, max_window_len_ entries
  // Every loaded score is finite and not negative (a scorer's probabilities always are).
  bool window_finite_ = false;
  // Alignment scratch, shared by all keywords: two columns of log scores and the back
  // pointers (0 stay, 1 or 2 states back) of max_window_len_ frames by the most states.
  int max_states_ = 0;
  std::vector<float> alpha_columns_;   // 2 x max_states_
  std::vector<uint8_t> back_steps_;    // max_window_len_ x max_states_, by frame
  // range_max_[j] holds, per row r and pdf q, the highest score of rows r .. r + 2^j - 1.
  std::vector<std::vector<float>> range_max_;
  std::vector<float> bounds_;   // per param, this evaluation's score bound
  std::vector<int> order_;      // params by falling bound
  struct Segment {
    int first;
    int last;
  };
  std::vector<Segment> segments_;  // scratch, at most L + 1 entries used
  std::vector<float> peaks_;       // scratch: each token's peak and its frame
  std::vector<int> peak_frames_;

  int frames_received_ = 0;  // R
  int window_start_ = 0;     // W0
  bool first_window_ = true;
  int best_param_ = -1;  // index in params_, -1 none
  WinGraphResult best_result_;
  int aligned_ = 0;
  float frame_shift_sec_ = 0.01f;
  bool long_keywords_checked_ = false;
  int max_window_len_ = 50;      // the longest keyword's window
  int window_first_frame_ = 0;   // frame of the first loaded row

  DecoderScoreFile score_file_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_CTC_WIN_DECODER_H_
