/*
 * Turns a waveform into per-frame pairs of correlation strength and pitch in Hz. Each chunk is
 * downsampled and cut into overlapping windows; every window is correlated with itself at a range
 * of integer lags, interpolated onto a geometric lag grid, and fed to a Viterbi step that extends
 * the cheapest lag path. Tracing back then fills the per-frame result, and recent frames may be
 * withheld while their path can still change. Input arrives through AcceptWaveform and must be
 * closed with InputFinished, which releases the last frames. Both share the running costs, energy
 * sums and per-frame tables, so the order of steps inside AcceptWaveform matters.
 */
#include "common/engine_core/fe/pitch_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/engine_core/fe/fe_log.h"

namespace quor {

// Makes ViterbiStep compare every pair of states instead of using the bounded search; both keep
// the lowest j on a tie.
bool pitch_use_naive_search = false;

namespace {
const char kSource[] = "common/engine_core/fe/pitch_tracker";

// Raised for unusable options as well as for misuse by a caller; the message is empty, so the two
// cannot be told apart.
[[noreturn]] void Inconsistent() { throw std::runtime_error(""); }

// Checked against an estimate before the lag grid is built, so a tiny delta_pitch cannot cause a
// runaway loop.
constexpr size_t kMaxLags = 10000;

// The tolerance is relative to the larger magnitude: 100 and 99 pass at 0.01. Two zeros also pass,
// because the comparison includes equality.
bool ApproxEqual(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance * std::max(std::fabs(a), std::fabs(b));
}

// Best predecessor j of each state i for cost prev[j] + a (i - j)^2. The cost matrix is
// Monge, so the leftmost best j never decreases with i: each middle state bounds the search
// of the states on either side.
void BoundedSearch(const std::vector<double>& prev, double a, int ilo, int ihi, int jlo,
                   int jhi, std::vector<int32_t>* bp) {
  // The lower half is handled by recursion and the upper half by looping, so the depth grows only
  // with the logarithm of the number of states.
  while (ilo <= ihi) {
    const int mid = ilo + (ihi - ilo) / 2;
    // Starting from a real index leaves a usable backpointer even if no cost compares below
    // infinity.
    int best = jlo;
    double best_cost = std::numeric_limits<double>::infinity();
    for (int j = jlo; j <= jhi; ++j) {
      const double d = mid - j;
      const double c = prev[static_cast<size_t>(j)] + a * d * d;
      // The strict comparison keeps the leftmost minimum, which the narrowing of the ranges below
      // relies on.
      if (c < best_cost) {
        best_cost = c;
        best = j;
      }
    }
    (*bp)[static_cast<size_t>(mid)] = best;
    BoundedSearch(prev, a, ilo, mid - 1, jlo, best, bp);
    ilo = mid + 1;
    jlo = best;
  }
}

// Full quadratic search, with the same cost and tie rule as BoundedSearch but no assumption about
// how the best j moves.
void NaiveSearch(const std::vector<double>& prev, double a, std::vector<int32_t>* bp) {
  const int n = static_cast<int>(prev.size());
  for (int i = 0; i < n; ++i) {
    int best = 0;
    double best_cost = std::numeric_limits<double>::infinity();
    for (int j = 0; j < n; ++j) {
      const double d = i - j;
      const double c = prev[static_cast<size_t>(j)] + a * d * d;
      if (c < best_cost) {
        best_cost = c;
        best = j;
      }
    }
    (*bp)[static_cast<size_t>(i)] = best;
  }
}

}  // namespace

// ---- OnlinePitchFeatureImpl ----

Waveform2Pitch::OnlinePitchFeatureImpl::OnlinePitchFeatureImpl(const PitchExtractionOptions& opts)
    : opts_(opts) {
  window_shift_ = opts_.NccfWindowShift();
  window_size_ = opts_.NccfWindowSize();
  const double rf = opts_.resample_freq;
  // The negated comparisons also reject NaN, which would slip through the plain opposite tests.
  if (window_shift_ < 1 || window_size_ < 1 || !(opts_.min_f0 > 0.0f) ||
      !(opts_.max_f0 > opts_.min_f0) || !(opts_.delta_pitch > 0.0f) || !(rf >= 1.0) ||
      opts_.upsample_filter_width < 1) {
    Inconsistent();
  }
  const double min_lag = 1.0 / opts_.max_f0, max_lag = 1.0 / opts_.min_f0;
  // Number of geometric steps between the shortest and longest lag. With F0 from 50 to 400 and
  // delta_pitch 0.005 it is ln 8 / ln 1.005, about 416.9, giving 417 lags. If 1 + delta_pitch
  // rounds to 1, the result is infinite and is refused.
  const double est = std::log(max_lag / min_lag) / std::log(1.0 + opts_.delta_pitch);
  if (!(est < static_cast<double>(kMaxLags))) Inconsistent();
  for (double lag = min_lag; lag <= max_lag; lag *= 1.0 + opts_.delta_pitch) lags_.push_back(lag);
  // The integer lag range is widened by half the filter width so that interpolation near either
  // end of the grid has neighbours. At 4000 Hz, F0 50 to 400 and width 5, the lags run from
  // ceil(10 - 2.5) = 8 to floor(80 + 2.5) = 82.
  const double half_width = opts_.upsample_filter_width / 2.0;
  nccf_first_lag_ = static_cast<int>(std::ceil(rf / opts_.max_f0 - half_width));
  nccf_last_lag_ = static_cast<int>(std::floor(rf / opts_.min_f0 + half_width));
  if (nccf_first_lag_ < 1 || nccf_last_lag_ < nccf_first_lag_ ||
      nccf_last_lag_ > static_cast<int>(kMaxLags * 10) || lags_.empty()) {
    Inconsistent();
  }
  resampler_ = std::make_unique<LinearResample>(static_cast<int>(opts_.samp_freq),
                                                static_cast<int>(rf), opts_.lowpass_cutoff,
                                                opts_.lowpass_filter_width);
  std::vector<double> points(lags_.size());
  // The upsampler counts time from its first input, which is lag nccf_first_lag_. In the example
  // above, a lag of 0.0025 s becomes 0.0025 - 8 / 4000 = 0.0005 s.
  for (size_t i = 0; i < lags_.size(); ++i) points[i] = lags_[i] - nccf_first_lag_ / rf;
  upsampler_ = std::make_unique<ArbitraryResample>(nccf_last_lag_ - nccf_first_lag_ + 1, rf,
                                                   rf * 0.5, points, opts_.upsample_filter_width);
  forward_cost_.assign(lags_.size(), 0.0);
  next_cost_.assign(lags_.size(), 0.0);
  const size_t nlags = static_cast<size_t>(nccf_last_lag_ - nccf_first_lag_ + 1);
  inner_.resize(nlags);
  norm_.resize(nlags);
  nccf_pitch_.resize(nlags);
  nccf_pov_.resize(nlags);
  up_pitch_.resize(lags_.size());
  up_pov_.resize(lags_.size());
  local_cost_.resize(lags_.size());
  // Long enough for the basic window shifted by the largest lag, the furthest that
  // ComputeCorrelation reads.
  window_.resize(static_cast<size_t>(window_size_ + nccf_last_lag_));
}

Waveform2Pitch::OnlinePitchFeatureImpl::~OnlinePitchFeatureImpl() = default;

// While input may still arrive, a frame also needs the samples its largest lag reaches; afterwards
// ExtractFrame pads them with zeros. With shift 40, window 100, last lag 82 and n = 400, this
// gives 6 frames before the end, then 8 with snip_edges or 10 without.
int Waveform2Pitch::OnlinePitchFeatureImpl::NumFramesAvailable(int64_t n, bool snip_edges) const {
  int64_t needed = window_size_;
  if (!input_finished_) needed += nccf_last_lag_;
  if (n < needed) return 0;
  if (input_finished_ && !snip_edges) {
    return static_cast<int>(static_cast<double>(n) / window_shift_ + 0.5);
  }
  return static_cast<int>((n - window_size_ - (input_finished_ ? 0 : nccf_last_lag_)) /
                              window_shift_ + 1);
}

// Holds back the newest frames_latency_ frames until the input ends, then reports them all.
int Waveform2Pitch::OnlinePitchFeatureImpl::NumFramesReady() const {
  return static_cast<int>(frames_.size()) - (input_finished_ ? 0 : frames_latency_);
}

bool Waveform2Pitch::OnlinePitchFeatureImpl::IsLastFrame(int frame) const {
  return input_finished_ && frame == NumFramesReady() - 1;
}

void Waveform2Pitch::OnlinePitchFeatureImpl::GetFrame(int frame, std::vector<float>* feat) {
  if (frame < 0 || frame >= NumFramesReady()) Inconsistent();
  // In simulation mode the value recorded when the frame first became ready wins over later
  // revisions of the path.
  const auto& v = opts_.simulate_first_pass_online && static_cast<size_t>(frame) < frozen_.size()
                      ? frozen_[static_cast<size_t>(frame)]
                      : lag_nccf_[static_cast<size_t>(frame)];
  // A new slot holds state -1 until TraceBack reaches it, so this stops an unset frame from being
  // used as an index.
  if (v.first < 0 || static_cast<size_t>(v.first) >= lags_.size()) Inconsistent();
  feat->resize(2);
  (*feat)[0] = v.second;
  (*feat)[1] = static_cast<float>(1.0 / lags_[static_cast<size_t>(v.first)]);
}

void Waveform2Pitch::OnlinePitchFeatureImpl::ExtractFrame(int64_t sample_index,
                                                          std::vector<double>* window) const {
  const size_t full = window->size();
  if (sample_index < downsampled_start_) Inconsistent();  // the remainder is too short
  for (size_t i = 0; i < full; ++i) {
    const int64_t idx = sample_index + static_cast<int64_t>(i);
    (*window)[i] = idx < downsampled_count_
                       ? downsampled_[static_cast<size_t>(idx - downsampled_start_)]
                       : 0.0;
  }
  const double c = opts_.preemph_coeff;
  if (c != 0.0) {
    // Runs backwards so that each sample is reduced by its unmodified predecessor. The first
    // sample has none and uses itself instead.
    for (size_t i = full - 1; i > 0; --i) (*window)[i] -= c * (*window)[i - 1];
    (*window)[0] *= 1.0 - c;
  }
}

void Waveform2Pitch::OnlinePitchFeatureImpl::ComputeCorrelation(std::vector<double>* window,
                                                                std::vector<float>* inner,
                                                                std::vector<float>* norm) const {
  // The mean of the basic window is taken from the whole window.
  const int n = window_size_;
  std::vector<double>& x = *window;
  double mean = 0.0;
  for (int i = 0; i < n; ++i) mean += x[static_cast<size_t>(i)];
  mean /= n;
  for (double& v : x) v -= mean;
  double e1 = 0.0;
  for (int i = 0; i < n; ++i) e1 += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
  // The energy product is stored without its square root, so that ComputeNccf can add different
  // ballasts to the same correlation, also later in RecomputeBacktraces.
  for (int lag = nccf_first_lag_; lag <= nccf_last_lag_; ++lag) {
    double e2 = 0.0, sum = 0.0;
    const double* a = x.data();
    const double* b = x.data() + lag;
    for (int i = 0; i < n; ++i) {
      e2 += b[i] * b[i];
      sum += a[i] * b[i];
    }
    (*inner)[static_cast<size_t>(lag - nccf_first_lag_)] = static_cast<float>(sum);
    (*norm)[static_cast<size_t>(lag - nccf_first_lag_)] = static_cast<float>(e1 * e2);
  }
}

void Waveform2Pitch::OnlinePitchFeatureImpl::ComputeNccf(const std::vector<float>& inner,
                                                         const std::vector<float>& norm,
                                                         double ballast,
                                                         std::vector<float>* nccf) const {
  for (size_t k = 0; k < inner.size(); ++k) {
    const double denom = std::sqrt(static_cast<double>(norm[k]) + ballast);
    (*nccf)[k] = denom != 0.0 ? static_cast<float>(inner[k] / denom) : 0.0f;
  }
}

// Variance of the counted samples: the mean square less the squared mean, so a constant offset
// does not count as energy.
double Waveform2Pitch::OnlinePitchFeatureImpl::MeanSquareEnergy() const {
  if (stats_count_ == 0) return 0.0;
  const double n = static_cast<double>(stats_count_);
  const double mean = signal_sum_ / n;
  return signal_sumsq_ / n - mean * mean;
}

void Waveform2Pitch::OnlinePitchFeatureImpl::UpdateStats(int64_t upto) {
  // Resumes at the first uncounted sample, so overlapping windows never add a sample twice. `upto`
  // is exclusive and must not exceed downsampled_count_.
  for (int64_t i = std::max(stats_count_, downsampled_start_); i < upto; ++i) {
    const double v = downsampled_[static_cast<size_t>(i - downsampled_start_)];
    signal_sum_ += v;
    signal_sumsq_ += v * v;
  }
  stats_count_ = std::max(stats_count_, upto);
}

void Waveform2Pitch::OnlinePitchFeatureImpl::ViterbiStep(const std::vector<float>& nccf_pitch,
                                                         const std::vector<float>& nccf_pov,
                                                         PitchFrameInfo* info) {
  const size_t states = lags_.size();
  // With NCCF 0.8 and soft_min_f0 10, a lag of 0.005 s costs 1 - 0.8 * 0.95 = 0.24 and a lag of
  // 0.01 s costs 0.28.
  for (size_t i = 0; i < states; ++i) {
    // Lower NCCF is costlier; longer lags a little more so (soft minimum f0).
    local_cost_[i] = static_cast<float>(
        1.0 - nccf_pitch[i] * (1.0 - opts_.soft_min_f0 * lags_[i]));
  }
  // Neighbouring states differ by a fixed pitch ratio, so a (i - j)^2 is penalty_factor times the
  // squared log of the pitch change, whatever the grid spacing.
  const double log_step = std::log(1.0 + opts_.delta_pitch);
  const double a = opts_.penalty_factor * log_step * log_step;
  info->backpointer.resize(states);
  if (pitch_use_naive_search) {
    NaiveSearch(forward_cost_, a, &info->backpointer);
  } else {
    BoundedSearch(forward_cost_, a, 0, static_cast<int>(states) - 1, 0,
                  static_cast<int>(states) - 1, &info->backpointer);
  }
  double min_cost = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < states; ++i) {
    const int32_t j = info->backpointer[i];
    const double d = static_cast<double>(i) - j;
    next_cost_[i] = forward_cost_[static_cast<size_t>(j)] + a * d * d + local_cost_[i];
    min_cost = std::min(min_cost, next_cost_[i]);
  }
  // Shifting all costs by the same amount changes no later choice and keeps them from growing over
  // a long stream. The removed part is summed so that the total path cost is still known.
  for (size_t i = 0; i < states; ++i) next_cost_[i] -= min_cost;
  forward_cost_remainder_ += min_cost;
  forward_cost_.swap(next_cost_);
  // The path is chosen on the ballasted NCCF, but the value reported for it is this one, computed
  // without ballast.
  info->pov_nccf.assign(nccf_pov.begin(), nccf_pov.end());
}

