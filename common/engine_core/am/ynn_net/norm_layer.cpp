/*
 * Scales each column of a block to unit mean square in two passes: the first fills norms_ from the
 * input, the second divides a copy of the input by them. A column (3, 4) has mean square 12.5 and
 * norm about 3.54, so it becomes about (0.85, 1.13). The record holds the dimension and the norms
 * of the last block.
 */
#include "common/engine_core/am/ynn_net/norm_layer.h"

#include <cmath>
#include <cstdint>

#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/norm_layer";
}  // namespace

template <class In, class Out>
void ynnNormLayer<In, Out>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out>
bool ynnNormLayer<In, Out>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out>
void ynnNormLayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  const size_t cols = in.num_cols_;
  const size_t n = in.num_rows_;
  norms_.Resize(cols, 1);
  // With no rows the sum stays 0 and the factor 0 avoids a division by zero, so the norm is
  // sqrt(floor_).
  const float inv_n = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
  for (size_t c = 0; c < cols; ++c) {
    const float* x = in.Col(c);
    float s = 0.0f;
    for (size_t r = 0; r < n; ++r) s = std::fma(x[r], x[r], s);
    const float ms = s * inv_n;
    norms_(c, 0) = std::sqrt(ms >= floor_ ? ms : floor_);  // a NaN mean square takes the floor
  }
  out = in;
  for (size_t c = 0; c < out.num_cols_; ++c) {
    const float scale = 1.0f / norms_(c, 0);
    float* y = out.Col(c);
    for (size_t r = 0; r < out.num_rows_; ++r) y[r] = y[r] * scale;
  }
}

template <class In, class Out>
void ynnNormLayer<In, Out>::Serialize(SerializeHelper& out) const {
  out.Serialize(static_cast<uint32_t>(dim_));
  norms_.Serialize(out);
}

template <class In, class Out>
bool ynnNormLayer<In, Out>::Deserialize(SerializeHelper& in) {
  uint32_t dim = 0;
  // dim_ changes only after both reads succeed.
  if (!in.Deserialize(dim) || !norms_.Deserialize(in)) return false;
  dim_ = dim;
  return true;
}

template class ynnNormLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
