/*
 * Builds a chain of feature stages from option text and drives audio or ready-made features
 * through it. Init creates and connects the stages; PushAudio queues samples, Process cuts them
 * into overlapping windows for the stages that take audio, and RunStages moves the results along
 * the chain into an output buffer, where they wait to be popped or peeked. BeginUtterance clears
 * what the last utterance left, and EndUtterance flushes the remaining audio and finalizes the
 * stages. A stage that throws sets a failure flag that blocks further audio until the next
 * BeginUtterance.
 */
#include "common/engine_core/fe/frontend_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "common/engine_core/fe/fe_log.h"
#include "common/engine_core/fe/feature_transforms.h"
#include "common/engine_core/fe/filterbank2mfcc.h"
#include "common/engine_core/fe/waveform2filterbank.h"
#include "common/engine_core/fe/waveform2pitch.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/frontend_pipeline";

constexpr int kResultOk = 0;
constexpr int kResultNotRead = 8;
constexpr int kResultBad = 14;
constexpr int kMaxFrameMs = 1000;
constexpr long kMaxRawDim = 8192;
constexpr long kMaxDeltaOrder = 16;
constexpr long kMaxDecimation = 100;

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The integer after the first `token` in `s`, read as atoi would (clamped to the long range).
long IntAfter(const std::string& s, const char* token) {
  // "_Delta2" with the token "_Delta" gives 2; a missing token or one without digits after it
  // gives 0.
  const size_t pos = s.find(token);
  if (pos == std::string::npos) return 0;
  errno = 0;
  const long v = std::strtol(s.c_str() + pos + std::strlen(token), nullptr, 10);
  return v;
}
}  // namespace

FrontendPipeline::FrontendPipeline(const std::string& /*unused*/)
    : po_("config parser for frontend pipeline"), output_buffer_(nullptr, "FeatureBuffer") {
  // These options are registered before any stage exists, because the first read of the
  // configuration needs them to decide which stages to build.
  po_.Register("input-type", &input_type_,
               "input type (e.g. FE_RAW, FE_8K_16BIT_PCM, FE_16K_16BIT_PCM)");
  po_.Register("output-type", &output_type_,
               "output type (e.g. FE_RAW, FE_MFCC_0_D_A+N+P, FE_LOGFB_D_A+N+P)");
  po_.Register("frame-length", &frame_length_ms_, "Frame length in milliseconds");
  po_.Register("frame-shift", &frame_shift_ms_, "Frame shift in milliseconds");
}

FrontendPipeline::~FrontendPipeline() = default;

int FrontendPipeline::Init(const std::string& config, const std::string& /*unused*/,
                           bool is_path) {
  if (is_path) return Init(config);
  return InitWith([this, &config]() {
    if (po_.ReadConfigString(config) != kResultOk) {
      FE_LOG("Warning") << "read config file failed";
      return kResultNotRead;
    }
    return kResultOk;
  });
}

int FrontendPipeline::Init(const std::string& config_path) {
  return InitWith([this, &config_path]() {
    if (po_.ReadConfigFile(config_path) != kResultOk) {
      FE_LOG("Warning") << "read config file failed";
      return kResultNotRead;
    }
    return kResultOk;
  });
}

int FrontendPipeline::Init(const std::string& member, const std::string& pack_path) {
  return InitWith([this, &member, &pack_path]() {
    // A fresh packer per read: the pack is closed again when the read is done.
    FilePacker packer(pack_path.c_str());
    // InitWith calls this reader twice, so the member is opened anew each time and no stream
    // position carries over.
    std::istream* is = packer.GetFileStream(member.c_str());
    if (is == nullptr || !is->good()) {
      FE_LOG("Error") << "get config stream from pack file failed";
      return kResultNotRead;
    }
    if (po_.ReadConfigFile(*is) != kResultOk) {
      FE_LOG("Warning") << "read config file failed";
      return kResultNotRead;
    }
    return kResultOk;
  });
}