// Follows backpointers from the cheapest state of the newest frame and rewrites the results along
// the way. It stops at settled_frames_, before which the tables are gone.
void Waveform2Pitch::OnlinePitchFeatureImpl::TraceBack(bool full) {
  if (frames_.empty()) return;
  int32_t state = static_cast<int32_t>(
      std::min_element(forward_cost_.begin(), forward_cost_.end()) - forward_cost_.begin());
  for (int f = static_cast<int>(frames_.size()) - 1; f >= settled_frames_; --f) {
    auto& slot = lag_nccf_[static_cast<size_t>(f)];
    // Backpointers of older frames are fixed, so meeting the stored state means the rest agrees.
    // After a rescoring they have changed, hence `full`.
    if (!full && slot.first == state) break;  // the older part of the path is unchanged
    const PitchFrameInfo& info = frames_[static_cast<size_t>(f)];
    slot = {state, info.pov_nccf[static_cast<size_t>(state)]};
    state = info.backpointer[static_cast<size_t>(state)];
  }
}

// Follows the lowest and highest states back. As best predecessors never decrease with the state,
// all paths between these two have merged once they meet. The result is the number of steps back
// before that, capped by max_frames_latency; a limit of zero or less withholds nothing.
int Waveform2Pitch::OnlinePitchFeatureImpl::ComputeLatency() const {
  if (opts_.max_frames_latency <= 0 || frames_.empty()) return 0;
  int32_t lo = 0, hi = static_cast<int32_t>(lags_.size()) - 1;
  int latency = 0;
  for (int f = static_cast<int>(frames_.size()) - 1;
       f >= settled_frames_ && latency < opts_.max_frames_latency; --f) {
    const auto& bp = frames_[static_cast<size_t>(f)].backpointer;
    lo = bp[static_cast<size_t>(lo)];
    hi = bp[static_cast<size_t>(hi)];
    if (lo == hi) return latency;
    if (f > 0) ++latency;
  }
  return latency;
}

