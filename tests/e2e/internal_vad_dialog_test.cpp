// A duplex dialog where the engine's own voice detector (the network the build copies into
// its resources) opens the turn: a spoken question after two seconds of near-silence, or of
// music 10 dB below the question that goes on throughout, against the local dialog service over
// wss (protocol flavour 3, PCM upstream). The service ends the turn after a fixed amount of
// audio that covers the question.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/vad.h"
#include "host/dialog_host.h"
#include "support/codec_test_audio.h"
#include "support/dialog_service.h"
#include "support/e2e_config.h"
#include "support/e2e_dialog_host.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::E2eDialogHost;
using testing_support::TempDir;

constexpr auto kWait = std::chrono::seconds(60);
constexpr size_t kRate = 16000;
constexpr size_t kFrameSamples = 320;  // 20 ms
constexpr size_t kLeadSamples = 2 * kRate;
constexpr const char* kVoiceStartLine = "Trigging VoiceStart with valid data";

enum { kListening = 1, kResponding = 2, kThinking = 3 };

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Low-level dither, so that every stretch of the input is unique and can be found again.
int16_t Dither(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return static_cast<int16_t>(static_cast<int>((*state >> 16) % 7) - 3);
}

void CopyFile(const std::string& from, const std::string& to) {
  ASSERT_TRUE(testing_support::WriteFile(to, testing_support::ReadFile(from))) << to;
}

class InternalVadDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built-in detector, named outright: a test program links only what it refers to.
    previous_ = convsdk::SetVadFactory(&convsdk::CreateDefaultVad);
    if (!testing_support::ToolPresent("/usr/bin/espeak-ng") ||
        !testing_support::ToolPresent("/usr/bin/sox")) {
      GTEST_SKIP() << "espeak-ng and sox make the spoken question (scripts/setup installs them)";
    }
    // The workspace: only the detector's files the build wrote.
    const std::string trained = VAD_TRAINED_RESOURCES;
    ASSERT_EQ(testing_support::RunCommand("mkdir -p '" + workspace_.File("ol_vad") + "'", nullptr),
              0);
    CopyFile(trained + "/ol_vad/ol_vad.cfg", workspace_.File("ol_vad/ol_vad.cfg"));
    CopyFile(trained + "/ol_vad.bin", workspace_.File("ol_vad.bin"));
    if (!testing_support::ReadFile(trained + "/ol_cei.json").empty()) {
      CopyFile(trained + "/ol_cei.json", workspace_.File("ol_cei.json"));
    }
  }

  // The question in `voice` (espeak-ng) after two seconds of near-silence; with `music_db`
  // > 0, music plays from the first sample to the last, that many dB below the question.
  void Prepare(const std::string& voice, int music_db) {
    std::string output;
    ASSERT_EQ(testing_support::RunCommand("espeak-ng -v " + voice + " -s 150 -w '" +
                                              dir_.File("raw.wav") +
                                              "' 'What time is it in London right now?'",
                                          &output),
              0)
        << output;
    ASSERT_EQ(testing_support::RunCommand("sox '" + dir_.File("raw.wav") +
                                              "' -r 16000 -c 1 -b 16 -e signed -t raw '" +
                                              dir_.File("q.raw") + "'",
                                          &output),
              0)
        << output;
    const std::string raw = testing_support::ReadFile(dir_.File("q.raw"));
    ASSERT_GT(raw.size(), kRate);
    question_.resize(raw.size() / 2);
    std::memcpy(question_.data(), raw.data(), question_.size() * 2);

    // The labelled onset: the first 10 ms of the question above -40 dBFS.
    double speech_energy = 0;
    size_t speech_frames = 0;
    for (size_t i = 0; i + 160 <= question_.size(); i += 160) {
      double sum = 0;
      for (size_t k = 0; k < 160; ++k) sum += double(question_[i + k]) * question_[i + k];
      if (std::sqrt(sum / 160) > 32768.0 * 0.01) {
        if (onset_ == 0) onset_ = kLeadSamples + i;
        speech_energy += sum / 160;
        ++speech_frames;
      }
    }
    ASSERT_GT(onset_, 0u);

    // Two seconds of dither, the question (dither added), then dither to the end; the music
    // over all of it.
    const std::vector<double> music = Music(
        kLeadSamples + question_.size() + 40 * kRate,
        music_db > 0
            ? std::sqrt(speech_energy / double(speech_frames)) * std::pow(10.0, -music_db / 20.0)
            : 0);
    uint32_t state = 12345;
    const size_t total = music.size();
    input_.resize(total);
    for (size_t i = 0; i < total; ++i) {
      int v = Dither(&state) + static_cast<int>(std::lround(music[i]));
      if (i >= kLeadSamples && i < kLeadSamples + question_.size())
        v += question_[i - kLeadSamples];
      input_[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, v)));
    }
  }

  // Piano-like chords and a melody over them (harmonic tones with decaying envelopes, four
  // chords a bar at 100 beats a minute), scaled to `rms`.
  static std::vector<double> Music(size_t n, double rms) {
    std::vector<double> y(n, 0.0);
    if (rms <= 0) return y;
    const double kPi = 3.14159265358979323846;
    const int chords[4][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};
    const int melody[8] = {72, 74, 76, 79, 77, 76, 74, 72};
    const size_t beat = kRate * 60 / 100;
    auto note = [&](int midi, size_t at, size_t len, double amp, double decay) {
      const double f = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
      for (size_t i = 0; i < len && at + i < n; ++i) {
        const double t = double(i) / kRate;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * kPi * f * h * t) / (h * h);
        y[at + i] += amp * v * std::exp(-t * decay) * std::min(1.0, t * 200);
      }
    };
    for (size_t bar = 0; bar * 4 * beat < n; ++bar) {
      for (const int m : chords[bar % 4]) note(m, bar * 4 * beat, 4 * beat, 1.0, 1.5);
      for (size_t k = 0; k < 8; ++k)
        note(melody[(k + bar) % 8], bar * 4 * beat + k * beat / 2, beat / 2, 0.8, 4.0);
    }
    double e = 0;
    for (double v : y) e += v * v;
    const double g = rms / std::sqrt(e / double(n) + 1e-12);
    for (double& v : y) v *= g;
    return y;
  }

  // Organ-like chords held for a whole bar under a bowed melody (slow attacks, held notes with
  // vibrato, 8 harmonics): music that sustains a pitch, which voice detectors most often take
  // for a voice. Scaled to `rms`.
  static std::vector<double> SustainedMusic(size_t n, double rms) {
    std::vector<double> y(n, 0.0);
    const double kPi = 3.14159265358979323846;
    const int chords[4][4] = {
        {48, 55, 60, 64}, {45, 52, 57, 60}, {41, 48, 53, 57}, {43, 50, 55, 59}};
    const int melody[8] = {76, 74, 72, 74, 76, 79, 77, 74};
    const size_t beat = kRate * 60 / 80;
    auto note = [&](int midi, size_t at, size_t len, double amp, double vibrato) {
      const double f = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
      double phase = 0;
      for (size_t i = 0; i < len && at + i < n; ++i) {
        const double t = double(i) / kRate;
        const double left = double(len - i) / kRate;
        phase += 2 * kPi * f * (1 + vibrato * std::sin(2 * kPi * 5.5 * t)) / kRate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        y[at + i] += amp * v * std::min({1.0, t / 0.08, left / 0.05});
      }
    };
    for (size_t bar = 0; bar * 4 * beat < n; ++bar) {
      for (const int m : chords[bar % 4]) note(m, bar * 4 * beat, 4 * beat, 0.6, 0.0);
      for (size_t k = 0; k < 4; ++k)
        note(melody[(2 * bar + k) % 8], bar * 4 * beat + k * beat, beat, 1.0, 0.006);
    }
    double e = 0;
    for (double v : y) e += v * v;
    const double g = rms / std::sqrt(e / double(n) + 1e-12);
    for (double& v : y) v *= g;
    return y;
  }

  void TearDown() override { convsdk::SetVadFactory(previous_); }

  std::string Config(const DialogService& service) const {
    example::HostSettings s = testing_support::E2eSettings(service.Url(), service.api_key());
    s.log_level = "debug";
    return testing_support::E2eConfig(s, workspace_.path(), {false, /*internal_vad=*/true});
  }

  std::vector<uint8_t> NextFrame() {
    if (pushed_ + kFrameSamples > input_.size()) return {};
    std::vector<uint8_t> out(kFrameSamples * 2);
    std::memcpy(out.data(), input_.data() + pushed_, out.size());
    pushed_ += kFrameSamples;
    return out;
  }

  // Pushes the input as a microphone (one frame every 10 ms, twice real time) in a duplex
  // dialog until it is back to listening: one turn, opened by the detector on the question.
  void RunTurn() {
    TempDir upstream_dir;
    // The turn ends once the question and up to half a second before it have gone upstream
    // (never on a frame count).
    const size_t turn_bytes = (question_.size() + kRate / 2) * 2;
    DialogServiceOptions options;
    options.flavour = 3;
    options.tls = true;
    options.extra_args = {"--recognised",   "what time is it in london", "--answer",      "Noon.",
                          "--turn-bytes",   std::to_string(turn_bytes),  "--turn-frames", "100000",
                          "--upstream-dir", upstream_dir.path()};
    DialogService service(options);
    ASSERT_TRUE(service.Start());
    service.TrustCa();

    E2eDialogHost host;
    ASSERT_EQ(host.Connect(Config(service)), 0) << host.LogText();
    auto listening = [&] {
      const std::vector<int> s = host.DialogStates();
      return static_cast<size_t>(std::count(s.begin(), s.end(), kListening));
    };
    ASSERT_TRUE(host.WaitUntil([&] { return listening() >= 1; }, kWait));

    // A frame every 10 ms (twice real time) until the dialog is back to listening.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool back = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening() >= 2) {
        back = true;
        break;
      }
      const std::vector<uint8_t> frame = NextFrame();
      if (frame.empty()) break;
      ASSERT_EQ(host.Push(frame), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(back) << host.LogText();
    ASSERT_EQ(host.Disconnect(), 0);

    EXPECT_EQ(host.DialogStates(),
              (std::vector<int>{kListening, kThinking, kResponding, kListening}));
    EXPECT_EQ(Occurrences(host.LogText(), kVoiceStartLine), 1u);

    // The upstream is an unchanged slice of the input that starts at most 1 s before the onset.
    const std::string upstream = testing_support::ReadFile(upstream_dir.File("upstream_1.bin"));
    ASSERT_GE(upstream.size(), 640u);
    ASSERT_EQ(upstream.size() % 2, 0u);
    const auto* bytes = reinterpret_cast<const char*>(input_.data());
    const std::string input(bytes, bytes + pushed_ * 2);
    size_t at = std::string::npos;
    for (size_t pos = input.find(upstream.substr(0, 640)); pos != std::string::npos;
         pos = input.find(upstream.substr(0, 640), pos + 1)) {
      if (pos % 2 == 0) {
        at = pos;
        break;
      }
    }
    ASSERT_NE(at, std::string::npos) << "the upstream's start is not in the input";
    ASSERT_LE(at + upstream.size(), input.size());
    // Where the upstream picks up again: a gap or a repeat at the hand-over shows here.
    auto diverged_at = [&](size_t d) -> std::string {
      if (d + 640 > upstream.size()) return "";
      const size_t again = input.find(upstream.substr(d, 640));
      if (again == std::string::npos) return "; the rest is not in the input";
      return "; it goes on at input byte " + std::to_string(again) + " instead of " +
             std::to_string(at + d);
    };
    size_t differs = 0;
    while (differs < upstream.size() && input[at + differs] == upstream[differs]) ++differs;
    EXPECT_EQ(differs, upstream.size()) << "the upstream leaves the input at byte " << differs
                                        << " of " << upstream.size() << diverged_at(differs);
    const long offset_ms =
        (static_cast<long>(onset_) - static_cast<long>(at / 2)) * 1000 / long(kRate);
    std::printf("upstream starts %ld ms before the labelled onset (%zu bytes)\n", offset_ms,
                upstream.size());
    EXPECT_GE(offset_ms, 0);
    EXPECT_LE(offset_ms, 1000);
  }

  convsdk::VadFactory previous_;
  TempDir dir_;
  TempDir workspace_;
  std::vector<int16_t> question_;
  std::vector<int16_t> input_;
  size_t onset_ = 0;
  size_t pushed_ = 0;
};