// Reads the configuration twice. The first pass yields the types and timing that decide which
// stages exist; building the stages registers their own options, and the second pass fills those
// in before the stages are initialised.
int FrontendPipeline::InitWith(const ConfigReader& read) {
  if (init_called_) {
    FE_LOG("Error") << "the front end is already initialised; a second Init is refused";
    return kResultBad;
  }
  // Set before the first read, so an Init that fails cannot be repeated on the same object either.
  init_called_ = true;
  int r = read();
  if (r != kResultOk) return r;
  if (Contains(input_type_, "FE_RAW")) {
    // A rate of 0 makes the window and shift 0 samples, which is how PushAudio and Process
    // recognise a pipeline that takes no audio.
    sample_rate_ = 0;
  } else if (input_type_ == "FE_8K_16BIT_PCM") {
    sample_rate_ = 8000;
  } else if (input_type_ == "FE_16K_16BIT_PCM") {
    sample_rate_ = 16000;
  } else {
    FE_LOG("Warning") << "unknown input type " << input_type_;
    return kResultBad;
  }
  if (frame_length_ms_ < 1 || frame_length_ms_ > kMaxFrameMs || frame_shift_ms_ < 1 ||
      frame_shift_ms_ > kMaxFrameMs) {
    FE_LOG("Error") << "frame-length " << frame_length_ms_ << " and frame-shift "
                    << frame_shift_ms_ << " must be in 1.." << kMaxFrameMs << " ms";
    return kResultBad;
  }
  // At 16000 Hz, 25 ms gives 400 samples and 10 ms gives 160. With a PCM input type the 1 ms
  // minimum still gives at least 8 samples, so the division by the shift in Process cannot be by
  // zero.
  window_length_ = sample_rate_ * frame_length_ms_ / 1000;
  window_shift_ = sample_rate_ * frame_shift_ms_ / 1000;
  if (!BuildPipeline()) return kResultBad;
  // This pass comes after the setters called in BuildPipeline, so a configured value replaces a
  // preset that is bound to an option.
  r = read();
  if (r != kResultOk) return r;
  // Stages are initialised in the order they were added. BuildPipeline adds a stage after its
  // predecessors, so the output dimensions it reads are already known.
  for (auto& stage : stages_) {
    try {
      stage->Init();
    } catch (const std::exception& e) {
      FE_LOG("Error") << "stage " << stage->Name() << " failed to initialise: " << e.what();
      return kResultBad;
    }
    if (!stage->Usable()) {
      FE_LOG("Error") << "stage " << stage->Name() << " has a bad configuration";
      return kResultBad;
    }
  }
  // The buffer becomes the successor of the last stage, which could not send anything without one.
  if (!stages_.empty()) output_buffer_.ConnectToPred(stages_.back().get());
  output_buffer_.Init();
  feature_dim_ = output_buffer_.OutputDim();
  window_buf_.assign(static_cast<size_t>(window_length_), 0.0f);
  shift_buf_.assign(static_cast<size_t>(window_shift_), 0.0f);
  // Set as the last step: after any earlier return the object keeps refusing audio.
  usable_ = true;
  return kResultOk;
}

template <typename Stage, typename... Args>
Stage* FrontendPipeline::AddStage(Args&&... args) {
  // stages_ owns the stage and the caller gets a borrowed pointer. It stays valid when the vector
  // grows, since the stage itself lives on the heap and does not move.
  auto stage = std::make_unique<Stage>(&po_, std::forward<Args>(args)...);
  Stage* raw = stage.get();
  stages_.push_back(std::move(stage));
  return raw;
}

