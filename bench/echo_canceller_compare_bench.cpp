// The whole echo-cancelling front end (fe_process, default configuration, the trained
// "mindaes.bin") against speexdsp (4096-sample filter with its preprocessor's residual-echo
// suppression) and libwebrtc-audio-processing (AEC at high suppression, told the true delay),
// side by side on the same held-out scenes of real rooms.
//
// Scenes (30 s, 16 kHz; tests/frontend_dsp/room_echo.h): a band-limited, softly clipping
// loudspeaker in a room with RT60 0.2 / 0.4 / 0.7 s and 0-6 dB direct-to-reverberant ratio, the
// direct path 20 / 40 / 80 / 150 / 300 ms after the reference (one benchmark per system and
// delay); far end speech (evaluation voices, bench/make_echo_bench_voices.py) or music (chords,
// melodies, tones); microphone noise at -60 dBFS (-70 dBFS from 25 s). Timeline: far end alone 0-12 s, double talk at
// 0 dB 12-15 s (a near-end talker through a room of its own), an echo-path change at 15 s, far
// end alone 15-24 s, near end alone 25-30 s.
//
// Counters per system and delay (means over the six scenes; *_min the worst scene):
//   erle_db            echo reduction over far-end-active blocks of 3-12 s
//   erle_change_db     the same over 16-24 s, after the path change
//   reconverge_s       time after the change until 0.5 s windows reach the 16-24 s ERLE - 3 dB
//   dt_sisdr_db        near-end SI-SDR of the output in the double talk (latency aligned)
//   mic_dt_sisdr_db    the same of the microphone itself
//   near_sisdr_db      near-end SI-SDR of the output with the near end alone (25.5-30 s)
//   mic_near_sisdr_db  the same of the microphone itself (bounded by its noise)
//   cpu_ms_per_s       thread CPU per second of audio; latency_ms the aligned output lag
// A scene's echo at the microphone is at least -40 dBFS: no figure comes from near silence.
#include <benchmark/benchmark.h>

#include "bench_audio.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

extern "C" {
#include "frontend_dsp/FeEngine.h"
}
#include "tests/frontend_dsp/room_echo.h"

namespace {

using bench_audio::ThreadCpuSeconds;
using room_echo::kRate;

constexpr int kBlock = 160;
constexpr size_t kLen = 30 * kRate;
constexpr size_t kChange = 15 * kRate;
constexpr double kRt60[] = {0.2, 0.4, 0.7};

std::vector<float> ReadPcm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> x(b.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) {
    int16_t v;
    std::memcpy(&v, b.data() + 2 * i, 2);
    x[i] = v;
  }
  return x;
}

// `len` samples of `src` from `start`, tiled.
std::vector<float> Tile(const std::vector<float>& src, size_t start, size_t len) {
  std::vector<float> y(len, 0.0f);
  if (src.empty()) return y;
  for (size_t i = 0; i < len; ++i) y[i] = src[(start + i) % src.size()];
  return y;
}

// Chords, melodies and steady tones: notes of a few harmonics under an attack-decay envelope.
std::vector<float> Music(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> y(len, 0.0f);
  size_t at = 0;
  while (at < len) {
    const int kind = static_cast<int>(u(rng) * 3);  // 0 chord, 1 melody note, 2 held tone
    const size_t dur = static_cast<size_t>((kind == 2 ? 1.5 : kind == 0 ? 0.6 : 0.25) * kRate * (0.7 + 0.6 * u(rng)));
    const int root = 45 + static_cast<int>(u(rng) * 24);  // MIDI note
    std::vector<int> notes = {root};
    if (kind == 0) notes = {root, root + 4, root + 7, root + 12};
    for (int note : notes) {
      const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
      for (size_t i = 0; i < dur && at + i < len; ++i) {
        const double t = double(i) / kRate;
        const double env = (1 - std::exp(-t * 200)) * std::exp(-t * (kind == 2 ? 0.5 : 3.0));
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * h);
        y[at + i] += static_cast<float>(3500.0 * env * v / notes.size());
      }
    }
    at += dur;
  }
  return y;
}

