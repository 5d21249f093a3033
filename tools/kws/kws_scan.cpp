// kws_scan: every detection of a keyword recognizer over WAV files, for choosing thresholds.
//
//   kws_scan RES_DIR LIST_JSON|- IN.wav...
//
// RES_DIR is a resource folder in the keyword service's layout; "-" takes its own
// kws/keywords.json. Prints one line per detection: "<file> <start s> <end s> <score> <keyword>".
// Exit status: 0 done, 1 usage, 2 the recognizer or a file was refused.
#include <cstdio>
#include <string>

#include "bench/bench_audio.h"
#include "tools/kws/kws_spot.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kws_scan RES_DIR LIST_JSON|- IN.wav...\n");
    return 1;
  }
  const std::string list = std::string(argv[2]) == "-" ? std::string() : argv[2];
  kws_spot::Spotter spotter(argv[1], list);
  if (!spotter.ok()) {
    std::fprintf(stderr, "kws_scan: the recognizer in %s did not load\n", argv[1]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::vector<short> pcm = bench_audio::ReadWav(argv[i]);
    if (pcm.empty()) {
      std::fprintf(stderr, "kws_scan: cannot read %s\n", argv[i]);
      return 2;
    }
    for (const kws_spot::Detection& d : spotter.Run(pcm)) {
      std::printf("%s %.3f %.3f %.5f %s\n", argv[i], d.start, d.end, d.score, d.keyword.c_str());
    }
  }
  return 0;
}
