#include "common/engine_core/kwsr/ctc_win_decoder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <sstream>

#include "common/engine_core/kwsr/pdf_threshold_table.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::Log;
using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/ctc_win_decoder";
const char kTag[] = "CtcWinDecoder";

}  // namespace

CtcWinDecoder::WinGraphResult::WinGraphResult() : score(-FLT_MAX) {}

CtcWinDecoder::CtcWinDecoder(const CtcWinDecoderOptions& options, const KwsrGraph* graph,
                             const AcousticModel* am, AcousticModelScorer* scorer)
    : options_(options), graph_(graph), scorer_(scorer) {
  window_len_ = std::min(std::max(options_.ctc_frame_len, 1), kHistoryFrames);
  shift_frames_ = std::max(options_.ctc_shift_frame, 1);
  num_pdfs_ = scorer_ != nullptr ? std::max(0, scorer_->NumPdfs()) : 0;
  const int table_pdfs = am != nullptr ? std::max(0, am->NumPdfs()) : num_pdfs_;
  pdf_thresholds_.assign(static_cast<size_t>(table_pdfs), -1.0f);
  ReadPdfidThreshold(options_.pdf_threshold_file);

  const std::vector<std::vector<int32_t>>& pdfs = graph_->KeywordPdfs();
  // Without tokens the alignment would start at state -1; a pdf the scorer does not have
  // would be read outside the window.
  const auto usable = [this](const std::vector<int32_t>& tokens) {
    bool ok = !tokens.empty();
    for (int32_t q : tokens) ok = ok && q >= 0 && q < num_pdfs_;
    return ok;
  };
  size_t max_tokens = 0;
  for (size_t list = 0; list < pdfs.size(); ++list) {
    const int32_t keyword = graph_->ListedKeywordOfPdfList(list);
    if (keyword < 0) continue;
    params_.emplace_back();
    WinGraphParam& p = params_.back();
    p.keyword = keyword;
    p.tokens = pdfs[list];
    if (!usable(p.tokens)) continue;
    const int num_tokens = static_cast<int>(p.tokens.size());
    p.usable = true;
    p.num_frames = window_len_;
    p.num_states = 2 * num_tokens + 1;
    p.labels.assign(static_cast<size_t>(p.num_states), kBlankPdf);
    for (int i = 0; i < num_tokens; ++i) p.labels[2 * i + 1] = p.tokens[i];
    // A token said twice in a row needs a blank frame between its two segments.
    p.min_frames = num_tokens;
    for (int i = 1; i < num_tokens; ++i) p.min_frames += p.tokens[i] == p.tokens[i - 1] ? 1 : 0;
    MarkWordEnds(&p, graph_->WordEndsOfPdfList(list));
    if (graph_->WordPauseFrames() > 0) BoundPauses(&p, graph_->WordPauseFrames());
    max_tokens = std::max(max_tokens, p.tokens.size());
    max_states_ = std::max(max_states_, p.num_states);
  }
  bounds_.assign(params_.size(), -FLT_MAX);
  order_.reserve(params_.size());
  alpha_columns_.assign(2 * static_cast<size_t>(max_states_), 0.0f);
  const std::string skipped = graph_->KeywordsWithoutPdfs(usable);
  if (!skipped.empty()) {
    LogMessage("Warning", "CtcWinDecoder", kSource, __LINE__)
        << "ctc win decoder: keywords without usable tokens are skipped: " << skipped;
  }
  score_file_.Open(options_.debug_mode, options_.am_score_file, "CtcWinDecoder");
  history_.assign(static_cast<size_t>(kHistoryFrames) * num_pdfs_, 0.0f);
  history_logs_.assign(history_.size(), 0.0f);
  history_finite_.assign(kHistoryFrames, 0);
  history_frames_.assign(kHistoryFrames, -1);
  SizeWindowRows(window_len_);
  segments_.assign(max_tokens + 1, Segment{0, 0});
  peaks_.assign(max_tokens, 0.0f);
  peak_frames_.assign(max_tokens, 0);
}

CtcWinDecoder::~CtcWinDecoder() = default;