void Waveform2Pitch::OnlinePitchFeatureImpl::Compact() {
  // A pending rescoring needs the tables from frame 0 on, so nothing may be dropped before it has
  // run.
  const bool recompute_pending =
      !opts_.nccf_ballast_online && !recompute_done_ && opts_.recompute_frame > 0;
  if (recompute_pending || frames_.empty()) return;
  // Walk back until every state's path has merged; frames before that point are settled.
  int32_t lo = 0, hi = static_cast<int32_t>(lags_.size()) - 1;
  int boundary = settled_frames_;
  for (int f = static_cast<int>(frames_.size()) - 1; f > settled_frames_; --f) {
    const auto& bp = frames_[static_cast<size_t>(f)].backpointer;
    lo = bp[static_cast<size_t>(lo)];
    hi = bp[static_cast<size_t>(hi)];
    if (lo == hi) {
      // The table of frame f stays: it still leads the open states to the single surviving state
      // of frame f - 1.
      boundary = f;
      break;
    }
  }
  for (int f = settled_frames_; f < boundary; ++f) {
    auto& info = frames_[static_cast<size_t>(f)];
    // Swapping with a temporary gives the memory back, whereas clear() would keep the capacity.
    // The results in lag_nccf_ remain for GetFrame.
    std::vector<int32_t>().swap(info.backpointer);
    std::vector<float>().swap(info.pov_nccf);
  }
  settled_frames_ = std::max(settled_frames_, boundary);
}