bool FrontendPipeline::BuildPipeline() {
  // The text is split at the first plus sign: "FE_LOGFB_Delta2+P+Dec3" gives the base
  // "FE_LOGFB_Delta2" and the extras "+P+Dec3". Without a plus sign the base is the whole text.
  const size_t plus = output_type_.find('+');
  const std::string base = output_type_.substr(0, plus);
  const std::string extras = plus == std::string::npos ? std::string() : output_type_.substr(plus);

  if (Contains(base, "FE_RAW")) {
    const long dim = IntAfter(base, "FE_RAW");
    if (dim == 0) {
      FE_LOG("Error") << "raw feature dimension not set, use FE_RAWxx";
    } else if (dim < 0 || dim > kMaxRawDim) {
      FE_LOG("Error") << "raw feature dimension " << dim << " must be in 1.." << kMaxRawDim;
      return false;
    }
    auto* raw = AddStage<FeatureBuffer>("FE_RAW");
    raw->SetInputDim(static_cast<int>(dim));
  } else if (Contains(base, "FE_LOGFB") || Contains(base, "FE_MFCC")) {
    auto* fbank = AddStage<Waveform2Filterbank>("Waveform2Filterbank");
    fbank->SetSampleFrequency(static_cast<float>(sample_rate_));
    fbank->SetInputDim(window_length_);
    // Holds positions in stages_: the filterbank comes first and a pitch stage, if there is one,
    // last. FeedOneFrame and FeedPitchTail rely on this order.
    audio_inputs_.push_back(static_cast<int>(stages_.size() - 1));
    FrontendComponentInterface* last = fbank;
    if (Contains(base, "FE_MFCC")) {
      auto* mfcc = AddStage<Filterbank2Mfcc>("Filterbank2Mfcc");
      mfcc->ConnectToPred(fbank);
      // "FE_MFCC0" turns the energy off, while "FE_MFCC" or "FE_MFCC_0" leaves it on. Both stages
      // need the same setting, because the cepstral stage takes the last input value as the energy
      // when it is on.
      const bool energy = !Contains(base, "FE_MFCC0");
      fbank->SetEnergy(energy);
      mfcc->SetEnergy(energy);
      last = mfcc;
    }
    if (Contains(base, "_PITCH")) {
      auto* pitch = AddStage<Waveform2Pitch>("Waveform2Pitch");
      // The tracker runs at the pipeline's rate and shift unless the configuration says
      // otherwise: one pitch frame per spectral frame.
      pitch->SetSampleFrequency(static_cast<float>(sample_rate_));
      pitch->SetFrameShiftMs(static_cast<float>(frame_shift_ms_));
      // The pitch stage receives one shift of new samples per frame, not the overlapping window
      // the filterbank gets.
      pitch->SetInputDim(window_shift_);
      audio_inputs_.push_back(static_cast<int>(stages_.size() - 1));
      auto* concat = AddStage<Concatenator>("Concatenator");
      // Connection order fixes the layout of the joined frame: spectral values first, then pitch.
      concat->ConnectToPred(last);
      concat->ConnectToPred(pitch);
      last = concat;
    }
    if (Contains(base, "_Delta")) {
      const long n = IntAfter(base, "_Delta");
      if (n < 0 || n > kMaxDeltaOrder) {
        FE_LOG("Error") << "delta order " << n << " must be in 0.." << kMaxDeltaOrder;
        return false;
      }
      std::vector<FrontendComponentInterface*> deltas;
      std::string name;
      // "_Delta2" adds the stages "Delta" and "DeltaDelta". The growing name keeps their options
      // apart, and both are fed by the same stage rather than one by the other.
      for (int i = 1; i <= n; ++i) {
        name += "Delta";
        auto* d = AddStage<Delta>(name, i);
        d->ConnectToPred(last);
        deltas.push_back(d);
      }
      auto* concat = AddStage<Concatenator>("Concatenator");
      // The undifferentiated values come first in the output frame, followed by the deltas in
      // rising order.
      concat->ConnectToPred(last);
      for (auto* d : deltas) concat->ConnectToPred(d);
    }
  } else {
    FE_LOG("Error") << "Unknown output base type " << base;
    return false;
  }

  if (Contains(extras, "+P")) {
    // Each branch above leaves its final stage at the back of the list, so the back is the one to
    // connect to.
    FrontendComponentInterface* last = stages_.back().get();
    AddStage<ContextExpansion>("ContextExpansion")->ConnectToPred(last);
  }
  if (Contains(extras, "+Dec")) {
    const long n = IntAfter(extras, "+Dec");
    if (n < 1 || n > kMaxDecimation) {
      FE_LOG("Error") << "decimation factor " << n << " must be in 1.." << kMaxDecimation;
      return false;
    }
    // Decimation is added after context expansion whatever the order in the text, so context is
    // spliced from frames at the full rate. The factor is kept because it also stretches the
    // reported frame shift.
    decimation_ = static_cast<int>(n);
    FrontendComponentInterface* last = stages_.back().get();
    AddStage<Decimate>("Decimate", decimation_)->ConnectToPred(last);
  }
  return true;
}

