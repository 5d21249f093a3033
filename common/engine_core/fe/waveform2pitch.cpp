/*
 * Turns rows of audio from the first input queue into pitch feature frames for the succeeding
 * components. Process joins a chunk of rows and hands it to the tracker; EmitReady then pulls
 * finished frames out of the post-processor, which reads the tracker through a raw pointer, and
 * sends them on. Finalize does the same with the leftover rows, flushes the tracker and replaces
 * it. Init has to succeed first, since it checks the options and sets the sizes the others use.
 * emitted_, pending_ and finishing_ carry the state over a refusal, so the next call resumes where
 * the last one stopped.
 */
#include "common/engine_core/fe/waveform2pitch.h"

#include <cmath>
#include <stdexcept>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/fe_log.h"
#include "common/engine_core/fe/pitch_tracker.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/waveform2pitch";

// Both bounds are included. A NaN fails both comparisons and so counts as out of range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }
bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }
// An infinite value would pass this test, so callers check the range first.
bool Integral(float v) { return std::floor(v) == v; }
}  // namespace

void Waveform2Pitch::PitchExtractionOptions::Register(ParseOptions* po, const std::string& p) {
  po->Register(p + "sample-frequency", &samp_freq,
               "Waveform data sample frequency (must match the waveform file, if specified there)");
  po->Register(p + "frame-length", &frame_length_ms, "Frame length in milliseconds");
  // This value is also tied to the input: Init requires frame shift times sample frequency to
  // equal the row length input_dim_.
  po->Register(p + "frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  po->Register(p + "preemphasis-coefficient", &preemph_coeff,
               "Coefficient for use in signal preemphasis (deprecated)");
  po->Register(p + "min-f0", &min_f0, "min. F0 to search for (Hz)");
  po->Register(p + "max-f0", &max_f0, "max. F0 to search for (Hz)");
  po->Register(p + "soft-min-f0", &soft_min_f0,
               "Minimum f0, applied in soft way, must not exceed min-f0");
  po->Register(p + "penalty-factor", &penalty_factor, "cost factor for FO change.");
  po->Register(p + "lowpass-cutoff", &lowpass_cutoff, "cutoff frequency for LowPass filter (Hz) ");
  po->Register(p + "resample-frequency", &resample_freq,
               "Frequency that we down-sample the signal to.  Must be more than twice lowpass-cutoff");
  po->Register(p + "delta-pitch", &delta_pitch, "Smallest relative change in pitch that our algorithm measures");
  po->Register(p + "nccf-ballast", &nccf_ballast, "Increasing this factor reduces NCCF for quiet frames");
  po->Register(p + "nccf-ballast-online", &nccf_ballast_online,
               "This is useful mainly for debug; it affects how the NCCF ballast is computed.");
  po->Register(p + "lowpass-filter-width", &lowpass_filter_width,
               "Integer that determines filter width of lowpass filter, more gives sharper filter");
  po->Register(p + "upsample-filter-width", &upsample_filter_width,
               "Integer that determines filter width when upsampling NCCF");
  po->Register(p + "frames-per-chunk", &frames_per_chunk,
               "Only relevant for offline pitch extraction (e.g. compute-kaldi-pitch-feats), you "
               "can set it to a small nonzero value, such as 10, for better feature compatibility "
               "with online decoding (affects energy normalization in the algorithm)");
  po->Register(p + "simulate-first-pass-online", &simulate_first_pass_online,
               "If true, compute-kaldi-pitch-feats will output features that correspond to what "
               "an online decoder would see in the first pass of decoding-- not the final "
               "version of the features, which is the default.  Relevant if --frames-per-chunk > 0");
  po->Register(p + "recompute-frame", &recompute_frame,
               "Only relevant for online pitch extraction, or for compatibility with online "
               "pitch extraction.  A non-critical parameter; the frame at which we recompute "
               "some of the forward pointers, after revising our estimate of the signal energy.  "
               "Relevant if--frames-per-chunk > 0");
  po->Register(p + "max-frames-latency", &max_frames_latency,
               "Maximum number of frames of latency that we allow pitch tracking to introduce "
               "into the feature processing (affects output only if --frames-per-chunk > 0 and "
               "--simulate-first-pass-online=true");
  po->Register(p + "snip-edges", &snip_edges,
               "If this is set to false, the incomplete frames near the ending edge won't be "
               "snipped, so that the number of frames is the file size divided by the frame-shift. "
               "This makes different types of features give the same number of frames.");
}