void Waveform2Pitch::OnlinePitchFeatureImpl::RecomputeBacktraces() {
  recompute_done_ = true;
  const size_t n = nccf_info_.size();
  if (n == 0) return;
  // Each saved correlation must pair with a frame, and the trace below must be able to reach frame
  // 0.
  if (n != frames_.size() || settled_frames_ != 0) Inconsistent();
  const double ms = MeanSquareEnergy();
  bool must = false;
  // Rescoring is skipped when every saved energy lies within 1% of the present one, as when all
  // frames came from a single call.
  for (const auto& info : nccf_info_) {
    if (!ApproxEqual(info->mean_square_energy, ms, 0.01)) must = true;
  }
  if (must) {
    // The early frames were scored with the ballast of the energy seen so far: score them
    // again with the ballast of the whole signal.
    const double ballast = std::pow(ms * window_size_, 2.0) * opts_.nccf_ballast;
    // Restarts the search as if no frame had been seen; the loop then replaces every table in
    // order.
    std::fill(forward_cost_.begin(), forward_cost_.end(), 0.0);
    forward_cost_remainder_ = 0.0;
    for (size_t f = 0; f < n; ++f) {
      const NccfInfo& info = *nccf_info_[f];
      ComputeNccf(info.inner_prod, info.norm_prod, ballast, &nccf_pitch_);
      ComputeNccf(info.inner_prod, info.norm_prod, 0.0, &nccf_pov_);
      upsampler_->Resample(nccf_pitch_.data(), up_pitch_.data());
      upsampler_->Resample(nccf_pov_.data(), up_pov_.data());
      ViterbiStep(up_pitch_, up_pov_, &frames_[f]);
    }
    TraceBack(true);
    frames_latency_ = ComputeLatency();
  }
  nccf_info_.clear();
}

