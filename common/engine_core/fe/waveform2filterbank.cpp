/*
 * Turns each queued window of samples into one frame of log mel energies, plus a log energy when
 * that is switched on. Init checks the options, builds the mel filters, the window function and
 * the work buffers, and has to succeed before Process does any work. Process takes windows from
 * the first input queue, has ComputeFrame fill the output frame, and drops a window only after the
 * successors accept the result. Two things carry over from frame to frame: the position in the
 * dither table and the flag for a computed but unsent frame. Reset puts both back to their
 * starting values.
 */
#include "common/engine_core/fe/waveform2filterbank.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/fe_log.h"
#include "common/engine_core/fe/pseudo_rand.h"
#include "common/engine_core/fe/split_radix_fft.h"
#include "frontend_dsp/QspOptFft.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/waveform2filterbank";

// The floor of every logarithm: the smallest normal float.
constexpr float kLogFloor = 1.1754944e-38f;
// Together with kMaxFrameMs this caps a window at 48000 samples, padded to 65536. FFT bin indices
// then stay below 32768 and fit the 16-bit halves of MelBanks' packed bins_.
constexpr float kMaxSampleFrequency = 48000.0f;
constexpr float kMaxFrameMs = 1000.0f;

// n & (n - 1) clears the lowest set bit, so it is zero only when a single bit is set. 1 passes
// too, which is why ValidateOptions tests for evenness separately.
bool IsPowerOfTwo(int n) { return n >= 1 && (n & (n - 1)) == 0; }
// NaN fails both comparisons and so counts as out of range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }
}  // namespace

int Waveform2Filterbank::FrameExtractionOptions::PaddedWindowSize() const {
  // 8000 Hz and 25 ms give 200 samples, which rounding up turns into 256; 16000 Hz gives 400 and
  // then 512.
  const double len = static_cast<double>(samp_freq) * 0.001 * frame_length_ms;
  // The upper limit keeps the cast and the doubling below within int: the largest result is 2^24.
  if (!(len >= 1.0) || len > 1e7) return 0;  // also NaN
  int n = static_cast<int>(len);
  if (round_to_power_of_two) {
    int p = 1;
    while (p < n) p <<= 1;
    n = p;
  }
  return n;
}

void Waveform2Filterbank::FrameExtractionOptions::Register(ParseOptions* po,
                                                           const std::string& prefix) {
  po->Register(prefix + "sample-frequency", &samp_freq,
               "Waveform data sample frequency (must match the waveform file, if specified there)");
  po->Register(prefix + "frame-length", &frame_length_ms, "Frame length in milliseconds");
  po->Register(prefix + "frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  po->Register(prefix + "preemphasis-coefficient", &preemph_coeff,
               "Coefficient for use in signal preemphasis");
  po->Register(prefix + "remove-dc-offset", &remove_dc_offset,
               "Subtract mean from waveform on each frame");
  po->Register(prefix + "dither", &dither, "Dithering constant (0.0 means no dither)");
  po->Register(prefix + "fast-dither", &fast_dither, "Use the fast dither");
  po->Register(prefix + "deterministic-dither", &deterministic_dither,
               "Use the fixed dither table");
  po->Register(prefix + "window-type", &window_type,
               "Type of window (\"hamming\"|\"hanning\"|\"povey\"|\"rectangular\")");
  po->Register(prefix + "round-to-power-of-two", &round_to_power_of_two,
               "If true, round window size to power of two.");
  po->Register(prefix + "snip-edges", &snip_edges,
               "If true, end effects will be handled by outputting only frames that completely "
               "fit in the file");
  po->Register(prefix + "agc_gain", &agc_gain, "Gain applied to the samples first");
}

void Waveform2Filterbank::MelBanksOptions::Register(ParseOptions* po, const std::string& prefix) {
  po->Register(prefix + "num-mel-bins", &num_bins, "Number of triangular mel-frequency bins");
  po->Register(prefix + "low-freq", &low_freq, "Low cutoff frequency for mel bins");
  po->Register(prefix + "high-freq", &high_freq,
               "High cutoff frequency for mel bins (if <= 0, offset from Nyquist)");
  po->Register(prefix + "vtln-low", &vtln_low,
               "Low inflection point in piecewise linear VTLN warping function");
  po->Register(prefix + "vtln-high", &vtln_high,
               "High inflection point in piecewise linear VTLN warping function (if negative, "
               "offset from high-mel-freq");
  po->Register(prefix + "debug-mel", &debug_mel, "Print out debugging information for mel bin computation");
}

