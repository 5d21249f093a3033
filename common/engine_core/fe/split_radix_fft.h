#ifndef COMMON_ENGINE_CORE_FE_SPLIT_RADIX_FFT_H_
#define COMMON_ENGINE_CORE_FE_SPLIT_RADIX_FFT_H_

#include <cmath>
#include <vector>

#include "common/engine_core/fe/waveform2filterbank.h"

namespace quor {

// Forward complex FFT (e^(-i...) sign, unscaled) of a power-of-two size by split radix
// (Sorensen, Heideman and Burrus): each transform of size n is one of size n/2 over the even
// samples and two of size n/4 over the samples 4m+1 and 4m+3, joined with the twiddles
// w^k and w^3k. Twiddles are tabled at construction.
template <typename Real>
class Waveform2Filterbank::SplitRadixComplexFft {
 public:
  // n: complex points, a power of two not below 2; anything else logs an error and leaves
  // the object invalid (Valid() false; Compute does nothing).
  explicit SplitRadixComplexFft(int n);
  bool Valid() const { return n_ > 0; }
  int N() const { return n_; }
  // In place over n interleaved (re, im) pairs.
  void Compute(Real* data);

 private:
  void Recurse(const Real* in, int stride, Real* out, int n) const;

  int n_ = 0;
  std::vector<Real> cos_, sin_;  // e^(-2 pi i j / n_) = cos_[j] - i sin_[j], j < n_
  std::vector<Real> scratch_;
};

// Forward real FFT of a power-of-two size n >= 4 through a complex one of n/2 points, giving
// the packed form [Re X0, Re X(n/2), Re X1, Im X1, ..., Re X(n/2-1), Im X(n/2-1)].
template <typename Real>
class Waveform2Filterbank::SplitRadixRealFft {
 public:
  explicit SplitRadixRealFft(int n);
  bool Valid() const { return complex_.Valid(); }
  int N() const { return n_; }
  // In place over n real values.
  void Compute(Real* data);

 private:
  int n_;
  SplitRadixComplexFft<Real> complex_;
  std::vector<Real> cos_, sin_;  // e^(-2 pi i k / n_), k < n_ / 2
};

extern template class Waveform2Filterbank::SplitRadixComplexFft<float>;
extern template class Waveform2Filterbank::SplitRadixRealFft<float>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_SPLIT_RADIX_FFT_H_
