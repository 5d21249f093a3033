// Feature front end: FE_MFCC_0+P (filterbank, MFCC with energy, 5+5 context) on 60 s of
// 16 kHz espeak-ng speech, pushed in 100 ms blocks with the frames popped as they come. The
// numpy float64 reference is timed on the same audio in the same run
// (bench/fe_bench_numpy.py), and the summary gives both in CPU seconds per second of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "convsdk/utils/log.h"

namespace {

// Times a feature front end on one minute of generated speech and prints its CPU cost beside that
// of a numpy script on the same file. The audio is made once, on first use, and cached in static
// locals that the benchmark, the numpy run and the final cleanup share. A custom reporter collects
// the measured runs while the library prints them, and main turns their median into CPU seconds
// per second of audio. This length must match what the script generates, because both results are
// divided by it.
constexpr double kAudioSeconds = 60.0;

std::string Script() { return std::string(VERITALK_SOURCE_DIR) + "/bench/fe_bench_numpy.py"; }

// The first call creates a private temporary folder and has the Python script write the audio
// there; later calls return the same path. Failure aborts the process, since nothing can be
// measured without the audio.
const std::string& AudioPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fe_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    const std::string p = std::string(dir) + "/speech60.raw";
    const std::string cmd = std::string(VERITALK_PYTHON) + " " + Script() + " make " + p;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> samples = [] {
    std::ifstream is(AudioPath(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    // Halving the byte count drops an odd trailing byte, so the copy below covers whole samples
    // only.
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }();
  return samples;
}

// Runs one complete utterance and returns the number of frames popped. A block is 1600 samples, or
// 3200 bytes, because PushAudio is given a byte count; the last block may be shorter.
int RunOnce(quor::FrontendPipeline& fe, quor::ynnFloatRuntimeMatrix& out) {
  const auto& audio = Audio();
  int frames = 0;
  fe.BeginUtterance();
  for (size_t at = 0; at < audio.size(); at += 1600) {
    const size_t n = std::min<size_t>(1600, audio.size() - at);
    fe.PushAudio(audio.data() + at, static_cast<int>(2 * n), quor::QUOR_FE_PCM_16K_16BIT);
    frames += fe.PopNFrames(fe.NumFrames(), out);
  }
  fe.EndUtterance();
  // Ending the utterance can release frames that were still waiting for later context, so one more
  // pop is needed to count them.
  frames += fe.PopNFrames(fe.NumFrames(), out);
  return frames;
}

// The pipeline is initialised once, outside the timing, and reused for each utterance. The rate
// counter shows how much audio one CPU second handles: 60 s processed in 30 ms of CPU gives 2000.
void BM_FrontEndMfcc0Context(benchmark::State& state) {
  quor::FrontendPipeline fe("");
  if (fe.Init("--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_0+P\n", "", false) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  quor::ynnFloatRuntimeMatrix out;
  int frames = 0;
  for (auto _ : state) {
    frames = RunOnce(fe, out);
    benchmark::DoNotOptimize(out.data_);
  }
  state.counters["frames"] = frames;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FrontEndMfcc0Context)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Repetitions also report aggregates (mean, stddev, cv): only measured runs count, and the
    // summary takes their median.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The adjusted time is per iteration and in the benchmark's own unit. Dividing by 1e3
        // gives seconds only while the benchmark is registered in milliseconds.
        measured.push_back(run.GetAdjustedCPUTime() / 1e3);  // ms
      }
    }
  }
  // Sorts the collected runs in place and takes the middle one; with an even count that is the
  // upper of the two, such as the third of four. Without a measured run, for example when a filter
  // excludes the benchmark, it returns 0.
  double CpuSeconds() {
    if (measured.empty()) return 0.0;
    std::sort(measured.begin(), measured.end());
    return measured[measured.size() / 2];
  }
  std::vector<double> measured;
};

// Reads the script's output line by line and keeps the number after numpy_cpu_s. Other lines leave
// the value untouched, so it stays 0 if the script cannot run or prints no such line.
double NumpySeconds() {
  const std::string cmd = std::string(VERITALK_PYTHON) + " " + Script() + " time " + AudioPath();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0.0;
  char line[256];
  double s = 0.0;
  while (std::fgets(line, sizeof(line), p)) std::sscanf(line, "numpy_cpu_s %lf", &s);
  pclose(p);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Generates and loads the audio now, so that this work does not fall into the first timed
  // iteration.
  Audio();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.CpuSeconds() / kAudioSeconds;
  const double numpy = NumpySeconds() / kAudioSeconds;
  std::printf("\nFE_MFCC_0+P, 60 s of 16 kHz speech, CPU seconds per second of audio:\n");
  std::printf("  front end %.6f   numpy reference %.6f   numpy / front end %.1fx (target >= 1)\n",
              ours, numpy, ours > 0 ? numpy / ours : 0.0);
  benchmark::Shutdown();
  const std::string audio = AudioPath();
  // The file has to go first, because rmdir removes only an empty folder.
  std::remove(audio.c_str());
  rmdir(audio.substr(0, audio.rfind('/')).c_str());  // the mkdtemp folder
  return 0;
}
