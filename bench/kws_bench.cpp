// Keyword spotting on speech: the SDK's whole spotter (front end, phone network, CTC decoder,
// the resource folder's thresholds) beside pocketsphinx's keyphrase search (Debian's en-us
// model) on the same held-out audio: about ten minutes of read speech per wake phrase from the
// evaluation voices only, 40 occurrences of "hey computer" (or "hey veritalk") each followed
// by a question, among sentences with near misses ("computing", "commuters", "hay", "very",
// "talk" ...), in three scenes: quiet (-65 dBFS floor), street-like noise at 10 dB and babble
// at 10 dB (tools/kws/make_kws_speech_mix.py). The SDK's spotter is the keyword service's
// recognizer fed 20-ms blocks (front end, network, decoder, thresholds). A phrase is hit
// by a report whose start and end each lie within 100 ms of the phrase's (pocketsphinx's
// times are its keyphrase segment's frames); a further report of a hit phrase is a repeat
// (the recognizer reports a phrase from several windows, the service passes one on), a
// report elsewhere a false alarm, counted per hour of the audio outside the phrases.
// Counters: keywords, hits, hits_300ms (the hits when start and end may be 300 ms off: what
// the 100 ms rule costs a spotter), misses, repeats, false alarms, false alarms per hour and
// CPU seconds (every thread of the process) per second of audio ("cpu_per_audio_s").
//
// KWS_BENCH_MATERIAL=DIR measures on another folder of the same layout instead, e.g. a
// synthesiser family neither training nor evaluation used (make_kws_speech_mix.py --voices
// freetts); the thresholds stay those chosen on training voices. KWS_BENCH_RESOURCES=DIR
// runs the SDK's spotter on a candidate resource folder (the layout of the build's) instead;
// candidates are compared on held-out training voices (KWS_BENCH_MATERIAL, --voices held),
// since the evaluation voices judge only a finished, committed model, once.
//
// Thresholds come from training voices only: the SDK's from its resource folder (chosen by
// tools/kws/choose_threshold.py on training-voice material), pocketsphinx's kws_threshold from
// a grid run here on the same kind of material spoken by training voices (1e-50 to 1e-5 in
// steps of five decades over the first 200 s of each scene; the highest recall at no more
// than 1 false alarm per hour in quiet and 3 per hour in noise).
//
// CPU per second of audio with no detection scoring (BM_SpotterCpuPerAudioSecond): both
// spotters on the same two minutes of audio, several runs each.
//
// False alarms on an hour of real recorded music and speech (BM_RealHourFalseAlarms, when the
// kws_real_hour target has written it): every report is one, per hour of the whole recording.
//
// Detection on tone keywords (when the keyword test kit is built): the kit's tone recognizer
// (tones a then b make "A B") over 60 s of espeak-ng speech with a tone keyword in the pause
// after each sentence, clean and with sox pink noise at 40, 30, 20, 10 and 5 dB
// (make_kws_tone_mix.py), at the kit list's threshold and two looser ones.

#include <benchmark/benchmark.h>
#include <pocketsphinx.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "tools/kws/kws_spot.h"
#if defined(KWS_KIT_DIR) && defined(KWS_TONE_MIX_DIR)
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"
#endif

