// CPU per second of audio of the built-in voice detector (the trained network in the build's
// resource folder) beside the voice detection of libwebrtc-audio-processing, both fed the
// held-out babble mix at 10 dB in 10 ms blocks. Counter "cpu_per_audio_s" is thread CPU
// seconds per second of audio (lower is better).
//
// BM_FrameF1/<noise>/<snr> gives the frame F1 of each detector's speech decision on the
// held-out mixes (white, pink, babble at 0 and 10 dB) against the labels of the clean speech
// (its c0 over the training threshold, written by the build). Ours decides speech >= noise +
// bias, the bias being the one the service applies (ol_cei.json, else 0.8); webrtc's decision is
// stream_has_voice() per 10 ms at the likelihood with the best mean F1 at 10 dB. The figures
// are computed once and printed as a table.

#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/vad/vks_vad.h"
#include "convsdk/utils/json_utils.h"

namespace {

using bench_audio::ThreadCpuSeconds;
using bench_audio::ReadWav;

constexpr int kRate = 16000;
constexpr size_t kBlock = kRate / 100;

const std::vector<short>& HeldOut() {
  static const std::vector<short> audio =
      ReadWav(std::string(VAD_BENCH_HELDOUT) + "/heldout_babble_10.wav");
  return audio;
}

void Report(benchmark::State& state, double cpu, size_t samples) {
  const double audio_s = static_cast<double>(samples) / kRate * static_cast<double>(state.iterations());
  state.counters["cpu_per_audio_s"] = cpu / audio_s;
  state.counters["audio_s"] = static_cast<double>(samples) / kRate;
}

void BM_BuiltInDetector(benchmark::State& state) {
  const std::vector<short>& x = HeldOut();
  if (x.empty()) {
    state.SkipWithError("held-out audio missing: build the vad_models target");
    return;
  }
  const std::string res = VAD_BENCH_RESOURCES;
  VksVad* vad = VksVad::Create((res + "/ol_vad/ol_vad.cfg").c_str(), (res + "/ol_vad.bin").c_str());
  if (vad == nullptr) {
    state.SkipWithError("the detector could not be created from the resource folder");
    return;
  }
  // Detect mode 1 keeps judging after a voice end, so the whole stream goes through the net.
  vad->SetDetectMode(1);
  int starts = 0;
  vad->SetVoiceStartCallback([](void* user, int) { ++*static_cast<int*>(user); }, &starts);
  double cpu = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    vad->BeginUtterance();
    for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
      vad->SetData(x.data() + i, static_cast<int>(kBlock * 2));
      vad->DoDetect(false);
    }
    vad->DoDetect(true);
    vad->EndUtterance();
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["voice_starts"] = static_cast<double>(starts) / static_cast<double>(state.iterations());
  Report(state, cpu, x.size());
  VksVad::Destroy(vad);
}
BENCHMARK(BM_BuiltInDetector)->Unit(benchmark::kMillisecond);

// webrtc's audio processing with voice detection alone, at `likelihood`.
std::unique_ptr<webrtc::AudioProcessing> WebrtcVoiceDetector(int likelihood) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->high_pass_filter()->Enable(false);
  apm->noise_suppression()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->echo_cancellation()->Enable(false);
  apm->level_estimator()->Enable(false);
  apm->voice_detection()->Enable(true);
  apm->voice_detection()->set_likelihood(static_cast<webrtc::VoiceDetection::Likelihood>(likelihood));
  return apm;
}

// Voice detection alone (every other processing component off), one ProcessStream per 10 ms.
void BM_WebrtcVoiceDetection(benchmark::State& state) {
  const std::vector<short>& x = HeldOut();
  if (x.empty()) {
    state.SkipWithError("held-out audio missing: build the vad_models target");
    return;
  }
  std::unique_ptr<webrtc::AudioProcessing> apm = WebrtcVoiceDetector(static_cast<int>(state.range(0)));
  webrtc::AudioFrame frame;
  size_t active = 0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
      frame.sample_rate_hz_ = kRate;
      frame.num_channels_ = 1;
      frame.samples_per_channel_ = kBlock;
      std::memcpy(frame.data_, x.data() + i, kBlock * 2);
      apm->ProcessStream(&frame);
      active += apm->voice_detection()->stream_has_voice() ? 1 : 0;
    }
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["active_share"] =
      static_cast<double>(active) / static_cast<double>(x.size() / kBlock) / static_cast<double>(state.iterations());
  Report(state, cpu, x.size());
}
BENCHMARK(BM_WebrtcVoiceDetection)
    ->Arg(webrtc::VoiceDetection::kVeryLowLikelihood)
    ->Arg(webrtc::VoiceDetection::kHighLikelihood)
    ->Unit(benchmark::kMillisecond);