bool FrontendPipeline::BeginUtterance() {
  end_of_utterance_ = false;
  // Lifts the block that a failing stage put on the pipeline.
  failed_ = false;
  audio_.clear();
  audio_head_ = 0;
  frame_counter_ = 0;
  levels_.clear();
  for (auto& stage : stages_) stage->Reset();
  output_buffer_.Reset();
  return true;
}

bool FrontendPipeline::EndUtterance() {
  if (!usable_) return false;
  end_of_utterance_ = true;
  // The result is not used, because Process returns false for a pipeline without audio inputs,
  // whose stages still need finalizing. An exception in a stage shows up in failed_ instead.
  Process(0);
  if (failed_) return false;
  return RunStages(true);
}

bool FrontendPipeline::PushAudio(const void* data, int bytes, QUOR_FE_AUDIOFORMAT format) {
  if (format != QUOR_FE_PCM_8K_16BIT && format != QUOR_FE_PCM_16K_16BIT) {
    FE_LOG("Error") << "unsupported wav quantization";
  } else if (bytes > 1 && data == nullptr) {
    FE_LOG("Error") << "no audio data for " << bytes << " bytes";
    return false;
  } else if (bytes > 1) {
    // Only a pipeline that frames audio keeps it; anything else would grow without bound.
    if (!usable_ || failed_ || window_length_ <= 0 || audio_inputs_.empty()) return false;
    // Two bytes make a sample, so 5 bytes give 2 samples and the odd last byte is not kept.
    const size_t n = static_cast<size_t>(bytes / 2);
    // Consumed samples are erased once they fill at least half of the vector. Erasing on each push
    // would move the remaining samples every time; never erasing would let the vector grow through
    // the utterance.
    if (audio_head_ > 0 && audio_head_ >= audio_.size() / 2) {
      audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(audio_head_));
      audio_head_ = 0;
    }
    // Taken after the erase, which changes the size, so that the new samples land directly behind
    // the queued ones.
    const size_t old = audio_.size();
    try {
      audio_.resize(old + n);
    } catch (const std::exception&) {
      FE_LOG("Error") << "no memory for " << n << " samples";
      return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      // The bytes are joined low byte first whatever the byte order of the machine: 34 12 (hex)
      // becomes 4660 and FF FF becomes -1. Values keep their 16-bit scale and are not normalised
      // to 1.
      const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i]) |
                                             (static_cast<uint16_t>(p[2 * i + 1]) << 8));
      audio_[old + i] = static_cast<float>(s);
    }
  }
  // A push of 0 or 1 bytes adds no samples but still tries to frame those left from earlier calls.
  return Process(0);
}

void FrontendPipeline::DropSamples(size_t n) {
  // Moving the head index avoids shifting the vector for each frame. The clamp keeps the head from
  // passing the end of the queued samples.
  audio_head_ += std::min(n, QueuedSamples());
  if (audio_head_ == audio_.size()) {
    audio_.clear();
    audio_head_ = 0;
  }
}

