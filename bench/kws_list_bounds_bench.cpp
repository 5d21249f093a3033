// The keyword spotter's cost for host lists at the list bounds (1000 phrases of 32 lexicon
// words) beside the resource folder's one phrase: the whole recognizer (front end, phone
// network, CTC window decoder) on the build's default resources, fed 20-ms blocks of speech
// in evaluation voices (the keyword tests' no_wake.pcm, the first minute).
// Counters: CPU seconds of the calling thread per second of audio ("cpu_per_audio_s"; 1 is
// real time on one core), the process's peak resident set in MB ("peak_rss_mb", meaningful
// with one benchmark per run: --benchmark_filter=...) and the detections.
// Lists at the bounds:
//   lexicon_order  phrase i is the lexicon's words 32i .. 32i + 31 (letters only, as the
//                  lexicon orders them): 139 to 392 phones, most longer than the decoder holds;
//   N phones       32 lexicon words of N phones each, taken in turn (32 N phones a phrase;
//                  those up to 200 fit the decoder's history and are aligned).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "tools/kws/kws_spot.h"

namespace {

using bench_audio::ThreadCpuSeconds;

const std::string kRes = KWS_LIST_RESOURCES;
const std::string kSpeech = KWS_LIST_SPEECH_DIR;
constexpr size_t kAudioSamples = 60 * 16000;

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

// The lexicon's words of letters only, in its order, with their phone counts.
std::vector<std::pair<std::string, int>> LexiconWords() {
  std::vector<std::pair<std::string, int>> words;
  std::ifstream lexicon(kRes + "/kws/lexicon.txt");
  for (std::string line; std::getline(lexicon, line);) {
    const std::string word = line.substr(0, line.find(' '));
    if (word.empty() || word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
      continue;
    }
    int phones = 0;
    for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) {
      if (at + 1 < line.size() && line[at + 1] != ' ') ++phones;
    }
    if (words.empty() || words.back().first != word) words.emplace_back(word, phones);
  }
  return words;
}

// kMaxKeywords phrases of kMaxKeywordWords words; phones 0: lexicon order, else only words of
// that many phones (taken in turn). Empty when the lexicon has too few.
std::string BoundsList(int phones) {
  using convsdk::limits::kMaxKeywordWords;
  using convsdk::limits::kMaxKeywords;
  std::vector<std::string> words;
  for (const auto& w : LexiconWords()) {
    if (phones == 0 || w.second == phones) words.push_back(w.first);
  }
  if (words.empty() || (phones == 0 && words.size() < kMaxKeywords * kMaxKeywordWords)) return "";
  std::string list = R"({"word_list":[)";
  size_t next = 0;
  for (size_t k = 0; k < kMaxKeywords; ++k) {
    list += (k > 0 ? R"(,{"name":")" : R"({"name":")");
    for (size_t i = 0; i < kMaxKeywordWords; ++i) {
      list += (i > 0 ? " " : "") + words[next++ % words.size()];
    }
    list += R"("})";
  }
  return list + "]}";
}

std::vector<short> Speech() {
  std::ifstream in(kSpeech + "/no_wake.pcm", std::ios::binary);
  std::vector<short> pcm(kAudioSamples);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  pcm.resize(static_cast<size_t>(in.gcount()) / 2);
  return pcm;
}

// range(0): -1 the folder's own phrase, 0 lexicon order, N > 0 words of N phones.
void BM_KwsSpotterListBounds(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
  const int kind = static_cast<int>(state.range(0));
  const std::string list = kind < 0 ? "" : BoundsList(kind);
  state.SetLabel(kind < 0 ? "folder's one phrase"
                          : kind == 0 ? "1000 x 32 words, lexicon order"
                                      : "1000 x 32 words of " + std::to_string(kind) + " phones");
  if (kind >= 0 && list.empty()) {
    state.SkipWithError("the lexicon has too few such words");
    return;
  }
  const std::vector<short> pcm = Speech();
  if (pcm.size() < kAudioSamples) {
    state.SkipWithError("no speech (the tests' build writes it)");
    return;
  }
  kws_spot::Spotter spot(kRes, list);
  if (!spot.ok()) {
    state.SkipWithError("the list does not compile");
    return;
  }
  double cpu = 0.0;
  size_t found = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuSeconds();
    found = spot.Run(pcm).size();
    cpu += ThreadCpuSeconds() - cpu0;
  }
  const double audio_s = static_cast<double>(pcm.size()) / 16000.0;
  state.counters["cpu_per_audio_s"] = cpu / (audio_s * static_cast<double>(state.iterations()));
  state.counters["peak_rss_mb"] = PeakRssMb();
  state.counters["detections"] = static_cast<double>(found);
}
// The one phrase costs little: ten rounds for a steady figure.
BENCHMARK(BM_KwsSpotterListBounds)->Arg(-1)->Iterations(10)->Unit(benchmark::kSecond);
BENCHMARK(BM_KwsSpotterListBounds)
    ->Arg(0)
    ->DenseRange(1, 6)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
