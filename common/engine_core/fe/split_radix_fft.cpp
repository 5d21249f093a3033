#include "common/engine_core/fe/split_radix_fft.h"

#include <cstring>

#include "common/engine_core/fe/fe_log.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/split_radix_fft";

bool IsPowerOfTwo(int n) { return n >= 1 && (n & (n - 1)) == 0; }
}  // namespace

template <typename Real>
Waveform2Filterbank::SplitRadixComplexFft<Real>::SplitRadixComplexFft(int n) {
  if (n < 2 || !IsPowerOfTwo(n)) {
    FE_LOG("Error") << "SplitRadixComplexFft called with invalid number of points " << n;
    return;
  }
  n_ = n;
  cos_.resize(n);
  sin_.resize(n);
  const double step = 2.0 * M_PI / n;
  for (int j = 0; j < n; ++j) {
    cos_[j] = static_cast<Real>(std::cos(step * j));
    sin_[j] = static_cast<Real>(std::sin(step * j));
  }
  scratch_.resize(2 * static_cast<size_t>(n));
}

template <typename Real>
void Waveform2Filterbank::SplitRadixComplexFft<Real>::Compute(Real* data) {
  if (n_ == 0) return;
  Recurse(data, 1, scratch_.data(), n_);
  std::memcpy(data, scratch_.data(), sizeof(Real) * 2 * static_cast<size_t>(n_));
}

// Transform of the n points in[0], in[stride], ... (complex) into out[0 .. n).
template <typename Real>
void Waveform2Filterbank::SplitRadixComplexFft<Real>::Recurse(const Real* in, int stride,
                                                              Real* out, int n) const {
  if (n == 1) {
    out[0] = in[0];
    out[1] = in[1];
    return;
  }
  if (n == 2) {
    const Real ar = in[0], ai = in[1];
    const Real br = in[2 * stride], bi = in[2 * stride + 1];
    out[0] = ar + br;
    out[1] = ai + bi;
    out[2] = ar - br;
    out[3] = ai - bi;
    return;
  }
  const int half = n / 2, quarter = n / 4;
  Recurse(in, 2 * stride, out, half);
  Recurse(in + 2 * stride, 4 * stride, out + 2 * half, quarter);
  Recurse(in + 6 * stride, 4 * stride, out + 2 * (half + quarter), quarter);
  const int tw = n_ / n;  // table step of this level's root of unity
  Real* u0 = out;
  Real* u1 = out + 2 * quarter;
  Real* z1 = out + 2 * half;
  Real* z3 = out + 2 * (half + quarter);
  for (int k = 0; k < quarter; ++k) {
    const Real c1 = cos_[k * tw], s1 = sin_[k * tw];
    const Real c3 = cos_[3 * k * tw], s3 = sin_[3 * k * tw];
    // a = w^k z1[k], b = w^3k z3[k], with w^j = c - i s.
    const Real ar = c1 * z1[2 * k] + s1 * z1[2 * k + 1];
    const Real ai = c1 * z1[2 * k + 1] - s1 * z1[2 * k];
    const Real br = c3 * z3[2 * k] + s3 * z3[2 * k + 1];
    const Real bi = c3 * z3[2 * k + 1] - s3 * z3[2 * k];
    const Real sr = ar + br, si = ai + bi;  // a + b
    const Real dr = ar - br, di = ai - bi;  // a - b
    const Real x0r = u0[2 * k], x0i = u0[2 * k + 1];
    const Real x1r = u1[2 * k], x1i = u1[2 * k + 1];
    u0[2 * k] = x0r + sr;
    u0[2 * k + 1] = x0i + si;
    z1[2 * k] = x0r - sr;
    z1[2 * k + 1] = x0i - si;
    // -i (a - b) and +i (a - b)
    u1[2 * k] = x1r + di;
    u1[2 * k + 1] = x1i - dr;
    z3[2 * k] = x1r - di;
    z3[2 * k + 1] = x1i + dr;
  }
}

template <typename Real>
Waveform2Filterbank::SplitRadixRealFft<Real>::SplitRadixRealFft(int n)
    : n_(n), complex_(n >= 4 ? n / 2 : 0) {
  if (!complex_.Valid()) return;
  const int half = n / 2;
  cos_.resize(half);
  sin_.resize(half);
  const double step = 2.0 * M_PI / n;
  for (int k = 0; k < half; ++k) {
    cos_[k] = static_cast<Real>(std::cos(step * k));
    sin_[k] = static_cast<Real>(std::sin(step * k));
  }
}

template <typename Real>
void Waveform2Filterbank::SplitRadixRealFft<Real>::Compute(Real* data) {
  if (!complex_.Valid()) return;
  const int m = n_ / 2;
  // z[j] = x[2j] + i x[2j+1]: the interleaved layout is already that.
  complex_.Compute(data);
  const Real z0r = data[0], z0i = data[1];
  // X[k] = E[k] + w^k O[k], E = (Z[k] + conj Z[m-k]) / 2, O = (Z[k] - conj Z[m-k]) / 2i.
  // Bins k and m - k are computed together so the pass stays in place.
  for (int k = 1; k <= m / 2; ++k) {
    const int j = m - k;
    const Real zkr = data[2 * k], zki = data[2 * k + 1];
    const Real zjr = data[2 * j], zji = data[2 * j + 1];
    // For bin k.
    const Real er = static_cast<Real>(0.5) * (zkr + zjr);
    const Real ei = static_cast<Real>(0.5) * (zki - zji);
    const Real orr = static_cast<Real>(0.5) * (zki + zji);
    const Real oi = static_cast<Real>(-0.5) * (zkr - zjr);
    const Real c = cos_[k], s = sin_[k];
    // w^k = c - i s
    const Real xkr = er + c * orr + s * oi;
    const Real xki = ei + c * oi - s * orr;
    // Bin j = m - k: E_j = conj E_k and O_j = conj O_k (even and odd parts are real).
    const Real ejr = er, eji = -ei;
    const Real ojr = orr, oji = -oi;
    const Real cj = cos_[j], sj = sin_[j];
    const Real xjr = ejr + cj * ojr + sj * oji;
    const Real xji = eji + cj * oji - sj * ojr;
    data[2 * k] = xkr;
    data[2 * k + 1] = xki;
    data[2 * j] = xjr;
    data[2 * j + 1] = xji;
  }
  data[0] = z0r + z0i;
  data[1] = z0r - z0i;
}

template class Waveform2Filterbank::SplitRadixComplexFft<float>;
template class Waveform2Filterbank::SplitRadixRealFft<float>;
template class Waveform2Filterbank::SplitRadixComplexFft<double>;
template class Waveform2Filterbank::SplitRadixRealFft<double>;

}  // namespace quor
