// Whole-process CPU of a paced dialog (one 20 ms push every 20 ms, "raw-opus" upstream at
// 16 kHz over wss to the local dialog service) beside its anchors, measured in the same run:
//   - the dialog with the echo canceller and the voice detector off (the host opens the turn)
//     against a minimal OpenSSL WebSocket client that encodes, frames, masks and writes each
//     push on its own thread;
//   - the default dialog (the engine's echo canceller and voice detector, microphone and
//     playback reference pushed) against that client plus webrtc-audio-processing's echo
//     canceller and voice detection on the same microphone and reference audio.
// The host takes no sound levels in either dialog. The dialog's figure is the process CPU over
// the pushes (the service runs in its own process); the anchors' is the client thread's CPU
// (the in-process TLS sink stands for the service). Ratios are per repetition, e.g.
//   taskset -c 2,3 bench_dialog_cpu_bench --benchmark_repetitions=3
// VERITALK_DIALOG_BENCH_S sets the dialog's length (60 s by default).

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <time.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/engine/vad.h"
#include "bench_tls_ws.h"
#include "support/codec_test_audio.h"
#include "support/dialog_service.h"
#include "support/e2e_config.h"
#include "support/e2e_dialog_host.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_engine::kChunkBytes;
using bench_engine::kRate;

constexpr auto kPushInterval = std::chrono::milliseconds(20);
constexpr int kBlock = kRate / 100;  // webrtc-audio-processing works in 10 ms blocks
constexpr int kListening = 1;

int DialogFrames() {
  const char* s = std::getenv("VERITALK_DIALOG_BENCH_S");
  const int seconds = s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
  return seconds * 50;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Microphone and playback reference, 16-bit at 16 kHz: speech-like near talk over the
// reference's echo, which is another speech-like voice.
struct DialogAudio {
  std::string mic;
  std::string ref;
  explicit DialogAudio(int frames) {
    const int seconds = (frames + 49) / 50;
    ref = bench_engine::MakeAudio(seconds);
    const std::string near = bench_engine::MakeAudio(seconds);
    mic.resize(ref.size());
    const auto* r = reinterpret_cast<const int16_t*>(ref.data());
    const auto* n = reinterpret_cast<const int16_t*>(near.data());
    auto* m = reinterpret_cast<int16_t*>(&mic[0]);
    const size_t samples = ref.size() / 2;
    const size_t delay = kRate / 20;  // 50 ms of echo path
    for (size_t i = 0; i < samples; ++i) {
      const int echo = i >= delay ? r[i - delay] / 3 : 0;
      // The near voice talks in the second half of every two seconds.
      const int talk = (i / kRate) % 2 == 1 ? n[(i * 7) % samples] / 2 : 0;
      m[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, echo + talk)));
    }
  }
  const char* Mic(int frame) const { return mic.data() + static_cast<size_t>(frame) * kChunkBytes; }
  const char* Ref(int frame) const { return ref.data() + static_cast<size_t>(frame) * kChunkBytes; }
};

bool CopyResource(const std::string& from, const std::string& to) {
  return testing_support::WriteFile(to, testing_support::ReadFile(from));
}

// Process CPU seconds of one paced dialog; negative when it could not run.
double DialogCpu(const testing_support::DialogService& service, const DialogAudio& audio,
                 int frames, bool modules) {
  testing_support::TempDir workspace;
  const std::string trained = VERITALK_RESOURCES;
  if (modules) {
    if (testing_support::RunCommand("mkdir -p '" + workspace.File("ol_vad") + "'", nullptr) != 0 ||
        !CopyResource(trained + "/mindaes.bin", workspace.File("mindaes.bin")) ||
        !CopyResource(trained + "/ol_vad/ol_vad.cfg", workspace.File("ol_vad/ol_vad.cfg")) ||
        !CopyResource(trained + "/ol_vad.bin", workspace.File("ol_vad.bin")) ||
        !CopyResource(trained + "/ol_cei.json", workspace.File("ol_cei.json"))) {
      std::fprintf(stderr, "no model files in %s\n", trained.c_str());
      return -1;
    }
  }
  example::HostSettings settings =
      testing_support::E2eSettings(service.Url(), service.api_key());
  settings.upstream_format = "raw-opus";
  settings.log_level = "error";
  const std::string json = testing_support::E2eConfig(
      settings, workspace.path(), {modules, modules}, "\"sound_level_events\":false,");
  // The anchors' in-process sink trusts its own CA: the dialog trusts the service's again.
  service.TrustCa();
  testing_support::E2eDialogHost host;
  if (host.Connect(json) != 0) {
    std::fprintf(stderr, "%s\n", host.LogText().c_str());
    return -1;
  }
  const bool listening = host.WaitUntil(
      [&] {
        const std::vector<int> states = host.DialogStates();
        return !states.empty() && states.back() == kListening;
      },
      std::chrono::seconds(30));
  if (!listening) {
    std::fprintf(stderr, "never listening\n");
    return -1;
  }
  // Without the detector the host opens the turn; with it, the detector does.
  if (!modules && host.Begin(std::vector<uint8_t>(2 * kChunkBytes, 0)) != 0) return -1;
  convsdk::Conversation* api = host.api();
  const double cpu0 = bench_engine::ProcessCpuSeconds();
  auto due = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(due);
    due += kPushInterval;
    if (modules) {
      (void)api->SendRefData(reinterpret_cast<const unsigned char*>(audio.Ref(i)), kChunkBytes, 0);
    }
    (void)api->SendAudioData(reinterpret_cast<const unsigned char*>(audio.Mic(i)), kChunkBytes,
                             convsdk::kEncoderTypePcm, 0);
  }
  std::this_thread::sleep_until(due);  // the last push's work is done within its 20 ms
  const double cpu = bench_engine::ProcessCpuSeconds() - cpu0;
  (void)host.Disconnect();
  return cpu;
}

