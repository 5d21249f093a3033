// kws_posteriors: the phone posteriors a keyword recognizer hands its CTC window decoder,
// frame by frame, for checking an exported phone model against the net it was trained as.
//
//   kws_posteriors RES_DIR IN.wav OUT.f32
//
// RES_DIR is a resource folder in the keyword service's layout (ol_kws/ol_kwsr.cfg with the
// ctc-win decoder, kws/ with its keywords.json). The audio goes in as the keyword service
// feeds it, 20 ms a push. OUT.f32 gets two little-endian int32 (frames, pdfs), then every
// frame's posteriors as float32.
// Exit status: 0 done, 1 usage, 2 the recognizer, a file or a frame's scores were refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_audio.h"
#include "common/engine_core/kwsr/ctc_win_decoder.h"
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
      rec.BeginUtterance() != 0) {
    return Fail("the keyword list of " + res + " did not load");
  }
  const auto* decoder = dynamic_cast<const quor::CtcWinDecoder*>(rec.FirstDecoder());
  if (decoder == nullptr) return Fail("the recognizer in " + res + " has no CTC window decoder");
  const std::vector<short> pcm = bench_audio::ReadWav(argv[2]);
  if (pcm.empty()) return Fail(std::string("cannot read ") + argv[2]);

  const int pdfs = decoder->NumPdfs();
  std::vector<float> out;
  int taken = 0;
  // The decoder holds the last 200 frames; a step hands it far fewer.
  auto take = [&]() {
    for (; taken < rec.FramesScored(); ++taken) {
      const float* column = decoder->HeldScores(taken);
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
    if (!take()) return Fail("frame " + std::to_string(taken) + " was not scored");
  }
  (void)rec.EndUtterance();
  if (!take()) return Fail("frame " + std::to_string(taken) + " was not scored");

  std::ofstream f(argv[3], std::ios::binary);
  const int32_t head[2] = {taken, pdfs};
  f.write(reinterpret_cast<const char*>(head), sizeof(head));
  f.write(reinterpret_cast<const char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(float)));
  return f.good() ? 0 : Fail(std::string("cannot write ") + argv[3]);
}
