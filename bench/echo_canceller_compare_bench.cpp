// The whole echo-cancelling front end (fe_process, default configuration, the trained
// "mindaes.bin") against speexdsp (4096-sample filter with its preprocessor's residual-echo
// suppression) and libwebrtc-audio-processing (AEC at high suppression, told the true delay),
// side by side on two families of scenes, with this front end's figures also after its linear
// stage alone (the delay estimator and two-level canceller, BM_OwnLinear; level one without the
// shadow filter, BM_OwnLevelOne) and after the residual echo filter (the "aec" tap,
// BM_OwnPostFilter), before the mask.
//
// Training family (BM_<system>): the mask trainer's kind of scene with held-out seeds (30 s,
// 16 kHz; tests/frontend_dsp/room_echo.h): a band-limited, softly clipping loudspeaker in a
// room with RT60 0.2 / 0.4 / 0.7 s and 0-6 dB direct-to-reverberant ratio; far end speech
// (evaluation voices, bench/make_echo_bench_voices.py) or music (chords, melodies, tones);
// microphone noise at -60 dBFS (-70 dBFS from 25 s).
//
// Independent family (BM_Indep<system>), written apart from the trainer's generator: image-
// source shoebox rooms (random size and positions, wall absorption for RT60 0.2 / 0.4 / 0.7 s),
// four loudspeakers of other kinds (hard clipping, asymmetric clipping, a small speaker with a
// band-limited response and a resonance, a compressor), far and near ends of recorded speech
// (two actors of fillets-ng-data-nl) and music (frozen-bubble-data), recorded key presses
// (bucklespring-data) at the near end; none of these packages is training material
// (bench/make_echo_bench_recordings.py).
//
// Timeline of both: far end alone 0-12 s, double talk at 0 dB 12-15 s (a near-end talker
// through a room of its own), an echo-path change at 15 s (the device moved), far end alone
// 15-24 s, near end alone 25-30 s. The direct path comes 0 / 20 / 40 / 80 / 150 / 300 / 500 ms
// after the reference (one benchmark per system and delay).
//
// Counters per system and delay (means over the six scenes: RT60 x speech / music):
//   erle_db            echo reduction over far-end-active blocks of 3-12 s (_min, _max)
//   erle_<s|m>_rt<ms>  the same per scene: speech or music far end, RT60 (dt_, first_, gap_:
//                      the double talk's SI-SDR, the first second and the double talk's gaps
//                      per scene)
//   erle_first_s_db    the same over 15-16 s, the first second after the path change
//   first_<a>_<b>_db   the same over a-b ms after the change (0-250, 250-500, 500-1000)
//   erle_change_db     the same over 16-24 s
//   reconverge_s       time after the change until 0.5 s windows reach the 16-24 s ERLE - 3 dB
//                      (worst scene)
//   dt_sisdr_db        near-end SI-SDR of the output in the double talk (latency aligned)
//   mic_dt_sisdr_db    the same of the microphone itself
//   dt_gap_erle_db     echo reduction in the double talk's gaps (far end on, near end off)
//   near_sisdr_db      near-end SI-SDR of the output with the near end alone (25.5-30 s)
//   mic_near_sisdr_db  the same of the microphone itself (bounded by its noise)
//   cpu_ms_per_s       thread CPU per second of audio; latency_ms the aligned output lag
//   watch_found        (linear stage only) scenes whose path watch found the change by 24 s;
//   watch_found_ms     the mean time it took there
//   watch_false        (linear stage only) its findings before the change (all false: far end
//                      alone and double talk); watch_repeat those after its first finding
//                      of the change (ECHO_BENCH_FIRINGS set: every finding's time on stderr)
// A scene's echo at the microphone is at least -40 dBFS: no figure comes from near silence.
#include <benchmark/benchmark.h>

#include "bench_audio.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
#include "tests/frontend_dsp/linear_echo_chain.h"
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
  std::vector<float> near;       // the near-end talker as the microphone hears it
  std::vector<bool> far_active;  // per block
  std::vector<bool> near_active; // per block
  double echo_dbfs = 0;
  bool music = false;
  double rt60 = 0;
};

