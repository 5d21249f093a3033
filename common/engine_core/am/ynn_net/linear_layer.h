#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LINEAR_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LINEAR_LAYER_H_

#include <cstdio>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

using ynnF32 = ynnFloatRuntimeMatrix;
using ynnF16 = ynnFloat16RuntimeMatrix;
using ynnF8 = ynnFloat8RuntimeMatrix;

template <class In, class Out, class Weight, class Bias>
class YnnLinearLayer;
using ynnFloatLinearLayer = YnnLinearLayer<ynnF32, ynnF32, ynnF32, ynnF32>;

// Affine layer: every frame x (a column of the input) maps to W^T x + b. weights_ has the
// input dimension as rows and one column per output unit; bias_ is uDim x 1 float. Three
// instances: float weights, 16-bit codes with one scale, 8-bit codes with minimum, step and
// column sums. The input has the weight kind (the evaluator quantises each block); the output
// is float.
//
// Output frames that the evaluator keeps in the layer's ring from the previous block stand in
// for the leading output columns: with k frames held and C input columns, output columns
// 0..min(k, C)-1 are the newest ring frames and only the rest is computed.
template <class In, class Out, class Weight, class Bias>
class YnnLinearLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  YnnLinearLayer() = default;
  // A full copy (base fields, weights with their quantiser, bias).
  YnnLinearLayer(const YnnLinearLayer& other) = default;
  // From a float affine layer (16-bit and 8-bit instances): the batch flag is copied, the
  // weights are quantised (16-bit with shift 4, 8-bit with shift 0), the bias is copied.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatLinearLayer>::value &&
                                                 !std::is_same<Weight, ynnF32>::value,
                                             int>::type = 0>
  explicit YnnLinearLayer(const S& source) : YnnLinearLayer(source, 4, ConvertTag()) {}
  ~YnnLinearLayer() override = default;

  // Float: no writer ("unsupport type"); ReadLayer reads the TF form. 16-bit: the "Layer"
  // form with code 1. 8-bit: neither.
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  size_t vDim() const override { return weights_.num_rows_; }
  size_t uDim() const override { return weights_.num_cols_; }
  int32_t getLayerType() const override { return kYnnLinearLayer; }

  // Batch flag, weights blob, bias blob.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  Weight weights_;
  Bias bias_;

 protected:
  struct ConvertTag {};
  // Quantising copy of a float affine part: batch flag, weights (16-bit with `shift16`, 8-bit
  // with shift 0, float copied), bias. The other base fields keep their initial values.
  YnnLinearLayer(const ynnFloatLinearLayer& source, int shift16, ConvertTag);
  // Weight columns equal bias rows (and a bias of one column). Logs one Error naming the
  // layer type and the sizes when they do not.
  bool CheckAffineShapes(const char* function) const;
  // Resizes `out` to uDim x C; false (out zeroed) when the shapes are inconsistent.
  bool PrepareOutput(const In& in, Out& out, const char* function) const;
  // Copies the bias into output columns first..C-1 and adds W^T x for them.
  void AffineColumns(const In& in, Out& out, size_t first) const;
  // Output columns taken from the ring: how many (the newest ones, copied into the front).
  size_t TakeRingFrames(Out& out, const std::vector<void*>& states) const;
  // The "Layer" file form of the 16-bit instance (after the marker): batch flag, range,
  // scale, weights, bias; and its writer (marker with `code` included).
  void WriteAffineForm(FILE* file, int32_t code) const;
  bool ReadAffineForm(FILE* file);
};

extern template class YnnLinearLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class YnnLinearLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class YnnLinearLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

// Shared with the layer sources: logs `text` at level Error with the operation's name, the
// source file (path without extension) and the line.
void YnnLayerError(const char* source, int line, const char* function, const char* text);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LINEAR_LAYER_H_
