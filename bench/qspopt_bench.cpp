// QspOpt kernels and the residual-echo mask stage:
//  - the fixed-size real FFTs against KISS FFT plans of the same size;
//  - float, half and 8-bit mat-vec at the trained mask's shapes (240 -> 128, 128 -> 642) against
//    a plain loop, and the float one against OpenBLAS cblas_sgemv (one thread) when available;
//  - the AES stage (NN-mask with "mindaes.bin" and its float export, three channels, two
//    outputs) in milliseconds of CPU per second of 16 kHz audio.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include <time.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "frontend_dsp/FeKissFft.h"
#include "frontend_dsp/QspNNmask.h"
#include "frontend_dsp/QspOptFft.h"
#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptNet.h"
}

#ifdef QSP_BENCH_OPENBLAS
#include <cblas.h>
// Times transform and matrix-vector kernels against reference implementations, then runs the whole
// mask stage on synthetic noise. A mat-vec benchmark builds a Shapes from its two arguments,
// converts it to half or 8-bit form where needed, loops over one kernel and reports the rate
// through SetMacs. Inputs, plans and the model are prepared before the timed loops, so those
// measure the kernels and their input copies. The mask stage differs: it makes a new mask in each
// iteration and keeps its own CPU clock around the processing calls.
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

using bench_audio::ThreadCpuSeconds;

// The generator is seeded on each call, so equal arguments give equal samples. Paired benchmarks
// rely on this to work on the same data.
std::vector<float> Noise(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

using FftFn = void (*)(float*, float*);
// Any size without a case gets the 2048-point transform, while the caller sizes its buffers from
// n. A new Arg therefore needs its own case here.
FftFn Forward(int n) {
  switch (n) {
    case 512: return QspOpt_RFFT512_f32;
    case 640: return QspOpt_RFFT640_f32;
    case 1024: return QspOpt_RFFT1024_f32;
    case 1920: return QspOpt_RFFT1920_f32;
    default: return QspOpt_RFFT2048_f32;
  }
}

// The input is scratch for the QspOpt transforms, so both sides copy it in first.
void BM_QspOptRfft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto x = Noise(n, 1);
  std::vector<float> in(n), out(n);
  const FftFn fft = Forward(n);
  for (auto _ : state) {
    std::memcpy(in.data(), x.data(), sizeof(float) * n);
    fft(out.data(), in.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QspOptRfft)->Arg(512)->Arg(640)->Arg(1024)->Arg(1920)->Arg(2048);

void BM_KissRfft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto x = Noise(n, 1);
  std::vector<float> in(n);
  // The spectrum of n real samples has n / 2 + 1 distinct complex bins, for example 257 for n =
  // 512.
  std::vector<DspComplex> out(n / 2 + 1);
  fe_kiss_fftr_cfg cfg = fe_kiss_fftr_alloc(n, 0);
  for (auto _ : state) {
    std::memcpy(in.data(), x.data(), sizeof(float) * n);
    fe_kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  fe_kiss_free(cfg);
}
BENCHMARK(BM_KissRfft)->Arg(512)->Arg(640)->Arg(1024)->Arg(1920)->Arg(2048);

void BM_QspOptRifft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto x = Noise(n, 2);
  std::vector<float> in(n), out(n);
  // Sizes other than 640 select the 1920-point inverse, so the Arg list must stay in step with
  // this choice.
  const FftFn ifft = n == 640 ? QspOpt_RIFFT640_f32 : QspOpt_RIFFT1920_f32;
  for (auto _ : state) {
    std::memcpy(in.data(), x.data(), sizeof(float) * n);
    ifft(out.data(), in.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QspOptRifft)->Arg(640)->Arg(1920);

void BM_KissRifft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Two extra floats, because n / 2 + 1 complex bins take n + 2 of them: 642 floats fill 321 bins
  // for n = 640.
  const auto x = Noise(n + 2, 2);
  std::vector<DspComplex> in(n / 2 + 1);
  std::vector<float> out(n);
  // The second argument selects the direction: 1 plans the inverse transform, 0 the forward one.
  fe_kiss_fftr_cfg cfg = fe_kiss_fftr_alloc(n, 1);
  for (auto _ : state) {
    std::memcpy(in.data(), x.data(), sizeof(DspComplex) * in.size());
    fe_kiss_fftri(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  fe_kiss_free(cfg);
}
BENCHMARK(BM_KissRifft)->Arg(640)->Arg(1920);

// ---- mat-vec at the mask's shapes: args (din, dout) ----

struct Shapes {
  // Must stay declared before the vectors: members initialise in declaration order, and w, x and b
  // take their sizes from these two.
  int din, dout;
  std::vector<float> w, x, b;
  explicit Shapes(const benchmark::State& s)
      : din(static_cast<int>(s.range(0))),
        dout(static_cast<int>(s.range(1))),
        w(Noise(static_cast<size_t>(din) * dout, 3, 0.1f)),
        x(Noise(din, 4)),
        b(Noise(dout, 5)) {}
};

// Counts one multiply-add per weight, so (240, 128) gives 30720 per iteration and (128, 642) gives
// 82176. The kIsRate flag makes the library divide the total by the measured time. The bias
// additions are not counted.
void SetMacs(benchmark::State& state, const Shapes& s) {
  state.counters["MMAC/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * s.din * s.dout / 1e6, benchmark::Counter::kIsRate);
}

void BM_MatVecF32QspOpt(benchmark::State& state) {
  const Shapes s(state);
  std::vector<float> y(s.dout);
  for (auto _ : state) {
    QspOpt_MatMulMatBias_f32(y.data(), s.x.data(), s.w.data(), s.b.data(), 1, s.din, s.dout);
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

void BM_MatVecF32PlainLoop(benchmark::State& state) {
  const Shapes s(state);
  std::vector<float> y(s.dout);
  for (auto _ : state) {
    for (int i = 0; i < s.dout; ++i) {
      float acc = s.b[i];
      // Weights are stored by output row, din values each, so row i begins at i * din.
      const float* wr = &s.w[static_cast<size_t>(i) * s.din];
      for (int k = 0; k < s.din; ++k) acc += wr[k] * s.x[k];
      y[i] = acc;
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

#ifdef QSP_BENCH_OPENBLAS
void BM_MatVecF32OpenBlasSgemv(benchmark::State& state) {
  openblas_set_num_threads(1);
  const Shapes s(state);
  std::vector<float> y(s.dout);
  for (auto _ : state) {
    // The call computes y = A * x + y with both factors at 1, so y must hold the bias beforehand.
    // The result overwrites it, hence a fresh copy in each iteration; without it the outputs would
    // accumulate.
    std::memcpy(y.data(), s.b.data(), sizeof(float) * s.dout);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, s.dout, s.din, 1.0f, s.w.data(), s.din, s.x.data(),
                1, 1.0f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}
BENCHMARK(BM_MatVecF32OpenBlasSgemv)->Args({240, 128})->Args({128, 642});
#endif

// Converts in two steps through the library's kernels: floats to 16-bit values with 8-bit
// exponents q, then those pairs to half floats. The intermediate arrays are dropped on return.
std::vector<uint16_t> ToHalves(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  std::vector<int16_t> m(v.size());
  std::vector<int8_t> q(v.size());
  QspOpt_VecNorm_f32i16dq(m.data(), q.data(), v.data(), static_cast<int>(v.size()));
  QspOpt_VecNorm_i16dqf16(h.data(), m.data(), q.data(), static_cast<int>(v.size()));
  return h;
}

void BM_MatVecF16QspOpt(benchmark::State& state) {
  const Shapes s(state);
  // Converted ahead of the loop, so the cost of making the halves stays out of the timing.
  const auto w = ToHalves(s.w), x = ToHalves(s.x);
  std::vector<float> y(s.dout);
  for (auto _ : state) {
    QspOpt_MatMulMatBias_f16f32(y.data(), x.data(), w.data(), s.b.data(), 1, s.din, s.dout);
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

void BM_MatVecF16PlainLoop(benchmark::State& state) {
  const Shapes s(state);
  const auto w = ToHalves(s.w), x = ToHalves(s.x);
  std::vector<float> y(s.dout);
  for (auto _ : state) {
    for (int i = 0; i < s.dout; ++i) {
      float acc = s.b[i];
      const uint16_t* wr = &w[static_cast<size_t>(i) * s.din];
      // Both operands are widened for each product, so this baseline's time includes two
      // conversions per multiply-add.
      for (int k = 0; k < s.din; ++k) acc += fp16Tofp32(wr[k]) * fp16Tofp32(x[k]);
      y[i] = acc;
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

// Integer version of a Shapes, built once before timing. The factors spread the noise over the
// integer ranges: weights with a deviation of 0.1 come out around 40, and inputs with a deviation
// of 1 around 8000. All rows share the shift 9, and all inputs share the exponent xq.
struct M8 {
  std::vector<int8_t> w, shifts;
  std::vector<int32_t> b;
  std::vector<int16_t> x;
  int8_t xq = 12;
  explicit M8(const Shapes& s) : w(s.w.size()), shifts(s.dout, 9), b(s.dout), x(s.din) {
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(std::lround(s.w[i] * 400.0f));
    for (int i = 0; i < s.dout; ++i) b[i] = static_cast<int32_t>(s.b[i] * 1e6f);
    for (int k = 0; k < s.din; ++k) x[k] = static_cast<int16_t>(std::lround(s.x[k] * 8000.0f));
  }
};

void BM_MatVecM8QspOpt(benchmark::State& state) {
  const Shapes s(state);
  const M8 m(s);
  std::vector<int16_t> y(s.dout);
  std::vector<int8_t> yq(s.dout);
  for (auto _ : state) {
    QspOpt_MatMulMatBiasReLU_m8i16qi16dq(y.data(), yq.data(), m.x.data(), &m.xq, m.w.data(),
                                         m.shifts.data(), m.b.data(), 1, s.din, s.dout);
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

// The same arithmetic as a plain loop (64-bit sums, one at a time).
void BM_MatVecM8PlainLoop(benchmark::State& state) {
  const Shapes s(state);
  const M8 m(s);
  std::vector<int16_t> y(s.dout);
  std::vector<int8_t> yq(s.dout);
  for (auto _ : state) {
    for (int i = 0; i < s.dout; ++i) {
      int64_t acc = 0;
      const int8_t* wr = &m.w[static_cast<size_t>(i) * s.din];
      for (int k = 0; k < s.din; ++k) acc += static_cast<int64_t>(wr[k]) * m.x[k];
      // Brings the bias to the scale of the sum. With xq = 12 it moves down 3 bits, so a bias of
      // 1000 adds 125.
      acc += static_cast<int64_t>(m.b[i]) >> (15 - m.xq);
      // This is the ReLU, and the normalisation below depends on it: a negative sum would have no
      // leading zeros and give a shift of -1.
      if (acc < 0) acc = 0;
      // Finds the shift that puts the highest set bit at bit 62, just under the sign. Zero is
      // handled apart because __builtin_clzll(0) is undefined. For acc = 1000 there are 54 leading
      // zeros, so sh = 53.
      const int sh = acc == 0 ? 63 : __builtin_clzll(static_cast<uint64_t>(acc)) - 1;
      // Keeps the top 16 bits of the normalised sum. With acc = 1000 and sh = 53 the net shift is
      // 5 bits up, giving 32000.
      y[i] = static_cast<int16_t>((acc << sh) >> 48);
      // Records the net scaling of sh - 48 bits so that the value can be recovered. In the same
      // example the exponent is 12 + 9 + 53 - 48 = 26; a zero sum gives 36.
      yq[i] = static_cast<int8_t>(m.xq + m.shifts[i] + sh - 48);
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetMacs(state, s);
}

BENCHMARK(BM_MatVecF32QspOpt)->Args({240, 128})->Args({128, 642});
BENCHMARK(BM_MatVecF32PlainLoop)->Args({240, 128})->Args({128, 642});
BENCHMARK(BM_MatVecF16QspOpt)->Args({240, 128})->Args({128, 642});
BENCHMARK(BM_MatVecF16PlainLoop)->Args({240, 128})->Args({128, 642});
BENCHMARK(BM_MatVecM8QspOpt)->Args({240, 128})->Args({128, 642});
BENCHMARK(BM_MatVecM8PlainLoop)->Args({240, 128})->Args({128, 642});

// ---- the AES stage ----

// Arg 0: "mindaes.bin" (int8); 1: the float export.
void BM_AesStageCpuPerSecond(benchmark::State& state) {
  const std::string path = std::string(QSP_BENCH_RESOURCES) +
                           (state.range(0) == 0 ? "/mindaes.bin" : "/mindaes_f32.bin");
  QspOptModel* model = QspOpt_CreateModelFromBin(path.c_str());
  if (model == nullptr) {
    state.SkipWithError(("cannot load " + path).c_str());
    // SkipWithError only marks the run as failed and does not leave the function, so this return
    // keeps the null model from being used.
    return;
  }
  constexpr int kB = 160, kSeconds = 5;
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  // Five seconds in 10 ms blocks of 160 samples for three channels: 5 * 100 * 3 * 160 = 240000
  // samples, which the loop below feeds in 500 calls.
  std::vector<int16_t> in(static_cast<size_t>(kSeconds) * 100 * 3 * kB);
  for (auto& v : in) v = static_cast<int16_t>(g(rng));
  std::vector<int16_t> out(kB), out2(kB);
  double cpu = 0.0, audio = 0.0;
  for (auto _ : state) {
    // A new mask per iteration keeps state from one pass out of the next. Its setup and teardown
    // fall outside the CPU counter, though the library's own per-iteration time includes them.
    QspNNmask* mask = Qsp_NNmaskInit(model, 16000);
    Qsp_NNmaskSetBeta(mask, 1.0f, 0.5f);
    const double t0 = ThreadCpuSeconds();
    for (size_t b = 0; b < in.size() / (3 * kB); ++b)
      Qsp_NNmaskRunNs2Chs(mask, &in[b * 3 * kB], out.data(), out2.data());
    cpu += ThreadCpuSeconds() - t0;
    audio += kSeconds;
    benchmark::DoNotOptimize(out.data());
    Qsp_NNmaskDeInit(mask);
  }
  // Both totals grow with each iteration, so the ratio is an average over all passes. For example,
  // 0.05 s of CPU per 5 s pass reads as 10 ms.
  state.counters["cpu_ms_per_s_audio"] = 1000.0 * cpu / audio;
  // The masks were created from this model, so it is released only after the last of them has been
  // torn down.
  QspOpt_ReleaseModel(model);
}
BENCHMARK(BM_AesStageCpuPerSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