void Waveform2Pitch::ProcessPitchOptions::Register(ParseOptions* po, const std::string& p) {
  po->Register(p + "pitch-scale", &pitch_scale,
               "Scaling factor for the final normalized log-pitch value");
  po->Register(p + "pov-scale", &pov_scale,
               "Scaling factor for final POV (probability of voicing) feature");
  po->Register(p + "pov-offset", &pov_offset,
               "This can be used to add an offset to the POV feature. Intended for use in online "
               "decoding as a substitute for CMN.");
  po->Register(p + "delta-pitch-scale", &delta_pitch_scale,
               "Term to scale the final delta log-pitch feature");
  po->Register(p + "delta-pitch-noise-stddev", &delta_pitch_noise_stddev,
               "Standard deviation for noise we add to the delta log-pitch (before scaling); "
               "should be about the same as delta-pitch option to pitch creation.  The purpose "
               "is to get rid of peaks in the delta-pitch caused by discretization of pitch "
               "values.");
  po->Register(p + "normalization-left-context", &normalization_left_context,
               "Left-context (in frames) for moving window normalization");
  po->Register(p + "normalization-right-context", &normalization_right_context,
               "Right-context (in frames) for moving window normalization");
  po->Register(p + "delta-window", &delta_window, "Number of frames on each side of central frame, to use for delta window.");
  po->Register(p + "delay", &delay,
               "Number of frames by which the pitch information is delayed.");
  // The add-* switches decide how many values a frame has. With none of them on, Init finds an
  // output dimension below 1 and reports a configuration error.
  po->Register(p + "add-pov-feature", &add_pov_feature,
               "If true, the warped NCCF is added to output features");
  po->Register(p + "add-normalized-log-pitch", &add_normalized_log_pitch,
               "If true, the log-pitch with POV-weighted mean subtraction over 1.5 second window "
               "is added to output features");
  po->Register(p + "add-delta-pitch", &add_delta_pitch,
               "If true, time derivative of log-pitch is added to output features");
  po->Register(p + "add-raw-log-pitch", &add_raw_log_pitch,
               "If true, log(pitch) is added to output features");
}

// The defaults give 4000 * 10 / 1000 = 40 samples. The cast drops fractions, so 1 ms at 500 Hz
// would give 0, which ValidateOptions refuses.
int Waveform2Pitch::PitchExtractionOptions::NccfWindowShift() const {
  return static_cast<int>(resample_freq * frame_shift_ms / 1000.0f);
}

// The defaults give 4000 * 25 / 1000 = 100 samples, so consecutive windows overlap by 60.
int Waveform2Pitch::PitchExtractionOptions::NccfWindowSize() const {
  return static_cast<int>(resample_freq * frame_length_ms / 1000.0f);
}

