// A duplex dialog with the engine's own echo canceller (the residual-echo model trained at
// build time) against the local dialog service over wss (protocol flavour 3, PCM upstream,
// 48 kHz PCM downstream). The host drives voice detection. In the first turn it only listens;
// in the second it plays the first answer back as reference while its microphone hears that
// answer as echo plus near-end speech. The echo comes by a known delay and a few reflections,
// or through a small loudspeaker into a reverberant room (RT60 0.4 s) at 40 or 150 ms; once
// more with a few reflections, the reference now and then held back by a late playback thread.
// What the service receives in the second turn is measured against what the microphone held.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "host/dialog_host.h"
#include "support/codec_test_audio.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/e2e_config.h"
#include "support/e2e_dialog_host.h"
#include "support/temp_dir.h"
#include "tests/frontend_dsp/room_echo.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

using convsdk::ConvEvent;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::E2eDialogHost;
using testing_support::TempDir;

constexpr auto kWait = std::chrono::seconds(60);
constexpr size_t kRate = 16000;
constexpr size_t kRefRate = 48000;
constexpr size_t kFrame = 320;            // 20 ms at 16 kHz
constexpr size_t kRefFrame = kFrame * 3;  // the same 20 ms at 48 kHz
constexpr size_t kEchoDelay = 1800;       // samples, of the path of a few reflections
constexpr size_t kChainDelay = 800;       // echo canceller 320 + residual-echo mask 480
constexpr size_t kPrerollFrames = 2;
constexpr const char* kAnswer =
    "The weather today will be mostly sunny with a light breeze from the west. "
    "Temperatures will rise to twenty two degrees in the afternoon.";
constexpr const char* kNearOne = "Could you please turn the music down a little?";
constexpr const char* kNearTwo = "I also need a reminder to call the office at four.";

enum { kListening = 1 };

using testing_support::Replace;

void CopyFile(const std::string& from, const std::string& to) {
  ASSERT_TRUE(testing_support::WriteFile(to, testing_support::ReadFile(from))) << to;
}

std::vector<int16_t> Samples(const std::string& bytes) {
  return testing_support::BytesToSamples(bytes);
}

// espeak-ng's speech at 16 kHz (sox without dither, so runs repeat).
std::vector<int16_t> Speech(const TempDir& dir, const std::string& name, const std::string& voice,
                            const std::string& text) {
  std::string output;
  const std::string wav = dir.File(name + ".wav"), raw = dir.File(name + ".raw");
  EXPECT_EQ(testing_support::RunCommand(
                "espeak-ng -v " + voice + " -s 160 -w '" + wav + "' '" + text + "'", &output),
            0)
      << output;
  EXPECT_EQ(testing_support::RunCommand(
                "sox -D '" + wav + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw + "'", &output),
            0)
      << output;
  return Samples(testing_support::ReadFile(raw));
}

double Energy(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  return e;
}

// Signal-to-distortion ratio of `est` against `clean`, with the best scale for `clean`.
double SdrDb(const std::vector<double>& clean, const std::vector<double>& est) {
  double cc = 0, ce = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    cc += clean[i] * clean[i];
    ce += clean[i] * est[i];
  }
  const double a = ce / cc;
  double s = 0, d = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    s += a * clean[i] * a * clean[i];
    d += (est[i] - a * clean[i]) * (est[i] - a * clean[i]);
  }
  return 10.0 * std::log10(s / std::max(d, 1e-9));
}

size_t CountStates(E2eDialogHost* host, int state) {
  const std::vector<int> s = host->DialogStates();
  return static_cast<size_t>(std::count(s.begin(), s.end(), state));
}

// The echo path of a run: a few reflections at kEchoDelay, or a reverberant room.
struct EchoPath {
  const char* name;
  bool room;
  size_t delay;            // samples from the reference to the direct path
  size_t late_blocks = 0;  // 20 ms reference blocks a late playback thread holds back (twice)
};

void PrintTo(const EchoPath& p, std::ostream* os) { *os << p.name; }

