#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LSTM_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LSTM_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

// Unidirectional LSTM with hard-sigmoid gates and no peepholes (layer type 10), float only,
// restored from binary nets. Nothing is carried between calls: every block starts from h = 0
// and c = 0. Gate order g, i, f, o; input_weights_ is I x 4C, recurrent_weights_ C x 4C,
// bias_ 4C x 1. The state list is the base one (an output-frame ring), not read.
template <class W, class B, class P, class In, class Out>
class ynnLSTMLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  ynnLSTMLayer() { this->batch_flag_ = false; }
  ynnLSTMLayer(const ynnLSTMLayer&) = default;
  ynnLSTMLayer& operator=(const ynnLSTMLayer&) = default;
  ~ynnLSTMLayer() override = default;

  // No file form: both log "unsupported layer type".
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  // `out` becomes uDim() x T; a wrong input row count logs an Error and gives zeros. The
  // working matrices live for the call.
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  size_t vDim() const override { return input_weights_.num_rows_; }
  size_t uDim() const override { return input_weights_.num_cols_ / 4; }
  int32_t getLayerType() const override { return kYnnLSTMLayer; }

  // Batch flag, the three matrices, cell_dim_ and extra_dim_ (u64 each).
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // Input weights I x 4C with C = cell_dim_ >= 1, recurrent C x 4C, bias 4C x 1.
  bool CheckShapes(const char* function) const;

  W input_weights_;
  W recurrent_weights_;
  B bias_;
  uint64_t cell_dim_ = 0;
  uint64_t extra_dim_ = 0;  // stored, not used
};

using ynnFloatLSTMLayer =
    ynnLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                 ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

extern template class ynnLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                   ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                   ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LSTM_LAYER_H_
