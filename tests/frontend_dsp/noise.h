#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// Gaussian noise at 16 bits, the same samples for the same seed.
inline std::vector<int16_t> NoisePcm16(size_t n, uint32_t seed, double amp = 3000.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, amp);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(g(rng)))));
  return x;
}
