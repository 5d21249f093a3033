/*
 * Serves feature frames that were computed elsewhere through the common front-end interface, so a
 * decoder can pop them like its own. Init reads the options and sizes the store, and PushAudio
 * then either copies whole frames into it or first passes them through Splice. Two counters drive
 * the reading side: written_ grows in Store, read_ grows in the Pop calls, and the frames between
 * them are pending. Popped frames keep their place in the store until BeginUtterance or a
 * successful Init sets both counters back to zero. Allocation failures are caught at the public
 * calls and logged.
 */
#include "common/engine_core/fe/pass_by_frondend/pass_by_frondend.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/fe_log.h"
#include "common/engine_core/util/file_packer.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/pass_by_frondend/pass_by_frondend";

constexpr int kResultOk = 0;
constexpr int kResultNotRead = 8;
constexpr int kResultBad = 14;
constexpr int kMaxFeatureDim = 65536;
constexpr int kInitialCapacity = 100;
}  // namespace

PassByFrondEnd::PassByFrondEnd(const std::string& name) : name_(name) {
  // Both members come from the base class, so they are assigned here and not in the initializer
  // list. They hold these values until InitWith has read a configuration.
  feature_dim_ = 0;
  sample_rate_ = -1;
}

PassByFrondEnd::~PassByFrondEnd() = default;

int PassByFrondEnd::Init(const std::string& config, const std::string& /*unused*/,
                         bool /*is_path*/) {
  // is_path is ignored: config goes to ReadConfigFile just as in the one-argument Init. What
  // differs is that two options are registered instead of four, and that an unset dimension is
  // logged as a warning.
  return InitWith(false, true, [&config](ParseOptions& po) {
    return po.ReadConfigFile(config);
  });
}

int PassByFrondEnd::Init(const std::string& config_path) {
  return InitWith(true, false, [&config_path](ParseOptions& po) {
    return po.ReadConfigFile(config_path);
  });
}

int PassByFrondEnd::Init(const std::string& member, const std::string& pack_path) {
  return InitWith(true, false, [&member, &pack_path](ParseOptions& po) {
    // The pack is closed again when the read is done.
    FilePacker packer(pack_path.c_str());
    std::istream* is = packer.GetFileStream(member.c_str());
    // The -1 returned here reaches the caller as 8, since InitWith treats every nonzero result of
    // the reader alike.
    if (is == nullptr || !is->good()) {
      FE_LOG("Error") << "get config stream from pack file failed";
      return -1;
    }
    return po.ReadConfigFile(*is);
  });
}

int PassByFrondEnd::InitWith(bool all_options, bool warn_missing_dim, const Reader& read) {
  // Cleared first, so that any early return below leaves PushAudio ignoring data until a later
  // Init succeeds.
  usable_ = false;
  try {
    // The parser lives only inside this block, but the options it fills are members. They
    // therefore outlast it, and an option the configuration does not mention keeps the value the
    // member already had.
    ParseOptions po("parses for PassByFrondEnd");
    const std::string prefix = name_ + ".";
    po.Register(prefix + "featureDim", &feature_dim_opt_, "featureDim");
    if (all_options) {
      po.Register(prefix + "sampleRate", &sample_rate_opt_, "sampleRate");
      po.Register(prefix + "melBins", &mel_bins_, "melBins");
      po.Register(prefix + "state_two", &state_two_, "state_two");
    } else {
      po.Register(prefix + "sampleRate", &sample_rate_opt_, "featureDim");
    }
    if (read(po) != kResultOk) {
      FE_LOG("Warning") << "read config file failed";
      return kResultNotRead;
    }
  } catch (const std::exception& e) {
    FE_LOG("Warning") << "read config file failed: " << e.what();
    return kResultNotRead;
  }
  sample_rate_ = sample_rate_opt_;
  if (feature_dim_opt_ == 0) {
    FE_LOG(warn_missing_dim ? "Warning" : "Error") << "must set the dim for the" << name_;
    return kResultBad;
  }
  if (feature_dim_opt_ < 1 || feature_dim_opt_ > kMaxFeatureDim) {
    FE_LOG("Error") << "featureDim " << feature_dim_opt_ << " of " << name_
                    << " must be in 1.." << kMaxFeatureDim;
    return kResultBad;
  }
  // Splicing takes the newest E - 3 vectors of the last frame: a frame must hold whole
  // vectors, at least three of them.
  if (!state_two_ && (mel_bins_ < 1 || feature_dim_opt_ % mel_bins_ != 0 ||
                      feature_dim_opt_ / mel_bins_ < kSpliceStep)) {
    FE_LOG("Error") << "splicing needs featureDim (" << feature_dim_opt_
                    << ") to be at least three whole vectors of melBins (" << mel_bins_
                    << ") for " << name_;
    return kResultBad;
  }
  // Taken over from the option only after the checks, because the buffer sizes and offsets below
  // are computed from feature_dim_.
  feature_dim_ = feature_dim_opt_;
  try {
    capacity_ = kInitialCapacity;
    store_.assign(static_cast<size_t>(capacity_) * static_cast<size_t>(feature_dim_), 0.0f);
  } catch (const std::exception&) {
    FE_LOG("Error") << "no memory for the frame store of " << name_;
    feature_dim_ = 0;
    return kResultBad;
  }
  written_ = 0;
  read_ = 0;
  history_.clear();
  usable_ = true;
  return kResultOk;
}

