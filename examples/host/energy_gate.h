#ifndef EXAMPLES_HOST_ENERGY_GATE_H_
#define EXAMPLES_HOST_ENERGY_GATE_H_

// A simple speech gate for the example host: a frame is loud when its RMS level is at or
// above a threshold in dBFS; a run of loud frames opens the gate and a run of quiet frames
// closes it. While closed it keeps the most recent audio, so that the host can hand the
// start of the utterance (its pre-roll) to the engine with the voice-begin action.
//
// Single-threaded: one caller feeds frames in order. Allocates only at construction.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace example {

struct EnergyGateConfig {
  int sample_rate_hz = 16000;
  int frame_ms = 20;          // every Process call takes exactly one frame of this length
  double threshold_db = -35;  // dBFS of a full-scale square wave = 0
  int open_ms = 60;           // loud audio needed to open (rounded up to frames)
  int close_ms = 700;         // quiet audio needed to close (rounded up to frames)
  int preroll_ms = 300;       // audio kept before and including the opening frame

  // Samples per frame; 0 when the rate or frame length is not positive.
  size_t FrameSamples() const;
  // True when every field is usable (positive rate, frame, open and close lengths; pre-roll
  // of at least one frame).
  bool Valid() const;
};

enum class GateEvent { kNone, kBegin, kEnd };

class EnergyGate {
 public:
  explicit EnergyGate(const EnergyGateConfig& config);

  // Feeds one frame of `config.FrameSamples()` samples; any other count is ignored
  // (kNone). kBegin on the frame that opens the gate, kEnd on the frame that closes it.
  GateEvent Process(const int16_t* samples, size_t count);

  bool open() const { return open_; }
  // After kBegin: the pre-roll as 16-bit little-endian bytes, oldest first, ending with the
  // opening frame. Valid until the next Process call.
  const std::vector<uint8_t>& preroll() const { return preroll_; }
  // Frames fed so far.
  uint64_t frames() const { return frames_; }
  // Index of the last loud frame seen (-1 before any).
  int64_t last_loud_frame() const { return last_loud_frame_; }

  // RMS level of `count` samples in dBFS; -120 for silence or no samples.
  static double LevelDb(const int16_t* samples, size_t count);

 private:
  EnergyGateConfig config_;
  size_t frame_samples_;
  int open_frames_;
  int close_frames_;
  size_t preroll_frames_;
  bool open_ = false;
  int loud_run_ = 0;
  int quiet_run_ = 0;
  uint64_t frames_ = 0;
  int64_t last_loud_frame_ = -1;
  std::deque<std::vector<int16_t>> history_;  // the last preroll_frames_ frames
  std::vector<uint8_t> preroll_;
};

// A speech segment found by running the gate over a whole recording.
struct SpeechSegment {
  uint64_t begin_frame = 0;       // the frame that opened the gate
  uint64_t first_frame = 0;       // first frame of its pre-roll
  uint64_t last_loud_frame = 0;   // last loud frame before the gate closed (or the end)
};

// Runs a fresh gate over `pcm` (16-bit mono samples) frame by frame, as the host will when
// it streams the same audio, and lists the segments.
std::vector<SpeechSegment> FindSpeech(const EnergyGateConfig& config, const int16_t* pcm,
                                      size_t samples);

}  // namespace example

#endif  // EXAMPLES_HOST_ENERGY_GATE_H_