// Far-end activity per block, the echo level, and the near end's activity per block.
void MarkActivity(const std::vector<float>& far, const std::vector<float>& echo, Scene* s) {
  s->far_active.resize(kLen / kBlock);
  s->near_active.resize(kLen / kBlock);
  double e_total = 0;
  size_t active = 0;
  for (size_t k = 0; k < s->far_active.size(); ++k) {
    double e = 0, f = 0, n = 0;
    for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i) {
      e += double(echo[i]) * echo[i];
      f += double(far[i]) * far[i];
      n += double(s->near[i]) * s->near[i];
    }
    s->far_active[k] = f / kBlock > 100.0 * 100.0;  // far end above -50 dBFS
    s->near_active[k] = n / kBlock > 30.0 * 30.0;   // near end above -60 dBFS
    if (s->far_active[k]) {
      e_total += e;
      active += kBlock;
    }
  }
  s->echo_dbfs = 10 * std::log10(std::max(e_total, 1.0) / std::max<size_t>(active, 1) / (32768.0 * 32768.0));
}

// The scene from its far end, the echo at the microphone and the near end as heard there.
Scene Assemble(const std::vector<float>& far, const std::vector<float>& echo, std::vector<float> near,
               bool music, double rt60, uint32_t seed) {
  Scene s;
  s.near = std::move(near);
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
  s.music = music;
  s.rt60 = rt60;
  MarkActivity(far, echo, &s);
  return s;
}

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
  return Assemble(far, echo, std::move(s.near), music, rt60, seed);
}


// ---- the independent family ----

// Image-source impulse response of a shoebox room (Allen and Berkley): every image up to the
// response's length, 1/r spreading, one reflection coefficient for all walls (from Sabine's
// formula for the RT60), fractional delays by linear interpolation; length = RT60.
struct Shoebox {
  double size[3];
  double source[3];
  double mic[3];
};

std::vector<float> ImageSourceIr(const Shoebox& b, double rt60) {
  const double c = 343.0;
  const double volume = b.size[0] * b.size[1] * b.size[2];
  const double surface = 2 * (b.size[0] * b.size[1] + b.size[0] * b.size[2] + b.size[1] * b.size[2]);
  const double absorption = std::min(0.95, std::max(0.02, 0.161 * volume / (surface * rt60)));
  const double beta = std::sqrt(1.0 - absorption);
  const size_t len = static_cast<size_t>(rt60 * kRate);
  const double reach = c * len / kRate;
  std::vector<float> h(len + 2, 0.0f);
  int n[3];
  for (int d = 0; d < 3; ++d) n[d] = static_cast<int>(std::ceil(reach / (2 * b.size[d]))) + 1;
  for (int mx = -n[0]; mx <= n[0]; ++mx)
    for (int px = 0; px < 2; ++px) {
      const double dx = (1 - 2 * px) * b.source[0] + 2 * mx * b.size[0] - b.mic[0];
      const int rx = std::abs(mx - px) + std::abs(mx);
      for (int my = -n[1]; my <= n[1]; ++my)
        for (int py = 0; py < 2; ++py) {
          const double dy = (1 - 2 * py) * b.source[1] + 2 * my * b.size[1] - b.mic[1];
          const int ry = std::abs(my - py) + std::abs(my);
          if (std::fabs(dx) > reach || std::fabs(dy) > reach) continue;
          for (int mz = -n[2]; mz <= n[2]; ++mz)
            for (int pz = 0; pz < 2; ++pz) {
              const double dz = (1 - 2 * pz) * b.source[2] + 2 * mz * b.size[2] - b.mic[2];
              const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
              const double t = r / c * kRate;
              if (t >= len) continue;
              const int rz = std::abs(mz - pz) + std::abs(mz);
              const double g = std::pow(beta, rx + ry + rz) / std::max(r, 0.05);
              const size_t i = static_cast<size_t>(t);
              const double f = t - i;
              h[i] += static_cast<float>(g * (1 - f));
              h[i + 1] += static_cast<float>(g * f);
            }
        }
    }
  return h;
}

// A room of random size with the loudspeaker and the microphone at random places, `distance`
// metres apart at most, half a metre or more from the walls.
Shoebox RandomBox(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Shoebox b;
  b.size[0] = 3.0 + 5.0 * u(rng);
  b.size[1] = 2.5 + 3.5 * u(rng);
  b.size[2] = 2.4 + 0.8 * u(rng);
  return b;
}

