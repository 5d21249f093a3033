#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_CONVOLUTIONAL_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_CONVOLUTIONAL_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

// Bounds a loaded convolution stays within (beyond them the model is refused), so a damaged
// file cannot ask for more scratch than a real model uses.
constexpr uint64_t kYnnConvMaxDim = 1u << 20;
constexpr uint64_t kYnnConvMaxKernelValues = 1u << 20;

template <class W, class B, class In, class Out>
class ynnConvolutionalLayer;
using ynnFloatConvolutionalLayer =
    ynnConvolutionalLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                          ynnFloatRuntimeMatrix>;
using ynnFloat16ConvolutionalLayer =
    ynnConvolutionalLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                          ynnFloatRuntimeMatrix>;
using ynnFloat8ConvolutionalLayer =
    ynnConvolutionalLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                          ynnFloatRuntimeMatrix>;

// Convolution along the feature axis (layer type 13). The input of a frame is split into
// blocks of patch_stride_ values; every filter sees patch p (patch_dim_ values starting at
// p * patch_step_) of all blocks at once. Output is patch-major: the filters of patch 0, then
// those of patch 1, ... Input and output are float in every instance; W is the weight kind
// (the 16-bit and 8-bit instances quantise the patch matrix of each block).
//
// Sizes are checked at load (CheckShapes); a block whose input rows differ from input_dim_
// logs an Error and every output is its filter's bias.
template <class W, class B, class In, class Out>
class ynnConvolutionalLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  ynnConvolutionalLayer() = default;
  ynnConvolutionalLayer(const ynnConvolutionalLayer&) = default;
  // Converting constructor of the quantised instances: weights quantised with shift 0, bias
  // and sizes copied.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatConvolutionalLayer>::value &&
                                                 !std::is_same<W, ynnFloatRuntimeMatrix>::value,
                                             int>::type = 0>
  explicit ynnConvolutionalLayer(const S& source) {
    ConvertFrom(source);
  }
  ~ynnConvolutionalLayer() override = default;

  // Reads the Kaldi nnet1 body after the component header; false when the record is not
  // uncompressed float, a patch size is absent, or the sizes do not agree (input_dim_ and
  // output_dim_ come from the header: the caller sets them and then calls CheckShapes).
  bool readKaldiLayerNnet1(std::istream& is);
  bool CheckShapes(const char* function) const;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return input_dim_; }
  size_t uDim() const override { return output_dim_; }
  int32_t getLayerType() const override { return kYnnConvolutionalLayer; }
  int32_t getWeightMatrixType() const override;
  // Batch flag, weights_ blob, bias_ blob, u64 input_dim_, output_dim_, patch_dim_,
  // patch_step_, patch_stride_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  uint64_t NumPatches() const;

  W weights_;
  B bias_;
  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
  uint64_t patch_dim_ = 0;
  uint64_t patch_step_ = 0;
  uint64_t patch_stride_ = 0;

 private:
  void ConvertFrom(const ynnFloatConvolutionalLayer& source);
};

extern template class ynnConvolutionalLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                            ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
extern template class ynnConvolutionalLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                            ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
extern template class ynnConvolutionalLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                            ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

// Max-pooling after a convolution (layer type 14, float): positions of pool_stride_ values
// each; pool q of value k is the maximum of pool_size_ positions starting at q * pool_step_.
template <class In, class Out>
class ynnMaxpoolingLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  ynnMaxpoolingLayer() = default;
  ynnMaxpoolingLayer(const ynnMaxpoolingLayer&) = default;

  // Reads the three pool sizes (an absent one is 0); the caller sets the dimensions from the
  // header and then calls CheckShapes.
  bool readKaldiLayerNnet1(std::istream& is);
  // Refuses zero strides or steps, fewer positions than the pool size and an output
  // dimension other than pools x pool_stride_.
  bool CheckShapes(const char* function) const;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return input_dim_; }
  size_t uDim() const override { return output_dim_; }
  int32_t getLayerType() const override { return kYnnMaxpoolingLayer; }
  // Batch flag, u64 input_dim_, output_dim_, pool_size_, pool_step_, pool_stride_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
  uint64_t pool_size_ = 0;
  uint64_t pool_step_ = 0;
  uint64_t pool_stride_ = 0;
};

extern template class ynnMaxpoolingLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

// Bank of 1-D convolutions along time over a whole block (layer type 18, float): each kernel
// (C rows, K columns, taps stored in reverse column order) is run over the block padded with
// K - 1 zero frames each side; the output is tanh(bias + maximum over time), one value per
// kernel, one column per block.
template <class W, class B, class In, class Out>
class ynnMultiConvolutional1DLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  ynnMultiConvolutional1DLayer() = default;
  ynnMultiConvolutional1DLayer(const ynnMultiConvolutional1DLayer&) = default;

  // False on a compressed record, a group without kernels of width >= 1, kernels of
  // different heights, or a bias count other than the group's kernel count.
  bool readKaldiLayerNnet1(std::istream& is);

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override;
  size_t uDim() const override;
  int32_t getLayerType() const override { return kYnnMultiConvolutional1DLayer; }
  // Batch flag, i32 batch_num_. The kernels are not part of the record, so Deserialize reads
  // it and then refuses the layer (it could not be evaluated).
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  int32_t batch_num_ = 0;
  std::vector<std::vector<ynnFloatRuntimeMatrix>> kernels_;
  std::vector<ynnFloatRuntimeMatrix> biases_;
};

extern template class ynnMultiConvolutional1DLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                                   ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

using ynnFloatMaxpoolingLayer = ynnMaxpoolingLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloatMultiConvolutional1DLayer =
    ynnMultiConvolutional1DLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                 ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_CONVOLUTIONAL_LAYER_H_