void CtcWinDecoder::SizeWindowRows(int frames) {
  max_window_len_ = frames;
  window_rows_.assign(static_cast<size_t>(frames) * num_pdfs_, 0.0f);
  window_log_rows_.assign(window_rows_.size(), 0.0f);
  path_labels_.assign(static_cast<size_t>(frames), kBlankPdf);
  back_steps_.assign(static_cast<size_t>(frames) * static_cast<size_t>(max_states_), 0);
  range_max_.clear();
  for (int span = 1; span <= frames; span *= 2) {
    range_max_.emplace_back(static_cast<size_t>(frames) * num_pdfs_, 0.0f);
  }
}

int CtcWinDecoder::ReadPdfidThreshold(const std::string& path) {
  return ReadPdfThresholdFile(path, &pdf_thresholds_);
}


void CtcWinDecoder::BeginUtterance() {
  if (scorer_ != nullptr) scorer_->BeginUtterance();
  frames_received_ = 0;
  window_start_ = 0;
  history_start_ = 0;
  history_count_ = 0;
  std::fill(history_frames_.begin(), history_frames_.end(), -1);
  best_param_ = -1;
  best_result_ = WinGraphResult();
  first_window_ = true;
}

void CtcWinDecoder::ProcessFrames(const ynnFloatRuntimeMatrix& /*frames*/, int num_frames,
                                  std::vector<KwsrDetection*>* detections) {
  ProcessFrames(num_frames, detections);
}

void CtcWinDecoder::ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections) {
  if (num_frames <= 0) return;
  PushScoreToBuf(num_frames);
  frames_received_ += num_frames;
  if (first_window_ && JudgeCompute()) {
    ProcessFramesCore();
    ProcessDetectionsDcdPath(detections, false);
  }
  // One evaluation per shift; a call bringing more frames than a shift gets one per shift it
  // covers, so the window never falls behind the history.
  while (frames_received_ - window_start_ >= window_len_) {
    ProcessFramesCore();
    ProcessDetectionsDcdPath(detections, false);
    window_start_ += shift_frames_;
    first_window_ = false;
  }
}

void CtcWinDecoder::ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections,
                                             bool /*flush*/) {
  if (detections == nullptr || !options_.kws_mode) return;
  if (KwsrDetection* d = DetectKeyword()) detections->push_back(d);
}

void CtcWinDecoder::LastProcessFrames() {
  // A last window reaching past the newest frame moves back to end there (never before 0).
  window_start_ = std::max(0, std::min(window_start_, frames_received_ - window_len_));
  ProcessFramesCore();
}

void CtcWinDecoder::EndUtterance() {
  if (scorer_ != nullptr) scorer_->EndUtterance();
}

void CtcWinDecoder::SetFrameShiftSec(float seconds) {
  frame_shift_sec_ = seconds;
  if (!(seconds > 0.0f)) return;
  // A host may list a phrase of any length. One whose phones, at a slow usual rate, do not fit
  // the window is longer than the window as people say it: there it could never align and
  // would never be spotted. It gets a window of its own, room for its phones said slowly,
  // ending where the shared one ends; the history bounds it. Keywords that fit keep the
  // shared window.
  int longest = window_len_;
  const std::vector<Keyword>& keywords = graph_->Keywords();
  std::vector<int> fits(keywords.size(), -1);  // -1 no usable pronunciation, 0 none fits
  for (WinGraphParam& p : params_) {
    if (!p.usable) continue;
    const auto frames_at = [&](float phone_sec) {
      return std::ceil(static_cast<double>(p.tokens.size()) * phone_sec /
                       static_cast<double>(seconds) - 1e-3);
    };
    const double need = frames_at(kUsualPhoneSec);
    const double room = need <= window_len_ ? window_len_ : frames_at(kSlowPhoneSec);
    const int frames = room > kHistoryFrames ? kHistoryFrames : static_cast<int>(room);
    p.num_frames = frames;
    longest = std::max(longest, frames);
    if (p.keyword >= 0 && static_cast<size_t>(p.keyword) < fits.size()) {
      int& f = fits[static_cast<size_t>(p.keyword)];
      f = std::max(f, need <= kHistoryFrames ? 1 : 0);
    }
  }
  SizeWindowRows(longest);
  if (long_keywords_checked_) return;
  long_keywords_checked_ = true;
  std::string too_long;
  for (size_t k = 0; k < keywords.size(); ++k) {
    if (fits[k] == 0) too_long += (too_long.empty() ? "" : ", ") + keywords[k].name;
  }
  if (too_long.empty()) return;
  const float held_sec = static_cast<float>(kHistoryFrames) * seconds;
  char held[32];
  snprintf(held, sizeof(held), "%.1f", static_cast<double>(held_sec));
  LogMessage("Warning", "CtcWinDecoder", kSource, __LINE__)
      << "ctc win decoder: keywords of more than " << std::lround(held_sec / kUsualPhoneSec)
      << " phones may be longer than the " << held << " s the decoder holds and never be spotted: "
      << too_long;
}