void PlaceDevice(std::mt19937& rng, Shoebox* b) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int d = 0; d < 3; ++d) b->source[d] = 0.5 + (b->size[d] - 1.0) * u(rng);
  const double dist = 0.05 + 0.95 * u(rng);
  const double az = 2 * M_PI * u(rng), el = (u(rng) - 0.5) * M_PI / 2;
  const double dir[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
  for (int d = 0; d < 3; ++d)
    b->mic[d] = std::min(b->size[d] - 0.3, std::max(0.3, b->source[d] + dist * dir[d]));
}

// RBJ biquad, direct form I.
struct Biquad {
  double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad Make(const char* kind, double f0, double q, double gain_db = 0) {
    const double w = 2 * M_PI * f0 / kRate, cw = std::cos(w), al = std::sin(w) / (2 * q);
    const double A = std::pow(10.0, gain_db / 40);
    double b[3], a[3];
    if (kind[0] == 'h') {
      b[0] = (1 + cw) / 2, b[1] = -(1 + cw), b[2] = (1 + cw) / 2, a[0] = 1 + al, a[1] = -2 * cw, a[2] = 1 - al;
    } else if (kind[0] == 'l') {
      b[0] = (1 - cw) / 2, b[1] = 1 - cw, b[2] = (1 - cw) / 2, a[0] = 1 + al, a[1] = -2 * cw, a[2] = 1 - al;
    } else {  // peaking
      b[0] = 1 + al * A, b[1] = -2 * cw, b[2] = 1 - al * A, a[0] = 1 + al / A, a[1] = -2 * cw, a[2] = 1 - al / A;
    }
    Biquad q2{b[0] / a[0], b[1] / a[0], b[2] / a[0], a[1] / a[0], a[2] / a[0]};
    return q2;
  }
  double Run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// Loudspeakers of four kinds other than the trainer's soft-clipping one.
std::vector<float> Speaker(const std::vector<float>& x, int kind) {
  double peak = 1;
  for (float v : x) peak = std::max(peak, double(std::fabs(v)));
  std::vector<float> y(x.size());
  if (kind == 0) {  // hard clipping at 45 % of the peak
    const double c = 0.45 * peak;
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(std::min(c, std::max(-c, double(x[i]))));
  } else if (kind == 1) {  // asymmetric: soft at +35 %, hard at -70 %, an even-order part
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = x[i] / peak;
      double w = v > 0 ? 0.35 * std::tanh(v / 0.35) : std::max(-0.7, v);
      w += 0.15 * w * w;
      y[i] = static_cast<float>(w * peak);
    }
  } else if (kind == 2) {  // a small speaker: 450 Hz - 5 kHz with a resonance at 1.1 kHz, cubic
    Biquad hp = Biquad::Make("hp", 450, 0.7), lp = Biquad::Make("lp", 5000, 0.7);
    Biquad pk = Biquad::Make("pk", 1100, 3.0, 10.0);
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = lp.Run(pk.Run(hp.Run(x[i] / peak)));
      y[i] = static_cast<float>((v - 0.2 * v * v * v) * peak * 0.5);
    }
  } else {  // a compressor: 4:1 above -20 dB of the peak, 2 ms attack, 80 ms release
    const double att = std::exp(-1.0 / (0.002 * kRate)), rel = std::exp(-1.0 / (0.08 * kRate));
    const double thr = 0.1 * peak;
    double env = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double a = std::fabs(x[i]);
      env = a > env ? att * env + (1 - att) * a : rel * env + (1 - rel) * a;
      const double g = env > thr ? std::pow(env / thr, 1.0 / 4 - 1) : 1.0;
      y[i] = static_cast<float>(std::tanh(2.5 * x[i] * g / peak) * peak * 0.4);
    }
  }
  // No loudspeaker gives out what is below its range: 80 Hz high-pass.
  Biquad dc = Biquad::Make("hp", 80, 0.7);
  for (auto& v : y) v = static_cast<float>(dc.Run(v));
  return y;
}

