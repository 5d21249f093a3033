/*
 * Turns pushed 16-bit audio into speech segments. SetData or SetData2 feeds the feature pipeline;
 * a detect call then runs blocks of frames through the network, gets one vote per frame from
 * GetFrameState and passes it to DetectOneFrame. That method smooths the votes in a WindowDetector
 * and moves state_ between 1 (searching), 2 (in speech) and 3 (ended). The OnVoice and OnSilence
 * methods report through callbacks and, with output_mode_ set, also cut the buffered audio into
 * segments_, which DoDetect2 and DoDetectWithDoa copy into heap results. BeginUtterance has to
 * precede the first audio of a round, because it sets the thresholds and frame marks the rest
 * relies on.
 */
#include "common/engine_core/vad/nn_vad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "common/engine_core/vad/vad_log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {
namespace {

constexpr const char* kSource = "nn_vad.cpp";
constexpr int kMaxBlock = 100;        // frames per network call
constexpr int kMaxWindowMs = 10000;   // longest smoothing window
constexpr int kLevelMeanFrames = 15;  // trailing mean of the start's level check (150 ms)

// Base-2 exponential of the fastapprox family: exp(x) to about 1e-4 relative.
float FastExp(float x) {
  // The factor is log2(e), so p is the power of two that equals exp(x).
  float p = 1.442695040f * x;
  // Out-of-range and NaN inputs (a corrupt model) clamp, so the integer casts stay defined.
  if (!(p >= -126.0f)) p = -126.0f;
  // At 127 the exponent field comes out as 254, the largest that is still a finite float.
  if (p > 127.0f) p = 127.0f;
  // The cast below truncates toward zero, so a negative p leaves a negative fraction; adding 1
  // brings z back to 0..1. For p = -1.25, w is -1 and z is -0.25 + 1 = 0.75.
  const float offset = x < 0 ? 1.0f : 0.0f;
  const int w = static_cast<int>(p);
  const float z = p - static_cast<float>(w) + offset;
  // Scaling by 2^23 puts the integer part of the sum into the exponent bits of an IEEE float and
  // the fraction into its mantissa. The terms in z correct the straight line the mantissa would
  // otherwise give.
  const float v = (p + 121.2740575f + 27.7280233f / (4.84252568f - z) - 1.49012907f * z) *
                  static_cast<float>(1 << 23);
  union {
    uint32_t i;
    float f;
  } u;
  u.i = static_cast<uint32_t>(v);
  return u.f;
}

// Accumulators of the signal-to-noise estimate, shared by every engine of the process.
struct SnrSums {
  // Held by ProcessAnAudioBuffer from its first look at the sums to its return, so updates from
  // two engines do not interleave.
  std::mutex mutex;
  float noise_energy_avg = 0;
  float speech_energy_avg = 0;
  int noise_seg = 0;
  int speech_seg = 0;
};

SnrSums& Sums() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static SnrSums sums;
  return sums;
}

}  // namespace

// Mean RMS over blocks of 200 samples. If quiet blocks (RMS under 200) outnumber loud ones (over
// 500) and make up more than 30 percent, only the quiet ones are averaged, so a few bursts do not
// lift the noise figure. With 10 blocks, 4 quiet and 3 loud, the result is the mean of the 4. The
// caller must make sure that blocks * 200 samples exist from first on.
float compute_noise_seg(const short* x, int64_t first, int64_t blocks) {
  if (blocks <= 0) return 0;
  double all = 0, quiet_sum = 0;
  int64_t quiet = 0, loud = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    double sq = 0;
    const short* s = x + first + b * 200;
    for (int i = 0; i < 200; ++i) sq += static_cast<double>(s[i]) * s[i];
    const double rms = std::sqrt(sq / 200.0);
    all += rms;
    if (rms < 200) {
      ++quiet;
      quiet_sum += rms;
    }
    if (rms > 500) ++loud;
  }
  if (loud < quiet && quiet > 0.3 * static_cast<double>(blocks)) {
    return static_cast<float>(quiet_sum / static_cast<double>(quiet));
  }
  return static_cast<float>(all / static_cast<double>(blocks));
}

// Same block RMS as compute_noise_seg, but averaged over all blocks, without setting quiet or loud
// ones apart.
float compute_speech_seg(const short* x, int64_t first, int64_t blocks) {
  if (blocks <= 0) return 0;
  double all = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    double sq = 0;
    const short* s = x + first + b * 200;
    for (int i = 0; i < 200; ++i) sq += static_cast<double>(s[i]) * s[i];
    all += std::sqrt(sq / 200.0);
  }
  return static_cast<float>(all / static_cast<double>(blocks));
}

// ---------------------------------------------------------------------------------------

NNVad::WindowDetector::WindowDetector(int window_ms, int enter_ms, int leave_ms,
                                      int ms_per_frame) {
  // Times become whole frames by integer division: a 200 ms window at 10 ms per frame has 20
  // slots. A frame length of 0 gives an empty ring, which Step answers with 5.
  length_ = ms_per_frame > 0 ? window_ms / ms_per_frame : 0;
  enter_ = ms_per_frame > 0 ? enter_ms / ms_per_frame : 0;
  leave_ = ms_per_frame > 0 ? leave_ms / ms_per_frame : 0;
  ring_.assign(static_cast<size_t>(std::max(length_, 0)), 0);
}

// Clears the votes and returns to the silence state; the length and both thresholds stay.
void NNVad::WindowDetector::Reset() {
  std::fill(ring_.begin(), ring_.end(), 0);
  position_ = 0;
  sum_ = 0;
  state_ = 0;
}

int NNVad::WindowDetector::Step(int vote, bool may_start) {
  // Result codes: 5 vote not usable, 0 still speech, 1 speech just left, 2 still silence, 3 speech
  // just entered. DetectOneFrame switches on them.
  if ((vote != 0 && vote != 1) || ring_.empty()) return 5;
  // sum_ is kept as a running total: the oldest vote is taken out and the new one added, so this
  // must happen before the slot is overwritten.
  sum_ += vote - ring_[static_cast<size_t>(position_)];
  ring_[static_cast<size_t>(position_)] = vote;
  position_ = (position_ + 1) % length_;
  if (state_ == 1) {
    // Leaving and entering use separate thresholds. With enter_ 15 and leave_ 10, speech begins
    // once 15 votes of 1 are in the ring and lasts until the sum falls to 10, so a sum hovering
    // around one value does not flip the state.
    if (sum_ > leave_) return 0;
    state_ = 0;
    return 1;
  }
  // A start held back by may_start loses nothing: the votes stay in the ring, and a later frame
  // can still enter speech if the sum is high enough then.
  if (sum_ < enter_ || !may_start) return 2;
  state_ = 1;
  return 3;
}

// ---------------------------------------------------------------------------------------