constexpr const char* kNoises[] = {"white", "pink", "babble"};
constexpr int kSnrs[] = {0, 10};
constexpr int kLikelihoods = 4;
constexpr const char* kLikelihoodNames[kLikelihoods] = {"very low", "low", "moderate", "high"};

struct HeldOutScores {
  std::string error;  // empty when the figures are valid
  double bias = 0.8;
  int best_likelihood = 0;
  double ours[3][2] = {};
  double webrtc[kLikelihoods][3][2] = {};
};

double F1(const std::vector<uint8_t>& decision, const std::vector<uint8_t>& labels) {
  const size_t n = std::min(decision.size(), labels.size());
  double tp = 0, fp = 0, fn = 0;
  for (size_t i = 0; i < n; ++i) {
    tp += (decision[i] && labels[i]) ? 1 : 0;
    fp += (decision[i] && !labels[i]) ? 1 : 0;
    fn += (!decision[i] && labels[i]) ? 1 : 0;
  }
  return 2 * tp / std::max(1.0, 2 * tp + fp + fn);
}

// The service's decision bias: "vad_param_asleep_speech_noise_thres" of ol_cei.json, else its
// default.
double ServiceBias(const std::string& res) {
  std::ifstream f(res + "/ol_cei.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  convjson::Value root;
  double bias = 0.8;
  if (!text.empty() && convsdk::json::ParseObject(text, &root)) {
    convsdk::json::GetDouble(convsdk::json::Member(root, "vad"), "vad_param_asleep_speech_noise_thres",
                             &bias);
  }
  return bias;
}

// Per-frame decisions of the built-in detector, one per feature frame, or empty on failure.
std::vector<uint8_t> OurDecisions(const std::string& cfg, const std::string& model,
                                  const std::vector<short>& x, double bias) {
  VksVad* vad = VksVad::Create(cfg.c_str(), model.c_str());
  if (vad == nullptr) return {};
  vad->SetDetectMode(1);
  std::vector<uint8_t> out;
  vad->BeginUtterance();
  for (size_t i = 0; i < x.size(); i += kBlock) {
    const size_t n = std::min(kBlock, x.size() - i);
    vad->SetData2(x.data() + i, static_cast<int>(n * 2), i + n >= x.size());
    VksVadResult* r = vad->DoDetect2();
    for (int32_t k = 0; r != nullptr && k < r->frame_prob_count; ++k) {
      const VksFrameProb& p = r->frame_probs[k];
      if (static_cast<size_t>(p.frame) != out.size()) {
        VksVadResult_Release(&r);
        VksVad::Destroy(vad);
        return {};
      }
      out.push_back(p.speech_prob >= std::exp(p.noise_score) + bias ? 1 : 0);
    }
    VksVadResult_Release(&r);
  }
  vad->EndUtterance();
  VksVad::Destroy(vad);
  return out;
}

// stream_has_voice() per 10 ms block, voice detection alone.
std::vector<uint8_t> WebrtcDecisions(const std::vector<short>& x, int likelihood) {
  std::unique_ptr<webrtc::AudioProcessing> apm = WebrtcVoiceDetector(likelihood);
  webrtc::AudioFrame frame;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
    frame.sample_rate_hz_ = kRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kBlock;
    std::memcpy(frame.data_, x.data() + i, kBlock * 2);
    apm->ProcessStream(&frame);
    out.push_back(apm->voice_detection()->stream_has_voice() ? 1 : 0);
  }
  return out;
}