// Thread CPU seconds of the minimal client over the same pushes, with or without
// webrtc-audio-processing's echo canceller and voice detection before the encoder.
double MinimalCpu(const DialogAudio& audio, int frames, bool apm_on) {
  bench_ws::TlsSink sink;
  if (!sink.ok()) return -1;
  bench_ws::MinimalWsClient client(sink.port());
  if (!client.ok()) return -1;
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr) return -1;
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  std::unique_ptr<webrtc::AudioProcessing> apm;
  if (apm_on) {
    apm.reset(webrtc::AudioProcessing::Create());
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->voice_detection()->Enable(true);
  }
  webrtc::AudioFrame far, near;
  std::vector<int16_t> pcm(kChunkBytes / 2);
  std::vector<unsigned char> packet(4000);
  int voiced = 0;
  const double cpu0 = ThreadCpuSeconds();
  auto due = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(due);
    due += kPushInterval;
    std::memcpy(pcm.data(), audio.Mic(i), kChunkBytes);
    if (apm) {
      const auto* ref = reinterpret_cast<const int16_t*>(audio.Ref(i));
      for (int b = 0; b < 2; ++b) {
        far.UpdateFrame(0, 0, ref + b * kBlock, kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 1);
        near.UpdateFrame(0, 0, pcm.data() + b * kBlock, kBlock, kRate,
                         webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        apm->AnalyzeReverseStream(&far);
        apm->set_stream_delay_ms(50);
        apm->ProcessStream(&near);
        voiced += apm->voice_detection()->stream_has_voice() ? 1 : 0;
        std::memcpy(pcm.data() + b * kBlock, near.data_, kBlock * sizeof(int16_t));
      }
    }
    const int n = opus_encode(encoder, pcm.data(), kChunkBytes / 2, packet.data(),
                              static_cast<opus_int32>(packet.size()));
    if (n <= 0 || client.SendBinary(packet.data(), static_cast<size_t>(n)) != n) {
      opus_encoder_destroy(encoder);
      return -1;
    }
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  benchmark::DoNotOptimize(voiced);
  opus_encoder_destroy(encoder);
  return cpu;
}

void BM_DialogCpu(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
  // The built-in detector, named outright: a program links only what it refers to.
  (void)convsdk::SetVadFactory(&convsdk::CreateDefaultVad);
  testing_support::DialogServiceOptions options;
  options.turn_bytes = 0;  // the host's turn stays open
  options.turn_frames = 0;
  options.extra_args = {"--speech-detection", "asked"};
  testing_support::DialogService service(options);
  if (!service.Start()) {
    state.SkipWithError("no dialog service");
    for (auto _ : state) {
    }
    return;
  }
  service.TrustCa();
  const int frames = DialogFrames();
  const DialogAudio audio(frames);
  double off = 0, minimal = 0, full = 0, assembly = 0;
  for (auto _ : state) {
    off = DialogCpu(service, audio, frames, false);
    minimal = MinimalCpu(audio, frames, false);
    full = DialogCpu(service, audio, frames, true);
    assembly = MinimalCpu(audio, frames, true);
    if (off <= 0 || minimal <= 0 || full <= 0 || assembly <= 0) {
      std::fprintf(stderr, "off %.3f minimal %.3f default %.3f assembly %.3f\n", off, minimal,
                   full, assembly);
      state.SkipWithError("a dialog did not run");
      break;
    }
  }
  const double seconds = frames / 50.0;
  state.counters["off_ms_per_s"] = 1e3 * off / seconds;
  state.counters["minimal_ms_per_s"] = 1e3 * minimal / seconds;
  state.counters["off_ratio"] = minimal > 0 ? off / minimal : 0;
  state.counters["default_ms_per_s"] = 1e3 * full / seconds;
  state.counters["assembly_ms_per_s"] = 1e3 * assembly / seconds;
  state.counters["default_ratio"] = assembly > 0 ? full / assembly : 0;
}
BENCHMARK(BM_DialogCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