namespace {

using bench_audio::ReadWav;
using bench_audio::ThreadCpuSeconds;

constexpr int kRate = 16000;

void Report(benchmark::State& state, double cpu, double audio_s) {
  state.counters["cpu_per_audio_s"] = cpu / (audio_s * static_cast<double>(state.iterations()));
  state.counters["audio_s"] = audio_s;
}

#if defined(KWS_SPEECH_EVAL_DIR) && defined(KWS_SPEECH_TUNE_DIR)

const char* const kPhrases[] = {"hey_computer", "hey_veritalk"};
const char* const kPhraseText[] = {"hey computer", "hey veritalk"};
const char* const kScenes[] = {"quiet", "street10", "babble10"};
const char* const kSpotters[] = {"veritalk", "pocketsphinx", "veritalk"};

std::vector<std::pair<float, float>> Truth(const std::string& dir, const std::string& phrase) {
  std::vector<std::pair<float, float>> spans;
  std::ifstream in(dir + "/" + phrase + "_truth.txt");
  for (float a, b; in >> a >> b;) spans.emplace_back(a, b);
  return spans;
}

// Pocketsphinx keyphrase search over one live utterance, the audio fed in 10 ms blocks. Its
// keyphrase segments' frames count 10 ms from the start of the stream, and only while its
// voice detector is off (with it on, the frames it drops would not be counted), hence
// -remove_silence no. The detections are read once the utterance ends: the search merges a
// phrase's overlapping hypotheses into one.
std::vector<kws_spot::Detection> Pocketsphinx(const std::vector<short>& x, const char* phrase,
                                              const char* threshold, double* cpu) {
  const std::string model = POCKETSPHINX_MODEL_DIR;
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-dict",
                  (model + "/cmudict-en-us.dict").c_str(), "-keyphrase", phrase, "-kws_threshold",
                  threshold, "-remove_silence", "no", "-logfn", "/dev/null", nullptr);
  ps_decoder_t* ps = config != nullptr ? ps_init(config) : nullptr;
  std::vector<kws_spot::Detection> found;
  if (ps == nullptr) {
    if (config != nullptr) cmd_ln_free_r(config);
    *cpu = -1.0;
    return found;
  }
  constexpr size_t kBlock = kRate / 100;
  const double t0 = ThreadCpuSeconds();
  ps_start_utt(ps);
  for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
    ps_process_raw(ps, x.data() + i, kBlock, FALSE, FALSE);
  }
  ps_end_utt(ps);
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (word == nullptr || std::strcmp(word, phrase) != 0) continue;
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    found.push_back(
        {static_cast<float>(first) / 100.0f, static_cast<float>(last + 1) / 100.0f, 0.0f, phrase});
  }
  *cpu = ThreadCpuSeconds() - t0;
  std::sort(
      found.begin(), found.end(),
      [](const kws_spot::Detection& a, const kws_spot::Detection& b) { return a.start < b.start; });
  ps_free(ps);
  cmd_ln_free_r(config);
  return found;
}

struct SpeechScore {
  int hits = 0;
  int misses = 0;
  int repeats = 0;
  int false_alarms = 0;
  double phrase_s = 0.0;  // seconds of audio inside the phrases
};

