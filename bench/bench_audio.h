// Small helpers the audio benchmarks share: per-thread CPU time and 16-bit WAV input.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench_audio {

// CPU seconds of the calling thread: a benchmark's figure is its own work, not the machine's.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// 16-bit mono samples of a RIFF WAV file; empty when it cannot be read.
inline std::vector<short> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<short> out(n);
      std::memcpy(out.data(), bytes.data() + pos + 8, n * 2);
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace bench_audio