void Waveform2Pitch::OnlinePitchFeatureImpl::AcceptWaveform(float sampling_rate,
                                                            const float* samples, size_t n) {
  if (sampling_rate != opts_.samp_freq || (n > 0 && samples == nullptr)) Inconsistent();
  std::vector<float> ds;
  // Once input_finished_ is set this call flushes the resampler, which is why InputFinished can
  // pass no samples.
  resampler_->Resample(samples, n, input_finished_, &ds);
  downsampled_.insert(downsampled_.end(), ds.begin(), ds.end());
  downsampled_count_ += static_cast<int64_t>(ds.size());
  // Here the energy covers the whole chunk before its first frame is scored. In online mode it
  // grows frame by frame below, so a frame's ballast does not depend on how the input was cut into
  // chunks.
  if (!opts_.nccf_ballast_online) UpdateStats(downsampled_count_);

  const bool online = opts_.nccf_ballast_online;
  const int64_t full = window_size_ + nccf_last_lag_;
  const int start_frame = static_cast<int>(frames_.size());
  const int end_frame = NumFramesAvailable(downsampled_count_, opts_.snip_edges);
  for (int frame = start_frame; frame < end_frame; ++frame) {
    const int64_t begin = static_cast<int64_t>(frame) * window_shift_;
    if (online) UpdateStats(std::min(begin + full, downsampled_count_));
    ExtractFrame(begin, &window_);
    ComputeCorrelation(&window_, &inner_, &norm_);
    const double ms = MeanSquareEnergy();
    const double ballast = std::pow(ms * window_size_, 2.0) * opts_.nccf_ballast;
    ComputeNccf(inner_, norm_, ballast, &nccf_pitch_);
    ComputeNccf(inner_, norm_, 0.0, &nccf_pov_);
    if (!online && !recompute_done_ && frame < opts_.recompute_frame) {
      nccf_info_.push_back(std::make_unique<NccfInfo>(NccfInfo{inner_, norm_, ms}));
    }
    upsampler_->Resample(nccf_pitch_.data(), up_pitch_.data());
    upsampler_->Resample(nccf_pov_.data(), up_pov_.data());
    frames_.emplace_back();
    // State -1 matches no real state, so TraceBack cannot stop early at a new frame.
    lag_nccf_.emplace_back(-1, 0.0f);
    ViterbiStep(up_pitch_, up_pov_, &frames_.back());
    // Done inside the loop, before another frame is added, while the saved correlations and the
    // frames still match in number.
    if (!online && !recompute_done_ && frame == opts_.recompute_frame - 1) {
      RecomputeBacktraces();
    }
  }
  // Samples before the next frame's start are done with (in online mode, once counted).
  int64_t keep_from = static_cast<int64_t>(end_frame) * window_shift_;
  // Samples not yet in the energy sums must survive the erase, or UpdateStats would pass over
  // them.
  if (online) keep_from = std::min(keep_from, stats_count_);
  keep_from = std::min(keep_from, downsampled_count_);
  if (keep_from > downsampled_start_) {
    downsampled_.erase(downsampled_.begin(),
                       downsampled_.begin() + static_cast<std::ptrdiff_t>(keep_from - downsampled_start_));
    downsampled_start_ = keep_from;
  }
  // The order matters: results are traced first, then the latency decides which are ready to be
  // frozen, and only then may Compact free the tables the trace needed.
  TraceBack(false);
  frames_latency_ = ComputeLatency();
  if (opts_.simulate_first_pass_online) {
    const size_t ready = static_cast<size_t>(std::max(NumFramesReady(), 0));
    while (frozen_.size() < ready) frozen_.push_back(lag_nccf_[frozen_.size()]);
  }
  Compact();
}

