// kws_posteriors: the phone posteriors a keyword recognizer hands its decoders, frame by
// frame, for checking an exported phone model against the net it was trained as.
//
//   kws_posteriors RES_DIR IN.wav OUT.f32
//
// RES_DIR is a resource folder in the keyword service's layout (ol_kws/ol_kwsr.cfg, kws/ with
// its keywords.json). The audio goes in as the keyword service feeds it, 20 ms a push. OUT.f32
// gets two little-endian int32 (frames, pdfs), then every frame's posteriors as float32.
// Exit status: 0 done, 1 usage, 2 the recognizer, a file or a frame's scores were refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_audio.h"
#include "common/engine_core/kwsr/kwsr_recognizer.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "kws_posteriors: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kws_posteriors RES_DIR IN.wav OUT.f32\n");
    return 1;
  }
  const std::string res = argv[1];
  quor::KwsrRecognizer rec(false);
  if (rec.Init(res + "/ol_kws/ol_kwsr.cfg", res + "/kws", false) != 0) {
    return Fail("the recognizer in " + res + " did not load");
  }
  std::ifstream list(res + "/kws/keywords.json");
  std::unique_ptr<quor::KwsrGraph> graph = rec.CompileGrammar(list);
  if (!graph || rec.LoadGrammar(graph.get(), "main", nullptr, nullptr) != 0 ||
      rec.BeginUtterance() != 0 || rec.scorer() == nullptr) {
    return Fail("the keyword list of " + res + " did not load");
  }
  const std::vector<short> pcm = bench_audio::ReadWav(argv[2]);
  if (pcm.empty()) return Fail(std::string("cannot read ") + argv[2]);

  quor::YNNAcousticModelScorer* scorer = rec.scorer();
  const int pdfs = scorer->NumPdfs();
  std::vector<float> out;
  int taken = 0;
  // A scorer keeps only its last window, so the frames are taken after every step, when a
  // step scores at most one window.
  auto take = [&]() {
    for (; taken < rec.FramesScored(); ++taken) {
      const float* column = scorer->GetFrameScores(taken);
      if (column == nullptr) return false;
      out.insert(out.end(), column, column + pdfs);
    }
    return true;
  };
  constexpr size_t kBlock = 320;  // samples: 20 ms
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    const size_t n = std::min(kBlock, pcm.size() - at);
    (void)rec.PushAudio(pcm.data() + at, n * sizeof(short), quor::QUOR_FE_PCM_16K_16BIT);
    (void)rec.ProcessAudio();
    if (!take()) return Fail("frame " + std::to_string(taken) + " has no scores");
  }
  // The front end's last frames, one full window first, then the rest.
  rec.front_end()->EndUtterance();
  (void)rec.ProcessAudio();
  if (!take()) return Fail("frame " + std::to_string(taken) + " has no scores");
  (void)rec.AdvanceDecoding(true);
  if (!take()) return Fail("frame " + std::to_string(taken) + " has no scores");
  (void)rec.EndUtterance();

  std::ofstream f(argv[3], std::ios::binary);
  const int32_t head[2] = {taken, pdfs};
  f.write(reinterpret_cast<const char*>(head), sizeof(head));
  f.write(reinterpret_cast<const char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(float)));
  return f.good() ? 0 : Fail(std::string("cannot write ") + argv[3]);
}