Scene MakeIndependentScene(int delay_ms, double rt60, bool music, int speaker, uint32_t seed) {
  const std::string dir = std::string(ECHO_BENCH_VOICES) + "/";
  static const std::vector<float> far_speech = ReadPcm(dir + "rec_far_speech.pcm");
  static const std::vector<float> near_speech = ReadPcm(dir + "rec_near_speech.pcm");
  static const std::vector<float> tracks = ReadPcm(dir + "rec_music.pcm");
  static const std::vector<float> keys = ReadPcm(dir + "rec_keys.pcm");
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::vector<float>& src = music ? tracks : far_speech;
  std::vector<float> far = Tile(src, static_cast<size_t>(u(rng) * src.size()), kLen);
  for (size_t i = 24 * kRate; i < kLen; ++i) far[i] = 0.0f;
  const std::vector<float> played = Speaker(far, speaker);
  Shoebox box = RandomBox(rng);
  PlaceDevice(rng, &box);
  Shoebox moved = box;
  PlaceDevice(rng, &moved);
  const int bulk = delay_ms * kRate / 1000;
  std::vector<float> ha(bulk, 0.0f), hb(bulk + static_cast<int>(u(rng) * 32), 0.0f);
  const std::vector<float> ra = ImageSourceIr(box, rt60), rb = ImageSourceIr(moved, rt60);
  // The responses at unit energy; the moved device's 0.67-1.33 of it.
  auto append = [](std::vector<float>* h, const std::vector<float>& r, double gain) {
    double e = 0;
    for (float v : r) e += double(v) * v;
    for (float v : r) h->push_back(static_cast<float>(v * gain / std::sqrt(std::max(e, 1e-12))));
  };
  append(&ha, ra, 1.0);
  append(&hb, rb, 0.67 + 0.67 * u(rng));
  std::vector<float> ea = room_echo::Convolve(played, ha);
  std::vector<float> eb = room_echo::Convolve(played, hb);
  // The echo at -30 to -20 dBFS where the far end plays (before the change; the moved device's
  // within +-3 dB of it).
  double e = 0;
  size_t count = 0;
  for (size_t i = 0; i < kChange; ++i)
    if (std::fabs(far[i]) > 100.0f) e += double(ea[i]) * ea[i], ++count;
  const double level = 32768.0 * std::pow(10.0, (-30.0 + 10.0 * u(rng)) / 20);
  const float g = static_cast<float>(level / std::sqrt(std::max(e / std::max<size_t>(count, 1), 1e-9)));
  for (auto& v : ea) v *= g;
  for (auto& v : eb) v *= g;
  std::vector<float> echo(kLen);
  for (size_t i = 0; i < kLen; ++i) echo[i] = i < kChange ? ea[i] : eb[i];
  // The near end: a talker and a keyboard 0.5-1.5 m from the microphone in the same room.
  std::vector<float> talk(kLen, 0.0f);
  const size_t n0 = static_cast<size_t>(u(rng) * near_speech.size());
  const size_t k0 = static_cast<size_t>(u(rng) * keys.size());
  for (size_t i = 12 * kRate; i < 15 * kRate; ++i) talk[i] = near_speech[(n0 + i) % near_speech.size()];
  for (size_t i = 25 * kRate; i < kLen; ++i) talk[i] = near_speech[(n0 + i + 7 * kRate) % near_speech.size()];
  for (size_t i = 12 * kRate; i < kLen; ++i)
    if (i < 15 * kRate || i >= 25 * kRate) talk[i] += 0.25f * keys[(k0 + i) % keys.size()];
  Shoebox talker = box;
  for (int d = 0; d < 3; ++d) talker.source[d] = 0.3 + (box.size[d] - 0.6) * u(rng);
  std::vector<float> hn = ImageSourceIr(talker, rt60);
  return Assemble(far, echo, room_echo::Convolve(talk, hn), music, rt60, seed);
}

enum Family { kTraining, kIndependent };

// The family's first recording that is missing or empty, or "": the scenes tile them, and a
// bench without them (a build without the bench data) is told which target makes them.
std::string MissingMaterial(Family family) {
  const std::vector<std::string> files =
      family == kTraining
          ? std::vector<std::string>{"far_speech.pcm", "near_speech.pcm"}
          : std::vector<std::string>{"rec_far_speech.pcm", "rec_near_speech.pcm", "rec_music.pcm",
                                     "rec_keys.pcm"};
  for (const std::string& name : files) {
    std::ifstream f(std::string(ECHO_BENCH_VOICES) + "/" + name, std::ios::binary | std::ios::ate);
    if (!f || f.tellg() < 2) {
      return name + " missing: build target " +
             (family == kTraining ? "echo_bench_voices" : "echo_bench_recordings");
    }
  }
  return "";
}

