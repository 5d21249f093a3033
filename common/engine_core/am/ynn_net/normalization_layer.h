#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_NORMALIZATION_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_NORMALIZATION_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Input normalisation: out[j] = (in[j] - shift_[j]) / scale_[j] for the rows of shift_ (a
// division, not a product with the reciprocal); input rows beyond them pass through. shift_ is
// the per-dimension mean and scale_ the deviation. splice_offsets_ keeps the frame offsets of a
// transform's splice item; the forward pass does not use them. No file form.
template <class In, class Out>
class ynnNormalizationLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnNormalizationLayer() = default;
  ynnNormalizationLayer(const ynnNormalizationLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return shift_.num_rows_; }
  size_t uDim() const override { return shift_.num_rows_; }
  int32_t getLayerType() const override { return kYnnNormalizationLayer; }
  // Batch flag, shift_ blob, scale_ blob, splice_offsets_ as an int vector.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // A record of 2d native floats, d = len / 8: d add-shift values a, then d rescale values r;
  // shift_ = -a and scale_ = 1 / r, so the forward pass computes (x + a) * r up to rounding.
  // Bytes beyond 8d are not used; a null record or negative length gives d = 0.
  void ReadMvnDirect(const char* data, int len);

  ynnFloatRuntimeMatrix shift_;
  ynnFloatRuntimeMatrix scale_;
  std::vector<int32_t> splice_offsets_;

 private:
  bool CheckShapes(const char* function) const;
};

extern template class ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

// Shared by the float-only layers of this family: the Error of an absent file form.
void YnnNoFileForm(const char* source, int line, const char* function);
// A d x 1 parameter vector (or an empty one).
bool YnnIsColumnVector(const ynnFloatRuntimeMatrix& m);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_NORMALIZATION_LAYER_H_