TEST_F(InternalVadDialogTest, TheDetectorOpensOneTurnWithTheQuestion) {
  Prepare("en-us", 0);
  if (HasFatalFailure()) return;
  RunTurn();
}

// A voice and music the detector's training never heard.
TEST_F(InternalVadDialogTest, AnUnseenVoiceOverMusicOpensOneTurn) {
  Prepare("en-us+klatt4", 10);
  if (HasFatalFailure()) return;
  RunTurn();
}

// The service ends each turn after a fixed amount of audio, well inside the question: the rest
// of the question, still on its way, reaches the service after it has answered and opens a
// turn there (SpeechStarted) that this side never began. The detector must keep taking turns:
// 16 dialogs in one process, each pushing three questions in real time, answer every one.
TEST_F(InternalVadDialogTest, EveryDialogKeepsTakingTurnsWhenTheServiceCutsThemShort) {
  Prepare("en-us", 0);
  constexpr int kDialogs = 16;
  constexpr int kQuestions = 3;
  const size_t gap = kRate * 5 / 2;  // 2.5 s between the questions
  // Three questions, 2.5 s apart, then 6 s of near-silence.
  std::vector<int16_t> input;
  uint32_t state = 777;
  std::vector<size_t> starts;
  for (size_t i = 0; i < kLeadSamples; ++i) input.push_back(Dither(&state));
  for (int q = 0; q < kQuestions; ++q) {
    starts.push_back(input.size());
    for (int16_t v : question_) {
      input.push_back(static_cast<int16_t>(std::max(-32768, std::min(32767, v + Dither(&state)))));
    }
    for (size_t i = 0; i < gap; ++i) input.push_back(Dither(&state));
  }
  for (size_t i = 0; i < 6 * kRate; ++i) input.push_back(Dither(&state));

  DialogServiceOptions options;
  options.flavour = 3;
  options.tls = true;
  // The cut: 60 % of the question's bytes, by byte count only.
  const size_t turn_bytes = question_.size() * 2 * 6 / 10;
  options.extra_args = {"--recognised",       "what time is it in london",
                        "--answer",           "Noon.",
                        "--turn-bytes",       std::to_string(turn_bytes),
                        "--turn-frames",      "100000",
                        "--speech-detection", "asked"};
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();

  // An answered turn ends in Listening after Responding.
  auto answered = [](E2eDialogHost& h) {
    const std::vector<int> s = h.DialogStates();
    size_t n = 0;
    for (size_t i = 1; i < s.size(); ++i) n += s[i] == kListening && s[i - 1] == kResponding;
    return n;
  };
  std::vector<std::unique_ptr<E2eDialogHost>> hosts;
  for (int d = 0; d < kDialogs; ++d) {
    hosts.push_back(std::make_unique<E2eDialogHost>());
    ASSERT_EQ(hosts.back()->Connect(Config(service)), 0) << hosts.back()->LogText();
  }
  for (auto& h : hosts) {
    ASSERT_TRUE(h->WaitUntil([&] { return !h->DialogStates().empty(); }, kWait));
  }
  // Real time: one 20 ms frame to every dialog per 20 ms.
  std::vector<size_t> before_last(kDialogs, 0);
  auto next = std::chrono::steady_clock::now();
  for (size_t at = 0; at + kFrameSamples <= input.size(); at += kFrameSamples) {
    if (at == starts.back()) {
      for (int d = 0; d < kDialogs; ++d) before_last[d] = answered(*hosts[d]);
    }
    std::vector<uint8_t> frame(kFrameSamples * 2);
    std::memcpy(frame.data(), input.data() + at, frame.size());
    for (auto& h : hosts) ASSERT_EQ(h->Push(frame), 0);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  int stuck = 0;
  for (int d = 0; d < kDialogs; ++d) {
    E2eDialogHost& h = *hosts[d];
    // The last question is answered (waited for: a loaded machine may lag behind real time).
    const bool last_answered = h.WaitUntil([&] { return answered(h) > before_last[d]; }, kWait);
    const size_t total = answered(h);
    if (!last_answered || total < static_cast<size_t>(kQuestions)) {
      ++stuck;
      ADD_FAILURE() << "dialog " << d << ": " << total << " answers, " << before_last[d]
                    << " before the last question";
    }
  }
  for (auto& h : hosts) EXPECT_EQ(h->Disconnect(), 0);
  std::printf("[ figures ] %d dialogs, %d questions each, turns cut at %zu bytes: %d stuck\n",
              kDialogs, kQuestions, turn_bytes, stuck);
}

// A minute of music alone in a duplex dialog: the detector may take it for a voice once at most.
// Each start would be a turn the service answers (it cuts each turn after a second of audio).
// The music sustains its pitches (held chords under a bowed melody), the hard case for a voice
// detector.
TEST_F(InternalVadDialogTest, AMinuteOfMusicAloneOpensAtMostOneTurn) {
  const std::vector<double> music =
      SustainedMusic(60 * kRate, 32768.0 * std::pow(10.0, -26 / 20.0));
  std::vector<int16_t> input(music.size());
  uint32_t state = 4242;
  for (size_t i = 0; i < input.size(); ++i) {
    const int v = Dither(&state) + static_cast<int>(std::lround(music[i]));
    input[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, v)));
  }
  DialogServiceOptions options;
  options.flavour = 3;
  options.tls = true;
  options.extra_args = {"--recognised",  "music",        "--answer",
                        "Noon.",         "--turn-bytes", std::to_string(kRate * 2),
                        "--turn-frames", "100000"};
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();
  E2eDialogHost host;
  ASSERT_EQ(host.Connect(Config(service)), 0) << host.LogText();
  ASSERT_TRUE(host.WaitUntil([&] { return !host.DialogStates().empty(); }, kWait));
  // Twice real time: a 20 ms frame every 10 ms.
  for (size_t at = 0; at + kFrameSamples <= input.size(); at += kFrameSamples) {
    std::vector<uint8_t> frame(kFrameSamples * 2);
    std::memcpy(frame.data(), input.data() + at, frame.size());
    ASSERT_EQ(host.Push(frame), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A turn still under way is let finish (back to listening) before counting.
  host.WaitUntil([&] { return host.DialogStates().back() == kListening; }, kWait);
  ASSERT_EQ(host.Disconnect(), 0);
  const std::vector<int> states = host.DialogStates();
  const size_t turns = static_cast<size_t>(std::count(states.begin(), states.end(), kThinking));
  const size_t starts = Occurrences(host.LogText(), kVoiceStartLine);
  std::printf(
      "[ figures ] held chords under a bowed melody, a minute alone: %zu detector starts, "
      "%zu turns\n",
      starts, turns);
  EXPECT_LE(starts, 1u);
  EXPECT_LE(turns, 1u);
}

}  // namespace
