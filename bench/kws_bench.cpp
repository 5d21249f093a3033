// Keyword spotting CPU per second of audio: pocketsphinx's keyphrase search (Debian's
// en-us model) beside the acoustic network a keyword recognizer here would run, a
// random-weight net of 40 phones x 3 states (440 -> 3 x 512 -> 120, float, ReLU, log-softmax)
// over 100 frames per second. Audio: the voice detector's held-out espeak-ng sentences mixed
// with sox pink noise at 10 dB (63 s). Counter "cpu_per_audio_s" is thread CPU seconds per
// second of audio. The front end and the keyword decoder have their own benchmarks
// (fe_pipeline_bench, kwsr_decoder_bench).
//
// Detection on tone keywords (when the keyword test kit is built): the kit's tone recognizer
// (tones a then b make "A B") over 60 s of espeak-ng speech with a tone keyword in the pause
// after each sentence, clean and with sox pink noise at 40, 30, 20, 10 and 5 dB
// (make_kws_tone_mix.py), at the kit list's threshold and two looser ones. Counters per SNR:
// keywords, hits, misses, false alarms, and those per hour of audio, and the recognizer's CPU
// per second of audio. pocketsphinx is not compared here: it cannot model tones, nor can the
// tone kit model speech.

#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include <pocketsphinx.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/relu_layer.h"
#include "common/engine_core/am/ynn_runtime.h"
#if defined(KWS_KIT_DIR) && defined(KWS_TONE_MIX_DIR)
#include <algorithm>
#include <cstdio>

#include "common/engine_core/libvkkws/vks_kws_recognizer.h"
#endif

namespace {

using bench_audio::ThreadCpuSeconds;
using bench_audio::ReadWav;

constexpr int kRate = 16000;

const std::vector<short>& Speech() {
  static const std::vector<short> audio =
      ReadWav(std::string(KWS_BENCH_HELDOUT) + "/heldout_pink_10.wav");
  return audio;
}

void Report(benchmark::State& state, double cpu, double audio_s) {
  state.counters["cpu_per_audio_s"] = cpu / (audio_s * static_cast<double>(state.iterations()));
  state.counters["audio_s"] = audio_s;
}

// Keyphrase search for one phrase, the audio fed in 10 ms blocks as a live stream would be.
void BM_PocketsphinxKeyphrase(benchmark::State& state) {
  const std::vector<short>& x = Speech();
  if (x.empty()) {
    state.SkipWithError("speech missing: build the vad_eval_material target");
    return;
  }
  const std::string model = POCKETSPHINX_MODEL_DIR;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(),
                                 "-dict", (model + "/cmudict-en-us.dict").c_str(), "-keyphrase",
                                 "what time is it", "-kws_threshold", "1e-20", "-logfn",
                                 "/dev/null", nullptr);
  ps_decoder_t* ps = config != nullptr ? ps_init(config) : nullptr;
  if (ps == nullptr) {
    if (config != nullptr) cmd_ln_free_r(config);
    state.SkipWithError("pocketsphinx could not load its en-us model");
    return;
  }
  int hits = 0;
  double cpu = 0.0;
  constexpr size_t kBlock = kRate / 100;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    ps_start_utt(ps);
    for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
      ps_process_raw(ps, x.data() + i, kBlock, FALSE, FALSE);
      if (ps_get_hyp(ps, nullptr) != nullptr) {
        ++hits;
        ps_end_utt(ps);
        ps_start_utt(ps);
      }
    }
    ps_end_utt(ps);
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  Report(state, cpu, static_cast<double>(x.size()) / kRate);
  ps_free(ps);
  cmd_ln_free_r(config);
}
BENCHMARK(BM_PocketsphinxKeyphrase)->Unit(benchmark::kMillisecond);

quor::ynnFloatRuntimeMatrix Random(size_t rows, size_t cols, float scale, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, scale);
  quor::ynnFloatRuntimeMatrix m(rows, cols);
  for (size_t c = 0; c < cols; ++c)
    for (size_t r = 0; r < rows; ++r) m(r, c) = d(rng);
  return m;
}