const Scene& CachedScene(Family family, int delay_ms, double rt60, bool music) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Scene>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = std::to_string(family) + "/" + std::to_string(delay_ms) + "/" +
                          std::to_string(rt60) + "/" + (music ? "m" : "s");
  auto& slot = cache[key];
  if (!slot) {
    // Held-out seeds: rooms and talkers the mask's trainer never sees.
    const uint32_t seed = 90000 + static_cast<uint32_t>(delay_ms * 10 + rt60 * 100) + (music ? 5000 : 0);
    if (family == kTraining) {
      slot.reset(new Scene(MakeScene(delay_ms, rt60, music, seed)));
    } else {
      // Each of the six scenes of a delay has one of the four loudspeakers, in turn.
      const int speaker = (static_cast<int>(rt60 * 10 + 0.5) + (music ? 1 : 0) + delay_ms / 10) % 4;
      slot.reset(new Scene(MakeIndependentScene(delay_ms, rt60, music, speaker, seed + 100000)));
    }
  }
  return *slot;
}

// The build's mask, or the one ECHO_BENCH_MASK names (to compare trained masks in one binary).
std::string MaskModel() {
  const char* other = std::getenv("ECHO_BENCH_MASK");
  return other != nullptr && *other != '\0' ? std::string(other)
                                             : std::string(ECHO_BENCH_RESOURCES) + "/mindaes.bin";
}

// A system turns the scene's microphone and reference into its output; returns CPU seconds.
using System = double (*)(const Scene& s, int delay_ms, std::vector<int16_t>* out);

// The front end with the default configuration; `tap` names the stage whose signal is taken
// (the second output's "aec": after the residual echo filter), null the main output.
double RunFrontEnd(const Scene& s, const char* tap, std::vector<int16_t>* out) {
  static const std::string model = MaskModel();
  fe_config c;
  fe_get_defaultParams(&c);
  c.aes_model_file = model.c_str();
  if (tap != nullptr) c.asr_src = tap;
  void* h = fe_init(&c);
  if (h == nullptr) return -1;
  out->assign(s.mic.size(), 0);
  std::vector<int16_t> main_out(s.mic.size() + kBlock), out2(s.mic.size() + kBlock);
  std::vector<int16_t>& mine = tap != nullptr ? out2 : main_out;
  const double t0 = ThreadCpuSeconds();
  for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
    int n = 0;
    fe_process(h, reinterpret_cast<const char*>(&s.mic[at]), reinterpret_cast<const char*>(&s.ref[at]),
               2 * kBlock, reinterpret_cast<char*>(&main_out[at]), reinterpret_cast<char*>(&out2[at]), &n);
  }
  const double cpu = ThreadCpuSeconds() - t0;
  fe_uninit(&h);
  std::copy(mine.begin(), mine.begin() + s.mic.size(), out->begin());
  return cpu;
}

double RunOwn(const Scene& s, int, std::vector<int16_t>* out) { return RunFrontEnd(s, nullptr, out); }
double RunOwnPostFilter(const Scene& s, int, std::vector<int16_t>* out) { return RunFrontEnd(s, "aec", out); }

// Seconds after the echo-path change until the linear stage's path watch found it in the last
// RunOwnLinear, or -1 (not found by 24 s); and the times (s) of all its findings.
double g_watch_found_s = -1.0;
std::vector<double> g_watch_times;

// The linear stage alone with the engine's settings: delay estimator and two-level canceller.
double RunLinear(const Scene& s, std::vector<int16_t>* out, bool shadow) {
  linear_echo::ChainOptions o = linear_echo::EngineDefaults();
  o.pwfres = false;
  o.shadow = shadow;
  linear_echo::Chain chain;
  if (chain.Init(o) != 0) return -1;
  out->assign(s.mic.size(), 0);
  const double t0 = ThreadCpuSeconds();
  g_watch_found_s = -1.0;
  g_watch_times.clear();
  int changes = 0, all = 0;
  for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
    chain.Process(&s.mic[at], &s.ref[at], &(*out)[at]);
    if (chain.PathChanges() > all) g_watch_times.push_back(double(at + kBlock) / kRate);
    all = chain.PathChanges();
    if (at >= kChange && at < 24 * kRate && g_watch_found_s < 0 && chain.PathChanges() > changes)
      g_watch_found_s = double(at + kBlock - kChange) / kRate;
    if (at < kChange) changes = chain.PathChanges();
  }
  return ThreadCpuSeconds() - t0;
}
double RunOwnLinear(const Scene& s, int, std::vector<int16_t>* out) { return RunLinear(s, out, true); }
// Level one alone: the shadow filter off.
double RunOwnLevelOne(const Scene& s, int, std::vector<int16_t>* out) { return RunLinear(s, out, false); }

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

