/*
 * Builds, saves and restores the layer list of a net, and tunes that list for windowed scoring.
 * Deserialize reads a pair of codes per record, has CreateLayerForRecord pick the class, and lets
 * the new layer parse the rest of its record; Serialize writes the same fields in the same order.
 * The net owns its layers through raw pointers, so failed reads and the destructor both end in
 * ClearLayers. ReviseNetConfigs works on a net that is already loaded and changes batch flags, not
 * weights.
 */
#include "common/engine_core/am/ynn_net.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/engine_core/am/ynn_net/add_shift_layer.h"
#include "common/engine_core/am/ynn_net/blstm_layer.h"
#include "common/engine_core/am/ynn_net/convolutional_layer.h"
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"
#include "common/engine_core/am/ynn_net/embedding_layer.h"
#include "common/engine_core/am/ynn_net/fsmn_layer.h"
#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/lstm_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/project_blstm_layer.h"
#include "common/engine_core/am/ynn_net/pure_relu.h"
#include "common/engine_core/am/ynn_net/relu_layer.h"
#include "common/engine_core/am/ynn_net/rescale_layer.h"
#include "common/engine_core/am/ynn_net/sigmoid_layer.h"
#include "common/engine_core/am/ynn_net/softmax_layer.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_net";

// The smallest record this reader accepts: the two codes and a batch flag.
constexpr size_t kMinRecordBytes = 9;

// Codes 5, 6, 12 and anything outside 0 to 20 fail here and are logged as unknown; a code that
// passes can still be refused later as unsupported for its matrix type.
bool KnownLayerType(int32_t t) {
  return (t >= 0 && t <= 4) || (t >= 7 && t <= 11) || (t >= 13 && t <= 20);
}

void UnsupportedYet(int32_t layer_type, int32_t matrix_type) {
  LogMessage("Error", "Deserialize", kSource, __LINE__)
      << "layer type" << layer_type << "matrix type" << matrix_type << "unsupported yet";
}

template <template <class, class, class, class> class Layer>
ynnLayerItf* AffineFamily(int32_t matrix_type) {
  // Anything that is not float becomes 16-bit here, so the caller must have refused 8-bit records
  // first.
  if (matrix_type == kYnnFloatMatrix) return new Layer<ynnF32, ynnF32, ynnF32, ynnF32>();
  return new Layer<ynnF16, ynnF32, ynnF16, ynnF32>();
}

// The recurrent and FSMN layers: float or 16-bit weights (8-bit records were refused above).
template <template <class, class, class, class, class> class Layer>
ynnLayerItf* WindowedFamily(int32_t matrix_type) {
  if (matrix_type == kYnnFloatMatrix) return new Layer<ynnF32, ynnF32, ynnF32, ynnF32, ynnF32>();
  // The argument order differs from AffineFamily: ynnBLSTMLayer takes the weights first and the
  // input fourth, so these are the two 16-bit places.
  return new Layer<ynnF16, ynnF32, ynnF32, ynnF16, ynnF32>();
}

bool IsWindowedLayerType(int32_t t) {
  return t == kYnnLSTMLayer || t == kYnnBLSTMLayer || t == kYnnProjectedBLSTMLayer ||
         t == kYnnCFSMNLayer || t == kYnnDeepCFSMNLayer;
}

}  // namespace

ynnLayerItf* CreateLayerForRecord(int32_t layer_type, int32_t matrix_type) {
  if (!KnownLayerType(layer_type) || matrix_type < kYnnFloatMatrix ||
      matrix_type > kYnnFloat8Matrix) {
    LogMessage("Error", "Deserialize", kSource, __LINE__)
        << "unknown layer type " << layer_type << " or matrix type " << matrix_type;
    return nullptr;
  }
  // 8-bit records hold the weight codes only, without minimum, step and column sums, so such
  // a layer could not be evaluated: 8-bit nets come only from quantising a float net.
  if (matrix_type == kYnnFloat8Matrix) {
    UnsupportedYet(layer_type, matrix_type);
    return nullptr;
  }
  const bool is_float = matrix_type == kYnnFloatMatrix;
  // A case that supports only float breaks for 16-bit and reaches the shared message below the
  // switch: a 16-bit softmax record, for example, logs unsupported and gives null.
  switch (layer_type) {
    case kYnnLinearLayer:
      return AffineFamily<YnnLinearLayer>(matrix_type);
    case kYnnSigmoidLayer:
      return AffineFamily<ynnSigmoidLayer>(matrix_type);
    case kYnnReLULayer:
      return AffineFamily<ynnReLULayer>(matrix_type);
    case kYnnLogSoftmaxLayer:
      return AffineFamily<ynnLogSoftmaxLayer>(matrix_type);
    case kYnnSoftmaxLayer:
      if (is_float) return new ynnFloatSoftmaxLayer();
      break;
    case kYnnNormalizationLayer:
      if (is_float) return new ynnNormalizationLayer<ynnF32, ynnF32>();
      break;
    case kYnnEmbeddingLayer:
      if (is_float) return new ynnEmbeddingLayer<ynnF32, ynnF32>();
      break;
    case kYnnRescaleLayer:
      if (is_float) return new ynnRescaleLayer<ynnF32, ynnF32>();
      break;
    case kYnnAddShiftLayer:
      if (is_float) return new ynnAddShiftLayer<ynnF32, ynnF32>();
      break;
    case kYnnPureReLULayer:
      if (is_float) return new ynnPureReLULayer<ynnF32, ynnF32>();
      break;
    case kYnnBLSTMLayer:
      return WindowedFamily<ynnBLSTMLayer>(matrix_type);
    case kYnnProjectedBLSTMLayer:
      return WindowedFamily<ynnProjectedBLSTMLayer>(matrix_type);
    case kYnnCFSMNLayer:
      return WindowedFamily<ynnCFSMNLayer>(matrix_type);
    case kYnnDeepCFSMNLayer:
      return WindowedFamily<ynnDeepCFSMNLayer>(matrix_type);
    case kYnnLSTMLayer:
      if (is_float) return new ynnFloatLSTMLayer();
      break;
    case kYnnConvolutionalLayer:
      if (is_float) return new ynnFloatConvolutionalLayer();
      return new ynnFloat16ConvolutionalLayer();
    case kYnnMaxpoolingLayer:
      if (is_float) return new ynnFloatMaxpoolingLayer();
      break;
    case kYnnMultiConvolutional1DLayer:
      // Its record carries no kernels; Deserialize refuses it with its own message.
      if (is_float) return new ynnFloatMultiConvolutional1DLayer();
      break;
    default:
      break;
  }
  UnsupportedYet(layer_type, matrix_type);
  return nullptr;
}