NNVad::NNVad(const char* cfg_path, QspOptModel* model) : po_("vad params initialize") {
  // A std::string must not be built from a null pointer, so null becomes the empty path and is
  // refused below. refusal_ keeps the first reason found; the later checks run only while it is
  // empty.
  const std::string path = cfg_path != nullptr ? cfg_path : "";
  if (path.empty()) {
    VAD_LOG("Error") << "Invalid cfg file! " << path << "not exit!\n";
    refusal_ = "no option file";
  } else if (!convsdk::File::IsReadable(path.c_str())) {
    refusal_ = "option file " + path + " cannot be read";
  }
  if (refusal_.empty() && pipeline_.Init(path) != 0) refusal_ = "front end options refused";
  pipeline_.BeginUtterance();
  opts_.Register(&po_, "NNVAD");
  if (!path.empty()) po_.ReadConfigFile(path);
  // Taken after the option file is read, so the block size used for decoding follows the
  // configured one.
  opts_.detection_block_size_decode = opts_.detection_block_size;
  model_ = model;
  CheckParams();

  const int feat_dim = pipeline_.FeatureDim();
  if (refusal_.empty() && model_ == nullptr) refusal_ = "no network model";
  if (refusal_.empty() && QspOpt_NnGetInDim(model_) != feat_dim) {
    VAD_LOG("Error") << Prefix() << "mismatched nnet dim: " << QspOpt_NnGetInDim(model_)
                     << "vs: feature dim: " << feat_dim;
    refusal_ = "network input is not the feature dimension";
  }
  ParseSilPdfIdsFromOpt();
  if (refusal_.empty()) {
    // k is how many network outputs count as silence. It must leave at least one for speech: with
    // 4 outputs, 1 to 3 are accepted.
    const int k = sil_ids_.empty() ? opts_.sil_pdf_num : static_cast<int>(sil_ids_.size());
    if (k < 1 || k >= QspOpt_NnGetOutDim(model_)) refusal_ = "no network output left for speech";
  }
  const int f = pipeline_.FrameShiftInMs();
  if (refusal_.empty()) {
    // d frames are judged per call while e frames have to be waiting, hence d <= e. Init sizes the
    // network memory and probs_ for d.
    const int d = opts_.detection_block_size_decode, e = opts_.nn_eval_block_size;
    if (d < 1 || d > e || e > kMaxBlock) {
      refusal_ = "block sizes must satisfy 1 <= detection-block_size <= nn-eval-block-size <= 100";
    } else if (f <= 0 || opts_.window_size < f || opts_.window_size > kMaxWindowMs) {
      refusal_ = "window-size must span 1 frame to 10 s";
    }
  }
  if (refusal_.empty()) {
    if (Init(model_, f) != 0) refusal_ = "network memory could not be placed";
  } else {
    // Even a refused engine gets its window, so WindowFrames works with the configured length.
    window_.reset(new WindowDetector(opts_.window_size, opts_.sil_2_speech_time_thres,
                                     opts_.speech_2_sil_time_thres, f));
  }
  ms_per_frame_ = f;
  samples_per_frame_ = pipeline_.NumSamplePerFrameShift();
  // These marks differ from the ones a round needs: start_frame_, end_frame_ and last_silence_
  // have to be -1, which BeginUtterance sets, together with bias_ and end_sil_thresh_ms_.
  frame_counter_ = last_detected_ = last_silence_ = silence_count_ = 0;
  start_frame_ = end_frame_ = speech_ends_ = frames_since_start_ = consumed_frames_ = 0;
  is_last_ = false;
  sign_ = false;
  state_ = 1;
}

NNVad::~NNVad() { Uninit(); }

// Sizes the buffers for d frames per call, hands the network its memory and puts detection into
// its starting state. Callbacks are cleared here, so they have to be registered afterwards.
// Returns -1 if the network does not accept the memory.
int NNVad::Init(QspOptModel* model, int ms_per_frame) {
  const int d = opts_.detection_block_size_decode;
  obj_mem_.assign(QspOpt_NnGetObjMemSize(model, d, 1), 0);
  tmp_mem_.assign(QspOpt_NnGetTmpMemSize(model, d, 1), 0);
  out_dim_ = QspOpt_NnGetOutDim(model);
  probs_.assign(static_cast<size_t>(d) * static_cast<size_t>(out_dim_), 0.0f);
  // Room for the larger of both block sizes and at least one value per frame, so the copies in the
  // detect methods stay within the buffer.
  input_.assign(static_cast<size_t>(std::max(d, opts_.nn_eval_block_size)) *
                    static_cast<size_t>(std::max(pipeline_.FeatureDim(), 1)),
                0.0f);
  // The network is given pointers into obj_mem_ and tmp_mem_, so neither vector may be resized
  // while inst_ is in use.
  if (obj_mem_.empty() ||
      QspOpt_NnSetObjMemAndInit(&inst_, model, obj_mem_.data(), d, 1) == nullptr ||
      QspOpt_NnSetTmpMem(inst_, model, tmp_mem_.empty() ? nullptr : tmp_mem_.data()) != 0) {
    // A null inst_ makes DetectCommonFrames and DetectLastFrames return at once.
    inst_ = nullptr;
    return -1;
  }
  window_.reset(new WindowDetector(opts_.window_size, opts_.sil_2_speech_time_thres,
                                   opts_.speech_2_sil_time_thres, ms_per_frame));
  window_->Reset();
  detected_cb_ = silence_cb_ = start_cb_ = end_cb_ = nullptr;
  start_sign_cb_ = end_sign_cb_ = nullptr;
  frame_counter_ = 0;
  last_detected_ = 0;
  last_silence_ = -1;
  silence_count_ = 0;
  state_ = 1;
  // -100 stands for "no noise level measured yet"; GetFrameState treats anything below -99.9 that
  // way and takes the next noise frame's level outright.
  noise_level_db_ = -100.0f;
  start_frame_ = end_frame_ = -1;
  frames_since_start_ = 0;
  energy_trace_ = 1.0f;
  level_count_ = deviation_count_ = 0;
  request_id_ = "default_id";
  return 0;
}

void NNVad::Uninit() {
  window_.reset();
  // Dropped together with the memory it was set up in, so later detect calls see null and return.
  inst_ = nullptr;
  obj_mem_.clear();
  tmp_mem_.clear();
  probs_.clear();
}

void NNVad::ParseSilPdfIdsFromOpt() {
  sil_ids_.clear();
  if (opts_.sil_pdf_ids.empty()) return;
  // atoi turns a piece that is not a number into 0, and the piece still counts as an entry.
  std::stringstream ss(opts_.sil_pdf_ids);
  std::string piece;
  while (std::getline(ss, piece, ',')) sil_ids_.push_back(std::atoi(piece.c_str()));
}

// Frames a speech start may reach back: the smoothing window plus, with time extension on, the
// look-back. A 200 ms window and 100 ms look-back at 10 ms per frame give 20 + 10 = 30.
// DetectOneFrame also holds silence reports back by this much.
int NNVad::WindowFrames() const {
  int l = window_ ? window_->Length() : 0;
  if (opts_.do_time_extend != 0 && ms_per_frame_ > 0) {
    l += opts_.lookback_time_start_point / ms_per_frame_;
  }
  return l;
}

// Puts the pipeline, network, window and marks back to the start of a round. Options, callbacks
// and the request id stay.
void NNVad::BeginUtterance() {
  pipeline_.BeginUtterance();
  frame_counter_ = 0;
  speech_ends_ = 0;
  noise_level_db_ = -100.0f;
  // The output side is cleared whatever the style, so nothing from an earlier round stays.
  ClearOutputSide();
  if (inst_ != nullptr) QspOpt_NnReset(inst_);
  start_frame_ = end_frame_ = -1;
  last_detected_ = 0;
  last_silence_ = -1;
  silence_count_ = 0;
  state_ = 1;
  if (window_) window_->Reset();
  frames_since_start_ = 0;
  energy_trace_ = 1.0f;
  level_count_ = deviation_count_ = 0;
  // Silence is counted only after the window has left speech, which itself takes some silence, so
  // that time is taken off. With 800 ms and 150 ms, 650 ms remain to be counted.
  end_sil_thresh_ms_ = opts_.max_end_silence_time - opts_.speech_2_sil_time_thres;
  bias_ = opts_.speech_noise_thres;
  kept_speech_.clear();
}

// Only the request id goes back to its default. Remaining frames are flushed by the last detect
// call, and detection state stays until BeginUtterance.
void NNVad::EndUtterance() { request_id_ = "default_id"; }

void NNVad::ClearOutputSide() {
  // consumed_frames_ is the index of the frame at the front of data_buf_, so the two must be
  // cleared together.
  consumed_frames_ = 0;
  data_buf_.clear();
  snr_buf_.clear();
  segments_.clear();
  frame_probs_.clear();
}

bool NNVad::PushToPipeline(const short* data, int bytes, bool new_style) {
  // A difference in rates is logged and the push goes on with the format of the option; false is
  // returned only for a rate other than 8000 or 16000.
  if (opts_.sample_frequency != pipeline_.SampleRate()) {
    if (new_style) {
      VAD_LOG("Error") << Prefix() << "mismatch sample rate setting: vad = "
                       << opts_.sample_frequency << ", feature of VAD is " << pipeline_.SampleRate();
    } else {
      VAD_LOG("Error") << Prefix() << "mismatch feature extraction and VAD sample rate setting: vad = "
                       << opts_.sample_frequency << "FE of VAD is" << pipeline_.SampleRate();
    }
  }
  if (opts_.sample_frequency == 16000) {
    pipeline_.PushAudio(data, bytes, QUOR_FE_PCM_16K_16BIT);
  } else if (opts_.sample_frequency == 8000) {
    pipeline_.PushAudio(data, bytes, QUOR_FE_PCM_8K_16BIT);
  } else {
    VAD_LOG("Error") << Prefix() << (new_style ? "unsupported data\n" : "un_supported data\n");
    return false;
  }
  return true;
}

