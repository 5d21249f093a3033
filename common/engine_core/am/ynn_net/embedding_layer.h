#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_EMBEDDING_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_EMBEDDING_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Table lookup: input row 0 of each column holds an index (rounded as x + 0.5 truncated;
// negative and NaN give 0); the output column is that column of table_. An index outside the
// vocabulary logs an Error and gives a zero column. No file form.
template <class In, class Out>
class ynnEmbeddingLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnEmbeddingLayer() = default;
  ynnEmbeddingLayer(const ynnEmbeddingLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return 1; }
  size_t uDim() const override { return table_.num_rows_; }
  int32_t getLayerType() const override { return kYnnEmbeddingLayer; }
  int32_t getMatrixType() const override { return kYnnFloatMatrix; }
  // Batch flag, table_ blob.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  ynnFloatRuntimeMatrix table_;  // embedding size x vocabulary
};

extern template class ynnEmbeddingLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_EMBEDDING_LAYER_H_