// Echo reduction over the far-end-active blocks of [from, to); with `gaps`, only those
// without near end.
double ErleOver(const Scene& s, const std::vector<float>& mic, const std::vector<float>& out, size_t from,
                size_t to, size_t lag, bool gaps = false) {
  double em = 0, eo = 0;
  for (size_t k = from / kBlock; k < to / kBlock; ++k) {
    if (!s.far_active[k] || (gaps && s.near_active[k])) continue;
    for (size_t i = k * kBlock; i < (k + 1) * kBlock; ++i) {
      em += double(mic[i]) * mic[i];
      eo += double(out[i + lag]) * out[i + lag];
    }
  }
  return 10 * std::log10(std::max(em, 1.0) / std::max(eo, 1.0));
}

struct Figures {
  double erle = 0, erle_min = 1e9, erle_max = -1e9, erle_first = 0, erle_change = 0, erle_change_min = 1e9,
         reconverge = 0, dt = 0, mic_dt = 0, dt_gap = 0, near = 0, mic_near = 0, cpu = 0, latency = 0,
         echo_dbfs = 0, first_q[3] = {0, 0, 0}, watch_ms = 0;
  int watch_fired = 0, watch_false = 0, watch_repeat = 0;
  std::map<std::string, double> per_scene;  // erle_<s|m>_rt<ms>
  int scenes = 0;
};

// fixed_lag >= 0: the output's known lag (a tap whose bypassed stretches carry another lag).
void Evaluate(const Scene& s, const std::vector<int16_t>& out16, double cpu, int fixed_lag, Figures* f) {
  const std::vector<float> mic = room_echo::ToFloat(s.mic);
  std::vector<float> out = room_echo::ToFloat(out16);
  out.resize(out.size() + 2000, 0.0f);
  const size_t lag = fixed_lag >= 0 ? static_cast<size_t>(fixed_lag) : Latency(s, out);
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
  f->erle_max = std::max(f->erle_max, erle);
  const std::string scene = std::string(s.music ? "m" : "s") + "_rt" + std::to_string(int(s.rt60 * 1000 + 0.5));
  f->per_scene["erle_" + scene] = erle;
  f->erle_first += ErleOver(s, mic, out, kChange, kChange + kRate, lag);
  const size_t q[4] = {0, kRate / 4, kRate / 2, kRate};
  for (int i = 0; i < 3; ++i) f->first_q[i] += ErleOver(s, mic, out, kChange + q[i], kChange + q[i + 1], lag);
  const double gap = ErleOver(s, mic, out, 12 * kRate, 15 * kRate, lag, true);
  f->dt_gap += gap;
  f->per_scene["gap_" + scene] = gap;
  f->erle_change += erle_change;
  f->erle_change_min = std::min(f->erle_change_min, erle_change);
  f->reconverge = std::max(f->reconverge, reconverge);
  const double dt = room_echo::SiSdrDb(s.near, out, 12 * kRate + 1600, 15 * kRate - 1600, lag);
  f->per_scene["dt_" + scene] = dt;
  f->per_scene["first_" + scene] = ErleOver(s, mic, out, kChange, kChange + kRate, lag);
  f->dt += dt;
  f->mic_dt += room_echo::SiSdrDb(s.near, mic, 12 * kRate + 1600, 15 * kRate - 1600, 0);
  f->near += room_echo::SiSdrDb(s.near, out, 25 * kRate + kRate / 2, kLen - 1600, lag);
  f->mic_near += room_echo::SiSdrDb(s.near, mic, 25 * kRate + kRate / 2, kLen - 1600, 0);
  f->cpu += cpu / 30.0;
  f->latency += 1000.0 * lag / kRate;
  f->echo_dbfs = std::min(f->echo_dbfs, s.echo_dbfs);
  ++f->scenes;
}

