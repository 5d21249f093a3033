/*
 * Turns input frames into output scores: an affine step inherited from the linear layer, an
 * optional normalisation over all units of a frame, and an optional subtraction of the prior.
 * forwardProp does this for whole columns, while forwardPropRange computes a run of units from
 * just their weight columns and leaves out the normalisation. Both finish in SubtractPrior, which
 * picks the prior rows that match the units. Deserialize checks the prior's shape once the weights
 * have fixed the number of outputs.
 */
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"

#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/log_softmax_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void ynnLogSoftmaxLayer<In, Out, Weight, Bias>::WriteLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class In, class Out, class Weight, class Bias>
bool ynnLogSoftmaxLayer<In, Out, Weight, Bias>::ReadLayer(FILE*) {
  YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

// An empty prior passes, since it means that nothing is subtracted. Otherwise there must be one
// column with one row per output unit; a mismatch logs both sizes and returns false.
template <class In, class Out, class Weight, class Bias>
bool ynnLogSoftmaxLayer<In, Out, Weight, Bias>::CheckPrior(const char* function) const {
  if (prior_.num_rows_ == 0 || (prior_.num_rows_ == this->uDim() && prior_.num_cols_ == 1)) {
    return true;
  }
  std::ostringstream text;
  text << "layer type " << kYnnLogSoftmaxLayer << " matrix type " << this->getMatrixType()
       << ": prior " << prior_.num_rows_ << "x" << prior_.num_cols_ << " for " << this->uDim()
       << " outputs";
  YnnLayerError(kSource, __LINE__, function, text.str().c_str());
  return false;
}

// `col` points at the value of unit `first`, not unit 0, so the prior is shifted to match: first
// 100 and count 4 use prior rows 100 to 103. A prior too short for the range, including an empty
// one, leaves the column unchanged.
template <class In, class Out, class Weight, class Bias>
void ynnLogSoftmaxLayer<In, Out, Weight, Bias>::SubtractPrior(float* col, size_t first,
                                                              size_t count) const {
  if (!use_prior_ || prior_.num_rows_ < first + count) return;
  const float* prior = prior_.Col(0) + first;
  for (size_t r = 0; r < count; ++r) col[r] -= prior[r];
}

template <class In, class Out, class Weight, class Bias>
void ynnLogSoftmaxLayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                            std::vector<void*>&) const {
  if (!this->PrepareOutput(in, out, "forwardProp")) return;
  // Starting at column 0 computes every frame afresh; no ring frames are taken over.
  this->AffineColumns(in, out, 0);
  const size_t rows = out.num_rows_;
  for (size_t c = 0; c < out.num_cols_; ++c) {
    float* col = out.Col(c);
    if (use_real_prob_) {
      // Subtracting the log of the summed exponentials makes the column's probabilities sum to
      // about 1: for {0, 0}, s is about 0.693 and both values become -0.693.
      const float s = ColumnLogSum(col, rows);
      for (size_t r = 0; r < rows; ++r) col[r] = col[r] - s;
    }
    SubtractPrior(col, 0, rows);
  }
}

template <class In, class Out, class Weight, class Bias>
void ynnLogSoftmaxLayer<In, Out, Weight, Bias>::forwardPropRange(const In& in, Out& out,
                                                                 size_t first, size_t count,
                                                                 size_t) const {
  if (!this->CheckAffineShapes("forwardPropRange")) return;
  // Comparing count with the remainder avoids a wrap in first + count. With 10 units, first 8 and
  // count 3 fail because 3 > 2. The first test keeps the subtraction from going below zero.
  if (first > this->uDim() || count > this->uDim() - first) {
    YnnLayerError(kSource, __LINE__, "forwardPropRange", "requested units out of range");
    return;
  }
  const size_t cols = in.num_cols_;
  out.Resize(count, cols);
  if (out.num_rows_ == 0) return;
  const float* bias = this->bias_.Col(0) + first;
  for (size_t c = 0; c < out.num_cols_; ++c) std::memcpy(out.Col(c), bias, count * sizeof(float));
  // One weight column belongs to one output unit, so narrowing the view to these columns limits
  // the product to the requested units without copying weights.
  typename ynnViewOf<Weight>::type weights(this->weights_);
  weights.ColView(first, count);
  if constexpr (std::is_same<Weight, ynnF32>::value) {
    out.PlusMatTMat(weights, in);
  } else {
    out.PlusSmallMatTSmallMat(weights, in);
  }
  if (use_real_prob_) {
    // The log sum needs every unit of a column and only `count` of them exist here. The call still
    // goes on and subtracts the prior.
    YnnLayerError(kSource, __LINE__, "forwardPropRange",
                  "use_real_prob_ can only be used in full forwardProp");
  }
  for (size_t c = 0; c < out.num_cols_; ++c) SubtractPrior(out.Col(c), first, count);
}

template <class In, class Out, class Weight, class Bias>
void ynnLogSoftmaxLayer<In, Out, Weight, Bias>::Serialize(SerializeHelper& out) const {
  Linear::Serialize(out);
  prior_.Serialize(out);
  out.Serialize(use_real_prob_);
  out.Serialize(use_prior_);
}

template <class In, class Out, class Weight, class Bias>
bool ynnLogSoftmaxLayer<In, Out, Weight, Bias>::Deserialize(SerializeHelper& in) {
  // CheckPrior must come last: it compares the prior with uDim(), which is known only after the
  // weights are read.
  return Linear::Deserialize(in) && prior_.Deserialize(in) && in.Deserialize(use_real_prob_) &&
         in.Deserialize(use_prior_) && CheckPrior("Deserialize");
}

template class ynnLogSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class ynnLogSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class ynnLogSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
