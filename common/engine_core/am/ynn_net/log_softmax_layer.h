#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LOG_SOFTMAX_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LOG_SOFTMAX_LAYER_H_

#include <type_traits>

#include "common/engine_core/am/ynn_net/linear_layer.h"

namespace quor {

template <class In, class Out, class Weight, class Bias>
class ynnLogSoftmaxLayer;
using ynnFloatLogSoftmaxLayer = ynnLogSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;

// The usual last layer of an acoustic model. Affine step; then, when use_real_prob_ is set,
// y = x - s per column (s the LogAdd sum); then, when use_prior_ is set and prior_ is not
// empty, y -= prior per row. With the defaults the output is the affine output minus the log
// prior, a scaled log-likelihood per pdf. forwardPropRange computes single units (the lazy
// scorer). No file form.
template <class In, class Out, class Weight, class Bias>
class ynnLogSoftmaxLayer : public YnnLinearLayer<In, Out, Weight, Bias> {
 public:
  using Linear = YnnLinearLayer<In, Out, Weight, Bias>;
  using Linear::forwardProp;
  using Linear::forwardPropRange;

  ynnLogSoftmaxLayer() = default;
  ynnLogSoftmaxLayer(const ynnLogSoftmaxLayer& other) = default;
  // From an affine layer of the same weight kind: base fields, weights, bias; no prior and the
  // default flags.
  explicit ynnLogSoftmaxLayer(const Linear& affine) : Linear(affine) {}
  // From a float log-softmax layer (16-bit and 8-bit instances): batch flag, weights quantised
  // (16-bit with shift 2, 8-bit with shift 0), bias, prior and flags.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatLogSoftmaxLayer>::value &&
                                                 !std::is_same<Weight, ynnF32>::value,
                                             int>::type = 0>
  explicit ynnLogSoftmaxLayer(const S& source)
      : Linear(source, 2, typename Linear::ConvertTag()),
        prior_(source.prior_),
        use_real_prob_(source.use_real_prob_),
        use_prior_(source.use_prior_) {}

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  // Units first..first+count-1 of every column: `out` becomes count x C (only when its shape
  // differs, so a matching view is written in place). `extra` is not used. With
  // use_real_prob_ set an Error is logged and the units stay unnormalised.
  void forwardPropRange(const In& in, Out& out, size_t first, size_t count,
                        size_t extra) const override;
  int32_t getLayerType() const override { return kYnnLogSoftmaxLayer; }

  // The affine record, then prior_ blob, use_real_prob_, use_prior_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  ynnFloatRuntimeMatrix prior_;  // log prior, uDim x 1, or empty
  bool use_real_prob_ = false;
  bool use_prior_ = true;

 private:
  bool CheckPrior(const char* function) const;
  void SubtractPrior(float* col, size_t first, size_t count) const;
};

extern template class ynnLogSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class ynnLogSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class ynnLogSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LOG_SOFTMAX_LAYER_H_