// Frame, mel and energy options share one prefix, so their names must not collide. use_energy is
// not registered because Init overwrites it with the energy switch.
void Waveform2Filterbank::MfccOptions::Register(ParseOptions* po, const std::string& prefix) {
  frame_opts.Register(po, prefix);
  mel_opts.Register(po, prefix);
  po->Register(prefix + "energy-floor", &energy_floor,
               "Floor on energy (absolute, not relative) in MFCC computation");
  po->Register(prefix + "raw-energy", &raw_energy,
               "If true, compute energy before preemphasis and windowing");
  po->Register(prefix + "htk-compat", &htk_compat, "If true, put energy or C0 last");
}

// ---- mel banks ----

double Waveform2Filterbank::MelBanks::VtlnWarpFreq(double vtln_low, double vtln_high,
                                                   double low_freq, double high_freq,
                                                   double warp, double freq) {
  // Frequencies outside the mel range pass through unwarped; inside it, three linear pieces meet
  // at l and h and keep both ends of the range fixed.
  if (freq < low_freq || freq > high_freq) return freq;
  // Inflection points chosen so that the warped range stays inside [low, high].
  const double l = vtln_low * std::max(1.0, warp);
  // With range 20..4000, vtln 100..3500 and warp 1.25: l = 125, h = 3500, scale = 0.8. 1000 Hz
  // maps to 800, and the outer pieces meet the middle one at 125 -> 100 and 3500 -> 2800.
  const double h = vtln_high * std::min(1.0, warp);
  const double scale = 1.0 / warp;
  const double fl = scale * l, fh = scale * h;
  if (freq < l) return low_freq + (fl - low_freq) / (l - low_freq) * (freq - low_freq);
  if (freq < h) return scale * freq;
  return high_freq + (high_freq - fh) / (high_freq - h) * (freq - high_freq);
}

// ok_ stays false until the last statement, so each early return leaves an object that GetMelBanks
// discards.
Waveform2Filterbank::MelBanks::MelBanks(const MelBanksOptions& opts,
                                        const FrameExtractionOptions& frame_opts,
                                        float vtln_warp)
    : htk_mode_(opts.htk_mode) {
  num_bins_ = opts.num_bins;
  if (num_bins_ < 3) FE_LOG("Error") << "Must have at least 3 mel bins";
  const int padded = frame_opts.PaddedWindowSize();
  if (padded <= 0 || padded % 2 != 0) {
    FE_LOG("Error") << "padded window size " << padded << " must be positive and even";
    return;
  }
  if (num_bins_ < 1 || num_bins_ > padded / 2) {
    FE_LOG("Error") << "num-mel-bins " << num_bins_ << " must be in 1.." << padded / 2;
    return;
  }
  // Bins 0 to padded / 2 - 1 can get weights; the Nyquist bin, though present in the power
  // spectrum, is never used.
  const int num_fft_bins = padded / 2;
  const double sample_freq = frame_opts.samp_freq;
  const double nyquist = 0.5 * sample_freq;
  const double low = opts.low_freq;
  // At 8000 Hz the Nyquist frequency is 4000, so a high-freq of 0 means 4000 and -200 means 3800.
  const double high = opts.high_freq > 0.0f ? opts.high_freq : nyquist + opts.high_freq;
  if (low < 0.0 || low >= nyquist || high <= 0.0 || high > nyquist || high <= low) {
    FE_LOG("Error") << "Bad values in options: low-freq " << low << " and high-freq " << high
                    << " vs. nyquist " << nyquist;
  }
  const double fft_bin_width = sample_freq / padded;
  const double mel_low = MelScale(low), mel_high = MelScale(high);
  // Filters overlap by half: the centre of one is the left edge of the next. 23 filters need 25
  // edge points and therefore 24 equal steps on the mel scale.
  const double mel_delta = (mel_high - mel_low) / (num_bins_ + 1);
  const double vtln_low = opts.vtln_low;
  const double vtln_high = opts.vtln_high < 0.0f ? opts.vtln_high + nyquist : opts.vtln_high;
  const bool warping = vtln_warp != 1.0f;
  // The strict inequalities keep the divisors in VtlnWarpFreq, l - low_freq and high_freq - h,
  // above zero.
  if (warping && !(vtln_low > low && vtln_low < high && vtln_high > low && vtln_high < high &&
                   vtln_high > vtln_low && vtln_warp > 0.0f)) {
    FE_LOG("Error") << "Bad values in options: vtln-low " << vtln_low << " and vtln-high "
                    << vtln_high << ", versus low-freq " << low << " and high-freq " << high;
    return;
  }
  // Warping is defined in Hz, so an edge goes from mel to Hz and back. Without warping the value
  // is returned untouched, which avoids rounding from the round trip.
  auto warp_mel = [&](double mel) {
    if (!warping) return mel;
    return MelScale(VtlnWarpFreq(vtln_low, vtln_high, low, high, vtln_warp, InverseMelScale(mel)));
  };

  bins_.resize(num_bins_);
  offsets_.resize(num_bins_);
  center_freqs_.resize(num_bins_);
  for (int b = 0; b < num_bins_; ++b) {
    const double left = warp_mel(mel_low + b * mel_delta);
    const double center = warp_mel(mel_low + (b + 1) * mel_delta);
    const double right = warp_mel(mel_low + (b + 2) * mel_delta);
    center_freqs_[b] = static_cast<float>(InverseMelScale(center));
    int first = -1, last = -1;
    std::vector<float> w;
    for (int j = 0; j < num_fft_bins; ++j) {
      const double mel = MelScale(fft_bin_width * j);
      // Strict bounds leave out bins of zero weight. With edges 100, 150 and 200 mel, a bin at 125
      // weighs 0.5 and one at 180 weighs 0.4.
      if (mel > left && mel < right) {
        const double weight =
            mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        if (first < 0) first = j;
        last = j;
        w.resize(static_cast<size_t>(last - first + 1), 0.0f);
        w[static_cast<size_t>(j - first)] = static_cast<float>(weight);
      }
    }
    // At the low end a filter can be narrower than the FFT bin spacing and fall between two bins.
    // Its energy would be a constant zero, so the whole set is rejected.
    if (first < 0) {
      FE_LOG("Error") << "mel bin " << b << " has no FFT bin: too many mel bins ("
                      << num_bins_ << ") for the padded window size " << padded;
      return;
    }
    // The upper half holds the count minus one, possible because a filter here has at least one
    // weight. Bins 5 to 8 are stored as 5 and 3, and NumWeights gives back 4.
    bins_[b] = static_cast<uint32_t>(first) | (static_cast<uint32_t>(last - first) << 16);
    // Must be read before the insert: the current length of weights_ is where this filter's
    // weights will start.
    offsets_[b] = weights_.size();
    weights_.insert(weights_.end(), w.begin(), w.end());
  }
  ok_ = true;
}