HeldOutScores ComputeScores() {
  HeldOutScores s;
  const std::string held = VAD_BENCH_HELDOUT, res = VAD_BENCH_RESOURCES;
  std::ifstream lf(std::string(VAD_BENCH_LABELS), std::ios::binary);
  const std::vector<uint8_t> labels((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
  if (labels.empty()) {
    s.error = "held-out labels missing: build the vad_bench_labels target";
    return s;
  }
  // The option file with the per-frame figures switched on.
  const std::string cfg = std::string(VAD_BENCH_WORK) + "/vad_bench_frames.cfg";
  {
    std::ifstream in(res + "/ol_vad/ol_vad.cfg");
    std::ofstream out(cfg);
    out << in.rdbuf() << "--NNVAD::output_frame_probs=true\n";
  }
  s.bias = ServiceBias(res);
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < 2; ++k) {
      const std::vector<short> x =
          ReadWav(held + "/heldout_" + kNoises[n] + "_" + std::to_string(kSnrs[k]) + ".wav");
      if (x.empty()) {
        s.error = "held-out audio missing: build the vad_models target";
        return s;
      }
      const std::vector<uint8_t> ours = OurDecisions(cfg, res + "/ol_vad.bin", x, s.bias);
      if (ours.size() != labels.size()) {
        s.error = "the detector judged " + std::to_string(ours.size()) + " frames of " +
                  std::to_string(labels.size());
        return s;
      }
      s.ours[n][k] = F1(ours, labels);
      for (int l = 0; l < kLikelihoods; ++l) s.webrtc[l][n][k] = F1(WebrtcDecisions(x, l), labels);
    }
  }
  double best = -1;
  for (int l = 0; l < kLikelihoods; ++l) {
    const double mean = (s.webrtc[l][0][1] + s.webrtc[l][1][1] + s.webrtc[l][2][1]) / 3;
    if (mean > best) {
      best = mean;
      s.best_likelihood = l;
    }
  }
  std::ostringstream t;
  t << "Frame F1 on the held-out mixes (" << labels.size() << " frames; our bias " << s.bias
    << "; webrtc per likelihood, * = best mean at 10 dB)\n";
  t << "noise   SNR  ours    ";
  for (int l = 0; l < kLikelihoods; ++l) {
    t << (l == s.best_likelihood ? "*" : " ") << kLikelihoodNames[l]
      << std::string(9 - std::strlen(kLikelihoodNames[l]), ' ');
  }
  t << "ratio\n";
  char line[160];
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < 2; ++k) {
      std::snprintf(line, sizeof(line), "%-7s %3d  %.4f  %.4f    %.4f    %.4f    %.4f    %.3f\n",
                    kNoises[n], kSnrs[k], s.ours[n][k], s.webrtc[0][n][k], s.webrtc[1][n][k],
                    s.webrtc[2][n][k], s.webrtc[3][n][k],
                    s.ours[n][k] / std::max(1e-9, s.webrtc[s.best_likelihood][n][k]));
      t << line;
    }
  }
  std::fputs(t.str().c_str(), stdout);
  std::fflush(stdout);
  return s;
}

const HeldOutScores& Scores() {
  static const HeldOutScores scores = ComputeScores();
  return scores;
}

// Quality figures, not timings: one iteration reads the cached scores of one noise and SNR.
void BM_FrameF1(benchmark::State& state) {
  const HeldOutScores& s = Scores();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const int k = state.range(1) == 0 ? 0 : 1;
  for (auto _ : state) benchmark::DoNotOptimize(s.ours[n][k]);
  const double theirs = s.webrtc[s.best_likelihood][n][k];
  state.SetLabel(std::string(kNoises[n]) + " " + std::to_string(kSnrs[k]) + " dB");
  state.counters["f1_ours"] = s.ours[n][k];
  state.counters["f1_webrtc"] = theirs;
  state.counters["f1_ratio"] = s.ours[n][k] / std::max(1e-9, theirs);
  state.counters["webrtc_likelihood"] = s.best_likelihood;
  state.counters["bias"] = s.bias;
}
BENCHMARK(BM_FrameF1)
    ->ArgsProduct({{0, 1, 2}, {0, 10}})
    ->ArgNames({"noise", "snr"})
    ->Iterations(1);

}  // namespace