void FrontendPipeline::RecordLevel() {
  // In the tail of an utterance fewer samples than a window may be left; the sum then covers
  // those.
  const size_t n = std::min(static_cast<size_t>(window_length_), QueuedSamples());
  const float* x = audio_.data() + audio_head_;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  // The level is the summed energy in decibels, not a mean: 400 samples of value 100 sum to
  // 4,000,000, about 66 dB. The small constant keeps the logarithm finite, so digital silence
  // gives -60.
  double level = 10.0 * std::log10(1e-6 + sum);
  if (level <= -100.0) level = -100.0;
  // The frame number goes on counting when old entries are dropped from the front, so an entry
  // keeps the number of its frame within the utterance.
  levels_.push_back({frame_counter_++, level});
  while (levels_.size() > kMaxLevelEntries) levels_.pop_front();
}

// Hands the window at the head of the queue to the filterbank, and its first shift of samples to
// the pitch stage if there is one. The caller must have made sure that a full window is queued.
// When a queue is full it returns false with no samples consumed, so the same frame can be tried
// again.
bool FrontendPipeline::FeedOneFrame() {
  FrontendComponentInterface* first = stages_[static_cast<size_t>(audio_inputs_[0])].get();
  FrontendComponentInterface* pitch =
      audio_inputs_.size() >= 2 ? stages_[static_cast<size_t>(audio_inputs_.back())].get()
                                : nullptr;
  // Both audio stages take the frame, or neither does.
  if (first->NumEmpty(nullptr) <= 0 || (pitch && pitch->NumEmpty(nullptr) <= 0)) return false;
  const float* x = audio_.data() + audio_head_;
  std::memcpy(window_buf_.data(), x, sizeof(float) * window_buf_.size());
  if (!first->ReceiveOneFrameFromPrecedingComponent(nullptr, window_buf_.data(), window_length_)) {
    return false;
  }
  if (pitch) {
    std::memcpy(shift_buf_.data(), x, sizeof(float) * shift_buf_.size());
    pitch->ReceiveOneFrameFromPrecedingComponent(nullptr, shift_buf_.data(), window_shift_);
  }
  // The level has to be taken before the samples are dropped, as it is computed from the head of
  // the queue.
  RecordLevel();
  // Dropping one shift rather than one window creates the overlap: with a window of 400 and a
  // shift of 160, 240 samples are used again in the next frame.
  DropSamples(static_cast<size_t>(window_shift_));
  return true;
}

// Feeds the samples left after the last full window to the pitch stage. With 390 samples and a
// shift of 160 it sends 160, 160 and 70, the last followed by 90 zeros. On a full queue it returns
// false and keeps the rest, so a second call continues where this one stopped.
bool FrontendPipeline::FeedPitchTail() {
  FrontendComponentInterface* pitch = stages_[static_cast<size_t>(audio_inputs_.back())].get();
  const size_t shift = static_cast<size_t>(window_shift_);
  while (QueuedSamples() > 0) {
    if (pitch->NumEmpty(nullptr) <= 0) return false;
    const size_t take = std::min(shift, QueuedSamples());
    std::fill(shift_buf_.begin(), shift_buf_.end(), 0.0f);
    std::memcpy(shift_buf_.data(), audio_.data() + audio_head_, sizeof(float) * take);
    if (!pitch->ReceiveOneFrameFromPrecedingComponent(nullptr, shift_buf_.data(), window_shift_)) {
      return false;
    }
    RecordLevel();
    DropSamples(take);
  }
  return true;
}

