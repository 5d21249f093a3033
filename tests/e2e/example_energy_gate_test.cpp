/*
 * Drives an energy-based speech gate with synthetic audio whose loud and quiet stretches are
 * counted in whole frames, so the expected events can be worked out by hand. Helpers build tones
 * and silence, join them and pass them to the gate one frame at a time. The tests follow the gate
 * from level measurement through opening, pre-roll and closing, then check the whole-buffer search
 * and the config limits.
 */
#include "host/energy_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using example::EnergyGate;
using example::EnergyGateConfig;
using example::GateEvent;

constexpr size_t kFrame = 320;  // 20 ms at 16 kHz

// A 440 Hz tone at `db` dBFS RMS (sine: peak = rms * sqrt(2)).
std::vector<int16_t> Tone(double db, size_t frames) {
  std::vector<int16_t> out(frames * kFrame);
  // At -20 dB this gives 0.1 * 1.414 * 32767, a peak of about 4634. Keep db at or below about
  // -3.01, since a higher level would put the peak beyond int16_t.
  const double amp = std::pow(10.0, db / 20.0) * std::sqrt(2.0) * 32767.0;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
  }
  return out;
}

std::vector<int16_t> Silence(size_t frames) { return std::vector<int16_t>(frames * kFrame, 0); }

std::vector<int16_t> Concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns one event per whole frame, so an index into the result is also a frame number. A
// trailing partial frame is dropped.
std::vector<GateEvent> Feed(EnergyGate* gate, const std::vector<int16_t>& pcm) {
  std::vector<GateEvent> events;
  for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
    events.push_back(gate->Process(pcm.data() + pos, kFrame));
  }
  return events;
}

TEST(ExampleEnergyGate, LevelOfToneAndSilence) {
  const auto tone = Tone(-20, 1);
  EXPECT_NEAR(EnergyGate::LevelDb(tone.data(), tone.size()), -20.0, 0.2);
  const auto quiet = Silence(1);
  // -120 is the floor: digital silence, a null pointer and a zero count all report it rather than
  // minus infinity or an error.
  EXPECT_EQ(EnergyGate::LevelDb(quiet.data(), quiet.size()), -120.0);
  EXPECT_EQ(EnergyGate::LevelDb(nullptr, 10), -120.0);
  EXPECT_EQ(EnergyGate::LevelDb(tone.data(), 0), -120.0);
}

TEST(ExampleEnergyGate, OpensAfterOpenRunAndClosesAfterHang) {
  EnergyGateConfig config;  // open 60 ms = 3 frames, close 700 ms = 35 frames
  EnergyGate gate(config);
  // The tone fills frames 20 to 69 and the closing silence frames 70 to 109, five more than the 35
  // needed to close.
  const auto pcm = Concat({Silence(20), Tone(-20, 50), Silence(40)});
  const auto events = Feed(&gate, pcm);
  std::vector<size_t> begins, ends;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == GateEvent::kBegin) begins.push_back(i);
    if (events[i] == GateEvent::kEnd) ends.push_back(i);
  }
  ASSERT_EQ(begins, std::vector<size_t>{22});  // third loud frame
  ASSERT_EQ(ends, std::vector<size_t>{70 + 34});  // 35th quiet frame
  EXPECT_FALSE(gate.open());
  EXPECT_EQ(gate.last_loud_frame(), 69);
}