float CtcWinDecoder::GetKeywordEndTimeOffset(int keyword_id) const {
  return graph_->KeywordEndTimeOffset(keyword_id);
}

std::string CtcWinDecoder::GetAsrResult() {
  LogMessage("Warning", "GetAsrResult", kSource, __LINE__)
      << "wrong function call:CtcWinDecoder::GetAsrResult";
  return std::string();
}

std::vector<KwsWordAlignment> CtcWinDecoder::GetAlignResult() {
  LogMessage("Warning", "GetAlignResult", kSource, __LINE__)
      << "wrong function call:CtcWinDecoder::GetAlignResult";
  return std::vector<KwsWordAlignment>();
}

// ---- score history --------------------------------------------------------------------------

void CtcWinDecoder::PushScoreToBuf(int num_frames) {
  const size_t width = static_cast<size_t>(num_pdfs_);
  for (int i = 0; i < num_frames; ++i) {
    const int frame = frames_received_ + i;
    const float* scores = scorer_ != nullptr ? scorer_->GetFrameScores(frame) : nullptr;
    if (history_count_ == kHistoryFrames) {
      history_start_ = (history_start_ + 1) % kHistoryFrames;
      --history_count_;
    }
    const int pos = (history_start_ + history_count_) % kHistoryFrames;
    float* column = history_.data() + static_cast<size_t>(pos) * width;
    // A frame the scorer cannot score carries no evidence.
    if (scores != nullptr) {
      std::copy(scores, scores + width, column);
    } else {
      std::fill(column, column + width, 0.0f);
    }
    // Logs once per frame, not once per window the frame is in.
    float* logs = history_logs_.data() + static_cast<size_t>(pos) * width;
    bool finite = true;
    for (size_t q = 0; q < width; ++q) {
      // A zero (or a negative or NaN from a broken scorer) is no evidence at all.
      const float v = column[q];
      logs[q] = v > 0.0f ? std::log(v) : -std::numeric_limits<float>::infinity();
      finite = finite && v >= 0.0f && v <= FLT_MAX;
    }
    history_finite_[pos] = finite ? 1 : 0;
    history_frames_[pos] = frame;
    ++history_count_;
    if (options_.ctc_print_score) PrintScores(frame, column);
  }
}

void CtcWinDecoder::PrintScores(int frame, const float* scores) const {
  if (!Log::Enabled(convsdk::logsdk::LogLevelDebug) || num_pdfs_ <= 0) return;
  int top[3] = {-1, -1, -1};
  for (int q = 0; q < num_pdfs_; ++q) {
    for (int r = 0; r < 3; ++r) {
      if (top[r] < 0 || scores[q] > scores[top[r]]) {
        for (int m = 2; m > r; --m) top[m] = top[m - 1];
        top[r] = q;
        break;
      }
    }
  }
  char piece[96];
  for (size_t k = 0; k < params_.size(); ++k) {
    std::string line;
    snprintf(piece, sizeof(piece), "keyword=%d, t=%d:\t", static_cast<int>(k), frame);
    line += piece;
    for (int32_t q : params_[k].labels) {
      snprintf(piece, sizeof(piece), "%.3f\t", scores[q]);
      line += piece;
    }
    for (int r = 0; r < 3 && top[r] >= 0; ++r) {
      snprintf(piece, sizeof(piece), "top%d: index=%d,score=%.3f; ", r, top[r], scores[top[r]]);
      line += piece;
    }
    Log::d(kTag, __LINE__, "%s", line.c_str());
  }
}

int CtcWinDecoder::HistorySlot(int frame) const {
  // The history holds consecutive frames, the oldest at history_start_.
  if (history_count_ == 0 || frame < 0) return -1;
  const int offset = frame - history_frames_[history_start_];
  if (offset < 0 || offset >= history_count_) return -1;
  return (history_start_ + offset) % kHistoryFrames;
}