bool NNVad::SetData(const short* data, int bytes) {
  // Callback style: no audio is kept, and the OnVoice methods skip the output buffer.
  output_mode_ = false;
  if (bytes < 1 || data == nullptr) {
    VAD_LOG("Error") << Prefix() << "error:input pcm data size  %d less than 0\n" << bytes;
    return false;
  }
  if (state_ == 3) return true;  // never judged: dropped on arrival
  // Clearing the lowest bit drops an odd trailing byte, so only whole 16-bit samples are pushed.
  PushToPipeline(data, bytes & ~1, false);
  return true;
}

// Records is_last even when there is no audio, so a caller can close a round with an empty push.
// After the end of speech (state_ 3) samples are ignored.
bool NNVad::SetData2(const short* data, int bytes, bool is_last) {
  output_mode_ = true;
  is_last_ = is_last;
  if (bytes > 1 && data != nullptr && state_ != 3) {
    const int n = bytes / 2;
    if (PushToPipeline(data, n * 2, true)) {
      // data_buf_ is consumed frame by frame as segments are cut, while snr_buf_ keeps the whole
      // round, because ProcessAnAudioBuffer finds its samples by time from the start.
      if (opts_.new_api_mode) data_buf_.insert(data_buf_.end(), data, data + n);
      if (opts_.snr_mode != 0) snr_buf_.insert(snr_buf_.end(), data, data + n);
    }
  }
  return true;
}

bool NNVad::SetDataFromFe(const VksVadInputData& input) {
  // fe_prior and doa are read later, while frames are judged and segments filled, so they apply to
  // the frames handled until the next call.
  fe_input_ = input;
  return SetData2(input.data, input.data_bytes, input.is_last);
}

// Takes the last flag as an argument, whereas DoDetect2 and DoDetectWithDoa use the one stored by
// SetData2.
int NNVad::DoDetect(bool is_last) {
  output_mode_ = false;
  if (is_last) {
    DetectLastFrames();
  } else {
    DetectCommonFrames();
  }
  return 0;
}

// Returns what this call produced. A segment that spans several calls comes in parts: the first
// has has_start, the closing one has has_end. The caller owns the result and frees it with
// FreeApiOutputBuf.
VksVadResult* NNVad::DoDetect2() {
  output_mode_ = true;
  cut_flag_ = false;
  segments_.clear();
  if (is_last_) {
    DetectLastFrames();
  } else {
    DetectCommonFrames();
  }
  return CopyOutputBufToApi();
}

VksVadResultWithDoa* NNVad::DoDetectWithDoa() {
  output_mode_ = true;
  segments_.clear();
  if (is_last_) {
    DetectLastFrames();
  } else {
    DetectCommonFrames();
  }
  return CopyOutputBufWithDoaToApi();
}

// Judges each frame the network returned, in order. The last flag goes to the final frame
// returned, not to the final frame asked for; a failed run gives -1 and the loop does not execute.
void NNVad::RunFrames(int n, bool last_flag_on_final) {
  const int k = NnInferRun(n);
  for (int i = 0; i < k; ++i) {
    const float* p = probs_.data() + static_cast<size_t>(i) * static_cast<size_t>(out_dim_);
    const int vote = GetFrameState(frame_counter_, p);
    DetectOneFrame(vote, frame_counter_, last_flag_on_final && i == k - 1);
    // Advanced before the early return, so the counter covers every judged frame, including the
    // one that ended the segment.
    ++frame_counter_;
    if (state_ == 3 && opts_.detect_mode != 1) {
      // Nothing after the end is judged; what is left of this block is dropped.
      return;
    }
  }
}

// Runs as many full blocks as are buffered and leaves at least one frame behind, so that
// DetectLastFrames has a frame to carry the last flag.
void NNVad::DetectCommonFrames() {
  if (state_ == 3 || inst_ == nullptr) return;
  const int d = opts_.detection_block_size_decode;
  const int e = opts_.nn_eval_block_size;
  const int dim = pipeline_.FeatureDim();
  while (state_ != 3) {
    const int buffered = pipeline_.NumFrames();
    if (e == d) {
      // Strictly more than one block is needed: with e = d = 10, 10 waiting frames stay and 11
      // release the first 10.
      if (buffered <= e) break;
      const int got = pipeline_.PopNFrames(e, frames_);
      if (got <= 0) break;
      for (int c = 0; c < got; ++c) {
        std::memcpy(input_.data() + static_cast<size_t>(c) * dim,
                    frames_.Col(static_cast<unsigned long>(c)), sizeof(float) * dim);
      }
      RunFrames(got, false);
    } else {
      // With d smaller than e, the block is peeked and only its first d frames are removed and
      // run. For e = 40 and d = 10, 40 waiting frames yield 10 judged and 30 kept.
      if (buffered < e) break;
      const int got = pipeline_.PeekNFrames(e, frames_);
      pipeline_.PopNFrames(std::min(d, buffered));
      const int run = std::min(d, got);
      // frames_ holds one frame per column; input_ wants them packed one after another.
      for (int c = 0; c < run; ++c) {
        std::memcpy(input_.data() + static_cast<size_t>(c) * dim,
                    frames_.Col(static_cast<unsigned long>(c)), sizeof(float) * dim);
      }
      if (run <= 0) break;
      RunFrames(run, false);
    }
  }
}

void NNVad::DetectLastFrames() {
  if (state_ == 3 || inst_ == nullptr) return;
  // Tells the pipeline that no more audio follows, before the remaining frames are counted.
  pipeline_.EndUtterance();
  const int d = opts_.detection_block_size_decode;
  const int e = opts_.nn_eval_block_size;
  const int dim = pipeline_.FeatureDim();
  auto copy = [&](int n) {
    for (int c = 0; c < n; ++c) {
      std::memcpy(input_.data() + static_cast<size_t>(c) * dim,
                  frames_.Col(static_cast<unsigned long>(c)), sizeof(float) * dim);
    }
  };
  // Stops while 1 to d frames are left, so the final block can be run with the last flag. With d =
  // 10, 25 frames are run as 10, 10 and 5, and 20 as 10 and 10.
  while (state_ != 3 && pipeline_.NumFrames() > d) {
    if (e == d) {
      const int got = pipeline_.PopNFrames(e, frames_);
      if (got <= 0) break;
      copy(got);
      RunFrames(got, false);
    } else {
      const int buffered = pipeline_.NumFrames();
      const int got = pipeline_.PeekNFrames(e, frames_);
      pipeline_.PopNFrames(std::min(d, buffered));
      const int run = std::min(d, got);
      if (run <= 0) break;
      copy(run);
      RunFrames(run, false);
    }
  }
  if (state_ == 3) return;
  const int rest = pipeline_.PopNFrames(d, frames_);
  if (rest > 0) {
    copy(rest);
    RunFrames(rest, true);
  }
}

// Runs n frames from input_ and turns the fixed-point outputs into probabilities by a softmax, one
// row of out_dim_ values per frame in probs_. Returns the number of rows, or -1 on failure.
int NNVad::NnInferRun(int n) {
  QspOptNnOut out{};
  if (inst_ == nullptr || n <= 0) return -1;
  if (QspOpt_NnInference(inst_, input_.data(), 0, QSPOPT_IN_FLOAT, n, &out) != 0 ||
      out.frames < 1) {
    return -1;
  }
  // probs_ has room for d rows, so extra frames are not taken.
  const int k = std::min(out.frames, opts_.detection_block_size_decode);
  for (int f = 0; f < k; ++f) {
    float* p = probs_.data() + static_cast<size_t>(f) * static_cast<size_t>(out_dim_);
    const int16_t* v = out.data + static_cast<size_t>(f) * static_cast<size_t>(out_dim_);
    // q is the number of fractional bits of this frame: with q = 8, a stored 512 becomes 2.0.
    const float scale = std::ldexp(1.0f, -static_cast<int>(out.q[f]));
    float top = -INFINITY;
    for (int i = 0; i < out_dim_; ++i) {
      p[i] = static_cast<float>(v[i]) * scale;
      top = std::max(top, p[i]);
    }
    float sum = 0;
    for (int i = 0; i < out_dim_; ++i) {
      // Subtracting the largest value first makes the largest result about 1, so the exponentials
      // cannot overflow and the sum does not vanish.
      p[i] = FastExp(p[i] - top);
      sum += p[i];
    }
    // The limit is the smallest normal float; below it the division is skipped.
    if (sum >= 1.1754944e-38f) {
      for (int i = 0; i < out_dim_; ++i) p[i] /= sum;
    }
  }
  return k;
}