bool PassByFrondEnd::BeginUtterance() {
  written_ = 0;
  read_ = 0;
  history_.clear();
  return true;
}

// Nothing is held back for the end of an utterance: PushAudio stores its frames at once, and
// pending ones can still be popped afterwards.
bool PassByFrondEnd::EndUtterance() { return true; }

// Builds overlapping frames that each move on by three vectors. With melBins 40 and featureDim
// 240, a first push of 480 floats gives one frame from the first 240, then two more from the
// remaining two groups of 120: vectors 0-5, 3-8 and 6-11. While history_ is empty the caller must
// pass at least feature_dim_ floats, or the subtraction from floats would wrap around. The result
// in splice_out_ is valid until the next call.
size_t PassByFrondEnd::Splice(const float* data, size_t floats) {
  const size_t d = static_cast<size_t>(feature_dim_);
  const size_t v = static_cast<size_t>(mel_bins_);
  const size_t group = kSpliceStep * v;
  splice_out_.clear();
  size_t frames = 0;
  if (history_.empty()) {
    history_.assign(data, data + d);
    splice_out_.insert(splice_out_.end(), data, data + d);
    data += d;
    floats -= d;
    frames = 1;
  }
  const size_t groups = floats / group;
  // Cannot go below zero, since InitWith demands at least three vectors per frame. With exactly
  // three it is 0 and successive frames do not overlap.
  const size_t keep = d - group;  // newest E - 3 vectors of the history
  std::vector<float> next(d);
  for (size_t g = 0; g < groups; ++g) {
    std::memcpy(next.data(), history_.data() + group, keep * sizeof(float));
    std::memcpy(next.data() + keep, data + g * group, group * sizeof(float));
    // The swap makes the new frame the history and hands the old buffer to next, so the loop needs
    // no allocation per group for the shift.
    history_.swap(next);
    splice_out_.insert(splice_out_.end(), history_.begin(), history_.end());
    ++frames;
  }
  return frames;
}

// Appends n frames, growing the store when needed. With capacity 100 and 90 frames written, 30
// more need 120 and the capacity doubles to 200; 250 frames into an empty store make it exactly
// 250.
void PassByFrondEnd::Store(const float* frames, size_t n) {
  if (n == 0) return;
  const size_t d = static_cast<size_t>(feature_dim_);
  const size_t need = static_cast<size_t>(written_) + n;
  // This limit also keeps the doubling below within int: growth happens only when capacity_ is
  // under need, so twice capacity_ stays below the int maximum.
  if (need > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) {
    FE_LOG("Error") << "frame store of " << name_ << " is full; frames dropped";
    return;
  }
  if (need > static_cast<size_t>(capacity_)) {
    const size_t cap = std::max(2 * static_cast<size_t>(capacity_), need);
    // Resizing comes before capacity_ is updated, so if the allocation throws, capacity_ still
    // matches the store and the frames already in it remain.
    store_.resize(cap * d);
    capacity_ = static_cast<int>(cap);
  }
  std::memcpy(store_.data() + static_cast<size_t>(written_) * d, frames, n * d * sizeof(float));
  written_ += static_cast<int>(n);
}