struct Scene {
  std::vector<int16_t> mic, ref;
  std::vector<float> near;      // the near-end talker as the microphone hears it
  std::vector<bool> far_active; // per block
  double echo_dbfs = 0;
};

Scene MakeScene(int delay_ms, double rt60, bool music, uint32_t seed) {
  static const std::vector<float> far_speech = ReadPcm(std::string(ECHO_BENCH_VOICES) + "/far_speech.pcm");
  static const std::vector<float> near_speech = ReadPcm(std::string(ECHO_BENCH_VOICES) + "/near_speech.pcm");
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Scene s;
  std::vector<float> far = music ? Music(kLen, seed) : Tile(far_speech, static_cast<size_t>(u(rng) * far_speech.size()), kLen);
  for (size_t i = 24 * kRate; i < kLen; ++i) far[i] = 0.0f;
  const std::vector<float> played = room_echo::Loudspeaker(far);
  room_echo::Room a, b;
  a.rt60_s = b.rt60_s = rt60;
  a.drr_db = 6.0 * u(rng);
  b.drr_db = 6.0 * u(rng);
  a.bulk_delay = delay_ms * kRate / 1000;
  b.bulk_delay = a.bulk_delay + static_cast<int>(u(rng) * 32);  // someone moved: a new path
  a.gain = 0.5;
  b.gain = 0.35 + 0.3 * u(rng);
  a.seed = seed * 7 + 1;
  b.seed = seed * 7 + 2;
  const std::vector<float> ea = room_echo::Convolve(played, room_echo::ImpulseResponse(a));
  const std::vector<float> eb = room_echo::Convolve(played, room_echo::ImpulseResponse(b));
  std::vector<float> echo(kLen);
  for (size_t i = 0; i < kLen; ++i) echo[i] = i < kChange ? ea[i] : eb[i];
  // The near end: a talker 1 m away in the same room (direct path 6 dB over the tail).
  room_echo::Room nr;
  nr.rt60_s = rt60;
  nr.drr_db = 6.0;
  nr.bulk_delay = 48;
  nr.gain = 1.0;
  nr.seed = seed * 7 + 3;
  std::vector<float> talk(kLen, 0.0f);
  const size_t n0 = static_cast<size_t>(u(rng) * near_speech.size());
  for (size_t i = 12 * kRate; i < 15 * kRate; ++i) talk[i] = near_speech[(n0 + i) % near_speech.size()];
  for (size_t i = 25 * kRate; i < kLen; ++i) talk[i] = near_speech[(n0 + i + 7 * kRate) % near_speech.size()];
  s.near = room_echo::Convolve(talk, room_echo::ImpulseResponse(nr));
  // Double talk at 0 dB: the near end as loud as the echo over 12-15 s.
  double e_echo = 0, e_near = 0;
  for (size_t i = 12 * kRate; i < 15 * kRate; ++i) {
    e_echo += double(echo[i]) * echo[i];
    e_near += double(s.near[i]) * s.near[i];
  }
  const float g = static_cast<float>(e_near > 0 ? std::sqrt(e_echo / e_near) : 1.0);
  for (auto& v : s.near) v *= g;
  // Microphone noise at -60 dBFS, and -70 dBFS for the near end alone, so that the microphone's
  // own SI-SDR there (about 40 dB) leaves room to measure what a system takes away.
  std::vector<float> noise = room_echo::Noise(kLen, seed + 11, 32.8);
  for (size_t i = 25 * kRate; i < kLen; ++i) noise[i] *= 0.316f;
  std::vector<float> mic(kLen);
  for (size_t i = 0; i < kLen; ++i) mic[i] = echo[i] + s.near[i] + noise[i];
  s.mic = room_echo::ToPcm(mic);
  s.ref = room_echo::ToPcm(far);
  s.far_active.resize(kLen / kBlock);
  double e_total = 0;
  size_t active = 0;
  for (size_t k = 0; k < s.far_active.size(); ++k) {
    double e = 0, f = 0;
    for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i) {
      e += double(echo[i]) * echo[i];
      f += double(far[i]) * far[i];
    }
    s.far_active[k] = f / kBlock > 100.0 * 100.0;  // far end above -50 dBFS
    if (s.far_active[k]) {
      e_total += e;
      active += kBlock;
    }
  }
  s.echo_dbfs = 10 * std::log10(std::max(e_total, 1.0) / std::max<size_t>(active, 1) / (32768.0 * 32768.0));
  return s;
}

