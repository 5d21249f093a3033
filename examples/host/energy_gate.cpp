/*
 * Decides which frames of a sample stream belong to speech, from their RMS level alone. Configured
 * lengths become frame counts, and Process counts loud frames while the gate is closed and quiet
 * ones while it is open. While closed, it also keeps a bounded history that turns into the
 * pre-roll bytes at the moment of opening. FindSpeech drives the same gate over a whole recording,
 * so its segments match what frame-by-frame feeding gives.
 */
#include "host/energy_gate.h"

#include <algorithm>
#include <cmath>

namespace example {

namespace {

int FramesFor(int ms, int frame_ms) {
  if (frame_ms <= 0 || ms <= 0) return 0;
  // Rounds up, so a partial frame counts as a whole one: with 20 ms frames, 50 ms gives 69 / 20 =
  // 3.
  return (ms + frame_ms - 1) / frame_ms;
}

}  // namespace

size_t EnergyGateConfig::FrameSamples() const {
  if (sample_rate_hz <= 0 || frame_ms <= 0) return 0;
  // Widened before multiplying so the product does not overflow int; 16000 Hz and 20 ms give 320.
  return static_cast<size_t>(sample_rate_hz) * static_cast<size_t>(frame_ms) / 1000;
}

bool EnergyGateConfig::Valid() const {
  return FrameSamples() > 0 && open_ms > 0 && close_ms > 0 && preroll_ms >= frame_ms;
}

EnergyGate::EnergyGate(const EnergyGateConfig& config)
    : config_(config),
      frame_samples_(config.FrameSamples()),
      open_frames_(std::max(1, FramesFor(config.open_ms, config.frame_ms))),
      close_frames_(std::max(1, FramesFor(config.close_ms, config.frame_ms))),
      preroll_frames_(static_cast<size_t>(
          std::max(1, FramesFor(config.preroll_ms, config.frame_ms)))) {
  preroll_.reserve(preroll_frames_ * frame_samples_ * 2);
}

double EnergyGate::LevelDb(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) return -120.0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    sum += s * s;
  }
  const double rms = std::sqrt(sum / static_cast<double>(count));
  // The floor keeps log10 away from zero; 1e-6 is itself -120 dB, so the scale has no jump there.
  if (rms <= 1e-6) return -120.0;
  return 20.0 * std::log10(rms);
}

GateEvent EnergyGate::Process(const int16_t* samples, size_t count) {
  if (samples == nullptr || frame_samples_ == 0 || count != frame_samples_) return GateEvent::kNone;
  const bool loud = LevelDb(samples, count) >= config_.threshold_db;
  const uint64_t index = frames_++;
  if (loud) last_loud_frame_ = static_cast<int64_t>(index);

  if (!open_) {
    // Keep the newest frames for the pre-roll; recycle the oldest buffer.
    std::vector<int16_t> frame;
    if (history_.size() >= preroll_frames_) {
      frame = std::move(history_.front());
      history_.pop_front();
    }
    frame.assign(samples, samples + count);
    history_.push_back(std::move(frame));

    // The current frame is already in the history here, so the pre-roll ends with the frame that
    // opens the gate. A single quiet frame restarts the run.
    loud_run_ = loud ? loud_run_ + 1 : 0;
    if (loud_run_ < open_frames_) return GateEvent::kNone;
    open_ = true;
    quiet_run_ = 0;
    preroll_.clear();
    for (const auto& f : history_) {
      for (int16_t s : f) {
        const uint16_t u = static_cast<uint16_t>(s);
        preroll_.push_back(static_cast<uint8_t>(u & 0xff));
        preroll_.push_back(static_cast<uint8_t>(u >> 8));
      }
    }
    // Frames heard while open are not stored, so a gate that reopens soon after closing has a
    // shorter pre-roll.
    history_.clear();
    return GateEvent::kBegin;
  }

  quiet_run_ = loud ? 0 : quiet_run_ + 1;
  if (quiet_run_ < close_frames_) return GateEvent::kNone;
  open_ = false;
  loud_run_ = 0;
  return GateEvent::kEnd;
}

std::vector<SpeechSegment> FindSpeech(const EnergyGateConfig& config, const int16_t* pcm,
                                      size_t samples) {
  std::vector<SpeechSegment> segments;
  const size_t frame = config.FrameSamples();
  if (pcm == nullptr || frame == 0) return segments;
  EnergyGate gate(config);
  const uint64_t preroll_frames =
      static_cast<uint64_t>(std::max(1, FramesFor(config.preroll_ms, config.frame_ms)));
  for (size_t pos = 0; pos + frame <= samples; pos += frame) {
    const GateEvent ev = gate.Process(pcm + pos, frame);
    if (ev == GateEvent::kBegin) {
      SpeechSegment seg;
      seg.begin_frame = gate.frames() - 1;
      const uint64_t held = gate.preroll().size() / 2 / frame;
      // Adding 1 before subtracting keeps the unsigned value from wrapping: opening at frame 20
      // with 15 held gives 6, and at frame 2 with 3 held gives 0.
      seg.first_frame = seg.begin_frame + 1 - std::min<uint64_t>(held, preroll_frames);
      segments.push_back(seg);
    } else if (ev == GateEvent::kEnd && !segments.empty()) {
      segments.back().last_loud_frame = static_cast<uint64_t>(gate.last_loud_frame());
    }
  }
  // A recording that ends during speech produces no kEnd, so the last segment is completed here.
  if (gate.open() && !segments.empty()) {
    segments.back().last_loud_frame = static_cast<uint64_t>(gate.last_loud_frame());
  }
  return segments;
}

}  // namespace example
