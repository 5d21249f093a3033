// Shared by the Kaldi network fuzz targets: a loaded net evaluates a block of zeros through
// every layer, its input quantised to the layer's matrix type.
#ifndef TESTS_FUZZ_YNN_KALDI_NNET_FUZZ_COMMON_H_
#define TESTS_FUZZ_YNN_KALDI_NNET_FUZZ_COMMON_H_

#include <algorithm>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace ynn_kaldi_fuzz {

constexpr unsigned long kFrames = 3;
constexpr unsigned long kMaxRows = 4096;

inline void EvaluateZeros(const quor::ynnNet& net) {
  for (const quor::ynnLayerItf* layer : net.layers_) {
    if (layer->vDim() > kMaxRows || layer->uDim() > kMaxRows) return;
    layer->SetWindowSizes(kFrames, kFrames);
  }
  quor::ynnFloatRuntimeMatrix x(net.layers_.front()->vDim(), kFrames);
  quor::ynnFloat16RuntimeMatrix x16;
  quor::ynnFloat8RuntimeMatrix x8;
  for (quor::ynnLayerItf* layer : net.layers_) {
    const quor::ynnRuntimeMatrixItf* in = &x;
    if (layer->getMatrixType() == quor::kYnnFloat16Matrix) {
      x16.quantize(x, 4);
      in = &x16;
    } else if (layer->getMatrixType() == quor::kYnnFloat8Matrix) {
      x8.quantize(x, 0, 0.0f);
      in = &x8;
    }
    std::vector<void*> states;
    layer->InitIntermediateStates(states);
    quor::ynnFloatRuntimeMatrix out;
    layer->forwardProp(*in, out, states);
    layer->DeleteIntermediateStates(states);
    x = out;
  }
}

}  // namespace ynn_kaldi_fuzz

#endif  // TESTS_FUZZ_YNN_KALDI_NNET_FUZZ_COMMON_H_
