// CPU per second of audio of the built-in voice detector (the trained network in the build's
// resource folder) beside the voice detection of libwebrtc-audio-processing, both fed the
// held-out babble mix at 10 dB in 10 ms blocks. Counter "cpu_per_audio_s" is thread CPU
// seconds per second of audio (lower is better).

#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/vad/vks_vad.h"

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

// Voice detection alone (every other processing component off), one ProcessStream per 10 ms.
void BM_WebrtcVoiceDetection(benchmark::State& state) {
  const std::vector<short>& x = HeldOut();
  if (x.empty()) {
    state.SkipWithError("held-out audio missing: build the vad_models target");
    return;
  }
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->high_pass_filter()->Enable(false);
  apm->noise_suppression()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->echo_cancellation()->Enable(false);
  apm->level_estimator()->Enable(false);
  apm->voice_detection()->Enable(true);
  apm->voice_detection()->set_likelihood(
      static_cast<webrtc::VoiceDetection::Likelihood>(state.range(0)));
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

}  // namespace
