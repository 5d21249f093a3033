// Bytes into ynnNet::Deserialize. A net that loads evaluates one block of zeros through every
// layer (input quantised to the layer's matrix type), asks the last layer for one unit, and
// writes itself out: its own bytes must read back to the same bytes. Then the net is prepared
// for windowed scoring and two overlapping windows go through an evaluator, on the full and the
// lazy path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace {

constexpr unsigned long kFrames = 3;
// Layers take inputs of other sizes safely; a huge declared dimension is not worth allocating.
constexpr unsigned long kMaxRows = 4096;

std::string Serialized(const quor::ynnNet& net) {
  quor::SerializeHelper out(1024);
  net.Serialize(out);
  return std::string(out.Data(), out.Size());
}

void Evaluate(const quor::ynnNet& net) {
  quor::ynnFloatRuntimeMatrix x(std::min<unsigned long>(net.layers_.front()->vDim(), kMaxRows),
                                kFrames);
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
    if (layer == net.layers_.back() && layer->uDim() > 0) {
      quor::ynnFloatRuntimeMatrix unit;
      layer->forwardPropRange(*in, unit, layer->uDim() - 1, 1, 0);
    }
    layer->DeleteIntermediateStates(states);
    x = out;
  }
}

// Windows of kFrames scored frames plus the net's right context, pushed twice with a shift of
// kFrames so that the second window reuses the output rings.
void EvaluateWindows(quor::ynnNet& net) {
  for (const quor::ynnLayerItf* layer : net.layers_) {
    if (layer->vDim() > kMaxRows || layer->uDim() > kMaxRows) return;
  }
  int in_frames = static_cast<int>(kFrames);
  net.ReviseNetConfigs(in_frames);
  if (in_frames > 64) return;
  const int pdfs = static_cast<int>(net.layers_.back()->uDim());
  for (bool lazy : {false, true}) {
    quor::ynnAmEvaluator evaluator(net, 1.0f, lazy ? 0 : kFrames, 0, in_frames, kFrames);
    quor::ynnFloatRuntimeMatrix window(net.layers_.front()->vDim(), in_frames);
    for (int start = 0; start <= static_cast<int>(kFrames); start += static_cast<int>(kFrames)) {
      evaluator.feats_start_ = start;
      evaluator.feats_ = window;
      evaluator.block_start_ = -1;
      for (int f = start - 1; f <= start + in_frames; ++f) {
        if (lazy) {
          for (int p : {0, pdfs - 1, pdfs}) (void)evaluator.logLikelihood_lazy(f, p, nullptr);
        } else {
          (void)evaluator.logLikelihood(f, nullptr);
          (void)evaluator.logLikelihood(f, pdfs - 1, nullptr);
        }
      }
    }
    evaluator.ClearActivationBuff();
    evaluator.ResetIntermediateStates();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 16) return 0;
  quor::SerializeHelper in(1024);
  in.Serialize(data, size);
  quor::ynnNet net;
  if (!net.Deserialize(in)) {
    if (!net.layers_.empty()) __builtin_trap();  // a refused net keeps nothing
    return 0;
  }
  const std::string bytes = Serialized(net);
  quor::SerializeHelper again(1024);
  again.Serialize(bytes.data(), bytes.size());
  quor::ynnNet copy;
  if (!copy.Deserialize(again) || Serialized(copy) != bytes) __builtin_trap();
  if (!net.layers_.empty()) {
    Evaluate(net);
    EvaluateWindows(net);
  }
  return 0;
}