bool CtcWinDecoder::GetScores(int first, int last) {
  const int first_pos = HistorySlot(first);
  const int last_pos = HistorySlot(last);
  if (first_pos < 0 || last_pos < 0) return false;
  const int count = last - first + 1;
  if (count <= 0 || count > max_window_len_) return false;
  const size_t width = static_cast<size_t>(num_pdfs_);
  bool finite = true;
  for (int i = 0; i < count; ++i) {
    const int slot = (first_pos + i) % kHistoryFrames;
    const size_t from = static_cast<size_t>(slot) * width;
    const size_t to = static_cast<size_t>(i) * width;
    std::copy(history_.begin() + from, history_.begin() + from + width, window_rows_.begin() + to);
    std::copy(history_logs_.begin() + from, history_logs_.begin() + from + width,
              window_log_rows_.begin() + to);
    finite = finite && history_finite_[slot] != 0;
  }
  window_finite_ = finite;
  return true;
}

const float* CtcWinDecoder::HeldScores(int frame) const {
  const int slot = HistorySlot(frame);
  return slot < 0 ? nullptr
                  : history_.data() + static_cast<size_t>(slot) * static_cast<size_t>(num_pdfs_);
}

int CtcWinDecoder::LoadWindow() {
  const int end = std::min(window_start_ + window_len_, frames_received_);
  if (end <= window_start_ || num_pdfs_ <= 0) return 0;
  // Longer keywords' windows reach back before the shared one, as far as frame 0 and the
  // oldest frame held.
  int first = std::max(0, window_start_ - (max_window_len_ - window_len_));
  if (history_count_ > 0) first = std::max(first, history_frames_[history_start_]);
  if (first > window_start_) return 0;
  // Frames that left the history cannot be evaluated; stale rows are never used instead.
  if (!GetScores(first, end - 1)) return 0;
  window_first_frame_ = first;
  return end - first;
}

int CtcWinDecoder::KeywordWindowStart(const WinGraphParam& p) const {
  return std::max(window_first_frame_, window_start_ - (p.num_frames - window_len_));
}

// ---- window search --------------------------------------------------------------------------

bool CtcWinDecoder::JudgeCompute() {
  const int rows = LoadWindow();
  if (rows <= 0) return false;
  // The shared window's rows.
  const int base = window_start_ - window_first_frame_;
  for (const WinGraphParam& p : params_) {
    if (!p.usable) continue;
    const int last_token = p.labels[p.num_states - 2];
    for (int t = base + 1; t < rows; ++t) {
      if (WindowScore(t, last_token) > kEarlyTriggerScore) return true;
    }
  }
  return false;
}

void CtcWinDecoder::ProcessFramesCore() {
  best_param_ = -1;
  best_result_ = WinGraphResult();
  aligned_ = 0;
  const int rows = LoadWindow();
  if (rows <= 0) return;
  // The candidate is the best score, the earlier param on a tie. A keyword's score is at most
  // its bound, so with the keywords taken by falling bound, one whose bound cannot beat the
  // candidate so far is not aligned: the candidate comes out the same.
  order_.clear();
  for (size_t k = 0; k < params_.size(); ++k) {
    const WinGraphParam& p = params_[k];
    const int row = KeywordWindowStart(p) - window_first_frame_;
    // Too few frames for one segment per token: no alignment can be made.
    if (!p.usable || rows - row < p.min_frames) continue;
    order_.push_back(static_cast<int>(k));
  }
  // Bounds only where there is a keyword to leave out.
  const bool bounded = window_finite_ && order_.size() > 1;
  if (bounded) {
    BuildRangeMax(rows);
    for (int k : order_) {
      const WinGraphParam& p = params_[static_cast<size_t>(k)];
      const int row = KeywordWindowStart(p) - window_first_frame_;
      bounds_[static_cast<size_t>(k)] = ScoreBound(p, row, rows - row);
    }
    std::sort(order_.begin(), order_.end(), [this](int a, int b) {
      const float ba = bounds_[static_cast<size_t>(a)];
      const float bb = bounds_[static_cast<size_t>(b)];
      return ba > bb || (ba == bb && a < b);
    });
  }
  for (int k : order_) {
    const WinGraphParam& p = params_[static_cast<size_t>(k)];
    if (bounded && best_param_ >= 0) {
      const float bound = bounds_[static_cast<size_t>(k)];
      if (bound < best_result_.score) break;  // and so are all after it
      if (bound == best_result_.score && k > best_param_) continue;
    }
    const int row = KeywordWindowStart(p) - window_first_frame_;
    const int n = rows - row;
    CtcCompute(p, row, n);
    ++aligned_;
    const WinGraphResult on_token = FindPathResult(p, row, n, false);
    const WinGraphResult on_blank = FindPathResult(p, row, n, true);
    const WinGraphResult& result = on_blank.score > on_token.score ? on_blank : on_token;
    if (result.score > best_result_.score ||
        (best_param_ >= 0 && result.score == best_result_.score && k < best_param_)) {
      best_result_ = result;
      best_param_ = k;
    }
  }
}