Waveform2Pitch::Waveform2Pitch(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {
  // Without a parser nothing is registered and the defaults in the option structs stand until a
  // setter changes them. Both structs register under the same prefix, so an option name must not
  // occur in both.
  if (po != nullptr) {
    pitch_opts_.Register(po, name + "::");
    process_opts_.Register(po, name + "::");
  }
}

// Defined here because the header only forward-declares the tracker classes, and unique_ptr needs
// the complete types to delete them.
Waveform2Pitch::~Waveform2Pitch() = default;

// Tests run in order and the first failure supplies the one reason that is logged. The order
// matters: the window sizes are computed only after the resample frequency and both durations are
// known to be in range, which caps them at 48000 * 1000 / 1000 = 48000 samples and keeps the
// conversion to int defined.
bool Waveform2Pitch::ValidateOptions() {
  const auto& o = pitch_opts_;
  const auto& p = process_opts_;
  const char* why = nullptr;
  if (!InRange(o.samp_freq, 1.0f, 48000.0f) || !Integral(o.samp_freq)) {
    why = "sample-frequency must be a whole number of Hz in 1..48000";
  } else if (!InRange(o.resample_freq, 1.0f, 48000.0f) || !Integral(o.resample_freq)) {
    why = "resample-frequency must be a whole number of Hz in 1..48000";
  } else if (!InRange(o.frame_length_ms, 1.0f, 1000.0f) || !InRange(o.frame_shift_ms, 1.0f, 1000.0f)) {
    why = "frame-length and frame-shift must be in 1..1000 ms";
  } else if (o.NccfWindowShift() < 1 || o.NccfWindowSize() < 1) {
    why = "frame-length and frame-shift give no samples at the resample frequency";
  } else if (!(o.min_f0 > 0.0f) || !(o.max_f0 > o.min_f0) || !(o.delta_pitch > 0.0f)) {
    // The comparisons above are written as negated positives so that a NaN, for which each
    // comparison is false, is refused too.
    why = "min-f0, max-f0 and delta-pitch must satisfy 0 < min-f0 < max-f0 and delta-pitch > 0";
  } else if (!InRange(o.preemph_coeff, 0.0f, 1.0f) || !(o.nccf_ballast >= 0.0f)) {
    why = "preemphasis-coefficient must be in [0, 1] and nccf-ballast not negative";
  } else if (!InRange(o.lowpass_filter_width, 1, 1000) || !InRange(o.upsample_filter_width, 1, 1000)) {
    why = "lowpass-filter-width and upsample-filter-width must be in 1..1000";
  } else if (!InRange(o.frames_per_chunk, 0, kQueueFrames)) {
    // Process waits until a whole chunk is queued, so a chunk larger than the queue would never be
    // complete.
    why = "frames-per-chunk must be in 0..128";
  } else if (!InRange(o.recompute_frame, 0, 10000) || !InRange(o.max_frames_latency, 0, 10000)) {
    why = "recompute-frame and max-frames-latency must be in 0..10000";
  } else if (!InRange(p.normalization_left_context, 0, 10000) ||
             !InRange(p.normalization_right_context, 0, 10000) ||
             !InRange(p.delta_window, 0, 1000) || !InRange(p.delay, 0, 1000)) {
    why = "normalization contexts must be in 0..10000, delta-window and delay in 0..1000";
  }
  // why stays null only when no test has failed.
  if (why != nullptr) {
    FE_LOG("Error") << "bad pitch options: " << why;
    return false;
  }
  return true;
}

void Waveform2Pitch::NewTracker() {
  // The old post-processor points into the old tracker, so it goes first; otherwise it would hold
  // a dangling pointer once tracker_ is replaced.
  post_.reset();
  tracker_ = std::make_unique<OnlinePitchFeature>(pitch_opts_);
  post_ = std::make_unique<OnlineProcessPitch>(process_opts_, tracker_.get());
  if (pitch_opts_.simulate_first_pass_online && frames_per_chunk_ < 1) {
    throw std::runtime_error("");
  }
  // Frame numbers start again at 0 with the new post-processor, and a frame still waiting in
  // frame_buf_ belonged to the old one.
  emitted_ = 0;
  pending_ = false;
  tracker_used_ = false;
  finishing_ = false;
}

void Waveform2Pitch::Init() {
  FrontendComponentInterface::Init();
  if (input_dim_ <= 0) {
    FE_LOG("Error") << "input dimension not set";
    SetConfigError();
    return;
  }
  if (!ValidateOptions()) {
    SetConfigError();
    return;
  }
  // A chunk size of 0 would never hand audio to the tracker.
  frames_per_chunk_ = pitch_opts_.frames_per_chunk < 1 ? 1 : pitch_opts_.frames_per_chunk;
  // Runs after frames_per_chunk_ is set, because NewTracker reads it, and before the output
  // dimension is taken, because only the post-processor knows that.
  NewTracker();
  output_dim_ = post_->Dim();
  if (output_dim_ < 1) {
    FE_LOG("Error") << "pitch features need at least one of the add-* options";
    SetConfigError();
    return;
  }
  SizeOutputFrame();
  frame_buf_.assign(static_cast<size_t>(output_dim_), 0.0f);
  // With 10 ms at 16000 Hz this is 160 samples per row; a chunk of 10 rows then holds 1600.
  samples_per_shift_ =
      static_cast<int>(pitch_opts_.frame_shift_ms * 0.001f * pitch_opts_.samp_freq);
  samples_per_chunk_ = static_cast<int>(pitch_opts_.frame_shift_ms * 0.001f *
                                        (pitch_opts_.samp_freq * frames_per_chunk_));
  // Rows are later joined end to end as continuous audio, so each must bring exactly one frame
  // shift of samples.
  if (samples_per_shift_ != input_dim_) {
    FE_LOG("Error") << "pitch frames of " << samples_per_shift_ << " samples do not match the "
                    << input_dim_ << " samples the front end hands in per frame";
    SetConfigError();
    return;
  }
  chunk_.reserve(static_cast<size_t>(samples_per_chunk_));
}

// After a completed Finalize the flags are already cleared and the fresh tracker is kept; it is
// rebuilt only when it has been used.
void Waveform2Pitch::Reset() {
  FrontendComponentInterface::Reset();
  // An utterance that ended without Finalize leaves its audio in the tracker.
  if (usable_ && tracker_ && (tracker_used_ || finishing_ || emitted_ > 0)) NewTracker();
}

void Waveform2Pitch::ComputeAndProcessKaldiPitch(const std::vector<float>& samples) {
  // Set before the call, so that if the tracker throws, Reset still knows it has to be replaced.
  tracker_used_ = true;
  tracker_->AcceptWaveform(pitch_opts_.samp_freq, samples.data(), samples.size());
}

// Each frame is fetched once, however often it is refused. If frame 3 of 5 is refused, pending_
// stays true and emitted_ stays 3; the next call sends frame_buf_ again as it is, and only then
// fetches frame 4.
bool Waveform2Pitch::EmitReady() {
  while (emitted_ < post_->NumFramesReady()) {
    if (!pending_) {
      post_->GetFrame(emitted_, &frame_buf_);
      pending_ = true;
    }
    if (!SendOneFrameToSucceedingComponents(frame_buf_.data())) return false;
    pending_ = false;
    ++emitted_;
  }
  return true;
}

bool Waveform2Pitch::Process() {
  if (input_queues_.empty() || !usable_) return false;
  // Frames refused earlier go out before new audio is taken. If they are refused again, the queue
  // is left untouched.
  if (!EmitReady()) return false;
  // The last Finalize was held up by a refusal. Its remaining frames are out now, so the tracker
  // is renewed; queued rows wait for the next call, which keeps them out of the old utterance.
  if (finishing_) {
    NewTracker();
    return true;
  }
  auto& q = input_queues_[0];
  const unsigned long rows = static_cast<unsigned long>(frames_per_chunk_);
  // Only whole chunks are taken. With 10 rows per chunk and 23 rows queued, two rounds use 20, and
  // 3 stay for a later Process or for Finalize.
  while (q.Count() >= rows) {
    chunk_.clear();
    for (unsigned long r = 0; r < rows; ++r) {
      const float* row = q.Frame(r);
      chunk_.insert(chunk_.end(), row, row + input_dim_);
    }
    DropOldest(q, rows);  // the chunk is the tracker's now, whatever the successors do
    ComputeAndProcessKaldiPitch(chunk_);
    if (!EmitReady()) return false;
  }
  return true;
}

bool Waveform2Pitch::Finalize() {
  // A component without an input queue is an error here, whereas Process merely returns false.
  if (input_queues_.empty()) throw std::runtime_error("");
  if (!usable_) return false;
  auto& q = input_queues_[0];
  // A call repeated after a refusal skips this block, so the tracker is not fed or flushed twice
  // and only the sending is retried.
  if (!finishing_) {
    const unsigned long rows = q.Count();
    // The leftover rows may be fewer than a chunk; they are handed over in one piece.
    chunk_.clear();
    for (unsigned long r = 0; r < rows; ++r) {
      const float* row = q.Frame(r);
      chunk_.insert(chunk_.end(), row, row + input_dim_);
    }
    DropOldest(q, rows);
    if (!chunk_.empty()) ComputeAndProcessKaldiPitch(chunk_);
    // Too short an utterance has sent nothing, and gets nothing more.
    if (emitted_ > 0) tracker_->InputFinished();
    finishing_ = true;
  }
  if (!EmitReady()) return false;  // the rest goes out at the next Process
  // This also clears finishing_, so that the next Finalize drains the queue again.
  NewTracker();
  return true;
}

}  // namespace quor