// Judges one frame from its probabilities and level and returns kSpeech or kNoise. It also moves
// the noise level, the energy trace and, in multi_thresh_mode, the end-silence limit, so it must
// run exactly once per frame and in order, before DetectOneFrame uses those values.
int NNVad::GetFrameState(int frame, const float* p) {
  // The frame's level; entries before it are no longer needed.
  float db = -100.0f;
  auto& levels = pipeline_.Levels();
  while (!levels.empty() && levels.front().frame < frame) levels.pop_front();
  if (!levels.empty() && levels.front().frame == frame) {
    db = static_cast<float>(levels.front().level_db);
  }

  // Done before the vote is used, so LevelModulated already sees this frame.
  TrackLevel(db);

  // The first k outputs count as silence and the rest as speech. sil_ids_ contributes its length:
  // the list "0,1,2" gives k = 3.
  const int k = sil_ids_.empty() ? opts_.sil_pdf_num : std::max(1, static_cast<int>(sil_ids_.size()));
  float noise = 0, speech = 0;
  for (int i = 0; i < out_dim_; ++i) (i < k ? noise : speech) += p[i];
  // Scaling the logarithm raises the noise probability to a power. With a ratio of 2, a noise of
  // 0.5 becomes 0.25 in n below, which makes speech easier to reach.
  const float noise_score = opts_.speech_2_noise_ratio * std::log(noise);
  if (opts_.output_frame_probs) {
    frame_probs_.push_back({noise_score, std::log(speech), speech, frame});
  }
  if (keep_probs_) kept_speech_.push_back(speech);

  // Level in dB back to a linear energy: 40 dB gives 10000 * 0.0025 = 25. A frame without a level
  // has -100 dB and so energy 0.
  const float energy = std::floor(std::pow(10.0f, db / 10.0f) * 0.0025f);
  float penalty = 0;
  if (energy < opts_.decibel_threshold) {
    // Falls linearly from max_penalty_factor at energy 0 to nothing at the threshold. With a
    // factor of 0.2 and a threshold of 100, energy 25 gives 0.15. Energy is never negative, so a
    // threshold of 0 does not get here to divide.
    penalty = opts_.max_penalty_factor - opts_.max_penalty_factor * energy / opts_.decibel_threshold;
  }
  const float n = std::exp(noise_score);
  // The trace follows the background energy and therefore moves only on frames that are clearly
  // noise. It falls by 5 percent steps and rises by 2 percent steps; a drop to a hundredth or less
  // is ignored.
  if (n > 0.8f) {
    float& t = energy_trace_;
    if (energy <= t) {
      // Example of a fall: a trace of 100 and energy 20 give 1 + 95 = 96.
      if (energy * 100 > t) t = 0.05f * energy + 0.95f * t;
    } else if (!(t >= 100 && energy >= 10 * t)) {
      float next = 0.02f * energy + 0.98f * t;
      if (t >= 1) next = std::min(next, 1.5f * t);
      t = next;
    }
  }

  int vote = kNoise;
  // Speech has to beat noise by the bias plus the penalty for low energy. With speech 0.7, n 0.3,
  // no penalty and a bias of 0.2, 0.7 >= 0.5 passes. The frame must then also stand out from the
  // noise level and the trace. One that fails this second test is voted noise but leaves
  // noise_level_db_ alone.
  if (speech >= penalty + n + bias_) {
    vote = (db - noise_level_db_ >= opts_.snr_threshold && energy > 0.5f * energy_trace_) ? kSpeech
                                                                                          : kNoise;
  } else {
    const float nn = static_cast<float>(opts_.noise_frame_number_for_snr);
    if (noise_level_db_ >= -99.9f && nn > 0) {
      // Running mean in which the new frame has weight 1/nn: with nn = 100, a level of 30 dB and a
      // 40 dB frame give 30.1.
      noise_level_db_ = (db + (nn - 1) * noise_level_db_) / nn;
    } else {
      noise_level_db_ = db;
    }
  }

  // The longer the current stretch, the shorter the pause that ends it, so a segment tends to
  // close at a natural pause before max_single_segment_time forces a cut. frames_since_start_
  // counts every judged frame, also the silence before speech.
  if (opts_.multi_thresh_mode) {
    ++frames_since_start_;
    const int64_t elapsed = static_cast<int64_t>(frames_since_start_) * ms_per_frame_;
    const int m = opts_.max_single_segment_time;
    // Each stage begins at its share of the maximum or at a fixed distance before it, whichever is
    // later. With m = 60000 and shares 0.5 and 0.75, s1 is 50000 and s2 is 52000.
    const int s1 = std::max(static_cast<int>(opts_.total_frame_time_stage1 * m), m - 10000);
    const int s2 = std::max(static_cast<int>(opts_.total_frame_time_stage2 * m), m - 8000);
    const int l = static_cast<int>(m - opts_.max_single_segment_lookahead);
    if (s1 > s2) std::printf("%s : [Warning] param set error!!!!\n", request_id_.c_str());
    const int x = opts_.max_end_silence_time, y = opts_.max_end_silence_time_thresh;
    // m1 lies halfway between x and y, m2 halfway between m1 and y. For x = 800 and y = 400 they
    // are 600 and 500. If x is not above y, x is used throughout.
    const int m1 = std::max((x + y) / 2, y);
    const int m2 = std::max((m1 + y) / 2, y);
    const int stage2 = x > y ? m1 : x;
    const int stage3 = x > y ? m2 : x;
    // l is where the final stage starts. If it comes before s2, the second stage is left out; if
    // it comes before s1, both middle stages are.
    const int l2 = l <= s1 ? l : (l <= s2 ? s1 : s2);
    const int sil = opts_.speech_2_sil_time_thres;
    if (elapsed < std::min(s1, l)) {
      // As in BeginUtterance, the time the window needs to leave speech is taken off each limit.
      end_sil_thresh_ms_ = x - sil;
    } else if (elapsed < l2) {
      end_sil_thresh_ms_ = stage2 - sil;
    } else if (elapsed < l) {
      end_sil_thresh_ms_ = stage3 - sil;
    } else {
      end_sil_thresh_ms_ = opts_.max_end_silence_stage4 - sil;
      // Near the maximum the bias rises as well, so fewer frames pass as speech. It is held to
      // 0.9, because a probability could hardly exceed a bias of 1.
      bias_ = opts_.speech_noise_thres + 0.2f;
      if (bias_ >= 1.0f) bias_ = 0.9f;
    }
  }
  if (opts_.vad_debug) {
    std::printf(
        "%s : [frame %d] noise,speech: %.4f %.4f sum: %.4f energy,penalty,noise_trace: %d %.4f "
        "%.2f accum_frame: %d\n",
        request_id_.c_str(), frame, n, speech, penalty + n + bias_, static_cast<int>(energy),
        penalty, energy_trace_, window_ ? window_->Sum() : 0);
  }
  return vote;
}

// Reports the end at frame g and marks the round as ended; with detect_mode 1, DetectOneFrame
// turns this back into a search.
void NNVad::EndAt(int g, bool is_last) {
  OnVoiceEnd(g, false, is_last);
  state_ = 3;
}

// Handles a frame that belongs to the running segment. too_long wins over last: the segment then
// closes as a cut, without taking the rest of the buffered audio with it.
void NNVad::CommonTail(int f, bool last, bool too_long) {
  if (too_long) {
    EndAt(f, false);
  } else if (last) {
    EndAt(f, true);
  } else {
    OnVoiceDetected(f);
  }
}

