/*
 * Runs the inherited affine step and then rectifies the result in place, leaving alone the leading
 * columns that TakeRingFrames reports as filled. The file form is chosen at compile time from the
 * weight type, so the instances with other than 16-bit weights contain just the error path.
 */
#include "common/engine_core/am/ynn_net/relu_layer.h"

#include <type_traits>

#include "common/engine_core/am/ynn_kernels.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/relu_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void ynnReLULayer<In, Out, Weight, Bias>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    this->WriteAffineForm(file, 2);
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
  }
}

template <class In, class Out, class Weight, class Bias>
bool ynnReLULayer<In, Out, Weight, Bias>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    return this->ReadAffineForm(file);
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
    return false;
  }
}

template <class In, class Out, class Weight, class Bias>
void ynnReLULayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                      std::vector<void*>& states) const {
  // An input refused here ends the pass before any ring frame is taken.
  if (!this->PrepareOutput(in, out, "forwardProp")) return;
  // Frames from the ring are activated already.
  const size_t first = this->TakeRingFrames(out, states);
  // With first = 3 and 10 output columns, columns 3 to 9 are computed and rectified.
  this->AffineColumns(in, out, first);
  for (size_t c = first; c < out.num_cols_; ++c) relu_neon(out.Col(c), out.num_rows_);
}

template class ynnReLULayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class ynnReLULayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class ynnReLULayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
