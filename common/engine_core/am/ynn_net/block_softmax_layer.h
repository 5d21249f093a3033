#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_BLOCK_SOFTMAX_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_BLOCK_SOFTMAX_LAYER_H_

#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/linear_layer.h"

namespace quor {

template <class In, class Out, class Weight, class Bias>
class ynnBlockSoftmaxLayer;
using ynnFloatBlockSoftmaxLayer = ynnBlockSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;

// Affine step and a softmax over each block of output rows separately. The block sizes come
// from ReadData (the binary net form carries none, so a restored layer computes nothing until
// they are set). Blocks that reach beyond uDim make forwardProp log an Error and compute
// nothing; rows after the last block are left alone. File form: 16-bit only, code 7.
template <class In, class Out, class Weight, class Bias>
class ynnBlockSoftmaxLayer : public YnnLinearLayer<In, Out, Weight, Bias> {
 public:
  using Linear = YnnLinearLayer<In, Out, Weight, Bias>;
  using Linear::forwardProp;
  using Linear::forwardPropRange;

  ynnBlockSoftmaxLayer() = default;
  ynnBlockSoftmaxLayer(const ynnBlockSoftmaxLayer& other) = default;
  // From an affine layer of the same weight kind: base fields, weights, bias; no blocks.
  explicit ynnBlockSoftmaxLayer(const Linear& affine) : Linear(affine) {}
  // From a float block softmax (16-bit and 8-bit instances): batch flag, weights quantised
  // with shift 0, bias, block sizes and offsets.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatBlockSoftmaxLayer>::value &&
                                                 !std::is_same<Weight, ynnF32>::value,
                                             int>::type = 0>
  explicit ynnBlockSoftmaxLayer(const S& source)
      : Linear(source, 0, typename Linear::ConvertTag()),
        block_dims_(source.block_dims_),
        block_offsets_(source.block_offsets_) {}

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  // One block of rows: `out` must already have uDim rows and the input's columns.
  void forwardPropRange(const In& in, Out& out, size_t first, size_t count,
                        size_t extra) const override;
  int32_t getLayerType() const override { return kYnnBlockSoftmaxLayer; }
  // Reads the block sizes (a Kaldi integer vector; its read errors propagate as
  // std::runtime_error) and their running offsets. Sizes that do not add up to uDim are
  // logged and kept; negative sizes are logged and dropped.
  virtual void ReadData(std::istream& is, bool binary);

  std::vector<int32_t> block_dims_;
  std::vector<int32_t> block_offsets_;  // block_dims_.size() + 1 running sums from 0

 private:
  // The blocks are consistent and fit in uDim rows (logs the Error when not).
  bool BlocksFit(const char* function) const;
};

extern template class ynnBlockSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class ynnBlockSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class ynnBlockSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_BLOCK_SOFTMAX_LAYER_H_