// Speech rises and falls in level with its syllables; sustained music and noise the network
// takes for speech mostly do not. The deviation of each frame's level from the mean of the
// 150 ms up to it, squared, is kept for the window's RMS.
void NNVad::TrackLevel(float db) {
  if (opts_.start_level_modulation <= 0 || ms_per_frame_ <= 0) return;
  if (level_ring_.size() != static_cast<size_t>(kLevelMeanFrames))
    level_ring_.assign(kLevelMeanFrames, 0.0f);
  // The ring is sized for the longest window allowed, 1000 entries at 10 ms per frame, so a later
  // SetWindowSize does not need to change it.
  const size_t longest = static_cast<size_t>(kMaxWindowMs / ms_per_frame_);
  if (deviation_ring_.size() != longest) deviation_ring_.assign(longest, 0.0f);
  level_ring_[static_cast<size_t>(level_count_ % kLevelMeanFrames)] = db;
  ++level_count_;
  // Until 15 frames have been seen, the mean covers those present. The current frame is part of
  // it, so the first frame has a deviation of 0.
  const int n = static_cast<int>(std::min<int64_t>(level_count_, kLevelMeanFrames));
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += level_ring_[static_cast<size_t>(i)];
  mean /= n;
  const double dev = db - mean;
  deviation_ring_[static_cast<size_t>(deviation_count_ % static_cast<int64_t>(longest))] =
      static_cast<float>(dev * dev);
  ++deviation_count_;
}

// Tells whether the level varied enough over the window for a start to be allowed. With the check
// switched off it is always true; without any history it is false.
bool NNVad::LevelModulated() const {
  if (opts_.start_level_modulation <= 0) return true;
  if (deviation_ring_.empty() || deviation_count_ == 0 || !window_) return false;
  const int64_t longest = static_cast<int64_t>(deviation_ring_.size());
  // Reads no further back than frames recorded, the window length or the ring size.
  const int64_t n =
      std::min({deviation_count_, static_cast<int64_t>(std::max(window_->Length(), 1)), longest});
  double sum = 0;
  for (int64_t i = 1; i <= n; ++i)
    sum += deviation_ring_[static_cast<size_t>((deviation_count_ - i) % longest)];
  // Comparing mean squares with the squared option avoids the root: a setting of 3 dB needs a mean
  // square of at least 9.
  return sum / static_cast<double>(n) >=
         static_cast<double>(opts_.start_level_modulation) * opts_.start_level_modulation;
}

// Advances the state machine by one frame: the window's answer chooses the case, and state_
// decides what it means. Frames must arrive in order, each after its GetFrameState call.
void NNVad::DetectOneFrame(int vote, int f, bool last) {
  // A speech vote also needs a front-end prior above the option. The negated comparison makes a
  // NaN prior count as noise.
  if (vote == kSpeech && !(std::fabs(fe_input_.fe_prior) > opts_.fe_prior_prob)) vote = kNoise;
  const int F = ms_per_frame_;
  const int L = WindowFrames();
  // The length includes frame f. At 10 ms per frame and a maximum of 60000, a segment from frame 0
  // is still allowed at frame 5999 and too long at 6000. The 64-bit product cannot overflow.
  const bool too_long = state_ == 2 && start_frame_ >= 0 &&
                        static_cast<int64_t>(opts_.max_single_segment_time) <
                            static_cast<int64_t>(F) * (f - start_frame_ + 1);
  const int r = window_->Step(vote, LevelModulated());
  if (opts_.vad_debug) {
    std::printf(
        "%s : frame:%d stata:%d statechange:%d continous_silence_frame_count_:%d "
        "max_end_sil_frame_cnt_thresh_:%d max_start_silence_time:%d max_single_segment_time:%d\n",
        request_id_.c_str(), f, state_, r, silence_count_, F > 0 ? end_sil_thresh_ms_ / F : 0,
        opts_.max_start_silence_time, opts_.max_single_segment_time);
  }
  switch (r) {
    case 0:
      silence_count_ = 0;
      if (state_ == 2) {
        if (too_long) {
          // Marks a cut made while the window still reports speech; FillSegments copies the flag
          // into the result.
          cut_flag_ = true;
          EndAt(f, false);
        } else {
          CommonTail(f, last, false);
        }
      }
      break;
    case 1:
      // The window leaves speech on this frame; counting of silence begins with the next one.
      silence_count_ = 0;
      if (state_ == 2) CommonTail(f, last, too_long);
      break;
    case 2:
      ++silence_count_;
      if (state_ == 2) {
        if (static_cast<int64_t>(silence_count_) * F >= end_sil_thresh_ms_) {
          // Sets the end back to where the silence began. With a limit of 650 ms at 10 ms per
          // frame, the 65th silent frame is f = 300, and the end becomes 300 - 65 = 235, the frame
          // on which the window left speech.
          int h = F > 0 ? end_sil_thresh_ms_ / F : 0;
          if (opts_.do_time_extend != 0 && F > 0) {
            // Keeps some audio after the speech: with 100 ms of look-ahead, h drops by 11 from 65
            // to 54.
            h = std::max(0, h - (opts_.lookahead_time_end_point / F + 1));
          }
          // The end is reported at the current frame instead of being dated back.
          if (opts_.on_screen) h = 0;
          EndAt(f - h, false);
        } else if (too_long) {
          EndAt(f, false);
        } else if (opts_.do_time_extend != 0 && !last) {
          // With time extension, frames of a pause are emitted as they come, because part of them
          // may belong to the segment.
          OnVoiceDetected(f);
        } else if (last) {
          EndAt(f, true);
        }
      } else if (state_ == 1) {
        // Gives up on finding speech: after too long a silence in detect_mode 0, or on the last
        // frame if no end has been reported so far.
        const bool timeout =
            (opts_.detect_mode == 0 &&
             static_cast<int64_t>(silence_count_) * F > opts_.max_start_silence_time) ||
            (last && speech_ends_ == 0);
        if (timeout) {
          // Reports the silent frames that were still held back, then a start and an end marked as
          // fake, so callbacks see a closed round while no audio is output.
          for (int s = last_silence_ + 1; s < f; ++s) OnSilenceDetected(s);
          OnVoiceStart(0, true);
          OnVoiceEnd(0, true, false);
          state_ = 3;
        } else if (f >= L) {
          // Silence is reported L frames late, since a start found on the next frames may still
          // reach back that far. With L = 30, frame 100 releases frame 70.
          OnSilenceDetected(f - L);
        }
      }
      break;
    case 3:
      silence_count_ = 0;
      if (state_ == 2) {
        // Speech resumed before the pause was long enough, so frames skipped during the pause are
        // emitted first to keep the segment without gaps.
        for (int s = last_detected_ + 1; s < f; ++s) OnVoiceDetected(s);
        CommonTail(f, last, too_long);
      } else if (state_ == 1) {
        // Audio already dropped or output cannot be part of a new segment. With f = 100, L = 30
        // and 75 frames consumed, the start is 75 and not 70.
        const int first_held = output_mode_ ? consumed_frames_ : 0;
        const int start = std::max(f - L, first_held);
        // Must be called while state_ is still 1: OnVoiceStart outputs the first frame only when
        // searching. The loop below therefore begins at start + 1.
        OnVoiceStart(start, false);
        state_ = 2;
        for (int s = start + 1; s <= f; ++s) OnVoiceDetected(s);
      }
      break;
    default:
      break;
  }
  // Continuous mode searches again at once. The window is emptied so that old votes cannot trigger
  // a new start, while frame_counter_ and consumed_frames_ run on and keep times relative to the
  // whole round.
  if (state_ == 3 && opts_.detect_mode == 1) {
    start_frame_ = end_frame_ = -1;
    silence_count_ = 0;
    state_ = 1;
    last_detected_ = 0;
    last_silence_ = -1;
    window_->Reset();
    frames_since_start_ = 0;
  }
}