// A report hits a phrase when its start and end each lie within `slack` (100 ms) of the
// phrase's; a further report of a hit phrase is a repeat (the host would wake twice); a report
// that overlaps no phrase (widened by the same slack) is a false alarm, once: reports of it
// starting within 50 ms of its start are one keyword to the keyword service, one wake. A
// report that overlaps a phrase without matching it is neither: the phrase stays missed
// unless another report hits.
SpeechScore ScoreSpeech(std::vector<kws_spot::Detection> found,
                        const std::vector<std::pair<float, float>>& truth, float slack = 0.1f) {
  const float kSlack = slack;
  constexpr float kSameKeyword = 0.05f;
  // Reports come in the order they were made; a later one may start earlier. By start, the
  // reports of one false alarm lie together, as the threshold chooser takes them.
  std::stable_sort(
      found.begin(), found.end(),
      [](const kws_spot::Detection& a, const kws_spot::Detection& b) { return a.start < b.start; });
  SpeechScore score;
  std::vector<int> reports(truth.size(), 0);
  float false_start = -1e9f;
  for (const kws_spot::Detection& d : found) {
    bool near = false;
    for (size_t k = 0; k < truth.size(); ++k) {
      if (d.start < truth[k].second + kSlack && d.end > truth[k].first - kSlack) near = true;
      if (std::fabs(d.start - truth[k].first) <= kSlack &&
          std::fabs(d.end - truth[k].second) <= kSlack) {
        ++reports[k];
      }
    }
    if (!near && std::fabs(d.start - false_start) > kSameKeyword) {
      ++score.false_alarms;
      false_start = d.start;
    }
  }
  for (size_t k = 0; k < truth.size(); ++k) {
    score.hits += reports[k] > 0 ? 1 : 0;
    score.repeats += reports[k] > 1 ? reports[k] - 1 : 0;
    score.phrase_s += truth[k].second - truth[k].first;
  }
  score.misses = static_cast<int>(truth.size()) - score.hits;
  return score;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// pocketsphinx's threshold for a phrase, chosen on training-voice material (the first 200 s
// of each scene): the grid value with the most hits at no more than 1 false alarm per hour in
// quiet and 3 in noise wins, else the one with fewest alarms. One search at a time:
// pocketsphinx keeps global state.
std::string PocketsphinxThreshold(int phrase) {
  static std::map<int, std::string> chosen;
  auto it = chosen.find(phrase);
  if (it != chosen.end()) return it->second;
  const std::string dir = KWS_SPEECH_TUNE_DIR;
  constexpr float kTuneSeconds = 200.0f;
  std::vector<std::pair<float, float>> truth;
  for (const auto& span : Truth(dir, kPhrases[phrase])) {
    if (span.second <= kTuneSeconds) truth.push_back(span);
  }
  std::vector<std::vector<short>> audio;
  for (const char* scene : kScenes) {
    std::vector<short> x = ReadWav(dir + "/" + kPhrases[phrase] + "_" + scene + ".wav");
    if (x.size() > static_cast<size_t>(kTuneSeconds * kRate)) {
      x.resize(static_cast<size_t>(kTuneSeconds * kRate));
    }
    audio.push_back(std::move(x));
  }
  const std::vector<std::string> grid = {"1e-50", "1e-45", "1e-40", "1e-35", "1e-30",
                                         "1e-25", "1e-20", "1e-15", "1e-10", "1e-5"};
  std::vector<int> hits(grid.size(), 0), alarms(grid.size(), 0);
  std::vector<bool> within(grid.size(), true);
  for (size_t g = 0; g < grid.size(); ++g) {
    for (size_t s = 0; s < audio.size(); ++s) {
      double cpu = 0.0;
      const SpeechScore score =
          ScoreSpeech(Pocketsphinx(audio[s], kPhraseText[phrase], grid[g].c_str(), &cpu), truth);
      const double hours = (static_cast<double>(audio[s].size()) / kRate - score.phrase_s) / 3600.0;
      hits[g] += score.hits;
      alarms[g] += score.false_alarms;
      if (score.false_alarms / hours > (s == 0 ? 1.0 : 3.0)) within[g] = false;
    }
  }
  size_t best = 0;
  bool any = false;
  for (size_t g = 0; g < grid.size(); ++g) {
    if (within[g] && (!any || hits[g] > hits[best])) {
      best = g;
      any = true;
    }
  }
  if (!any) {
    for (size_t g = 1; g < grid.size(); ++g) {
      if (alarms[g] < alarms[best]) best = g;
    }
  }
  std::printf(
      "pocketsphinx \"%s\": kws_threshold %s chosen on training voices (%d hits, %d "
      "false alarms over the three scenes)\n",
      kPhraseText[phrase], grid[best].c_str(), hits[best], alarms[best]);
  // Where pocketsphinx puts the phrases it finds in the quiet training-voice scene, beside
  // where they are, at the grid value that found the most: its segment frames are read as
  // times only if the two agree.
  const size_t most =
      static_cast<size_t>(std::max_element(hits.begin(), hits.end()) - hits.begin());
  double cpu = 0.0;
  int shown = 0;
  for (const kws_spot::Detection& d :
       Pocketsphinx(audio[0], kPhraseText[phrase], grid[most].c_str(), &cpu)) {
    for (const auto& span : truth) {
      if (shown < 8 && d.start < span.second && d.end > span.first) {
        std::printf(
            "pocketsphinx \"%s\" quiet, training voices, kws_threshold %s: segment "
            "%.2f-%.2f s, phrase %.2f-%.2f s\n",
            kPhraseText[phrase], grid[most].c_str(), d.start, d.end, span.first, span.second);
        ++shown;
      }
    }
  }
  std::fflush(stdout);
  chosen[phrase] = grid[best];
  return grid[best];
}

// Runs spotter 0 or 2 (the SDK's, on the default resources or KWS_BENCH_RESOURCES, with the
// host's `list`) or 1 (pocketsphinx at its training-voice threshold) over `x`, every
// benchmark iteration; false (the state skipped) when it could not load.
bool RunSpotter(benchmark::State& state, int spotter, int phrase, const std::string& list,
                const std::vector<short>& x, std::vector<kws_spot::Detection>* found,
                double* cpu, std::string* setting) {
  if (spotter != 1) {
    const char* candidate = std::getenv("KWS_BENCH_RESOURCES");
    kws_spot::Spotter spot(candidate != nullptr && *candidate != '\0' ? candidate
                                                                       : KWS_SPEECH_RESOURCES,
                           list);
    if (!spot.ok()) {
      state.SkipWithError("the default keyword resources did not load");
      return false;
    }
    for (auto _ : state) {
      const double t0 = ProcessCpuSeconds();
      *found = spot.Run(x);
      *cpu += ProcessCpuSeconds() - t0;
    }
    *setting = spotter == 2 ? "folder's threshold, end +0.1 s" : "resource folder's threshold";
    return true;
  }
  const std::string threshold = PocketsphinxThreshold(phrase);
  for (auto _ : state) {
    double c = 0.0;
    *found = Pocketsphinx(x, kPhraseText[phrase], threshold.c_str(), &c);
    if (c < 0) {
      state.SkipWithError("pocketsphinx could not load its en-us model");
      return false;
    }
    *cpu += c;
  }
  *setting = "kws_threshold " + threshold;
  return true;
}

void BM_SpeechKeyword(benchmark::State& state) {
  const int spotter = static_cast<int>(state.range(0));
  const int phrase = static_cast<int>(state.range(1));
  const std::string scene = kScenes[state.range(2)];
  // Another folder of the same layout in place of the evaluation voices' (a synthesiser
  // family the model never heard: make_kws_speech_mix.py --voices freetts).
  const char* material = std::getenv("KWS_BENCH_MATERIAL");
  const std::string dir =
      material != nullptr && *material != '\0' ? material : KWS_SPEECH_EVAL_DIR;
  const std::vector<short> x = ReadWav(dir + "/" + kPhrases[phrase] + "_" + scene + ".wav");
  const std::vector<std::pair<float, float>> truth = Truth(dir, kPhrases[phrase]);
  if (x.empty() || truth.empty()) {
    state.SkipWithError("keyword speech missing: build the kws_speech_mix target");
    return;
  }
  std::vector<kws_spot::Detection> found;
  double cpu = 0.0;
  std::string setting;
  std::string list;
  if (spotter != 1) {
    // The default resources; "hey computer" is a host's list without a threshold of its own.
    // The recognizer the keyword service runs, fed as the service feeds it: the service stops
    // spotting after a wake until its host restarts it, so one round over the recording would
    // hide every phrase after the first.
    // The third spotter is the same with the host's list moving the reported end 100 ms later
    // (endtime_offset): a CTC phone peaks before it ends, most of all a long last vowel. On
    // training voices 0.1 s brought "hey computer" (ending in a vowel) within the rule most
    // often while "hey veritalk" (ending in a stop) kept every phrase; 0.16 s lost most of those.
    if (phrase == 0) list = R"({"word_list":[{"name":"hey computer","is_main":true}]})";
    if (spotter == 2) {
      list = std::string(R"({"word_list":[{"name":")") +
             (phrase == 0 ? "hey computer" : "hey veritalk") +
             R"(","is_main":true,"endtime_offset":0.1}]})";
    }
  }
  if (!RunSpotter(state, spotter, phrase, list, x, &found, &cpu, &setting)) return;
  const SpeechScore score = ScoreSpeech(found, truth);
  // What the 100 ms rule costs: the hits when start and end may be 300 ms off.
  const SpeechScore loose = ScoreSpeech(found, truth, 0.3f);
  const double audio_s = static_cast<double>(x.size()) / kRate;
  const double per_hour = 3600.0 / (audio_s - score.phrase_s);  // of audio outside the phrases
  state.counters["keywords"] = static_cast<double>(truth.size());
  state.counters["hits"] = score.hits;
  state.counters["misses"] = score.misses;
  state.counters["hits_300ms"] = loose.hits;
  state.counters["repeats"] = score.repeats;
  state.counters["false_alarms"] = score.false_alarms;
  state.counters["false_alarms_per_h"] = score.false_alarms * per_hour;
  Report(state, cpu, audio_s);
  std::printf(
      "%-12s \"%s\" %-8s (%s): %d/%zu hits (%d within 300 ms), %d misses, %d repeats, "
      "%d false alarms in %.0f s (%.1f per hour outside the phrases), CPU %.1f ms per "
      "second of audio\n",
      kSpotters[spotter], kPhraseText[phrase], scene.c_str(), setting.c_str(), score.hits,
      truth.size(), loose.hits, score.misses, score.repeats, score.false_alarms, audio_s,
      score.false_alarms * per_hour,
      1000.0 * cpu / (audio_s * static_cast<double>(state.iterations())));
  std::fflush(stdout);
}
BENCHMARK(BM_SpeechKeyword)
    ->ArgNames({"spotter", "phrase", "scene"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// CPU per second of audio alone, both spotters on the same audio: the first 120 s of the
// training voices' quiet "hey computer" scene, the SDK's spotter with the host list of
// BM_SpeechKeyword and pocketsphinx at a fixed kws_threshold (its search costs the same at any
// threshold, and nothing is scored here). Every iteration is a whole run; "cpu_ms_per_audio_s"
// is CPU milliseconds per second of audio (the SDK's: every thread of the process). Run it
// pinned to one quiet core, e.g. taskset -c 7 bench_kws_bench --benchmark_filter=SpotterCpu.
void BM_SpotterCpuPerAudioSecond(benchmark::State& state) {
  const int spotter = static_cast<int>(state.range(0));
  constexpr size_t kSeconds = 120;
  std::vector<short> x =
      ReadWav(std::string(KWS_SPEECH_TUNE_DIR) + "/" + kPhrases[0] + "_" + kScenes[0] + ".wav");
  if (x.empty()) {
    state.SkipWithError("keyword speech missing: build the kws_speech_mix target");
    return;
  }
  x.resize(std::min(x.size(), kSeconds * kRate));
  double cpu = 0.0;
  if (spotter == 0) {
    kws_spot::Spotter spot(KWS_SPEECH_RESOURCES,
                           R"({"word_list":[{"name":"hey computer","is_main":true}]})");
    if (!spot.ok()) {
      state.SkipWithError("the default keyword resources did not load");
      return;
    }
    for (auto _ : state) {
      const double t0 = ProcessCpuSeconds();
      const std::vector<kws_spot::Detection> found = spot.Run(x);
      cpu += ProcessCpuSeconds() - t0;
      benchmark::DoNotOptimize(found.data());
    }
  } else {
    for (auto _ : state) {
      double c = 0.0;
      const std::vector<kws_spot::Detection> found =
          Pocketsphinx(x, kPhraseText[0], "1e-20", &c);
      if (c < 0) {
        state.SkipWithError("pocketsphinx could not load its en-us model");
        return;
      }
      cpu += c;
      benchmark::DoNotOptimize(found.data());
    }
  }
  const double audio_s = static_cast<double>(x.size()) / kRate;
  state.SetLabel(spotter == 0 ? "veritalk" : "pocketsphinx");
  state.counters["cpu_ms_per_audio_s"] =
      1000.0 * cpu / (audio_s * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SpotterCpuPerAudioSecond)
    ->ArgName("spotter")
    ->DenseRange(0, 1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

#if defined(KWS_REAL_HOUR_WAV)

// False alarms on an hour of real recorded music and speech prompts (make_kws_real_hour.py):
// neither phrase is in it, so every report is one; reports starting within 50 ms of each other
// are one wake, as on the speech above. Same thresholds as there; nothing is chosen here.
void BM_RealHourFalseAlarms(benchmark::State& state) {
  const int spotter = static_cast<int>(state.range(0));
  const int phrase = static_cast<int>(state.range(1));
  const std::vector<short> x = ReadWav(KWS_REAL_HOUR_WAV);
  if (x.empty()) {
    state.SkipWithError("real recordings missing: build the kws_real_hour target");
    return;
  }
  std::vector<kws_spot::Detection> found;
  double cpu = 0.0;
  std::string setting;
  const std::string list =
      phrase == 0 ? R"({"word_list":[{"name":"hey computer","is_main":true}]})" : "";
  if (!RunSpotter(state, spotter, phrase, list, x, &found, &cpu, &setting)) return;
  const SpeechScore score = ScoreSpeech(found, {});
  const double audio_s = static_cast<double>(x.size()) / kRate;
  state.counters["false_alarms"] = score.false_alarms;
  state.counters["false_alarms_per_h"] = score.false_alarms * 3600.0 / audio_s;
  Report(state, cpu, audio_s);
  std::printf(
      "%-12s \"%s\" real music and speech (%s): %d false alarms in %.0f s (%.1f per hour), "
      "CPU %.1f ms per second of audio\n",
      kSpotters[spotter], kPhraseText[phrase], setting.c_str(), score.false_alarms, audio_s,
      score.false_alarms * 3600.0 / audio_s,
      1000.0 * cpu / (audio_s * static_cast<double>(state.iterations())));
  for (const kws_spot::Detection& d : found) {
    std::printf("  report at %.2f-%.2f s\n", d.start, d.end);
  }
  std::fflush(stdout);
}
BENCHMARK(BM_RealHourFalseAlarms)
    ->ArgNames({"spotter", "phrase"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#endif

#endif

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
