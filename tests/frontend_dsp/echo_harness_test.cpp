// The linear echo chain on the speech scenes made at build time (make_echo_scenes.py):
// delay settling, echo reduction with and without the residual filter, near-end quality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "linear_echo_chain.h"
#include "support/temp_dir.h"

namespace {

// Stored microphone and reference scenes go block by block through a linear_echo::Chain, and the
// tests judge the delays, output and shifted reference that come back. ReadScene loads the PCM,
// RunChain gathers one run into a Result, and FarEnd and Erle limit the measurement to the time
// the far end speaks. The output lags the microphone by kLatency, so comparisons with the input
// add that shift, while the delays and tde_ref are used unshifted. The last test runs the separate
// harness program and compares its files with an in-process run.
constexpr int kRate = 16000;

// Joins byte pairs low byte first, whatever the host's byte order; an odd last byte is dropped. A
// file that cannot be opened records a failure but still returns an empty vector, so the caller
// runs on.
std::vector<int16_t> ReadScene(const std::string& name, const std::string& part) {
  const std::string path = std::string(FRONTEND_DSP_SCENES) + "/" + name + "_" + part + ".pcm";
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> x(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return x;
}

struct Result {
  std::vector<int16_t> out;      // kLatency samples late
  std::vector<int> delays;       // per block
  std::vector<int16_t> tde_ref;  // the reference as the delay estimator left it
};

// Builds a new chain for each call, so no adaptation carries over between runs. Samples after the
// last whole block are dropped, and ref must be at least as long as mic because both are read at
// the same offset.
Result RunChain(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref, bool pwfres) {
  linear_echo::Chain chain;
  linear_echo::ChainOptions options;
  options.pwfres = pwfres;
  EXPECT_EQ(chain.Init(options), 0);
  Result r;
  const size_t blocks = mic.size() / linear_echo::kBlock;
  // Sized before the loop because Process writes through pointers into these buffers.
  r.out.resize(blocks * linear_echo::kBlock);
  r.tde_ref.resize(r.out.size());
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * linear_echo::kBlock;
    r.delays.push_back(chain.Process(&mic[at], &ref[at], &r.out[at], nullptr, &r.tde_ref[at]));
  }
  return r;
}

// Samples up to the end of the far-end speech.
size_t FarEnd(const std::vector<int16_t>& ref) {
  // Trailing zeros count as silence, so an all-zero reference gives 0.
  size_t n = ref.size();
  while (n > 0 && ref[n - 1] == 0) --n;
  return n;
}

// Reads x[i + shift], so to + shift must not pass the end of x.
double Energy(const std::vector<int16_t>& x, size_t from, size_t to, size_t shift = 0) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i + shift]) * x[i + shift];
  return e;
}

// Echo reduction over [3 s, end of the far end): microphone against the aligned output.
double Erle(const std::vector<int16_t>& mic, const Result& r, size_t far_end) {
  // Leaves out the start, where the delay may still be settling: the delay test allows 2 s for
  // that.
  const size_t from = 3 * kRate;
  // Stops kLatency short of the end so that the shifted read stays inside r.out.
  const size_t to = std::min(far_end, r.out.size() - linear_echo::kLatency);
  return 10.0 * std::log10(Energy(mic, from, to) / Energy(r.out, from, to, linear_echo::kLatency));
}

TEST(LinearEchoHarness, DelaySettlesOnTheEchoPath) {
  // Echo delays in samples: 75, 125 and 250 ms at 16 kHz. The chain reports them as negative
  // numbers, hence the r.delays[b] + d below.
  for (int d : {1200, 2000, 4000}) {
    const std::string name = "echo_d" + std::to_string(d);
    const auto mic = ReadScene(name, "mic"), ref = ReadScene(name, "ref");
    const Result r = RunChain(mic, ref, true);
    const size_t far_blocks = FarEnd(ref) / linear_echo::kBlock;
    ASSERT_LE(far_blocks, r.delays.size());
    // Stays at far_blocks if no block comes within 2 samples of the delay; the later loop then has
    // nothing to count.
    size_t first = far_blocks;
    for (size_t b = 0; b < far_blocks; ++b)
      if (std::abs(r.delays[b] + d) <= 2) {
        first = b;
        break;
      }
    size_t off = 0, excursions = 0;
    for (size_t b = first; b < far_blocks; ++b) {
      const bool bad = std::abs(r.delays[b] + d) > 2;
      off += bad;
      // Counts runs of bad blocks by their first block. The b - 1 is never reached at b == first,
      // since that block is within tolerance and bad is false.
      excursions += bad && std::abs(r.delays[b - 1] + d) <= 2;
    }
    std::printf("D %d: settled after %.2f s of far-end speech; %zu of %zu later blocks off "
                "(%zu excursions)\n", d, first * 0.01, off, far_blocks - first, excursions);
    EXPECT_LE(first * linear_echo::kBlock, size_t(2 * kRate)) << "D " << d;
    // No tolerance here: the last far-end block must report the exact delay.
    EXPECT_EQ(r.delays[far_blocks - 1], -d) << "D " << d;
    // The read point of the estimator moves by its transform length per cycle, so frames
    // can straddle the ring's write point; the resulting ghost peak (D - 96 here) may win for
    // a cycle or two. It must stay rare.
    EXPECT_LE(off, (far_blocks - first) / 50) << "D " << d;
  }
}

