/*
 * Gives the detector tests their fixture paths, all below VAD_FIXTURES, and synthetic 16 kHz audio
 * made of silence and a 440 Hz tone.
 */
#ifndef TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_UTIL_H_
#define TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vad_test {

inline std::string Fixture(const std::string& name) { return std::string(VAD_FIXTURES) + "/" + name; }
inline std::string Cfg() { return Fixture("ol_vad/ol_vad.cfg"); }

// Silence with loud tone stretches [from, to) in samples, `total` samples long.
inline std::vector<short> ToneAudio(size_t total, const std::vector<std::pair<size_t, size_t>>& on) {
  std::vector<short> x(total, 0);
  for (const auto& r : on) {
    // A stretch reaching past `total` is cut there. The sine's phase counts from sample 0, not
    // from the stretch's start.
    for (size_t i = r.first; i < r.second && i < total; ++i) {
      x[i] = static_cast<short>(10000 * std::sin(2 * 3.14159265358979 * 440.0 * i / 16000.0));
    }
  }
  return x;
}

}  // namespace vad_test

#endif  // TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_UTIL_H_