void Compare(benchmark::State& state, System system, Family family, int fixed_lag = -1) {
  const int delay_ms = static_cast<int>(state.range(0));
  const std::string missing = MissingMaterial(family);
  if (!missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  Figures f;
  for (auto _ : state) {
    for (double rt60 : kRt60) {
      for (bool music : {false, true}) {
        const Scene& s = CachedScene(family, delay_ms, rt60, music);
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
        Evaluate(s, out, cpu, fixed_lag, &f);
        if (system == RunOwnLinear || system == RunOwnLevelOne) {
          f.watch_fired += g_watch_found_s >= 0;
          f.watch_ms += g_watch_found_s >= 0 ? 1000.0 * g_watch_found_s : 0.0;
          int after = 0;
          for (double t : g_watch_times) {
            if (t * kRate < kChange) ++f.watch_false;
            else if (++after > 1) ++f.watch_repeat;
          }
          if (std::getenv("ECHO_BENCH_FIRINGS") != nullptr) {
            std::fprintf(stderr, "FIRINGS %s%d ms %s rt%d:", family == kIndependent ? "indep " : "", delay_ms,
                         music ? "m" : "s", int(rt60 * 1000 + 0.5));
            for (double t : g_watch_times) std::fprintf(stderr, " %.2f", t);
            std::fprintf(stderr, "\n");
          }
        }
      }
    }
  }
  const double n = f.scenes;
  state.counters["erle_db"] = f.erle / n;
  state.counters["erle_min_db"] = f.erle_min;
  state.counters["erle_max_db"] = f.erle_max;
  for (const auto& kv : f.per_scene) state.counters[kv.first] = kv.second;
  state.counters["erle_first_s_db"] = f.erle_first / n;
  state.counters["first_0_250_db"] = f.first_q[0] / n;
  state.counters["first_250_500_db"] = f.first_q[1] / n;
  state.counters["first_500_1000_db"] = f.first_q[2] / n;
  state.counters["dt_gap_erle_db"] = f.dt_gap / n;
  state.counters["erle_change_db"] = f.erle_change / n;
  state.counters["erle_change_min_db"] = f.erle_change_min;
  state.counters["reconverge_s"] = f.reconverge;
  if (system == RunOwnLinear || system == RunOwnLevelOne) {
    state.counters["watch_found"] = f.watch_fired;
    state.counters["watch_found_ms"] = f.watch_fired ? f.watch_ms / f.watch_fired : -1.0;
    state.counters["watch_false"] = f.watch_false;
    state.counters["watch_repeat"] = f.watch_repeat;
  }
  state.counters["dt_sisdr_db"] = f.dt / n;
  state.counters["mic_dt_sisdr_db"] = f.mic_dt / n;
  state.counters["near_sisdr_db"] = f.near / n;
  state.counters["mic_near_sisdr_db"] = f.mic_near / n;
  state.counters["cpu_ms_per_s"] = 1000.0 * f.cpu / n;
  state.counters["latency_ms"] = f.latency / n;
  state.counters["echo_dbfs_min"] = f.echo_dbfs;
}

void BM_OwnFrontEnd(benchmark::State& state) { Compare(state, RunOwn, kTraining); }
// The "aec" tap lags by the filter bank and the canceller's block; while bypassed it carries
// the raw microphone at the whole chain's lag, so the lag is not measured on the near end alone.
constexpr int kPostFilterLag = 320;
void BM_OwnPostFilter(benchmark::State& state) { Compare(state, RunOwnPostFilter, kTraining, kPostFilterLag); }
void BM_OwnLinear(benchmark::State& state) { Compare(state, RunOwnLinear, kTraining); }
void BM_OwnLevelOne(benchmark::State& state) { Compare(state, RunOwnLevelOne, kTraining); }
void BM_Speexdsp(benchmark::State& state) { Compare(state, RunSpeex, kTraining); }
void BM_WebRtcApm(benchmark::State& state) { Compare(state, RunWebRtc, kTraining); }
void BM_IndepOwnFrontEnd(benchmark::State& state) { Compare(state, RunOwn, kIndependent); }
void BM_IndepOwnPostFilter(benchmark::State& state) {
  Compare(state, RunOwnPostFilter, kIndependent, kPostFilterLag);
}
void BM_IndepOwnLinear(benchmark::State& state) { Compare(state, RunOwnLinear, kIndependent); }
void BM_IndepOwnLevelOne(benchmark::State& state) { Compare(state, RunOwnLevelOne, kIndependent); }
void BM_IndepSpeexdsp(benchmark::State& state) { Compare(state, RunSpeex, kIndependent); }
void BM_IndepWebRtcApm(benchmark::State& state) { Compare(state, RunWebRtc, kIndependent); }

#define ECHO_DELAYS                                                                                   \
  ->Arg(0)->Arg(20)->Arg(40)->Arg(80)->Arg(150)->Arg(300)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OwnFrontEnd) ECHO_DELAYS;