// One second of frames (100) through the net, layer by layer.
void BM_KeywordNet(benchmark::State& state) {
  constexpr size_t kIn = 440, kHidden = 512, kOut = 120, kFrames = 100;
  std::mt19937 rng(38);
  quor::ynnNet net;
  size_t in = kIn;
  for (int i = 0; i < 3; ++i) {
    auto* layer = new quor::ynnReLULayer<quor::ynnF32, quor::ynnF32, quor::ynnF32, quor::ynnF32>();
    layer->weights_ = Random(in, kHidden, 1.0f / 21, rng);
    layer->bias_ = Random(kHidden, 1, 0.1f, rng);
    net.layers_.push_back(layer);
    in = kHidden;
  }
  auto* out = new quor::ynnFloatLogSoftmaxLayer();
  out->weights_ = Random(kHidden, kOut, 1.0f / 23, rng);
  out->bias_ = Random(kOut, 1, 0.1f, rng);
  net.layers_.push_back(out);
  const quor::ynnFloatRuntimeMatrix x = Random(kIn, kFrames, 1.0f, rng);
  std::vector<std::vector<void*>> states(net.layers_.size());
  for (size_t i = 0; i < net.layers_.size(); ++i) net.layers_[i]->InitIntermediateStates(states[i]);
  std::vector<quor::ynnFloatRuntimeMatrix> acts(net.layers_.size());
  double cpu = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    const quor::ynnFloatRuntimeMatrix* cur = &x;
    for (size_t i = 0; i < net.layers_.size(); ++i) {
      net.layers_[i]->forwardProp(*cur, acts[i], states[i]);
      cur = &acts[i];
    }
    benchmark::DoNotOptimize(acts.back()(0, 0));
    cpu += ThreadCpuSeconds() - t0;
  }
  for (size_t i = 0; i < net.layers_.size(); ++i) net.layers_[i]->DeleteIntermediateStates(states[i]);
  Report(state, cpu, 1.0);
}
BENCHMARK(BM_KeywordNet)->Unit(benchmark::kMicrosecond);

#if defined(KWS_KIT_DIR) && defined(KWS_TONE_MIX_DIR)

const char* const kToneMixes[] = {"clean", "40", "30", "20", "10", "5"};

struct Detection {
  float start;
  float end;
};

// Every "AB" the recognizer reports over `pcm`, fed in 20-ms blocks as the service feeds it.
std::vector<Detection> Detect(VksKwsRecognizer* rec, std::string& pcm) {
  std::vector<Detection> found;
  auto collect = [&] {
    VksKwsResult* results = nullptr;
    int count = 0;
    if (rec->GetResult(&results, &count) != 0) return;
    for (int i = 0; i < count && results != nullptr; ++i) {
      if (results[i].keyword != nullptr && std::string(results[i].keyword) == "AB") {
        found.push_back({results[i].start_time, results[i].end_time});
      }
    }
    (void)rec->FreeResult(&results, &count);
  };
  (void)rec->StartUtterance();
  constexpr size_t kBlock = 640;
  for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
    VksAudioSegment seg{&pcm[at], static_cast<int32_t>(kBlock), 4};
    (void)rec->PutSpeech(&seg);
    (void)rec->Advance();
    collect();
  }
  (void)rec->EndUtterance();
  collect();
  return found;
}

// Operating points: the kit's own list (threshold1 -0.01 per frame) and looser ones.
const char* const kToneLists[] = {
    nullptr, R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-1,"threshold2":20}]})",
    R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-4,"threshold2":20}]})"};
const char* const kToneListNames[] = {"kit list, threshold1 -0.01", "threshold1 -1",
                                      "threshold1 -4"};

// A keyword is hit when a detection starts within its first tone and ends in its second.
// Other detections that overlap a keyword belong to it; the rest are false alarms, those
// starting within 0.1 s of a false alarm's start (one hypothesis growing) counted once.
struct ToneScore {
  int hits = 0;
  int misses = 0;
  int false_alarms = 0;
};