// Returns true on every path, including rejected or dropped data, so callers learn of problems
// only from the log or from NumFrames. Both accepted formats are read as native floats.
bool PassByFrondEnd::PushAudio(const void* data, int bytes, QUOR_FE_AUDIOFORMAT format) {
  if (format != QUOR_FE_FEATURE_FLOAT && format != QUOR_FE_FEATURE) {
    FE_LOG("Error") << "only support raw feature input for " << name_;
    return true;
  }
  if (!usable_ || data == nullptr || bytes <= 0) return true;
  const size_t d = static_cast<size_t>(feature_dim_);
  const float* floats = static_cast<const float*>(data);
  size_t count = static_cast<size_t>(bytes) / sizeof(float);
  bool partial = static_cast<size_t>(bytes) % sizeof(float) != 0;
  try {
    if (!state_two_) {
      // Spliced input must come in multiples of a third of a frame. For featureDim 240 that is 80
      // floats or 320 bytes; other lengths are ignored without a log line.
      const size_t part = (d / 3) * sizeof(float);
      if (part == 0 || static_cast<size_t>(bytes) % part != 0) return true;
      // Guards the precondition of Splice: the first push of an utterance has to fill a whole
      // frame.
      if (history_.empty() && count < d) return true;
      const size_t n = Splice(floats, count);
      Store(splice_out_.data(), n);
      return true;
    }
    // Whole frames are stored even when the length does not fit, and the tail is left out. With
    // featureDim 40, 404 bytes are 101 floats: two frames are kept and 21 floats are not.
    const size_t n = count / d;
    if (partial || count % d != 0) {
      FE_LOG("Error") << "only support raw feature input with multiples of the feature frames "
                         "configure feature dim is:"
                      << feature_dim_;
    }
    Store(floats, n);
  } catch (const std::exception& e) {
    FE_LOG("Error") << "frames of " << name_ << " dropped: " << e.what();
  }
  return true;
}

// Copies up to n pending frames, one per matrix column, without moving read_. That lets Peek and
// Pop share it; callers make sure that n and the pending count are positive.
int PassByFrondEnd::CopyOut(int n, ynnFloatRuntimeMatrix& frames) {
  const int pending = written_ - read_;
  const int m = std::min(n, pending);
  const size_t d = static_cast<size_t>(feature_dim_);
  frames.Resize(d, static_cast<unsigned long>(m));
  for (int i = 0; i < m; ++i) {
    std::memcpy(frames.Col(static_cast<unsigned long>(i)),
                store_.data() + static_cast<size_t>(read_ + i) * d, d * sizeof(float));
  }
  return m;
}

int PassByFrondEnd::PopNFrames(int n, ynnFloatRuntimeMatrix& frames) {
  // With nothing to return, the matrix is left as it was, unlike in PeekNFrames, which resizes it
  // to zero columns.
  if (n <= 0 || written_ - read_ <= 0) return 0;
  int m = 0;
  try {
    m = CopyOut(n, frames);
  } catch (const std::exception&) {
    FE_LOG("Error") << "no memory for the frames of " << name_;
    return 0;
  }
  // Advanced only after the copy succeeded, so frames are not lost when the matrix cannot be
  // allocated.
  read_ += m;
  return m;
}

int PassByFrondEnd::PopNFrames(int n) {
  if (n <= 0) return 0;
  const int m = std::min(n, written_ - read_);
  if (m <= 0) return 0;
  read_ += m;
  return m;
}

int PassByFrondEnd::PeekNFrames(int n, ynnFloatRuntimeMatrix& frames) {
  try {
    if (n <= 0 || written_ - read_ <= 0) {
      frames.Resize(static_cast<unsigned long>(feature_dim_), 0);
      return 0;
    }
    return CopyOut(n, frames);
  } catch (const std::exception&) {
    FE_LOG("Error") << "no memory for the frames of " << name_;
    return 0;
  }
}

int PassByFrondEnd::NumFrames() { return written_ - read_; }

int PassByFrondEnd::NumSamplePerFrameShift() {
  FE_LOG("Error") << "only support raw feature input for " << name_;
  return 0;
}

int PassByFrondEnd::NumSamplePerFrameWindow() {
  FE_LOG("Error") << "only support raw feature input for " << name_;
  return 0;
}

int PassByFrondEnd::FrameShiftInMs() { return 30; }

std::string PassByFrondEnd::StrInputType() {
  FE_LOG("Error") << "only support raw feature input for " << name_;
  return std::string();
}

int PassByFrondEnd::GetMelBins() { return mel_bins_; }

bool PassByFrondEnd::LoadKaldiFeatureArk(const std::string& /*path*/) { return true; }

}  // namespace quor