// Frames the queued audio in batches of up to 8 frames, running every stage after each
// batch. At the end of an utterance the stages run once at the end instead (and whenever
// a full queue would otherwise stop the flush), and a pitch stage gets the tail that is
// shorter than a window, zero-padded to whole shifts.
bool FrontendPipeline::Process(int frames_to_leave) {
  if (!usable_ || failed_) return false;
  if (QueuedSamples() == 0 && !end_of_utterance_) return true;
  if (window_length_ <= 0 || stages_.empty() || audio_inputs_.empty()) return false;
  const size_t window = static_cast<size_t>(window_length_);
  const size_t shift = static_cast<size_t>(window_shift_);
  auto available = [&]() -> long {
    const size_t n = QueuedSamples();
    // With a window of 400 and a shift of 160, 720 samples give (720 - 400) / 160 + 1 = 3 frames.
    // The test before it matters because the subtraction is unsigned and would wrap for fewer
    // samples than a window.
    return n < window ? 0 : static_cast<long>((n - window) / shift + 1);
  };
  long avail = available();
  bool retried = false;
  while (avail > frames_to_leave) {
    const long batch = std::min<long>(avail, kBatchFrames);
    for (long i = 0; i < batch; ++i) {
      if (FeedOneFrame()) {
        retried = false;
        continue;
      }
      // A full queue: at the end of an utterance, drain the stages once and go on.
      if (!end_of_utterance_ || retried || !RunStages(false)) return false;
      retried = true;
      // Undoes the loop's increment, so the refused frame does not count towards the batch.
      --i;
    }
    if (!end_of_utterance_ && !RunStages(false)) return false;
    // Counted again because the batch covered at most kBatchFrames of the frames that were
    // available.
    avail = available();
  }
  if (!end_of_utterance_) return true;
  if (audio_inputs_.size() >= 2 && !FeedPitchTail()) {
    // The first attempt may have stopped on a full pitch queue. Running the stages makes room, and
    // the second attempt goes on with the samples that are left.
    if (!RunStages(false) || !FeedPitchTail()) return false;
  }
  // Moves the last frames along without finalizing; EndUtterance does that in a separate pass.
  return RunStages(false);
}

// Runs the stages in the order they were added, so a frame can travel from the first stage to the
// output buffer in one call. The stages' own results are ignored: false can simply mean that a
// successor was full and the frames are waiting. An exception is what counts as a failure.
bool FrontendPipeline::RunStages(bool finalize) {
  for (auto& stage : stages_) {
    try {
      if (finalize) {
        stage->Finalize();
      } else {
        stage->Process();
      }
    } catch (const std::exception& e) {
      Fail(stage.get(), e.what());
      return false;
    }
  }
  return !failed_;
}

// Logs the stage and blocks the pipeline through failed_, which PushAudio and Process test. Frames
// already in the stage queues stay there until BeginUtterance resets them.
void FrontendPipeline::Fail(const FrontendComponentInterface* stage, const char* what) {
  FE_LOG("Error") << "stage " << stage->Name() << " failed" << (what && *what ? ": " : "")
                  << (what ? what : "") << "; audio is dropped until the next utterance";
  failed_ = true;
  audio_.clear();
  audio_head_ = 0;
}

int FrontendPipeline::PopNFrames(int n, ynnFloatRuntimeMatrix& frames) {
  if (n <= 0 || output_buffer_.NumInputQueues() == 0) return 0;
  // Finished frames sit in the output buffer's input queue; the buffer has no successor to pass
  // them to.
  return static_cast<int>(output_buffer_.InputQueue(0).PopNFrames(static_cast<unsigned long>(n), frames));
}

int FrontendPipeline::PopNFrames(int n) {
  if (n <= 0 || output_buffer_.NumInputQueues() == 0) return 0;
  auto& q = output_buffer_.InputQueue(0);
  const unsigned long m = std::min<unsigned long>(static_cast<unsigned long>(n), q.Count());
  if (m == 0) return 0;
  // Advances the head of the ring without copying: start 250 plus 10 frames at capacity 256 gives
  // start 4. The return for m = 0 above also covers a queue of capacity 0, where the modulo would
  // be undefined.
  q.start_ = (q.start_ + m) % q.Capacity();
  q.count_ -= m;
  return static_cast<int>(m);
}

int FrontendPipeline::PeekNFrames(int n, ynnFloatRuntimeMatrix& frames) {
  if (n <= 0 || output_buffer_.NumInputQueues() == 0) return 0;
  // Unlike the pop, this leaves the frames queued, so repeated calls give the same frames until
  // some are removed.
  return static_cast<int>(output_buffer_.InputQueue(0).GetNFrames(static_cast<unsigned long>(n), frames));
}