void CtcWinDecoder::BuildRangeMax(int rows) {
  const size_t width = static_cast<size_t>(num_pdfs_);
  std::copy(window_rows_.begin(), window_rows_.begin() + static_cast<std::ptrdiff_t>(rows * width),
            range_max_[0].begin());
  for (size_t j = 1, half = 1; j < range_max_.size() && 2 * half <= static_cast<size_t>(rows);
       ++j, half *= 2) {
    const float* lower = range_max_[j - 1].data();
    float* level = range_max_[j].data();
    for (size_t r = 0; r + 2 * half <= static_cast<size_t>(rows); ++r) {
      for (size_t q = 0; q < width; ++q) {
        level[r * width + q] = std::max(lower[r * width + q], lower[(r + half) * width + q]);
      }
    }
  }
}

float CtcWinDecoder::RangeMax(int first, int last, int pdf) const {
  int j = 0;
  while ((2 << j) <= last - first + 1) ++j;
  const size_t width = static_cast<size_t>(num_pdfs_);
  const std::vector<float>& level = range_max_[static_cast<size_t>(j)];
  return std::max(level[static_cast<size_t>(first) * width + pdf],
                  level[static_cast<size_t>(last - (1 << j) + 1) * width + pdf]);
}

float CtcWinDecoder::ScoreBound(const WinGraphParam& p, int row, int n) const {
  // Token i's segment has the i segments before it and the L - 1 - i after it, a frame each
  // at least; its best score is at most the highest in between. FindPathResult multiplies the
  // same way, and rounding keeps the order of products of scores that are not negative.
  const int num_tokens = static_cast<int>(p.tokens.size());
  if (n < p.min_frames) return -FLT_MAX;
  double product = 1.0;
  for (int i = 0; i < num_tokens; ++i) {
    product *= RangeMax(row + i, row + n - num_tokens + i, p.tokens[i]);
  }
  // A product run out of range (infinity times zero) bounds nothing.
  if (std::isnan(product)) return std::numeric_limits<float>::infinity();
  return static_cast<float>(std::sqrt(product));
}

void CtcWinDecoder::MarkWordEnds(WinGraphParam* p, const std::vector<int32_t>& word_ends) {
  const int num_tokens = static_cast<int>(p->tokens.size());
  std::vector<uint8_t> last(static_cast<size_t>(num_tokens), 0);
  int first = 0;
  for (int32_t end : word_ends) {
    if (end >= num_tokens || end < first) return;  // not this list's words
    last[static_cast<size_t>(end)] = 1;
    first = end + 1;
  }
  if (first != num_tokens) return;
  p->word_last = std::move(last);
}

void CtcWinDecoder::BoundPauses(WinGraphParam* p, int pause) {
  // A pause inside a word tells "veritalk" from "Vera, talk": bound the blank between two of a
  // word's phones, but not before its last (a word-final stop's closure is long).
  const std::vector<uint8_t>& last = p->word_last;
  std::vector<uint8_t> bounded(last.size(), 0);
  bool any = false;
  for (size_t i = 1; i < last.size(); ++i) {
    bounded[i] = last[i - 1] == 0 && last[i] == 0;
    any = any || bounded[i] != 0;
  }
  if (!any) return;
  p->pause_bounded = std::move(bounded);
  p->max_pause = pause;
}