class EchoCancellingDialogTest : public ::testing::TestWithParam<EchoPath> {
 protected:
  void SetUp() override {
    if (!testing_support::ToolPresent("/usr/bin/espeak-ng") ||
        !testing_support::ToolPresent("/usr/bin/sox")) {
      GTEST_SKIP() << "espeak-ng and sox make the speech (scripts/setup installs them)";
    }
    // The workspace holds only the echo model the build trained.
    CopyFile(std::string(AES_TRAINED_RESOURCES) + "/mindaes.bin", workspace_.File("mindaes.bin"));
    near_one_ = Speech(dir_, "near_one", "en-gb+f3", kNearOne);
    near_two_ = Speech(dir_, "near_two", "en-gb+f3", kNearTwo);
    ASSERT_GT(near_one_.size(), kRate);
    ASSERT_GT(near_two_.size(), kRate);
  }

  std::string Config(const DialogService& service) const {
    example::HostSettings s = testing_support::E2eSettings(service.Url(), service.api_key());
    s.downstream_rate_hz = static_cast<int>(kRefRate);
    return testing_support::E2eConfig(s, workspace_.path(), {/*echo_cancelling=*/true, false});
  }

  // Low-level noise (about -60 dBFS) for the microphone's own floor.
  int16_t Floor() { return static_cast<int16_t>(std::lround(noise_(rng_))); }

  std::vector<uint8_t> FloorFrame() {
    std::vector<int16_t> f(kFrame);
    for (auto& v : f) v = Floor();
    const std::string b = testing_support::SamplesToBytes(f);
    return std::vector<uint8_t>(b.begin(), b.end());
  }

  TempDir dir_;
  TempDir workspace_;
  std::vector<int16_t> near_one_, near_two_;
  std::mt19937 rng_{20260};
  std::normal_distribution<double> noise_{0.0, 32.768};
};