void NNVad::OnVoiceStart(int frame, bool is_fake) {
  if (opts_.voice_start_detec_flag) {
    // The callback with a sign also learns whether the start is fake; the plain one gets only the
    // frame.
    if (sign_ && start_sign_cb_ != nullptr) {
      start_sign_cb_(start_user_, frame, is_fake);
    } else if (start_cb_ != nullptr) {
      start_cb_(start_user_, frame);
    }
  }
  if (start_frame_ != -1) VAD_LOG("Warning") << Prefix() << "not reset vad properly";
  const bool searching = state_ == 1;
  start_frame_ = frame;
  if (!is_fake && output_mode_ && searching) PopDataToOutputBuf(frame, 1, true, false, false);
}

void NNVad::OnVoiceDetected(int frame) {
  // 0 stands for "none emitted yet", so the check for consecutive frames starts with the second
  // one.
  if (last_detected_ != 0 && frame != last_detected_ + 1) {
    VAD_LOG("Warning") << Prefix() << "something wrong with the voice emission";
  }
  last_detected_ = frame;
  if (detected_cb_ != nullptr) detected_cb_(detected_user_, frame);
  if (output_mode_) PopDataToOutputBuf(frame, 1, false, false, false);
}

void NNVad::OnVoiceEnd(int frame, bool is_fake, bool is_last) {
  // Emits what lies between the last emitted frame and the end; the end frame itself is output
  // below with the end mark.
  for (int s = last_detected_ + 1; s < frame; ++s) OnVoiceDetected(s);
  if (opts_.voice_end_detec_flag) {
    if (sign_ && end_sign_cb_ != nullptr) {
      end_sign_cb_(end_user_, frame, is_fake);
    } else if (end_cb_ != nullptr) {
      end_cb_(end_user_, frame);
    }
  }
  if (end_frame_ != -1) VAD_LOG("Warning") << Prefix() << "not reset vad properly";
  end_frame_ = frame;
  if (!is_fake && output_mode_) {
    frames_since_start_ = 0;
    PopDataToOutputBuf(frame, 1, false, true, is_last);
  }
  // Fake ends count too. DetectOneFrame reads this on the last frame to decide whether anything
  // has been reported.
  ++speech_ends_;
}

void NNVad::OnSilenceDetected(int frame) {
  last_silence_ = frame;
  // Drops the audio before this frame but keeps the frame itself, which a start may still need.
  if (output_mode_ && state_ == 1) PopDataBufTillFrame(frame);
  if (silence_cb_ != nullptr) silence_cb_(silence_user_, frame);
}

// ---------------------------------------------------------------------------------------
// Output side.

void NNVad::PopDataBufTillFrame(int f) {
  if (!output_mode_ || samples_per_frame_ <= 0) return;
  const size_t s = static_cast<size_t>(samples_per_frame_);
  // Drops whole frames only and counts each one, so consumed_frames_ keeps matching the front of
  // data_buf_.
  while (consumed_frames_ < f && data_buf_.size() >= s) {
    data_buf_.erase(data_buf_.begin(), data_buf_.begin() + static_cast<std::ptrdiff_t>(s));
    ++consumed_frames_;
  }
}