bool CtcWinDecoder::PeaksCloseEnough(const WinGraphParam& p) const {
  // Phones of a keyword peaking far apart are two things said apart (a crowd's mumbled "hey"
  // before a word of the speaker's), not the keyword. A word said clearly and then a pause is
  // the keyword said with a comma ("hey, veritalk"), which a bound alone would refuse too.
  const int num_tokens = static_cast<int>(p.tokens.size());
  const float alone = options_.ctc_word_alone_peak;
  int word_first = 0;
  for (int i = 1; i < num_tokens; ++i) {
    const bool ends_word = !p.word_last.empty() && p.word_last[static_cast<size_t>(i - 1)] != 0;
    if (peak_frames_[static_cast<size_t>(i)] - peak_frames_[static_cast<size_t>(i - 1)] >
        options_.ctc_max_seg_interval_frms) {
      bool clear = ends_word && alone >= 0.0f;
      for (int j = word_first; clear && j < i; ++j) {
        clear = peaks_[static_cast<size_t>(j)] >= alone;
      }
      if (!clear) return false;
    }
    if (ends_word) word_first = i;
  }
  return true;
}

void CtcWinDecoder::CtcCompute(const WinGraphParam& p, int row, int n) {
  // Log domain: a product of 60 posteriors leaves float's range once the blank is weak for a
  // stretch (speech beside the keyword), and a path of zeros would tie with every other.
  // Where the product stays in range the path is the same (up to rounding in near ties).
  const float unreachable = -std::numeric_limits<float>::infinity();
  const int num_states = p.num_states;
  float* prev = alpha_columns_.data();
  float* cur = prev + max_states_;
  std::fill(prev, prev + num_states, unreachable);
  std::fill(cur, cur + num_states, unreachable);
  const int32_t* lab = p.labels.data();
  prev[0] = LogWindowScore(row, lab[0]);
  prev[1] = LogWindowScore(row, lab[1]);
  for (int t = 1; t < n; ++t) {
    // A state from which the last two cannot be reached by the last frame (two states a frame
    // at most) is on no traced path and feeds no state that is.
    const int low = std::max(0, num_states - 2 - 2 * (n - 1 - t));
    const int top = TopState(p, t);
    const float* logs = window_log_rows_.data() + static_cast<size_t>(row + t) * num_pdfs_;
    uint8_t* back = back_steps_.data() + static_cast<size_t>(t) * max_states_;
    for (int s = low; s <= top; ++s) {
      float best = prev[s];
      uint8_t from = 0;
      if (s > 0 && prev[s - 1] > best) {
        best = prev[s - 1];
        from = 1;
      }
      if (s >= 2 && lab[s] != kBlankPdf && lab[s] != lab[s - 2] && prev[s - 2] > best) {
        best = prev[s - 2];
        from = 2;
      }
      cur[s] = logs[lab[s]] + best;
      back[s] = from;
    }
    std::swap(prev, cur);
  }
}

CtcWinDecoder::WinGraphResult CtcWinDecoder::FindPathResult(const WinGraphParam& p, int row,
                                                            int n, bool ends_in_blank) {
  WinGraphResult result;
  int s = ends_in_blank ? p.num_states - 1 : p.num_states - 2;
  for (int t = n - 1; t >= 0; --t) {
    path_labels_[t] = p.labels[s];
    // Above the top state every step back stays.
    if (t > 0 && s <= TopState(p, t)) {
      s -= back_steps_[static_cast<size_t>(t) * max_states_ + s];
    }
  }
  const int num_tokens = static_cast<int>(p.tokens.size());
  int count = 0;
  for (int t = 0; t < n; ++t) {
    const int label = path_labels_[t];
    if (label == kBlankPdf) continue;
    if (t > 0 && path_labels_[t - 1] == label) {
      segments_[count - 1].last = t;
      continue;
    }
    if (count == num_tokens) return result;  // more segments than tokens
    segments_[count++] = Segment{t, t};
  }
  if (count != num_tokens) return result;
  // The frames between two segments are blank: the best path with a longer pause inside a word
  // is not this keyword.
  for (int i = 1; i < num_tokens && p.max_pause >= 0; ++i) {
    if (p.pause_bounded[static_cast<size_t>(i)] &&
        segments_[i].first - segments_[i - 1].last - 1 > p.max_pause) {
      return result;
    }
  }
  double product = 1.0;
  for (int i = 0; i < num_tokens; ++i) {
    float best = -FLT_MAX;
    int peak = segments_[i].first;
    for (int t = segments_[i].first; t <= segments_[i].last; ++t) {
      const float v = WindowScore(row + t, p.tokens[i]);
      if (v > best) {
        best = v;
        peak = t;
      }
    }
    peaks_[static_cast<size_t>(i)] = best;
    peak_frames_[static_cast<size_t>(i)] = peak;
    product *= best;
  }
  if (!PeaksCloseEnough(p)) return result;
  result.score = static_cast<float>(std::sqrt(product));
  const int first_frame = window_first_frame_ + row;
  result.first_frame = first_frame + segments_[0].first;
  result.last_frame = first_frame + segments_[num_tokens - 1].last;
  return result;
}