const Scene& CachedScene(int delay_ms, double rt60, bool music) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Scene>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = std::to_string(delay_ms) + "/" + std::to_string(rt60) + "/" + (music ? "m" : "s");
  auto& slot = cache[key];
  if (!slot) {
    // Held-out seeds: rooms and talkers the mask's trainer never sees.
    const uint32_t seed = 90000 + static_cast<uint32_t>(delay_ms * 10 + rt60 * 100) + (music ? 5000 : 0);
    slot.reset(new Scene(MakeScene(delay_ms, rt60, music, seed)));
  }
  return *slot;
}

// A system turns the scene's microphone and reference into its output; returns CPU seconds.
using System = double (*)(const Scene& s, int delay_ms, std::vector<int16_t>* out);

double RunOwn(const Scene& s, int, std::vector<int16_t>* out) {
  static const std::string model = std::string(ECHO_BENCH_RESOURCES) + "/mindaes.bin";
  fe_config c;
  fe_get_defaultParams(&c);
  c.aes_model_file = model.c_str();
  void* h = fe_init(&c);
  if (h == nullptr) return -1;
  out->assign(s.mic.size(), 0);
  std::vector<int16_t> out2(s.mic.size() + kBlock);
  const double t0 = ThreadCpuSeconds();
  for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
    int n = 0;
    fe_process(h, reinterpret_cast<const char*>(&s.mic[at]), reinterpret_cast<const char*>(&s.ref[at]),
               2 * kBlock, reinterpret_cast<char*>(&(*out)[at]), reinterpret_cast<char*>(&out2[at]), &n);
  }
  const double cpu = ThreadCpuSeconds() - t0;
  fe_uninit(&h);
  return cpu;
}

double RunSpeex(const Scene& s, int, std::vector<int16_t>* out) {
  SpeexEchoState* echo = speex_echo_state_init(kBlock, 4096);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kBlock, kRate);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  out->assign(s.mic.size(), 0);
  const double t0 = ThreadCpuSeconds();
  for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
    speex_echo_cancellation(echo, &s.mic[at], &s.ref[at], &(*out)[at]);
    speex_preprocess_run(pre, &(*out)[at]);
  }
  const double cpu = ThreadCpuSeconds() - t0;
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return cpu;
}

double RunWebRtc(const Scene& s, int delay_ms, std::vector<int16_t>* out) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  out->assign(s.mic.size(), 0);
  webrtc::AudioFrame far, near;
  const double t0 = ThreadCpuSeconds();
  for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
    far.UpdateFrame(0, 0, &s.ref[at], kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadUnknown, 1);
    near.UpdateFrame(0, 0, &s.mic[at], kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, 1);
    apm->AnalyzeReverseStream(&far);
    apm->set_stream_delay_ms(delay_ms);
    apm->ProcessStream(&near);
    std::memcpy(&(*out)[at], near.data_, sizeof(int16_t) * kBlock);
  }
  return ThreadCpuSeconds() - t0;
}