void Waveform2Pitch::OnlinePitchFeatureImpl::InputFinished() {
  // Set before the call below, so that it flushes the resampler and stops demanding samples for
  // the largest lag.
  input_finished_ = true;
  AcceptWaveform(opts_.samp_freq, nullptr, 0);
  const int n = static_cast<int>(frames_.size());
  // A signal with fewer than recompute_frame frames never reaches the trigger in AcceptWaveform,
  // so its rescoring happens here.
  if (n < opts_.recompute_frame && !opts_.nccf_ballast_online && !recompute_done_) {
    RecomputeBacktraces();
  }
  frames_latency_ = 0;
  // After each step the cheapest state stands at zero, so the remainder alone is the cost of the
  // best path.
  FE_LOG("Information") << "Pitch-tracking Viterbi cost is "
                        << (n > 0 ? forward_cost_remainder_ / n : 0.0) << " per frame, over "
                        << n << " frames.";
}

// ---- OnlinePitchFeature ----

Waveform2Pitch::OnlinePitchFeature::OnlinePitchFeature(const PitchExtractionOptions& opts)
    : impl_(std::make_unique<OnlinePitchFeatureImpl>(opts)) {}

Waveform2Pitch::OnlinePitchFeature::~OnlinePitchFeature() = default;

int Waveform2Pitch::OnlinePitchFeature::NumFramesReady() const { return impl_->NumFramesReady(); }

bool Waveform2Pitch::OnlinePitchFeature::IsLastFrame(int frame) const {
  return impl_->IsLastFrame(frame);
}

void Waveform2Pitch::OnlinePitchFeature::GetFrame(int frame, std::vector<float>* feat) {
  impl_->GetFrame(frame, feat);
}

void Waveform2Pitch::OnlinePitchFeature::AcceptWaveform(float sampling_rate, const float* samples,
                                                        size_t n) {
  impl_->AcceptWaveform(sampling_rate, samples, n);
}

// Call after the last chunk: frames whose largest lag reaches past the end of the input are
// produced only here.
void Waveform2Pitch::OnlinePitchFeature::InputFinished() { impl_->InputFinished(); }

}  // namespace quor