ynnNet::~ynnNet() { ClearLayers(); }

void ynnNet::ClearLayers() {
  for (ynnLayerItf* layer : layers_) delete layer;
  // Emptying the list after the deletes is what allows a second call, such as the destructor's
  // after a failed load.
  layers_.clear();
}

bool ynnNet::Deserialize(SerializeHelper& in) {
  // A net passed in with layers gets them deleted, not dropped.
  ClearLayers();
  uint32_t count = 0;
  if (!in.Deserialize(count)) {
    LogMessage("Error", "Deserialize", kSource, __LINE__) << "binary net without a layer count";
    return false;
  }
  // Dividing the bytes left avoids a product that could overflow. With 27 bytes left at most 3
  // records fit, so a count of 4 is refused before a layer is created.
  if (count > in.Remaining() / kMinRecordBytes) {
    LogMessage("Error", "Deserialize", kSource, __LINE__)
        << "layer count " << count << " cannot fit in the " << in.Remaining() << " bytes left";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    int32_t layer_type = 0, matrix_type = 0;
    if (!in.Deserialize(layer_type) || !in.Deserialize(matrix_type)) {
      LogMessage("Error", "Deserialize", kSource, __LINE__)
          << "layer " << i << ": record truncated";
      ClearLayers();
      return false;
    }
    ynnLayerItf* layer = CreateLayerForRecord(layer_type, matrix_type);
    // CreateLayerForRecord has already logged the reason, so nothing is logged here.
    if (layer == nullptr) {
      ClearLayers();
      return false;
    }
    // The layer joins the list before its body is read, so that ClearLayers also frees a layer
    // whose body turns out short.
    layers_.push_back(layer);
    if (!layer->Deserialize(in)) {
      LogMessage("Error", "Deserialize", kSource, __LINE__)
          << "layer " << i << " (layer type " << layer_type << ", matrix type " << matrix_type
          << "): record truncated or malformed";
      ClearLayers();
      return false;
    }
  }
  return true;
}

void ynnNet::ReviseNetConfigs(int& frames) {
  if (layers_.empty()) {
    LogMessage("Warning", "ReviseNetConfigs", kSource, __LINE__) << "layer size illegal";
    return;
  }
  int64_t total = frames;
  // Counting down to 1 leaves out layer 0 and keeps the unsigned index from wrapping; a one-layer
  // net skips the loop. With frames 10 and right contexts 2 and 3 in layers 1 and 2, total becomes
  // 15.
  for (size_t i = layers_.size() - 1; i >= 1; --i) {
    total += static_cast<int64_t>(layers_[i]->GetRightContextSize());
  }
  // The sum is 64-bit, so it is capped at the int maximum instead of overflowing.
  frames = static_cast<int>(std::min<int64_t>(total, std::numeric_limits<int>::max()));
  size_t found = 0;
  for (size_t i = layers_.size() - 1; i >= 1; --i) {
    if (IsWindowedLayerType(layers_[i]->getLayerType())) {
      found = i;
      break;
    }
  }
  // Flags are cleared here, not set. With windowed layers at 1 and 3 of five, found is 3 and
  // layers 0 to 2 lose their flag; when the search finds nothing, found stays 0 and no flag
  // changes.
  for (size_t i = 0; i < found; ++i) layers_[i]->batch_flag_ = false;
}

void ynnNet::Serialize(SerializeHelper& out) const {
  out.Serialize(static_cast<uint32_t>(layers_.size()));
  for (const ynnLayerItf* layer : layers_) {
    // The codes go ahead of the body because the reader needs them to choose a class before it can
    // parse the body.
    out.Serialize(static_cast<int32_t>(layer->getLayerType()));
    out.Serialize(static_cast<int32_t>(layer->getWeightMatrixType()));
    layer->Serialize(out);
  }
}

}  // namespace quor