// ---- decision -------------------------------------------------------------------------------

bool CtcWinDecoder::IsPathLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw,
                                             int num_tokens) const {
  return IsCtcPathDurationAcceptable(det, kw, num_tokens, score_file_);
}

KwsrDetection* CtcWinDecoder::DetectKeyword() {
  if (!options_.kws_mode) return nullptr;
  if (best_param_ < 0 || static_cast<size_t>(best_param_) >= params_.size()) return nullptr;
  const WinGraphParam& best = params_[static_cast<size_t>(best_param_)];
  const int k = best.keyword;
  const std::vector<Keyword>& keywords = graph_->Keywords();
  if (k < 0 || static_cast<size_t>(k) >= keywords.size()) {
    LogMessage("Error", "DetectKeyword", kSource, __LINE__)
        << "ctc win decoder: keyword index out of range: " << k;
    return nullptr;
  }
  const Keyword& kw = keywords[k];
  if (!kw.activation) return nullptr;
  const float score = best_result_.score;
  const int first = best_result_.first_frame;
  const int last = best_result_.last_frame;
  score_file_.Printf("total duration_frame=%d\n", last - first);
  if (kw.self_define) {
    float threshold = 0.0f;
    if (options_.pdf_threshold_file.empty()) {
      threshold = -0.5f;
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "loss the pdfid2thres file, default threshold is -0.5";
    }
    if (!(score >= threshold)) {
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "reject by expect threshold1" << ",real am score=" << score
          << ",expect threshold1=" << threshold;
      return nullptr;
    }
    LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
        << "accept" << ",real am score=" << score << ",expect threshold1=" << threshold;
  } else if (!(score >= kw.threshold1)) {
    score_file_.Printf("reject by the threshold1\n");
    return nullptr;
  }

  const int num_tokens = static_cast<int>(best.tokens.size());
  std::unique_ptr<KwsrDetection> det(new KwsrDetection);
  det->keyword_id = k;
  det->keyword = kw.name;
  det->grammar_name.clear();
  det->spot_time = frame_shift_sec_ * static_cast<float>(last);
  det->start_time = frame_shift_sec_ * static_cast<float>(first);
  if (num_tokens >= 2) {
    det->duration_frames = last - first;
    det->end_time = frame_shift_sec_ * static_cast<float>(last);
    det->pduration = det->end_time - det->start_time;
  } else {
    det->duration_frames = 1;
    det->pduration = kw.min_dur;
    det->end_time = det->start_time + kw.min_dur;
  }
  det->pam = det->pam_maxam = det->cc_confidence = score;
  det->is_main = kw.is_main;
  det->cc_name = kw.cc_name;
  det->type = kw.type;
  det->threshold1 = kw.threshold1;
  det->threshold1_transmit = kw.threshold1_transmit;
  det->threshold2 = kw.threshold2;
  det->threshold2_transmit = kw.threshold2_transmit;
  det->transmit_level = kw.transmit_level;
  det->high_threshold = kw.high_threshold * 0.01f;
  det->amscore = -10.0f;
  det->amscore_avg = -10.0f;
  if (!(score >= kw.threshold1)) {
    score_file_.Printf("reject by the threshold1\n");
    return nullptr;
  }
  det->credibility = 0;
  if (!IsPathLevelDurAcceptable(*det, kw, num_tokens)) return nullptr;
  return det.release();
}

}  // namespace quor
