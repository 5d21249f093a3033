// The whole echo-cancelling front end (fe_process with the trained "mindaes.bin") on a 60 s
// echo-only scene, against speexdsp's echo canceller (with its residual-echo preprocessor) and
// libwebrtc-audio-processing's (AEC, high suppression, told the true delay). One run each.
// Counters: CPU milliseconds per second of audio, real-time factor on the calling core, and
// the echo reduction (dB) over [5 s, 60 s), after every canceller has settled.
//
// The far end is the build's echo-scene speech (espeak-ng) when the tests are built, tiled to
// 60 s; else a speech-like signal. The echo is 2000 samples late with a few reflections.
#include <benchmark/benchmark.h>

#include "bench_audio.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

extern "C" {
#include "frontend_dsp/FeEngine.h"
}

namespace {

using bench_audio::ThreadCpuSeconds;

constexpr int kRate = 16000;
constexpr int kBlock = 160;
constexpr size_t kSeconds = 60;
constexpr size_t kEchoDelay = 2000;
constexpr size_t kMeasureFrom = 5 * kRate;

std::vector<int16_t> FarEndSpeech() {
  std::vector<int16_t> speech;
#ifdef ECHO_BENCH_SCENES
  std::ifstream f(std::string(ECHO_BENCH_SCENES) + "/echo_d2000_ref.pcm", std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  speech.resize(b.size() / 2);
  if (!speech.empty()) std::memcpy(speech.data(), b.data(), speech.size() * 2);
  while (!speech.empty() && speech.back() == 0) speech.pop_back();
#endif
  if (speech.size() < static_cast<size_t>(kRate)) {
    // Voiced syllables: a few harmonics of a drifting pitch under a 4 Hz envelope, and noise.
    speech.assign(8 * kRate, 0);
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    double phase = 0;
    for (size_t i = 0; i < speech.size(); ++i) {
      const double t = double(i) / kRate;
      const double f0 = 120.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
      phase += 2 * M_PI * f0 / kRate;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      const double env = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
      speech[i] = static_cast<int16_t>(std::lround(6000.0 * env * v + 300.0 * g(rng)));
    }
  }
  return speech;
}

struct Scene {
  std::vector<int16_t> mic, ref;
  Scene() : mic(kSeconds * kRate), ref(kSeconds * kRate) {
    const std::vector<int16_t> speech = FarEndSpeech();
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = speech[i % speech.size()];
    std::vector<double> h(kEchoDelay + 129, 0.0);
    h[kEchoDelay] = 0.5;
    const int taps[][2] = {{9, 18}, {23, -12}, {47, 9}, {71, -7}, {96, 5}, {120, -4}};
    for (const auto& t : taps) h[kEchoDelay + static_cast<size_t>(t[0])] += 0.5 * t[1] / 100.0;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 32.768);  // -60 dBFS
    for (size_t i = 0; i < mic.size(); ++i) {
      double e = 0;
      for (size_t k = kEchoDelay; k < h.size() && k <= i; ++k) {
        if (h[k] != 0.0) e += h[k] * ref[i - k];
      }
      mic[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(e + noise(rng)))));
    }
  }
};

const Scene& TheScene() {
  static const Scene scene;
  return scene;
}

// Echo reduction of `out` (lagging the microphone by `lag` samples) over [5 s, end).
double ErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, size_t lag) {
  double em = 0, eo = 0;
  for (size_t i = kMeasureFrom; i + lag < out.size(); ++i) {
    em += double(mic[i]) * mic[i];
    eo += double(out[i + lag]) * out[i + lag];
  }
  return 10.0 * std::log10(em / std::max(eo, 1.0));
}

void Report(benchmark::State& state, double cpu, double erle, double erle2 = NAN) {
  const double audio = double(kSeconds);
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / audio;
  state.counters["rtf"] = cpu / audio;
  state.counters["erle_db"] = erle;
  if (!std::isnan(erle2)) state.counters["erle_recognition_db"] = erle2;
}

void BM_OwnFrontEnd(benchmark::State& state) {
  const Scene& s = TheScene();
  const std::string model = std::string(ECHO_BENCH_RESOURCES) + "/mindaes.bin";
  for (auto _ : state) {
    fe_config c;
    fe_get_defaultParams(&c);
    c.aes_model_file = model.c_str();
    void* h = fe_init(&c);
    if (h == nullptr) {
      state.SkipWithError("fe_init failed (is mindaes.bin built?)");
      return;
    }
    std::vector<int16_t> out(s.mic.size()), out2(s.mic.size());
    const double t0 = ThreadCpuSeconds();
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
      int n = 0;
      fe_process(h, reinterpret_cast<const char*>(&s.mic[at]), reinterpret_cast<const char*>(&s.ref[at]),
                 2 * kBlock, reinterpret_cast<char*>(&out[at]), reinterpret_cast<char*>(&out2[at]), &n);
    }
    const double cpu = ThreadCpuSeconds() - t0;
    fe_uninit(&h);
    Report(state, cpu, ErleDb(s.mic, out, 800), ErleDb(s.mic, out2, 800));
  }
}
BENCHMARK(BM_OwnFrontEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SpeexEchoCanceller(benchmark::State& state) {
  const Scene& s = TheScene();
  for (auto _ : state) {
    // A 256 ms filter covers the 125 ms delay and the reflections.
    SpeexEchoState* echo = speex_echo_state_init(kBlock, 4096);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kBlock, kRate);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<int16_t> out(s.mic.size());
    const double t0 = ThreadCpuSeconds();
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
      speex_echo_cancellation(echo, &s.mic[at], &s.ref[at], &out[at]);
      speex_preprocess_run(pre, &out[at]);
    }
    const double cpu = ThreadCpuSeconds() - t0;
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    Report(state, cpu, ErleDb(s.mic, out, 0));
  }
}
BENCHMARK(BM_SpeexEchoCanceller)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WebRtcEchoCanceller(benchmark::State& state) {
  const Scene& s = TheScene();
  for (auto _ : state) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
    std::vector<int16_t> out(s.mic.size());
    webrtc::AudioFrame far, near;
    const double t0 = ThreadCpuSeconds();
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
      far.UpdateFrame(0, 0, &s.ref[at], kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
      near.UpdateFrame(0, 0, &s.mic[at], kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, 1);
      apm->AnalyzeReverseStream(&far);
      apm->set_stream_delay_ms(static_cast<int>(kEchoDelay * 1000 / kRate));
      apm->ProcessStream(&near);
      std::memcpy(&out[at], near.data_, sizeof(int16_t) * kBlock);
    }
    const double cpu = ThreadCpuSeconds() - t0;
    Report(state, cpu, ErleDb(s.mic, out, 0));
  }
}
BENCHMARK(BM_WebRtcEchoCanceller)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