BENCHMARK(BM_OwnPostFilter) ECHO_DELAYS;
BENCHMARK(BM_OwnLinear) ECHO_DELAYS;
BENCHMARK(BM_OwnLevelOne) ECHO_DELAYS;
BENCHMARK(BM_Speexdsp) ECHO_DELAYS;
BENCHMARK(BM_WebRtcApm) ECHO_DELAYS;
BENCHMARK(BM_IndepOwnFrontEnd) ECHO_DELAYS;
BENCHMARK(BM_IndepOwnPostFilter) ECHO_DELAYS;
BENCHMARK(BM_IndepOwnLinear) ECHO_DELAYS;
BENCHMARK(BM_IndepOwnLevelOne) ECHO_DELAYS;
BENCHMARK(BM_IndepSpeexdsp) ECHO_DELAYS;
BENCHMARK(BM_IndepWebRtcApm) ECHO_DELAYS;


// The front end's cost by signal, fed 20 ms at a time as the engine does: 10 s each of far end
// alone, both sides silent (microphone noise at -70 dBFS, reference zero), both talking, and
// near end alone, from an independent-family scene (150 ms, RT60 0.4, speech). Counters: thread
// CPU per second of audio in each part (its first 1.5 s left out: the pipeline's switches
// settle), and silence's share of the busy (both talking) cost.
void BM_CostBySignal(benchmark::State& state) {
  const std::string missing = MissingMaterial(kIndependent);
  if (!missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  const Scene& sc = CachedScene(kIndependent, 150, 0.4, false);
  const size_t part = 10 * kRate;
  std::vector<int16_t> mic(4 * part), ref(4 * part, 0);
  const std::vector<float> quiet = room_echo::Noise(part, 5, 10.4);
  for (size_t i = 0; i < part; ++i) {
    mic[i] = sc.mic[2 * kRate + i];  // far end alone: 2-12 s
    ref[i] = sc.ref[2 * kRate + i];
    mic[part + i] = static_cast<int16_t>(std::lround(quiet[i]));
    mic[2 * part + i] = sc.mic[12 * kRate + i % (3 * kRate)];  // double talk: 12-15 s, repeated
    ref[2 * part + i] = sc.ref[12 * kRate + i % (3 * kRate)];
    mic[3 * part + i] = sc.mic[25 * kRate + i % (5 * kRate)];  // near end alone: 25-30 s
  }
  static const std::string model = MaskModel();
  double cpu[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    fe_config c;
    fe_get_defaultParams(&c);
    c.aes_model_file = model.c_str();
    void* h = fe_init(&c);
    if (h == nullptr) {
      state.SkipWithError("the front end failed to start (is mindaes.bin built?)");
      return;
    }
    const size_t chunk = 2 * kBlock;
    std::vector<int16_t> out(chunk + kBlock), out2(chunk + kBlock);
    for (size_t at = 0; at + chunk <= mic.size(); at += chunk) {
      int n = 0;
      const double t0 = ThreadCpuSeconds();
      fe_process(h, reinterpret_cast<const char*>(&mic[at]), reinterpret_cast<const char*>(&ref[at]),
                 2 * static_cast<int>(chunk), reinterpret_cast<char*>(out.data()),
                 reinterpret_cast<char*>(out2.data()), &n);
      const double dt = ThreadCpuSeconds() - t0;
      if (at % part >= 3 * kRate / 2) cpu[at / part] += dt;
    }
    fe_uninit(&h);
  }
  const double seconds = 8.5 * state.iterations();
  state.counters["far_alone_ms_per_s"] = 1000 * cpu[0] / seconds;
  state.counters["silent_ms_per_s"] = 1000 * cpu[1] / seconds;
  state.counters["both_ms_per_s"] = 1000 * cpu[2] / seconds;
  state.counters["near_alone_ms_per_s"] = 1000 * cpu[3] / seconds;
  state.counters["silent_share_of_busy"] = cpu[1] / std::max(cpu[2], 1e-9);
}
BENCHMARK(BM_CostBySignal)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