// Output lag (samples) that best matches the near end alone: the system's latency.
size_t Latency(const Scene& s, const std::vector<float>& out) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t lag = 0; lag <= 1600; lag += 1) {
    double c = 0;
    for (size_t i = 26 * kRate; i < 29 * kRate; i += 2) c += double(s.near[i]) * out[i + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

double ErleOver(const Scene& s, const std::vector<float>& mic, const std::vector<float>& out, size_t from,
                size_t to, size_t lag) {
  double em = 0, eo = 0;
  for (size_t k = from / kBlock; k < to / kBlock; ++k) {
    if (!s.far_active[k]) continue;
    for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i) {
      em += double(mic[i]) * mic[i];
      eo += double(out[i + lag]) * out[i + lag];
    }
  }
  return 10 * std::log10(std::max(em, 1.0) / std::max(eo, 1.0));
}

struct Figures {
  double erle = 0, erle_min = 1e9, erle_change = 0, erle_change_min = 1e9, reconverge = 0, dt = 0,
         mic_dt = 0, near = 0, mic_near = 0, cpu = 0, latency = 0, echo_dbfs = 0;
  int scenes = 0;
};

void Evaluate(const Scene& s, const std::vector<int16_t>& out16, double cpu, Figures* f) {
  const std::vector<float> mic = room_echo::ToFloat(s.mic);
  std::vector<float> out = room_echo::ToFloat(out16);
  out.resize(out.size() + 2000, 0.0f);
  const size_t lag = Latency(s, out);
  const double erle = ErleOver(s, mic, out, 3 * kRate, 12 * kRate, lag);
  const double erle_change = ErleOver(s, mic, out, 16 * kRate, 24 * kRate, lag);
  double reconverge = 9.0;
  for (size_t t = kChange; t + kRate / 2 <= 24 * kRate; t += kRate / 10) {
    if (ErleOver(s, mic, out, t, t + kRate / 2, lag) >= erle_change - 3.0) {
      reconverge = double(t - kChange) / kRate;
      break;
    }
  }
  f->erle += erle;
  f->erle_min = std::min(f->erle_min, erle);
  f->erle_change += erle_change;
  f->erle_change_min = std::min(f->erle_change_min, erle_change);
  f->reconverge = std::max(f->reconverge, reconverge);
  f->dt += room_echo::SiSdrDb(s.near, out, 12 * kRate + 1600, 15 * kRate - 1600, lag);
  f->mic_dt += room_echo::SiSdrDb(s.near, mic, 12 * kRate + 1600, 15 * kRate - 1600, 0);
  f->near += room_echo::SiSdrDb(s.near, out, 25 * kRate + kRate / 2, kLen - 1600, lag);
  f->mic_near += room_echo::SiSdrDb(s.near, mic, 25 * kRate + kRate / 2, kLen - 1600, 0);
  f->cpu += cpu / 30.0;
  f->latency += 1000.0 * lag / kRate;
  f->echo_dbfs = std::min(f->echo_dbfs, s.echo_dbfs);
  ++f->scenes;
}

void Compare(benchmark::State& state, System system) {
  const int delay_ms = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    for (double rt60 : kRt60) {
      for (bool music : {false, true}) {
        const Scene& s = CachedScene(delay_ms, rt60, music);
        if (s.echo_dbfs < -40.0) {
          state.SkipWithError("scene echo below -40 dBFS");
          return;
        }
        std::vector<int16_t> out;
        const double cpu = system(s, delay_ms, &out);
        if (cpu < 0) {
          state.SkipWithError("the system failed to start (is mindaes.bin built?)");
          return;
        }
        Evaluate(s, out, cpu, &f);
      }
    }
  }
  const double n = f.scenes;
  state.counters["erle_db"] = f.erle / n;
  state.counters["erle_min_db"] = f.erle_min;
  state.counters["erle_change_db"] = f.erle_change / n;
  state.counters["erle_change_min_db"] = f.erle_change_min;
  state.counters["reconverge_s"] = f.reconverge;
  state.counters["dt_sisdr_db"] = f.dt / n;
  state.counters["mic_dt_sisdr_db"] = f.mic_dt / n;
  state.counters["near_sisdr_db"] = f.near / n;
  state.counters["mic_near_sisdr_db"] = f.mic_near / n;
  state.counters["cpu_ms_per_s"] = 1000.0 * f.cpu / n;
  state.counters["latency_ms"] = f.latency / n;
  state.counters["echo_dbfs_min"] = f.echo_dbfs;
}

void BM_OwnFrontEnd(benchmark::State& state) { Compare(state, RunOwn); }
void BM_Speexdsp(benchmark::State& state) { Compare(state, RunSpeex); }
void BM_WebRtcApm(benchmark::State& state) { Compare(state, RunWebRtc); }

#define ECHO_DELAYS ->Arg(20)->Arg(40)->Arg(80)->Arg(150)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OwnFrontEnd) ECHO_DELAYS;
BENCHMARK(BM_Speexdsp) ECHO_DELAYS;
BENCHMARK(BM_WebRtcApm) ECHO_DELAYS;

}  // namespace