TEST(LinearEchoHarness, EchoReduction) {
  const auto mic = ReadScene("echo_d1200", "mic"), ref = ReadScene("echo_d1200", "ref");
  const size_t far_end = FarEnd(ref);
  // Both runs use the same scene and differ only in pwfres, so the gap between the figures is the
  // residual filter's share.
  const double with = Erle(mic, RunChain(mic, ref, true), far_end);
  const double without = Erle(mic, RunChain(mic, ref, false), far_end);
  const auto tmic = ReadScene("long_tail", "mic"), tref = ReadScene("long_tail", "ref");
  const double tail = Erle(tmic, RunChain(tmic, tref, true), FarEnd(tref));
  std::printf("ERLE after 3 s: %.1f dB with the residual filter, %.1f dB without; "
              "long tail (RT60 150 ms): %.1f dB\n", with, without, tail);
  EXPECT_GE(with, 15.0);
  EXPECT_GE(without, 10.0);
  EXPECT_GT(with, without);
  EXPECT_GT(tail, 0.0);
}

TEST(LinearEchoHarness, NearEndPassesWithASilentReference) {
  const auto mic = ReadScene("near_only", "mic"), ref = ReadScene("near_only", "ref");
  const auto near = ReadScene("near_only", "near");
  const Result r = RunChain(mic, ref, true);
  const size_t n = r.out.size() - linear_echo::kLatency;
  double rr = 0, re = 0;
  for (size_t i = 0; i < n; ++i) {
    rr += double(near[i]) * near[i];
    re += double(near[i]) * r.out[i + linear_echo::kLatency];
  }
  // Least-squares gain of the output against the near end. A plain level change is thus not
  // counted as distortion: an output at half level gives a = 0.5, and t follows it.
  const double a = re / rr;
  double s = 0, e = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = a * near[i];
    s += t * t;
    e += (r.out[i + linear_echo::kLatency] - t) * (r.out[i + linear_echo::kLatency] - t);
  }
  const double sdr = 10.0 * std::log10(s / e);
  std::printf("near-end SI-SDR (against the near end %d samples late): %.1f dB\n",
              linear_echo::kLatency, sdr);
  EXPECT_GE(sdr, 25.0);
}

// The harness program gives what the chain gives (files in, files out).
TEST(LinearEchoHarness, ProgramWritesOutputAndDelays) {
  testing_support::TempDir dir;
  const std::string scenes = FRONTEND_DSP_SCENES;
  const std::string cmd = std::string(FRONTEND_DSP_HARNESS) + " --mic " + scenes +
                          "/echo_d2000_mic.pcm --ref " + scenes + "/echo_d2000_ref.pcm --out " +
                          dir.File("out.pcm") + " --delays " + dir.File("delays.txt") +
                          " --echo " + dir.File("echo.pcm") + " --tde-ref " +
                          dir.File("tde_ref.pcm");
  // Fatal on failure, because everything below reads the files this command writes.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto mic = ReadScene("echo_d2000", "mic"), ref = ReadScene("echo_d2000", "ref");
  const Result r = RunChain(mic, ref, true);
  std::ifstream out(dir.File("out.pcm"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // Equal sizes must be established first, or memcmp could read past the shorter buffer.
  ASSERT_EQ(bytes.size(), 2 * r.out.size());
  EXPECT_EQ(std::memcmp(bytes.data(), r.out.data(), bytes.size()), 0);
  std::ifstream delays(dir.File("delays.txt"));
  std::vector<int> d;
  for (int v; delays >> v;) d.push_back(v);
  EXPECT_EQ(d, r.delays);
  // Opened at the end, so tellg gives the file size; only the length of this output is checked.
  std::ifstream echo(dir.File("echo.pcm"), std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<size_t>(echo.tellg()), bytes.size());
  // The delayed reference: once the delay has settled, the far end D samples late.
  std::ifstream tde(dir.File("tde_ref.pcm"), std::ios::binary);
  std::vector<char> tb((std::istreambuf_iterator<char>(tde)), std::istreambuf_iterator<char>());
  ASSERT_EQ(tb.size(), bytes.size());
  EXPECT_EQ(std::memcmp(tb.data(), r.tde_ref.data(), tb.size()), 0);
  size_t same = 0, checked = 0;
  const size_t far_end = FarEnd(ref);
  // Starting at 6 s skips the settling and keeps i - 2000 in range: the first index read is 94000.
  for (size_t i = 6 * kRate; i < r.tde_ref.size() && i < far_end; ++i, ++checked)
    same += r.tde_ref[i] == ref[i - 2000];
  // The strict comparison also fails when nothing was checked, since 0 > 0 is false.
  EXPECT_GT(same, checked * 99 / 100);
  // An option without its value must make the program exit with an error.
  EXPECT_NE(std::system((std::string(FRONTEND_DSP_HARNESS) + " --mic 2>/dev/null").c_str()), 0);
}

}  // namespace
