/*
 * Turns the inherited affine result into per-column probabilities inside the output matrix. Each
 * column's log sum is found first, then subtracted from its elements before they are
 * exponentiated, so the division by the total happens in the log domain.
 */
#include "common/engine_core/am/ynn_net/softmax_layer.h"

#include <cmath>

#include "common/engine_core/am/ynn_net/layer_math.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/softmax_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void YnnSoftmaxLayer<In, Out, Weight, Bias>::WriteLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class In, class Out, class Weight, class Bias>
bool YnnSoftmaxLayer<In, Out, Weight, Bias>::ReadLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

template <class In, class Out, class Weight, class Bias>
void YnnSoftmaxLayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                         std::vector<void*>&) const {
  if (!this->PrepareOutput(in, out, "forwardProp")) return;
  this->AffineColumns(in, out, 0);
  // LogAdd keeps the sum in range, so no maximum is subtracted first.
  for (size_t c = 0; c < out.num_cols_; ++c) {
    float* col = out.Col(c);
    // The sum has to be complete before the next loop, which overwrites the values it is taken
    // from. For a column {0, 0}, s is ln 2, about 0.693, and both outputs become exp(-0.693) =
    // 0.5.
    const float s = ColumnLogSum(col, out.num_rows_);
    for (size_t r = 0; r < out.num_rows_; ++r) col[r] = std::exp(col[r] - s);
  }
}

template class YnnSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class YnnSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class YnnSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
