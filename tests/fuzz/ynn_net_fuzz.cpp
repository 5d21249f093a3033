// Bytes into ynnNet::Deserialize. A net that loads evaluates one block of zeros through every
// layer (input quantised to the layer's matrix type), asks the last layer for one unit, and
// writes itself out: its own bytes must read back to the same bytes.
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
  if (!net.layers_.empty()) Evaluate(net);
  return 0;
}