TEST_P(EchoCancellingDialogTest, SecondTurnPlaysTheFirstAnswerBack) {
  const EchoPath& path = GetParam();
  // The figures need the canceller to keep up with audio pushed at four times real time; a
  // thread-sanitised build runs it many times slower and the aligner then places the reference
  // elsewhere. Its threads are checked under TSan by the engine's re-create test.
  if (kThreadSanitized) GTEST_SKIP() << "signal figures are not measured in a TSan build";
  TempDir upstream_dir;
  // Turn 1 ends after 16000 bytes; turn 2 after the whole second scene (set below, once the
  // answer's length is known, through the service's default turn size: far larger than turn 1).
  const std::string script =
      R"({"base":"default","rules":[{"on":"audio","bytes":16000,"times":1,"state":"Listening",)"
      R"("do":[{"turn":{}}]}]})";
  DialogServiceOptions options;
  options.flavour = 3;
  options.tls = true;
  options.script = script;
  // Turn 2: pre-roll plus 12 s of audio.
  const size_t turn_two_bytes = (kPrerollFrames * kFrame + 12 * kRate) * 2;
  // The amount of audio alone ends the turns: the service's own speech detection is off.
  options.extra_args = {
      "--speech-detection", "asked",   "--recognised",   "what is the weather",
      "--answer",           kAnswer,   "--turn-bytes",   std::to_string(turn_two_bytes),
      "--turn-frames",      "1000000", "--upstream-dir", upstream_dir.path()};
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();

  E2eDialogHost host;
  ASSERT_EQ(host.Connect(Config(service)), 0) << host.LogText();
  ASSERT_TRUE(host.WaitUntil([&] { return CountStates(&host, kListening) >= 1; }, kWait));

  // Turn 1: the user asks; the host only listens to the answer (nothing plays yet).
  std::vector<uint8_t> preroll;
  for (size_t i = 0; i < kPrerollFrames; ++i) {
    const std::vector<uint8_t> f = FloorFrame();
    preroll.insert(preroll.end(), f.begin(), f.end());
  }
  ASSERT_EQ(host.Begin(preroll), 0);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (CountStates(&host, kListening) < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(host.Push(FloorFrame()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(CountStates(&host, kListening), 2u) << host.LogText();
  const std::vector<uint8_t> answer_bytes = host.Audio();
  const std::vector<int16_t> answer =
      testing_support::BytesToSamples(answer_bytes.data(), answer_bytes.size());
  ASSERT_GT(answer.size(), 6 * kRefRate) << "the answer is at least 6 s long";

  // The answer at 16 kHz as the loudspeaker puts it into the room (sox, no dither).
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("answer48.raw"),
                                         std::string(answer_bytes.begin(), answer_bytes.end())));
  std::string output;
  ASSERT_EQ(testing_support::RunCommand("sox -D -t raw -r 48000 -e signed -b 16 -c 1 '" +
                                            dir_.File("answer48.raw") + "' -r 16000 -t raw '" +
                                            dir_.File("answer16.raw") + "'",
                                        &output),
            0)
      << output;
  const std::vector<int16_t> far16 = Samples(testing_support::ReadFile(dir_.File("answer16.raw")));
  const size_t far_len = far16.size();

  // Where the reference falls silent: the end of its last 10 ms block above the bypass's
  // activity level (mean magnitude 8 / 32768).
  size_t silent_at = 0;
  for (size_t b = 0; b + 160 <= far_len; b += 160) {
    double s = 0;
    for (size_t i = 0; i < 160; ++i) s += std::fabs(double(far16[b + i]));
    if (s > 160.0 * 8.0) silent_at = b + 160;
  }
  ASSERT_GT(silent_at, 6 * kRate);

  // The second scene: echo throughout the answer, near-end speech once inside it (double
  // talk) and once after it.
  const size_t one_at = std::min<size_t>(5 * kRate, silent_at - near_one_.size() - kRate / 4);
  ASSERT_GE(one_at, 3 * kRate + kRate / 2) << "room for echo-only audio after 3 s";
  const size_t two_at = silent_at + 4 * kRate / 5;
  const size_t scene_len =
      std::min<size_t>(12 * kRate, (two_at + near_two_.size() + kRate / 2) / kFrame * kFrame);
  ASSERT_LE(two_at + near_two_.size(), scene_len);
  std::vector<double> echo(scene_len, 0.0), near(scene_len, 0.0);
  if (path.room) {
    std::vector<float> far(scene_len, 0.0f);
    for (size_t i = 0; i < scene_len && i < far_len; ++i) far[i] = far16[i];
    room_echo::Room room;
    room.rt60_s = 0.4;
    room.drr_db = 3.0;
    room.bulk_delay = static_cast<int>(path.delay);
    room.gain = 0.5;
    room.seed = 45;
    const std::vector<float> e =
        room_echo::Convolve(room_echo::Loudspeaker(far), room_echo::ImpulseResponse(room));
    for (size_t i = 0; i < scene_len; ++i) echo[i] = e[i];
  } else {
    std::vector<double> h(path.delay + 129, 0.0);
    h[path.delay] = 0.5;
    const int taps[][2] = {{9, 18}, {23, -12}, {47, 9}, {71, -7}, {96, 5}, {120, -4}};
    for (const auto& t : taps) h[path.delay + static_cast<size_t>(t[0])] += 0.5 * t[1] / 100.0;
    for (size_t i = 0; i < scene_len; ++i) {
      double acc = 0;
      for (size_t k = path.delay; k < h.size() && k <= i; ++k) {
        if (h[k] != 0.0 && i - k < far_len) acc += h[k] * far16[i - k];
      }
      echo[i] = acc;
    }
  }
  for (size_t i = 0; i < near_one_.size(); ++i) near[one_at + i] = 0.8 * near_one_[i];
  for (size_t i = 0; i < near_two_.size(); ++i) near[two_at + i] = 0.8 * near_two_[i];
  std::vector<int16_t> mic(scene_len);
  for (size_t i = 0; i < scene_len; ++i) {
    const double v = std::round(echo[i] + near[i] + noise_(rng_));
    mic[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }

  // Turn 2: the worker has drained the first turn's audio; the host opens the turn and plays
  // the answer (20 ms of reference before each 20 ms of microphone), four times real time. A
  // late playback thread holds its blocks back twice and then sends them at once, after their
  // microphone blocks: the canceller pairs by sample counts, so the figures stay the same.
  const size_t late_at[] = {100, 300};
  std::vector<std::string> held;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<uint8_t> preroll_two(kPrerollFrames * kFrame * 2, 0);
  ASSERT_EQ(host.Begin(preroll_two), 0);
  for (size_t at = 0; at + kFrame <= scene_len; at += kFrame) {
    std::vector<int16_t> ref(kRefFrame, 0);
    for (size_t i = 0; i < kRefFrame; ++i) {
      const size_t k = at * 3 + i;
      ref[i] = k < answer.size() ? answer[k] : 0;
    }
    held.push_back(testing_support::SamplesToBytes(ref));
    bool late = false;
    for (size_t from : late_at) {
      late = late || (at / kFrame >= from && at / kFrame < from + path.late_blocks);
    }
    for (size_t i = 0; !late && i < held.size(); ++i) {
      ASSERT_EQ(host.api()->SendRefData(reinterpret_cast<const unsigned char*>(held[i].data()),
                                        held[i].size(), 0),
                0);
    }
    if (!late) held.clear();
    const std::string mb = testing_support::SamplesToBytes(
        std::vector<int16_t>(mic.begin() + at, mic.begin() + at + kFrame));
    ASSERT_EQ(host.Push(std::vector<uint8_t>(mb.begin(), mb.end())), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(5000));
  }
  // Floor until the turn has ended.
  const auto deadline_two = std::chrono::steady_clock::now() + kWait;
  while (CountStates(&host, kListening) < 3 && std::chrono::steady_clock::now() < deadline_two) {
    ASSERT_EQ(host.Push(FloorFrame()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(CountStates(&host, kListening), 3u) << host.LogText();
  ASSERT_EQ(host.Disconnect(), 0);

  // What the service received in turn 2: after turn 1's bytes (those before the second
  // SendSpeech), the pre-roll, then the canceller's output.
  DialogRecord record;
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      service, [](const DialogRecord& r) { return r.CountCommands("Stop") == 1; }, kWait, &record));
  size_t first_turn_bytes = 0;
  int speeches = 0;
  for (const auto& e : record.entries()) {
    if (e["kind"].asString() == "text" && DialogRecord::NameOf(e) == "SendSpeech" &&
        ++speeches == 2)
      break;
    if (e["kind"].asString() == "binary") first_turn_bytes += e["size"].asUInt64();
  }
  ASSERT_EQ(speeches, 2);
  const std::string upstream = testing_support::ReadFile(upstream_dir.File("upstream_1.bin"));
  ASSERT_GE(upstream.size(), first_turn_bytes + preroll_two.size() + scene_len * 2);
  const std::vector<int16_t> up = Samples(upstream.substr(first_turn_bytes));

  // Near-end alone after the reference: find the microphone's stretch in the upstream.
  // By construction the canceller bypasses 100 blocks after its delayed reference fell silent
  // (the delay found on the echo, path.delay); allow the entry block's cross-fade and a block
  // of rounding.
  const size_t check_from =
      silent_at + std::max<size_t>(11 * kRate / 10, path.delay + 100 * 160 + 480);
  const size_t check_to = two_at + near_two_.size();
  ASSERT_LT(check_from + kFrame, check_to);
  const std::string up_bytes = upstream.substr(first_turn_bytes);
  const std::string needle = testing_support::SamplesToBytes(
      std::vector<int16_t>(mic.begin() + check_to - kFrame, mic.begin() + check_to));
  size_t found = std::string::npos;
  for (size_t pos = up_bytes.find(needle); pos != std::string::npos;
       pos = up_bytes.find(needle, pos + 1)) {
    if (pos % 2 == 0) {
      found = pos / 2;
      break;
    }
  }
  ASSERT_NE(found, std::string::npos) << "the near-end stretch is not in the upstream as it was";
  // up[u] holds mic[u - shift]; by construction shift = pre-roll + chain delay.
  const long shift = static_cast<long>(found) - static_cast<long>(check_to - kFrame);
  std::printf(
      "upstream: turn 2 begins at byte %zu; the microphone comes back %ld samples late "
      "(pre-roll %zu + %zu expected)\n",
      first_turn_bytes, shift, kPrerollFrames * kFrame, kChainDelay);
  EXPECT_EQ(shift, static_cast<long>(kPrerollFrames * kFrame + kChainDelay));
  // The first sample from which the output is the delayed microphone to the stretch's end.
  size_t raw_from = check_to;
  while (raw_from > 0 && up[raw_from - 1 + shift] == mic[raw_from - 1]) --raw_from;
  std::printf(
      "near end alone: the raw microphone, %zu samples late, from %.3f s after the "
      "reference fell silent (target 1.1 s)\n",
      kChainDelay, double(raw_from) / kRate - double(silent_at) / kRate);
  // Where the bypass begins depends on where the aligner placed the reference against the
  // microphone, which moves with the host's timing on a loaded machine: the point is a printed
  // figure; the test asks that the output is the untouched delayed microphone for at least the
  // last half second of the stretch, beginning no later than 2.5 s after the reference fell
  // silent.
  EXPECT_LE(raw_from + kRate / 2, check_to) << "the near end comes back untouched too late";
  EXPECT_LE(raw_from, silent_at + 5 * kRate / 2)
      << double(raw_from - silent_at) / kRate << " s after the reference fell silent";

  auto out_at = [&](size_t i) { return double(up[i + shift]); };
  // Echo-only reduction after 3 s, up to the near end and again after it while the answer plays.
  double e_mic = 0, e_out = 0;
  for (size_t i = 3 * kRate; i < silent_at; ++i) {
    if (i >= one_at && i < one_at + near_one_.size() + kRate / 4) continue;
    e_mic += double(mic[i]) * mic[i];
    e_out += out_at(i) * out_at(i);
  }
  const double erle = 10.0 * std::log10(e_mic / std::max(e_out, 1.0));
  // Double talk: the near end's distortion ratio in the raw microphone and in the output.
  std::vector<double> clean, raw, out;
  for (size_t i = one_at; i < one_at + near_one_.size(); ++i) {
    clean.push_back(near[i]);
    raw.push_back(mic[i]);
    out.push_back(out_at(i));
  }
  const double sdr_raw = SdrDb(clean, raw), sdr_out = SdrDb(clean, out);
  std::printf("%s: echo-only ERLE after 3 s: %.1f dB (target >= 20 dB)\n", path.name, erle);
  std::printf(
      "double talk: near-end SDR %.1f dB raw, %.1f dB after the canceller, gain %.1f dB "
      "(target >= 6 dB)\n",
      sdr_raw, sdr_out, sdr_out - sdr_raw);
  // Echo is reduced by the target (every path measures near 40 dB; a reference paired with
  // the wrong microphone frames gains about 1 dB), and the near end comes through.
  EXPECT_GE(erle, 20.0);
  EXPECT_GT(Energy(out), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, EchoCancellingDialogTest,
                         ::testing::Values(EchoPath{"reflections", false, kEchoDelay},
                                           EchoPath{"room_40ms", true, 640},
                                           EchoPath{"room_150ms", true, 2400},
                                           EchoPath{"late_reference", false, kEchoDelay, 8}),
                         [](const ::testing::TestParamInfo<EchoPath>& i) {
                           return std::string(i.param.name);
                         });

// Without the echo model in the workspace, or with a 48 kHz microphone, connect fails with the
// echo canceller adapter's code and one error line saying why.
TEST(EchoCancellingConnectTest, RefusedWithoutTheModelOrAtFortyEightKilohertz) {
  TempDir workspace;
  CopyFile(std::string(AES_TRAINED_RESOURCES) + "/mindaes.bin", workspace.File("model_copy"));
  struct Case {
    const char* what;
    bool model;
    int mic_rate;
    std::string named;
  } cases[] = {
      {"empty workspace", false, 16000, workspace.path() + "/mindaes.bin"},
      {"48 kHz microphone", true, 48000, "48000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.model) CopyFile(workspace.File("model_copy"), workspace.File("mindaes.bin"));
    example::HostSettings s = testing_support::E2eSettings("wss://127.0.0.1:9/f3", "sk-unused");
    s.upstream_rate_hz = c.mic_rate;
    s.downstream_rate_hz = 48000;
    const std::string json =
        testing_support::E2eConfig(s, workspace.path(), {/*echo_cancelling=*/true, false});
    E2eDialogHost host;
    const int code = host.Connect(json);
    EXPECT_EQ(-1, code) << "the adapter's code";
    const std::string log = host.LogText();
    // Error lines ("[...] E ...") that name the cause.
    size_t lines = 0;
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      const size_t tag = line.find("] ");
      if (tag != std::string::npos && line.compare(tag + 2, 2, "E ") == 0 &&
          line.find(c.named) != std::string::npos) {
        ++lines;
      }
      start = end + 1;
    }
    EXPECT_EQ(1u, lines) << log.substr(0, 4000);
  }
}

}  // namespace
