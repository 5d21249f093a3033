/*
 * Applies the inherited affine step to all output columns and then passes each element through
 * YnnSigmoid, overwriting the affine result in the output matrix. Both file methods just log an
 * error, and ReadLayer also returns false, whatever the weight kind.
 */
#include "common/engine_core/am/ynn_net/sigmoid_layer.h"

#include "common/engine_core/am/ynn_net/layer_math.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/sigmoid_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void ynnSigmoidLayer<In, Out, Weight, Bias>::WriteLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class In, class Out, class Weight, class Bias>
bool ynnSigmoidLayer<In, Out, Weight, Bias>::ReadLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

template <class In, class Out, class Weight, class Bias>
void ynnSigmoidLayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                         std::vector<void*>&) const {
  if (!this->PrepareOutput(in, out, "forwardProp")) return;
  // Starting at column 0 means no leading column is taken from stored frames, so the state list
  // stays unread.
  this->AffineColumns(in, out, 0);
  for (size_t c = 0; c < out.num_cols_; ++c) {
    float* col = out.Col(c);
    for (size_t r = 0; r < out.num_rows_; ++r) col[r] = YnnSigmoid(col[r]);
  }
}

template class ynnSigmoidLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class ynnSigmoidLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class ynnSigmoidLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