ToneScore Score(const std::vector<Detection>& found,
                const std::vector<std::pair<float, float>>& keywords) {
  constexpr float kTone = 0.3f;  // seconds per tone
  std::vector<bool> hit(keywords.size(), false);
  ToneScore score;
  float false_start = -1e9f;
  for (const Detection& d : found) {
    bool overlaps = false;
    for (size_t k = 0; k < keywords.size(); ++k) {
      const float onset = keywords[k].first;
      if (d.start >= keywords[k].second || d.end <= onset) continue;
      overlaps = true;
      if (d.start < onset + kTone && d.end > onset + kTone) hit[k] = true;
    }
    if (!overlaps && d.start - false_start > 0.1f) {
      ++score.false_alarms;
      false_start = d.start;
    }
  }
  score.hits = static_cast<int>(std::count(hit.begin(), hit.end(), true));
  score.misses = static_cast<int>(keywords.size()) - score.hits;
  return score;
}

void BM_ToneKeywordDetection(benchmark::State& state) {
  const std::string mix_dir = KWS_TONE_MIX_DIR;
  const std::string name = kToneMixes[state.range(0)];
  const char* list = kToneLists[state.range(1)];
  std::ifstream in(mix_dir + "/mix_" + name + ".pcm", std::ios::binary);
  std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<float, float>> keywords;
  std::ifstream spans(mix_dir + "/keywords.txt");
  for (float a, b; spans >> a >> b;) keywords.emplace_back(a, b);
  if (pcm.empty() || keywords.empty()) {
    state.SkipWithError("tone keyword mix missing: build the kws_tone_mix target");
    return;
  }
  const std::string tone = std::string(KWS_KIT_DIR) + "/rec/tone";
  VksKwsRecognizer* rec = nullptr;
  VksKwsGrammar* grammar = nullptr;
  if (VksKwsRecognizer::Create(&rec, (tone + "/kwsr.cfg").c_str(), tone.c_str(), false) != 0 ||
      VksKwsGrammar::Create(&grammar, rec) != 0 || grammar->Compile(list, list == nullptr) != 0 ||
      rec->LoadGrammar(grammar, "main", nullptr, nullptr) != 0) {
    if (grammar != nullptr) (void)VksKwsGrammar::Destroy(&grammar);
    if (rec != nullptr) (void)VksKwsRecognizer::Destroy(&rec);
    state.SkipWithError("the kit's tone recognizer did not load");
    return;
  }
  std::vector<Detection> found;
  double cpu = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    found = Detect(rec, pcm);
    cpu += ThreadCpuSeconds() - t0;
  }
  const ToneScore score = Score(found, keywords);
  const int hits = score.hits, misses = score.misses, false_alarms = score.false_alarms;
  const double audio_s = static_cast<double>(pcm.size() / 2) / kRate;
  const double per_hour = 3600.0 / audio_s;
  state.counters["keywords"] = static_cast<double>(keywords.size());
  state.counters["hits"] = hits;
  state.counters["misses"] = misses;
  state.counters["false_alarms"] = false_alarms;
  state.counters["hits_per_h"] = hits * per_hour;
  state.counters["misses_per_h"] = misses * per_hour;
  state.counters["false_alarms_per_h"] = false_alarms * per_hour;
  Report(state, cpu, audio_s);
  const std::string snr = name == "clean" ? name : name + " dB SNR";
  std::printf(
      "tone keyword, %s, %s: %zu keywords, %d hits, %d misses, %d false alarms in %.0f s; "
      "per hour %.0f hits, %.0f misses, %.0f false alarms\n",
      kToneListNames[state.range(1)], snr.c_str(), keywords.size(), hits, misses, false_alarms,
      audio_s, hits * per_hour, misses * per_hour, false_alarms * per_hour);
  (void)VksKwsGrammar::Destroy(&grammar);
  (void)VksKwsRecognizer::Destroy(&rec);
}
BENCHMARK(BM_ToneKeywordDetection)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), benchmark::CreateDenseRange(0, 2, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace
