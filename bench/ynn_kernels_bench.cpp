// Network runtime kernels: dot products and the product C += A^T B on float, 16-bit and 8-bit
// operands, against a plain scalar C++ loop and OpenBLAS sgemm (one thread), in GFLOP/s
// (2 K U F operations per product). A summary of ratios follows the table.
//   A: K x U (one column per output unit), B: K x F (one column per frame), C: U x F.
// bench/numpy_matmul.py prints numpy's figure for the same shapes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_runtime.h"

#if defined(YNN_BENCH_OPENBLAS)
extern "C" {
// From OpenBLAS's cblas interface (declared here so the reference BLAS headers do not matter).
void cblas_sgemm(int order, int transa, int transb, int m, int n, int k, float alpha,
                 const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);
void openblas_set_num_threads(int n);
}
#endif

namespace {

using quor::ynnFloatRuntimeMatrix;

// k is the length of the dot products, shared by A and B; u and f are the rows and columns of the
// result. Benchmarks pass an index into kShapes, so the order of that table also fixes the summary
// rows.
struct Shape {
  int k, u, f;
};
// Inputs x units x frames: multiples of 16 frames, 128 and 512 dimensions.
const Shape kShapes[] = {{128, 128, 16}, {512, 512, 16}, {512, 512, 128}, {1024, 2048, 16}};

// A fixed seed gives the same matrix on every call with the same arguments, so competing kernels
// work on identical data. Elements are written through m(r, c), which leaves any padding between
// columns to the matrix class.
ynnFloatRuntimeMatrix Random(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  ynnFloatRuntimeMatrix m(rows, cols);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) m(r, c) = d(rng);
  }
  return m;
}

// flops is the count for one iteration; the counter flag multiplies it by the iterations and
// divides by the time. With n = 512 a dot product is 1024 operations, so 100 ns per iteration
// would show as 10.24 GFLOP/s.
void SetFlops(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// 0 selects the portable kernels, 1 the AVX2 ones. Where Avx2() returns null, 1 falls back to
// portable, so callers label their run with the table's own name rather than with the argument.
const quor::ynn_kernels::KernelTable& Path(int which) {
  if (which == 1 && quor::ynn_kernels::Avx2() != nullptr) return *quor::ynn_kernels::Avx2();
  return quor::ynn_kernels::Portable();
}

// ---- dot products -----------------------------------------------------------------------------

void BM_DotScalar(benchmark::State& state) {
  // Seeds 1 and 2 match those in BM_Dot, so the scalar loop and the kernels multiply the same
  // vectors.
  const int n = static_cast<int>(state.range(0));
  const ynnFloatRuntimeMatrix a = Random(n, 1, 1), b = Random(n, 1, 2);
  for (auto _ : state) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += a.data_[i] * b.data_[i];
    benchmark::DoNotOptimize(s);
  }
  SetFlops(state, 2.0 * n);
}

// One vector against four columns of b in a single call, with stride_ as the distance between
// columns. That is four dot products of 2n operations, hence 8n: 4096 for n = 512.
void BM_Dot4(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& path = Path(static_cast<int>(state.range(1)));
  const ynnFloatRuntimeMatrix a = Random(n, 1, 1), b = Random(n, 4, 2);
  float out[4] = {};
  for (auto _ : state) {
    path.dot4_f32(a.data_, b.data_, b.stride_, out, 1, n);
    benchmark::DoNotOptimize(out);
  }
  SetFlops(state, 8.0 * n);
  state.SetLabel(path.name);
}

void BM_Dot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& path = Path(static_cast<int>(state.range(1)));
  const ynnFloatRuntimeMatrix a = Random(n, 1, 1), b = Random(n, 1, 2);
  float out = 0.0f;
  for (auto _ : state) {
    path.dot_f32(a.data_, b.data_, &out, n);
    benchmark::DoNotOptimize(out);
  }
  SetFlops(state, 2.0 * n);
  state.SetLabel(path.name);
}

BENCHMARK(BM_DotScalar)->Arg(512)->Arg(4096);
// Two lengths times two paths give four runs; the second argument goes to Path.
BENCHMARK(BM_Dot)->ArgsProduct({{512, 4096}, {0, 1}});
BENCHMARK(BM_Dot4)->ArgsProduct({{512, 4096}, {0, 1}});

// ---- products ---------------------------------------------------------------------------------

struct Operands {
  // Seeds 3 and 4 are fixed, so every product benchmark gets the same A and B for a given shape.
  explicit Operands(const Shape& s) : a(Random(s.k, s.u, 3)), b(Random(s.k, s.f, 4)), c(s.u, s.f) {}
  ynnFloatRuntimeMatrix a, b, c;
};

// Starting from 2.0 keeps the whole multiplication in double. Shape 0 gives 2 * 128 * 128 * 16 =
// 524,288 operations.
double ProductFlops(const Shape& s) { return 2.0 * s.k * s.u * s.f; }

void BM_ProductScalarLoop(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Operands o(s);
  for (auto _ : state) {
    for (int j = 0; j < s.f; ++j) {
      for (int u = 0; u < s.u; ++u) {
        float sum = 0.0f;
        const float* x = o.b.Col(j);
        const float* w = o.a.Col(u);
        for (int k = 0; k < s.k; ++k) sum += w[k] * x[k];
        // Adds to C without resetting it between iterations, as the other product benchmarks do,
        // so all of them do the same C += work.
        o.c(u, j) += sum;
      }
    }
    benchmark::ClobberMemory();
  }
  SetFlops(state, ProductFlops(s));
}

void BM_ProductFloat(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  // Must be read before UseKernels. The kernel choice outlives this benchmark, and BM_Product16
  // and BM_Product8 run with whatever is active, so the earlier table is put back after the loop.
  const auto& saved = quor::ynn_kernels::Active();
  const auto& path = Path(static_cast<int>(state.range(1)));
  quor::ynn_kernels::UseKernels(path);
  Operands o(s);
  for (auto _ : state) {
    o.c.PlusMatTMat(o.a, o.b);
    benchmark::ClobberMemory();
  }
  quor::ynn_kernels::UseKernels(saved);
  SetFlops(state, ProductFlops(s));
  state.SetLabel(path.name);
}

// Both operands are quantized before the loop, so only the product is timed. The result still
// accumulates in a float matrix, and the operation count is that of the float product, which makes
// the rates comparable.
void BM_Product16(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Operands o(s);
  quor::ynnFloat16RuntimeMatrix a, b;
  a.quantize(o.a, 4);
  b.quantize(o.b, 4);
  for (auto _ : state) {
    o.c.PlusMatTMat(a, b);
    benchmark::ClobberMemory();
  }
  SetFlops(state, ProductFlops(s));
  state.SetLabel(quor::ynn_kernels::Active().name);
}

// Same arrangement as the 16-bit case: quantization is outside the timing and C stays float.
void BM_Product8(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Operands o(s);
  quor::ynnFloat8RuntimeMatrix a, b;
  a.quantize(o.a, 0, 0.0f);
  b.quantize(o.b, 0, 0.0f);
  for (auto _ : state) {
    o.c.PlusMatTMat(a, b);
    benchmark::ClobberMemory();
  }
  SetFlops(state, ProductFlops(s));
  state.SetLabel(quor::ynn_kernels::Active().name);
}

#if defined(YNN_BENCH_OPENBLAS)
void BM_ProductOpenBLAS(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  openblas_set_num_threads(1);
  Operands o(s);
  constexpr int kColMajor = 102, kNoTrans = 111, kTrans = 112;
  for (auto _ : state) {
    // Computes the U x F result with A transposed. The final 1.0f (beta) keeps the old C, matching
    // PlusMatTMat, and the strides serve as leading dimensions because columns may lie further
    // apart than their length.
    cblas_sgemm(kColMajor, kTrans, kNoTrans, s.u, s.f, s.k, 1.0f, o.a.data_,
                static_cast<int>(o.a.stride_), o.b.data_, static_cast<int>(o.b.stride_), 1.0f,
                o.c.data_, static_cast<int>(o.c.stride_));
    benchmark::ClobberMemory();
  }
  SetFlops(state, ProductFlops(s));
}
// DenseRange includes both ends, so 0 to 3 covers the four entries of kShapes.
BENCHMARK(BM_ProductOpenBLAS)->DenseRange(0, 3);
#endif

BENCHMARK(BM_ProductScalarLoop)->DenseRange(0, 3);
BENCHMARK(BM_ProductFloat)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});
BENCHMARK(BM_Product16)->DenseRange(0, 3);
BENCHMARK(BM_Product8)->DenseRange(0, 3);

// Remembers every run's GFLOP/s for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // The base class is called first so the normal table still appears. Runs are keyed by full name,
  // so a name reported again overwrites the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("GFLOP/s");
      if (it != run.counters.end()) gflops[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> gflops;
};

// Rebuilds the name the library gives a run: Name("BM_ProductFloat", 2, 1) is
// "BM_ProductFloat/2/1", and a negative path leaves out the last part. Changing a benchmark's
// arguments or adding UseRealTime changes its name and must be matched here.
std::string Name(const char* bench, int shape, int path = -1) {
  std::string name = std::string(bench) + "/" + std::to_string(shape);
  if (path >= 0)
    name = std::string(bench) + "/" + std::to_string(shape) + "/" + std::to_string(path);
  return name;
}

void PrintSummary(const std::map<std::string, double>& g) {
  // A run that was filtered out or not compiled in, such as OpenBLAS, reads as 0, and ratio turns
  // a zero divisor into 0, so the table prints without dividing by zero.
  auto at = [&](const std::string& name) {
    auto it = g.find(name);
    return it == g.end() ? 0.0 : it->second;
  };
  std::printf(
      "\nproduct (K x U x F)   scalar  portable  %-6s  openblas  16-bit  8-bit | %s/scalar  "
      "%s/openblas  16/float  8/float\n",
      Path(1).name, Path(1).name, Path(1).name);
  for (int i = 0; i < 4; ++i) {
    const Shape& s = kShapes[i];
    const double scalar = at(Name("BM_ProductScalarLoop", i));
    const double portable = at(Name("BM_ProductFloat", i, 0));
    const double fast = at(Name("BM_ProductFloat", i, 1));
    const double blas = at(Name("BM_ProductOpenBLAS", i));
    const double q16 = at(Name("BM_Product16", i));
    const double q8 = at(Name("BM_Product8", i));
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(
        "%5d x %4d x %3d  %7.2f  %8.2f  %6.2f  %8.2f  %6.2f  %5.2f | %10.2f  %12.2f  %8.2f  "
        "%7.2f\n",
        s.k, s.u, s.f, scalar, portable, fast, blas, q16, q8, ratio(fast, scalar),
        ratio(fast, blas), ratio(q16, fast), ratio(q8, fast));
  }
  std::printf(
      "(GFLOP/s, one thread; targets: float product >= 4x the scalar loop and >= 0.15 of "
      "OpenBLAS)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the library's own flags, so whatever is left is unknown and
  // ends the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.gflops);
  benchmark::Shutdown();
  return 0;
}