int FrontendPipeline::NumFrames() {
  if (output_buffer_.NumInputQueues() == 0) return 0;
  return static_cast<int>(output_buffer_.InputQueue(0).Count());
}

bool FrontendPipeline::Empty() { return NumFrames() == 0; }

// Decimation widens the distance between output frames: 160 samples with a factor of 3 is reported
// as 480. The window length below is unaffected.
int FrontendPipeline::NumSamplePerFrameShift() { return window_shift_ * decimation_; }
int FrontendPipeline::NumSamplePerFrameWindow() { return window_length_; }
int FrontendPipeline::FrameShiftInMs() { return frame_shift_ms_ * decimation_; }
std::string FrontendPipeline::StrInputType() { return input_type_; }

int FrontendPipeline::GetMelBins() {
  // This is the first stage's whole output dimension, so for a raw pipeline it is the raw feature
  // dimension.
  return stages_.empty() ? 0 : stages_.front()->OutputDim();
}

bool FrontendPipeline::LoadKaldiFeatureArk(const std::string& path) {
  if (!usable_ || stages_.empty()) {
    FE_LOG("Error") << "the front end is not initialised";
    return false;
  }
  std::ifstream is;
  bool refused = false;
  if (!convsdk::OpenInputStream(path, convsdk::limits::kMaxNetworkFileBytes, "feature file", &is,
                                std::ios::in | std::ios::binary, &refused)) {
    if (!refused) FE_LOG("Error") << "error opening " << path;
    return false;
  }
  FrontendComponentInterface* first = stages_.front().get();
  int rows = 0, cols = 0;
  try {
    std::string key;
    kaldi::ReadToken(is, false, &key);
    // After the key, the binary form has a zero byte and 'B', then the token FM for a matrix of
    // floats, the row and column counts, and the values row by row.
    const int c0 = is.get();
    const int c1 = is.get();
    if (c0 != 0 || c1 != 'B') {
      FE_LOG("Error") << "only support kaldi binary format";
      return false;
    }
    std::string token;
    kaldi::ReadToken(is, true, &token);
    if (token != "FM") {
      FE_LOG("Error") << ": Expected token FM, got " << kaldi::TokenToString(token);
      return false;
    }
    kaldi::ReadBasicType<int>(is, true, &rows);
    kaldi::ReadBasicType<int>(is, true, &cols);
  } catch (const std::exception& e) {
    FE_LOG("Error") << "bad feature archive " << path << ": " << e.what();
    return false;
  }
  // The columns must match the input dimension of the first stage, since each row is queued there
  // as one frame.
  if (rows <= 0 || cols != first->InputDim()) {
    FE_LOG("Error") << "feature archive " << path << " holds " << rows << " x " << cols
                    << " values; expected rows > 0 and " << first->InputDim() << " columns";
    return false;
  }
  // Computed in 64 bits because the product can exceed an int: 100000 rows of 8192 values take
  // 3,276,800,000 bytes. Checking the length first means a file that is too short is refused
  // before any row enters the pipeline.
  const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 4u;
  if (!kaldi::StreamHasBytes(is, bytes)) {
    FE_LOG("Error") << "feature archive " << path << " is shorter than its " << rows
                    << " rows of " << cols << " values";
    return false;
  }
  std::vector<float> row(static_cast<size_t>(cols));
  bool ok = true;
  for (int r = 0; r < rows && ok; ++r) {
    if (!is.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(4u * row.size()))) {
      FE_LOG("Error") << "read matrix error";
      ok = false;
      break;
    }
    if (!first->ReceiveOneFrameFromPrecedingComponent(nullptr, row.data(), cols)) {
      FE_LOG("Error") << "error loading feature, try to check feature dimension in config file";
      ok = false;
      break;
    }
    // Running the stages after each row passes it on before the next one arrives.
    if (!RunStages(false)) return false;
  }
  is.close();
  // The stages are finalized even after a failed row, so the rows before it still reach the
  // output, while ok makes the result false.
  return RunStages(true) && ok;
}

}  // namespace quor
