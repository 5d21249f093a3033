/*
 * Reduces each column by replacing every run of group_size_ consecutive rows with its Euclidean
 * norm. With groups of 2, a column (3, 4, 6, 8) becomes (5, 10). Deserialize checks the stored
 * dimensions against each other, while forwardProp checks them against the actual input, because
 * the row count of a block is known only there.
 */
#include "common/engine_core/am/ynn_net/pnorm_layer.h"

#include <cmath>
#include <cstdint>
#include <sstream>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/pnorm_layer";
}  // namespace

template <class In, class Out>
void ynnPnormLayer<In, Out>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out>
bool ynnPnormLayer<In, Out>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out>
void ynnPnormLayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  const size_t cols = in.num_cols_;
  out.Resize(output_dim_, cols);
  if (p_ != 2.0f) {
    YnnLayerError(kSource, __LINE__, "forwardProp", "not implemented yet");
    return;
  }
  const size_t g = group_size_;
  // g == 0 is tested first to protect the division, and dividing avoids a product that could
  // overflow. With 7 rows and g = 3 there are 2 whole groups: output_dim_ = 2 is accepted and row
  // 6 ignored, output_dim_ = 3 is refused. With output_dim_ = 0 there is nothing to compute, so
  // even g = 0 passes.
  if (output_dim_ > 0 && (g == 0 || in.num_rows_ / g < output_dim_)) {
    std::ostringstream text;
    text << "input of " << in.num_rows_ << " rows is too short for " << output_dim_ << " groups of "
         << g;
    YnnLayerError(kSource, __LINE__, "forwardProp", text.str().c_str());
    out.SetZero();
    return;
  }
  for (size_t c = 0; c < out.num_cols_; ++c) {
    const float* x = in.Col(c);
    float* y = out.Col(c);
    for (size_t j = 0; j < out.num_rows_; ++j) {
      float s = 0.0f;
      for (size_t k = j * g; k < j * g + g; ++k) s = std::fma(x[k], x[k], s);
      y[j] = std::sqrt(s);
    }
  }
}

template <class In, class Out>
void ynnPnormLayer<In, Out>::Serialize(SerializeHelper& out) const {
  out.Serialize(static_cast<unsigned long>(input_dim_));
  out.Serialize(static_cast<unsigned long>(output_dim_));
  out.Serialize(static_cast<unsigned long>(group_size_));
  out.Serialize(p_);
}

template <class In, class Out>
bool ynnPnormLayer<In, Out>::Deserialize(SerializeHelper& in) {
  // The values go straight into the members, so a failed read can leave some of them already
  // replaced.
  if (!in.Deserialize(input_dim_) || !in.Deserialize(output_dim_) || !in.Deserialize(group_size_) ||
      !in.Deserialize(p_)) {
    return false;
  }
  // The three limits come before the product, which then stays below 2^62 and cannot wrap in 64
  // bits. Without them, 2^32 groups of 2^32 would wrap to 0 and pass. Surplus input rows are
  // allowed.
  const bool fits = input_dim_ <= INT32_MAX && output_dim_ <= INT32_MAX &&
                    group_size_ <= INT32_MAX && input_dim_ >= output_dim_ * group_size_;
  if (fits) return true;
  std::ostringstream text;
  text << "layer type " << kYnnPnormLayer << ": input " << input_dim_ << " is smaller than "
       << output_dim_ << " groups of " << group_size_;
  YnnLayerError(kSource, __LINE__, "Deserialize", text.str().c_str());
  return false;
}

template class ynnPnormLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