// Appends n frames from frame g on to the open segment, or to a new one if asked or if none
// exists, as happens when speech continues from an earlier call.
void NNVad::PopDataToOutputBuf(int g, int n, bool new_segment, bool is_end, bool is_last) {
  if (!output_mode_) return;
  const int F = ms_per_frame_;
  const int S = samples_per_frame_;
  PopDataBufTillFrame(g);
  size_t want = static_cast<size_t>(S) * static_cast<size_t>(n);
  // The analysis window of the last frame reaches beyond its shift. With 400 samples of window and
  // 160 of shift, 240 more are wanted.
  if (is_end) want += static_cast<size_t>(std::max(0, pipeline_.NumSamplePerFrameWindow() - S));
  size_t take = is_last ? std::max(want, data_buf_.size()) : want;
  if (data_buf_.size() < take) VAD_LOG("Warning") << Prefix() << "error in calling pop_data_buf";
  if (segments_.empty() || new_segment) {
    NNVadSpeechBufWithDoa seg;
    seg.start_ms = seg.end_ms = g * F;
    segments_.push_back(std::move(seg));
  }
  NNVadSpeechBufWithDoa& seg = segments_.back();
  if (seg.end_ms != g * F) {
    VAD_LOG("Warning") << Prefix() << "something wrong with the VAD algorithm";
  }
  // take is what gets copied, moved is what also leaves the buffer. The extra samples of an end
  // stay in data_buf_, so the audio of the following frames is still there for a next segment;
  // only the last call empties it.
  size_t moved = is_last ? take : static_cast<size_t>(S) * static_cast<size_t>(n);
  if (data_buf_.size() < moved) {
    VAD_LOG("Warning") << Prefix() << "VAD data_to_pop is bigger than data_buf_.size()!!!\n";
    VAD_LOG("Warning") << Prefix() << "data_to_pop=" << moved
                       << " data_buf_.size()=" << data_buf_.size();
    // With too little audio, both shrink to what is there, so the iterators below stay in range.
    moved = take = data_buf_.size();
  }
  take = std::min(take, data_buf_.size());
  seg.doa = fe_input_.doa;
  seg.data.insert(seg.data.end(), data_buf_.begin(),
                  data_buf_.begin() + static_cast<std::ptrdiff_t>(moved));
  if (take > moved) {
    seg.data.insert(seg.data.end(), data_buf_.begin() + static_cast<std::ptrdiff_t>(moved),
                    data_buf_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  data_buf_.erase(data_buf_.begin(), data_buf_.begin() + static_cast<std::ptrdiff_t>(moved));
  consumed_frames_ += n;
  // end_ms is exclusive: frame 29 at 10 ms ends at 300, which is also the start expected of the
  // next frame.
  seg.end_ms = (g + n) * F;
  if (new_segment) seg.has_start = true;
  if (is_end) seg.has_end = true;
}

namespace {

template <typename Buf>
void CopySegment(const NNVadSpeechBufWithDoa& s, int rate, Buf* out) {
  out->start_ms = s.start_ms;
  out->end_ms = s.end_ms;
  out->has_start = s.has_start;
  out->has_end = s.has_end;
  // rate / 4 / 125 is bytes per millisecond: 32 at 16000 and 16 at 8000. The copy is limited to
  // the time span, so samples held beyond end_ms are left out, and an end before the start gives 0
  // bytes.
  const int64_t span = static_cast<int64_t>(s.end_ms - s.start_ms) * (rate / 4 / 125);
  const int64_t bytes = std::max<int64_t>(0, std::min<int64_t>(2 * static_cast<int64_t>(s.data.size()), span));
  out->data_bytes = static_cast<uint32_t>(bytes);
  // At least 2 bytes are requested, so an empty segment still has a pointer that can be freed.
  out->data = static_cast<short*>(std::malloc(static_cast<size_t>(std::max<int64_t>(bytes, 2))));
  if (out->data != nullptr && bytes > 0) std::memcpy(out->data, s.data.data(), static_cast<size_t>(bytes));
}

}  // namespace

// Gives null and 0 when there is nothing to return or no memory; the count is set only after all
// segments are copied.
void NNVad::FillSegments(VksVadSpeechBuf** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (!output_mode_ || segments_.empty()) return;
  *out = static_cast<VksVadSpeechBuf*>(std::calloc(segments_.size(), sizeof(VksVadSpeechBuf)));
  if (*out == nullptr) return;
  for (size_t i = 0; i < segments_.size(); ++i) {
    CopySegment(segments_[i], opts_.sample_frequency, &(*out)[i]);
    (*out)[i].cut_by_max_segment = cut_flag_;
    if (opts_.vad_debug) {
      if (segments_[i].has_start) std::printf("%s : start: %d \n", request_id_.c_str(), segments_[i].start_ms);
      if (segments_[i].has_end) std::printf("%s : end: %d \n", request_id_.c_str(), segments_[i].end_ms);
    }
  }
  *count = static_cast<int32_t>(segments_.size());
}

void NNVad::FillSegments(VksVadSpeechBufWithDoa** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (!output_mode_ || segments_.empty()) return;
  *out = static_cast<VksVadSpeechBufWithDoa*>(
      std::calloc(segments_.size(), sizeof(VksVadSpeechBufWithDoa)));
  if (*out == nullptr) return;
  for (size_t i = 0; i < segments_.size(); ++i) {
    CopySegment(segments_[i], opts_.sample_frequency, &(*out)[i]);
    (*out)[i].doa = segments_[i].doa;
  }
  *count = static_cast<int32_t>(segments_.size());
}

void NNVad::FillFrameProbs(VksFrameProb** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  // The collected frames are cleared on every path, so each result holds only those judged since
  // the previous one.
  if (!opts_.output_frame_probs || frame_probs_.empty()) {
    frame_probs_.clear();
    return;
  }
  *out = static_cast<VksFrameProb*>(std::calloc(frame_probs_.size(), sizeof(VksFrameProb)));
  if (*out != nullptr) {
    for (size_t i = 0; i < frame_probs_.size(); ++i) {
      const NNVadFrameProb& p = frame_probs_[i];
      (*out)[i] = {p.noise_score, p.log_speech, p.speech_prob, p.frame, p.frame * ms_per_frame_};
    }
    *count = static_cast<int32_t>(frame_probs_.size());
  }
  frame_probs_.clear();
}

VksVadResult* NNVad::CopyOutputBufToApi() {
  auto* r = static_cast<VksVadResult*>(std::calloc(1, sizeof(VksVadResult)));
  if (r == nullptr) return nullptr;
  // Starts zeroed; ProcessAnAudioBuffer fills it in later and returns early if this allocation
  // failed.
  r->snr = static_cast<VksVadSnrInfo*>(std::calloc(1, sizeof(VksVadSnrInfo)));
  FillSegments(&r->segments, &r->segment_count);
  FillFrameProbs(&r->frame_probs, &r->frame_prob_count);
  return r;
}

VksVadResultWithDoa* NNVad::CopyOutputBufWithDoaToApi() {
  auto* r = static_cast<VksVadResultWithDoa*>(std::calloc(1, sizeof(VksVadResultWithDoa)));
  if (r == nullptr) return nullptr;
  FillSegments(&r->segments, &r->segment_count);
  FillFrameProbs(&r->frame_probs, &r->frame_prob_count);
  return r;
}

void NNVad::FreeApiOutputBuf(VksVadResult** result) {
  // The caller's pointer is set to null after freeing, so a second call does nothing.
  if (result == nullptr || *result == nullptr) return;
  VksVadFreeResult(*result);
  *result = nullptr;
}

void NNVad::FreeApiOutputBufWithDoa(VksVadResultWithDoa** result) {
  if (result == nullptr || *result == nullptr) return;
  VksVadFreeResultWithDoa(*result);
  *result = nullptr;
}

// ---------------------------------------------------------------------------------------
// Signal-to-noise estimate.

bool NNVad::SetSNRMode(int mode) {
  if (mode < 0) {
    VAD_LOG("Error") << "error: snr-mode" << mode << " must be greater than 0 or eq 0\n";
    return false;
  }
  opts_.snr_mode = mode;
  // The estimate needs segments with their audio, and SetData2 buffers that audio only in this
  // mode.
  opts_.new_api_mode = true;
  return true;
}

// Measures noise between the segments and speech inside them, adds both to the shared sums and
// writes the resulting averages to result->snr. Segment times index snr_buf_, so it has to hold
// the round from its first sample.
void NNVad::ProcessAnAudioBuffer(VksVadResult* result) {
  if (result == nullptr || result->snr == nullptr) return;
  // Samples per millisecond: 8 or 16.
  const int64_t r = opts_.sample_frequency / 1000;
  const int64_t have = static_cast<int64_t>(snr_buf_.size());
  const short* x = snr_buf_.data();
  SnrSums& sums = Sums();
  std::lock_guard<std::mutex> lock(sums.mutex);
  // Without segments the whole buffer is measured as noise, and the shared sums are left
  // untouched.
  if (result->segment_count <= 0 || result->segments == nullptr) {
    *result->snr = {compute_noise_seg(x, 0, have / 200), 0, -1};
    return;
  }
  // With the estimate off, all three fields are -1; the last call of a round also clears the
  // shared sums.
  if (opts_.snr_mode == 0) {
    *result->snr = {-1, -1, -1};
    if (is_last_) {
      sums.noise_energy_avg = sums.speech_energy_avg = 0;
      sums.noise_seg = sums.speech_seg = 0;
    }
    return;
  }
  // Blocks never reach past what the buffer holds.
  auto clamp_blocks = [&](int64_t first, int64_t blocks) {
    if (first < 0 || first >= have) return int64_t{0};
    return std::max<int64_t>(0, std::min(blocks, (have - first) / 200));
  };
  int64_t prev = 0;
  for (int32_t i = 0; i < result->segment_count; ++i) {
    const VksVadSpeechBuf& s = result->segments[i];
    const int64_t gap = s.start_ms - prev;
    // Gaps of 100 ms or less are skipped. At 16000 Hz, a first segment starting at 500 ms gives
    // 500 * 16 / 200 = 40 blocks of noise.
    if (gap > 100) {
      const float e = compute_noise_seg(x, prev * r, clamp_blocks(prev * r, gap * r / 200));
      // Empty or all-zero stretches give 0 and are not counted, so they do not pull the average
      // down.
      if (e > 0) {
        sums.noise_energy_avg += e;
        ++sums.noise_seg;
      }
    }
    // The stretch after the last segment counts as noise too if it is longer than 100 ms.
    if (i == result->segment_count - 1 && have > (s.end_ms + 100) * r) {
      const int64_t first = s.end_ms * r;
      const float e = compute_noise_seg(x, first, clamp_blocks(first, (have - first) / 200));
      if (e > 0) {
        sums.noise_energy_avg += e;
        ++sums.noise_seg;
      }
    }
    prev = s.end_ms;
  }
  for (int32_t i = 0; i < result->segment_count; ++i) {
    const VksVadSpeechBuf& s = result->segments[i];
    const int64_t first = s.start_ms * r;
    const float e = compute_speech_seg(x, first, clamp_blocks(first, (s.end_ms - s.start_ms) * r / 200));
    if (e > 0) {
      sums.speech_energy_avg += e;
      ++sums.speech_seg;
    }
  }
  // Each stretch has the same weight whatever its length, and the sums carry over from earlier
  // calls.
  const float noise = sums.noise_seg > 0 ? sums.noise_energy_avg / sums.noise_seg : 0;
  const float speech = sums.speech_seg > 0 ? sums.speech_energy_avg / sums.speech_seg : 0;
  float ratio = 0;
  // Values below 1e-5 count as absent. Noise alone then gives 10 * log10(1e-5) = -50 dB, speech
  // alone +50 dB, and neither gives minus infinity.
  if (speech >= 1e-5f && noise >= 1e-5f) {
    ratio = speech / noise;
  } else if (noise >= 1e-5f) {
    ratio = 1e-5f;
  } else if (speech >= 1e-5f) {
    ratio = 100000.0f;
  }
  *result->snr = {noise, speech, ratio > 0 ? 10.0f * std::log10(ratio) : -INFINITY};
}

// ---------------------------------------------------------------------------------------
// Parameters.

int NNVad::CheckParams() {
  const int rate = opts_.sample_frequency;
  if (rate != 8000 && rate != 16000) {
    VAD_LOG("Error") << Prefix() << "error: sample_rate = " << rate << ", must be 8000 or 16000 !\n";
    return -2;
  }
  const VADXOptions& o = opts_;
  if (o.max_end_silence_time < 1) {
    VAD_LOG("Error") << Prefix() << "error: max_end_silence_time = " << o.max_end_silence_time
                     << ", must be greater than 0~\n";
  }
  if (o.max_start_silence_time < 1) {
    VAD_LOG("Error") << Prefix() << "error: max_start_silence_time = " << o.max_start_silence_time
                     << ", must be greater than 0~\n";
  }
  if (o.detect_mode != 0 && o.detect_mode != 1) {
    VAD_LOG("Error") << Prefix() << "error: detect_mode = " << o.detect_mode << ", must be 0 or 1\n";
  }
  if (o.window_size < 1) {
    VAD_LOG("Error") << Prefix() << "error: window_size = " << o.window_size
                     << ", must be greater than 0~\n";
  }
  // A threshold above the window asks for more votes than the ring holds: 250 ms in a 200 ms
  // window would need 25 of 20.
  if (o.window_size < o.sil_2_speech_time_thres) {
    VAD_LOG("Error") << Prefix() << "error: sil_to_speech_thres = " << o.sil_2_speech_time_thres
                     << ", greater than window_size" << o.window_size << "\n";
  }
  if (o.window_size < o.speech_2_sil_time_thres) {
    VAD_LOG("Error") << Prefix() << "error: speech_to_sil_thres = " << o.speech_2_sil_time_thres
                     << ", greater than window_size" << o.window_size << "\n";
  }
  if (o.speech_2_noise_ratio < 1 || o.speech_2_noise_ratio > 2) {
    VAD_LOG("Error") << Prefix() << "error: speech_2_noise_ratio = " << o.speech_2_noise_ratio
                     << ", should be between 1 and 2" << "\n";
  }
  if (o.do_time_extend != 0 && o.do_time_extend != 1) {
    VAD_LOG("Error") << Prefix() << "error: extend_time_flag = " << o.do_time_extend
                     << ", should be 0 or 1" << "\n";
  }
  if (o.lookback_time_start_point < 10) {
    VAD_LOG("Error") << Prefix() << "error: lookback_time_start_point = "
                     << o.lookback_time_start_point << ", should be greater than 10 ms \n";
  }
  if (o.lookahead_time_end_point < 10) {
    VAD_LOG("Error") << Prefix() << "error: lookahead_time_end_point = "
                     << o.lookahead_time_end_point << ", should be greater than 10 ms\n";
  }
  return 0;
}

bool NNVad::SetSampleRate(int rate) {
  // 0 and 1 are accepted as short codes for 8000 and 16000.
  if (rate == 0) rate = 8000;
  if (rate == 1) rate = 16000;
  if (rate != 8000 && rate != 16000) {
    VAD_LOG("Error") << Prefix() << "Invalid pcm sampleRate, only support 8000 or 16000 !\n" << rate;
    return false;
  }
  opts_.sample_frequency = rate;
  return true;
}

bool NNVad::SetWindowSize(int ms) {
  // The ring holds one vote per frame: at least one frame, at most 10 s.
  if (ms < 1 || ms < ms_per_frame_ || ms > kMaxWindowMs) {
    VAD_LOG("Error") << Prefix() << "error: window_size" << ms << " must be greater than 0~\n";
    return false;
  }
  opts_.window_size = ms;
  // The new detector starts without votes, so smoothing begins afresh while state_ stays as it is.
  // The nothrow form returns null on failure, which the next line relies on.
  window_.reset(new (std::nothrow) WindowDetector(ms, opts_.sil_2_speech_time_thres,
                                                  opts_.speech_2_sil_time_thres, ms_per_frame_));
  if (!window_) return false;
  window_->Reset();
  return true;
}

bool NNVad::SetEndSilence(int ms) {
  if (ms < 1) {
    VAD_LOG("Error") << Prefix() << "error: max_end_silence_time" << ms << " must be greater than 0~\n";
    return false;
  }
  opts_.max_end_silence_time = ms;
  // Applied at once, so a change also affects the segment in progress.
  end_sil_thresh_ms_ = ms - opts_.speech_2_sil_time_thres;
  return true;
}

bool NNVad::SetStartSilence(int ms) {
  if (ms < 1) {
    VAD_LOG("Error") << Prefix() << "error: max_start_silence_time" << ms
                     << " must be greater than 0~\n";
    return false;
  }
  opts_.max_start_silence_time = ms;
  return true;
}

bool NNVad::SetMaxSpeechSegmentTime(int ms) {
  opts_.max_single_segment_time = ms;
  return true;
}

bool NNVad::SetSil2SpeechThres(int ms) {
  if (ms < 1) {
    VAD_LOG("Error") << Prefix() << "error: sil_to_speech_thres" << ms << " must be greater than 0\n";
    return false;
  }
  opts_.sil_2_speech_time_thres = ms;
  window_.reset(new WindowDetector(opts_.window_size, ms, opts_.speech_2_sil_time_thres, ms_per_frame_));
  window_->Reset();
  return true;
}

bool NNVad::SetSpeech2SilThres(int ms) {
  if (ms < 1) {
    VAD_LOG("Error") << Prefix() << "error: speech_to_sil_time" << ms << " must be greater than 0\n";
    return false;
  }
  // The window is rebuilt with the new value now, while end_sil_thresh_ms_, which also depends on
  // it, is next derived in BeginUtterance or SetEndSilence.
  opts_.speech_2_sil_time_thres = ms;
  window_.reset(new WindowDetector(opts_.window_size, opts_.sil_2_speech_time_thres, ms, ms_per_frame_));
  window_->Reset();
  return true;
}

bool NNVad::SetStartDetect(bool on) {
  opts_.voice_start_detec_flag = on;
  return true;
}

bool NNVad::SetEndDetect(bool on) {
  opts_.voice_end_detec_flag = on;
  return true;
}

bool NNVad::SetDetectMode(int mode) {
  if (mode < 0) {
    VAD_LOG("Error") << Prefix() << "error: detect-mode" << mode << " must be greater than 0 or eq 0\n";
    return false;
  }
  // 0 gives up after max_start_silence_time, 1 searches again after each end. Any other value ends
  // after one segment without that time limit.
  opts_.detect_mode = mode;
  return true;
}

// For 30 frames of 10 ms this is 300 ms, the delay with which silence is reported.
int NNVad::GetLatency() { return ms_per_frame_ * WindowFrames(); }

bool NNVad::SetLatency(int) {
  VAD_LOG("Error") << Prefix() << "not worked now";
  return false;
}

// Maps -1..1 linearly onto the range from low to high, after clamping. With low 0.2 and high 0.8,
// 0 becomes 0.5. GetFrameState compares with bias_, which takes this value over in BeginUtterance.
void NNVad::SetSpeechNoiseThres(float v) {
  v = std::max(-1.0f, std::min(1.0f, v));
  const float low = opts_.speech_noise_thres_low, high = opts_.speech_noise_thres_high;
  opts_.speech_noise_thres = low + (high - low) * (v * 0.5f + 0.5f);
}

float NNVad::GetSpeechNoiseThres() const {
  const float low = opts_.speech_noise_thres_low, high = opts_.speech_noise_thres_high;
  // An empty range has no inverse, so 0 is returned instead of dividing by zero.
  if (high == low) return 0;
  return (opts_.speech_noise_thres - low) * 2 / (high - low) - 1;
}

void NNVad::SetRequestId(const char* id) {
  // Null and empty ids are ignored and the current one stays.
  if (id != nullptr && id[0] != '\0') request_id_ = id;
}

// Changes opts_ alone: the existing window_ stays, and bias_ and end_sil_thresh_ms_ follow at the
// next BeginUtterance.
bool NNVad::SetParam(const char* name, const char* value) { return opts_.SetParam(name, value); }

bool NNVad::GetParam(const char* name, char** value) { return opts_.GetParam(name, value); }

void NNVad::SetVoiceDetectedCallback(VksVadFrameCallback fn, void* user) {
  detected_cb_ = fn;
  detected_user_ = user;
}
// Clears sign_, which start and end share: the setter called last decides which kind is preferred
// for both. start_user_ is likewise common to the plain and the signed start callback.
void NNVad::SetVoiceStartCallback(VksVadFrameCallback fn, void* user) {
  start_cb_ = fn;
  start_user_ = user;
  sign_ = false;
}
void NNVad::SetVoiceEndCallback(VksVadFrameCallback fn, void* user) {
  end_cb_ = fn;
  end_user_ = user;
  sign_ = false;
}
// Sets sign_, so signed callbacks are preferred; where none is registered, the plain one is still
// called.
void NNVad::SetVoiceStartWithSignCallback(VksVadSignCallback fn, void* user) {
  start_sign_cb_ = fn;
  start_user_ = user;
  sign_ = true;
}
void NNVad::SetVoiceEndWithSignCallback(VksVadSignCallback fn, void* user) {
  end_sign_cb_ = fn;
  end_user_ = user;
  sign_ = true;
}
void NNVad::SetSilenceDetectedCallback(VksVadFrameCallback fn, void* user) {
  silence_cb_ = fn;
  silence_user_ = user;
}

}  // namespace quor