void Waveform2Filterbank::MelBanks::Compute(const float* power, float* mel_energies) const {
  for (int b = 0; b < num_bins_; ++b) {
    const float* w = Weights(b);
    const float* p = power + FirstIndex(b);
    const int n = NumWeights(b);
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += w[i] * p[i];
    // A floor of 1 makes the logarithm taken later at least 0.
    if (htk_mode_ && sum < 1.0f) sum = 1.0f;
    mel_energies[b] = sum;
  }
}

// ---- the stage ----

Waveform2Filterbank::Waveform2Filterbank(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {
  if (po != nullptr) opts_.Register(po, name + "::");
}

// Defined here because the header only declares SplitRadixRealFft, and deleting it through
// unique_ptr needs the complete type.
Waveform2Filterbank::~Waveform2Filterbank() = default;

// The cache is keyed by the exact float value. A failed build is not stored, so asking again
// builds and logs again. The returned pointer belongs to the map.
const Waveform2Filterbank::MelBanks* Waveform2Filterbank::GetMelBanks(float vtln_warp) {
  auto it = mel_banks_.find(vtln_warp);
  if (it == mel_banks_.end()) {
    auto banks = std::make_unique<MelBanks>(opts_.mel_opts, opts_.frame_opts, vtln_warp);
    if (!banks->Ok()) return nullptr;
    it = mel_banks_.emplace(vtln_warp, std::move(banks)).first;
  }
  return it->second.get();
}

// Besides checking, this sets padded_size_, which Init uses for the FFT and the buffers. The rate
// and length are checked first because the padded size is derived from them.
bool Waveform2Filterbank::ValidateOptions() {
  const auto& f = opts_.frame_opts;
  if (!InRange(f.samp_freq, 1.0f, kMaxSampleFrequency)) {
    FE_LOG("Error") << "sample-frequency " << f.samp_freq << " must be in 1.." << kMaxSampleFrequency;
    return false;
  }
  if (!InRange(f.frame_length_ms, 1.0f, kMaxFrameMs) || !InRange(f.frame_shift_ms, 1.0f, kMaxFrameMs)) {
    FE_LOG("Error") << "frame-length " << f.frame_length_ms << " and frame-shift "
                    << f.frame_shift_ms << " must be in 1.." << kMaxFrameMs << " ms";
    return false;
  }
  if (input_dim_ <= 0) return false;  // logged by the base Init
  padded_size_ = f.PaddedWindowSize();
  // 1000 Hz with 1 ms gives a size of 1, a power of two but odd. The packed spectrum needs an even
  // size to have a Nyquist term.
  if (padded_size_ <= 0 || padded_size_ % 2 != 0) {
    FE_LOG("Error") << "padded window size " << padded_size_ << " must be positive and even";
    return false;
  }
  // Reached when rounding is off: 25 ms at 8000 Hz stays at 200, which is even but no power of
  // two.
  if (!IsPowerOfTwo(padded_size_)) {
    FE_LOG("Error") << "for now not support alternative algorithm that works for non-powers-of-two "
                    << padded_size_;
    return false;
  }
  // ComputeFrame copies input_dim_ samples into a buffer of padded_size_, so a longer window would
  // write past its end.
  if (input_dim_ > padded_size_) {
    FE_LOG("Error") << "window of " << input_dim_ << " samples is longer than the padded size "
                    << padded_size_;
    return false;
  }
  if (!InRange(f.preemph_coeff, 0.0f, 1.0f)) {
    FE_LOG("Error") << "preemphasis-coefficient " << f.preemph_coeff << " must be in [0, 1]";
    return false;
  }
  return true;
}

// The base Init comes first because the checks below read input_dim_. GetMelBanks is called here
// for its side effect too: ComputeFrame later looks the banks up without building them.
void Waveform2Filterbank::Init() {
  FrontendComponentInterface::Init();
  opts_.use_energy = use_energy_;
  output_dim_ = opts_.mel_opts.num_bins + (use_energy_ ? 1 : 0);
  if (!ValidateOptions() || GetMelBanks(vtln_warp_) == nullptr) {
    // num-mel-bins may be negative in a bad configuration; the dimension must not be.
    output_dim_ = std::max(output_dim_, 0);
    SetConfigError();
    return;
  }
  SizeOutputFrame();
  // Size 512 goes to QspOpt_RFFT512_f32 instead. This test and the one in ComputeFrame must stay
  // in step, or srfft_ would be used while null.
  if (padded_size_ != 512) {
    srfft_ = std::make_unique<SplitRadixRealFft<float>>(padded_size_);
  }
  const int n = input_dim_;
  window_fn_.assign(static_cast<size_t>(n), 0.0f);
  // Dividing by n - 1 makes the window symmetric with both end points included: for n = 5 the hann
  // values are 0, 0.5, 1, 0.5, 0. A single sample would divide by zero, hence the special case.
  const double a = n > 1 ? 2.0 * M_PI / (n - 1) : 0.0;
  const std::string& type = opts_.frame_opts.window_type;
  for (int i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(a * i);
    if (type == "hanning") {
      window_fn_[i] = static_cast<float>(hann);
    } else if (type == "hamming") {
      window_fn_[i] = static_cast<float>(0.54 - 0.46 * std::cos(a * i));
    } else if (type == "povey") {
      window_fn_[i] = static_cast<float>(std::pow(hann, 0.85));
    } else if (type == "rectangular") {
      window_fn_[i] = 1.0f;
    } else {
      FE_LOG("Error") << "Invalid window type " << type;
    }
  }
  frame_.assign(static_cast<size_t>(padded_size_), 0.0f);
  fft_out_.assign(static_cast<size_t>(padded_size_), 0.0f);
  // One value per bin from 0 Hz to Nyquist inclusive: 129 for a padded size of 256.
  power_.assign(static_cast<size_t>(padded_size_ / 2 + 1), 0.0f);
  if (opts_.energy_floor > 0.0f) log_energy_floor_ = std::log(opts_.energy_floor);
  dither_pos_ = 17;
  pending_ = false;
}

void Waveform2Filterbank::Reset() {
  FrontendComponentInterface::Reset();
  // Starting from the same table position makes the dither sequence after a Reset repeat that of
  // the first utterance.
  dither_pos_ = 17;
  pending_ = false;
}

// Returns true once the queue is drained, and false if the stage is unusable, has no input queue,
// or a successor refuses a frame.
bool Waveform2Filterbank::Process() {
  if (!usable_ || input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  while (q.Count() > 0) {
    // A frame a successor refused is sent again as computed: recomputing it would take
    // other dither values.
    if (!pending_) ComputeFrame(q.Frame(0));
    pending_ = true;
    // On refusal the window stays at the head of the queue and pending_ stays true, so the next
    // call resends output_ before computing anything new.
    if (!SendOneFrameToSucceedingComponents()) return false;
    pending_ = false;
    DropOldest(q, 1);
  }
  return true;
}

void Waveform2Filterbank::ComputeFrame(const float* window) {
  const auto& f = opts_.frame_opts;
  const int n = input_dim_;
  float* x = frame_.data();
  // The steps below work in place, so they run on a copy and leave the queued window as it was.
  std::memcpy(x, window, sizeof(float) * static_cast<size_t>(n));
  if (std::fabs(f.agc_gain - 1.0f) > 1e-8f) {
    for (int i = 0; i < n; ++i) x[i] *= f.agc_gain;
  }
  if (f.dither != 0.0f) {
    // In runs that do not wrap the table, so that each run is one loop the compiler vectorises.
    const float d = f.dither;
    int k = dither_pos_;
    for (int i = 0; i < n;) {
      // If k is 5 short of the table's end and n is 200, the first run covers 5 samples and the
      // next starts again at table entry 0.
      const int run = std::min(n - i, kPseudoRandSize - k);
      const float* r = pseudoRand + k;
      float* y = x + i;
      for (int j = 0; j < run; ++j) y[j] += d * r[j];
      i += run;
      k = (k + run) % kPseudoRandSize;
    }
    // Kept for the next frame, so dither continues through the table instead of restarting with
    // each window.
    dither_pos_ = k;
  }
  if (f.remove_dc_offset) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(n);
    for (int i = 0; i < n; ++i) x[i] -= mean;
  }
  float log_energy = 0.0f;
  // Raw energy must be taken here: after dither and mean removal, but before pre-emphasis and the
  // window change the samples.
  if (use_energy_ && opts_.raw_energy) {
    float e = 0.0f;
    for (int i = 0; i < n; ++i) e += x[i] * x[i];
    // The floor keeps an all-zero window from giving minus infinity; the lowest result is about
    // -87.34.
    log_energy = std::log(std::max(e, kLogFloor));
  }
  const float c = f.preemph_coeff;
  if (c != 0.0f) {
    // Runs backwards so that x[i - 1] is still the unfiltered sample. With c = 0.97, the samples
    // 100, 200 become 3, 103; the first has no predecessor and uses itself.
    for (int i = n - 1; i > 0; --i) x[i] -= c * x[i - 1];
    x[0] -= c * x[0];
  }
  for (int i = 0; i < n; ++i) x[i] *= window_fn_[i];
  // Needed for every frame: the split-radix FFT works in place and leaves its spectrum in this
  // tail.
  std::fill(x + n, x + padded_size_, 0.0f);
  if (use_energy_ && !opts_.raw_energy) {
    float e = 0.0f;
    for (int i = 0; i < padded_size_; ++i) e += x[i] * x[i];
    log_energy = std::log(std::max(e, kLogFloor));
  }
  const float* spec;
  // Both branches must deliver the packed layout, with the real Nyquist term in spec[1], because
  // the power loop below reads either one the same way.
  if (padded_size_ == 512) {
    QspOpt_RFFT512_f32(fft_out_.data(), x);
    spec = fft_out_.data();
  } else {
    srfft_->Compute(x);
    spec = x;
  }
  const int half = padded_size_ / 2;
  // Bins 0 and Nyquist are purely real and share the first pair, so they are squared singly,
  // outside the loop.
  power_[0] = spec[0] * spec[0];
  for (int k = 1; k < half; ++k) {
    power_[k] = spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1];
  }
  power_[half] = spec[1] * spec[1];
  // Relies on Init having built the banks for this factor; at() throws if the entry is absent.
  const MelBanks* banks = mel_banks_.at(vtln_warp_).get();
  float* out = output_.Col(0);
  banks->Compute(power_.data(), out);
  for (int b = 0; b < banks->NumBins(); ++b) out[b] = std::log(std::max(out[b], kLogFloor));
  if (use_energy_) {
    // Both sides are logarithms, so an energy-floor of 1 keeps the value at 0 or above.
    if (opts_.energy_floor > 0.0f) log_energy = std::max(log_energy, log_energy_floor_);
    // Energy follows the mel values: with 23 bins it is element 23, the extra one Init counted in
    // output_dim_.
    out[banks->NumBins()] = log_energy;
  }
}

}  // namespace quor