TEST(ExampleEnergyGate, PrerollHoldsNewestFramesEndingWithTheOpeningOne) {
  EnergyGateConfig config;
  config.preroll_ms = 100;  // 5 frames
  EnergyGate gate(config);
  // Frames numbered by their first sample so the pre-roll's order can be checked.
  std::vector<int16_t> pcm = Concat({Silence(10), Tone(-10, 3)});
  // One sample of about 1000 in a silent frame gives an RMS near 56, roughly -55 dBFS. The marks
  // must stay below the gate's threshold, or it would open before frame 12 and the check on the
  // last event would fail.
  for (size_t f = 0; f < 13; ++f) pcm[f * kFrame] = static_cast<int16_t>(1000 + f);
  const auto events = Feed(&gate, pcm);
  ASSERT_EQ(events.back(), GateEvent::kBegin);
  const auto& pre = gate.preroll();
  // The pre-roll is held as bytes, hence the factor of two: 5 * 320 * 2 = 3200.
  ASSERT_EQ(pre.size(), 5 * kFrame * 2);
  for (size_t k = 0; k < 5; ++k) {
    // Rebuilds the sample from its low byte first. k = 0 must be frame 8 and k = 4 frame 12, the
    // frame that opened the gate.
    const int16_t first = static_cast<int16_t>(pre[k * kFrame * 2] | (pre[k * kFrame * 2 + 1] << 8));
    EXPECT_EQ(first, static_cast<int16_t>(1000 + 8 + k)) << "frame " << k;
  }
}

TEST(ExampleEnergyGate, ShortBurstsAndWrongFrameSizesDoNotOpen) {
  EnergyGate gate(EnergyGateConfig{});
  // Four loud frames in all, but never three in a row: the quiet frame between the bursts has to
  // restart the count.
  const auto pcm = Concat({Tone(-20, 2), Silence(1), Tone(-20, 2), Silence(1)});
  for (GateEvent e : Feed(&gate, pcm)) EXPECT_EQ(e, GateEvent::kNone);
  // Four loud frames would be enough to open the gate, so only the wrong length or the null
  // pointer holds it back below.
  const auto loud = Tone(-20, 4);
  EXPECT_EQ(gate.Process(loud.data(), kFrame - 1), GateEvent::kNone);
  EXPECT_EQ(gate.Process(nullptr, kFrame), GateEvent::kNone);
  EXPECT_FALSE(gate.open());
}

TEST(ExampleEnergyGate, FindSpeechListsEverySegmentWithItsPreroll) {
  EnergyGateConfig config;
  config.preroll_ms = 200;  // 10 frames
  // The tones cover frames 30 to 69 and 120 to 144. The 50 quiet frames between them exceed the
  // close time and split the segments, while the 5 at the end do not.
  const auto pcm = Concat({Silence(30), Tone(-20, 40), Silence(50), Tone(-20, 25), Silence(5)});
  const auto segments = example::FindSpeech(config, pcm.data(), pcm.size());
  ASSERT_EQ(segments.size(), 2u);
  // Opening takes three loud frames, so 30 + 2 = 32. The ten pre-roll frames include the opening
  // one, so they start at 32 - 9 = 23.
  EXPECT_EQ(segments[0].begin_frame, 32u);
  EXPECT_EQ(segments[0].first_frame, 23u);
  EXPECT_EQ(segments[0].last_loud_frame, 69u);
  EXPECT_EQ(segments[1].begin_frame, 122u);
  EXPECT_EQ(segments[1].first_frame, 113u);
  // Still open at the end of the audio.
  EXPECT_EQ(segments[1].last_loud_frame, 144u);
}

TEST(ExampleEnergyGate, ConfigValidity) {
  struct Case {
    EnergyGateConfig config;
    bool valid;
  };
  // Each bad config spoils a single field of the valid default, so the refusal can only come from
  // that field. A pre-roll of 10 ms is half of one 20 ms frame.
  EnergyGateConfig bad_rate;
  bad_rate.sample_rate_hz = 0;
  EnergyGateConfig short_preroll;
  short_preroll.preroll_ms = 10;
  EnergyGateConfig no_close;
  no_close.close_ms = 0;
  const Case cases[] = {{EnergyGateConfig{}, true}, {bad_rate, false}, {short_preroll, false},
                        {no_close, false}};
  for (const auto& c : cases) EXPECT_EQ(c.config.Valid(), c.valid);
  EXPECT_EQ(EnergyGateConfig{}.FrameSamples(), kFrame);
}

}  // namespace
