// ynnAmEvaluator: windowed and block-wise evaluation of a net (declared in ynn_net.h).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/engine_core/am/ynn_net.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_net";

bool IsWindowedLayerType(int32_t t) {
  return t == kYnnBLSTMLayer || t == kYnnProjectedBLSTMLayer || t == kYnnCFSMNLayer ||
         t == kYnnDeepCFSMNLayer;
}

bool IsFsmnLayerType(int32_t t) { return t == kYnnCFSMNLayer || t == kYnnDeepCFSMNLayer; }

}  // namespace

// The net is kept by pointer and its layers are used up to the destructor, so it must outlive the
// evaluator. Layers with batch_flag_ get output buffers of batch_size_ columns, the others of
// window_size_ columns; a batch of 0 becomes 8.
ynnAmEvaluator::ynnAmEvaluator(const ynnNet& net, float scale, unsigned long batch,
                               unsigned long range_extra, unsigned long window_size,
                               unsigned long window_shift)
    : net_(&net),
      batch_size_(batch == 0 ? 8 : batch),
      output_scale_(scale),
      range_extra_(range_extra),
      window_size_(window_size),
      window_shift_(window_shift) {
  const std::vector<ynnLayerItf*>& layers = net_->layers_;
  size_t widest = 0;
  activations_.reserve(layers.size());
  for (const ynnLayerItf* layer : layers) {
    activations_.emplace_back(layer->uDim(), layer->batch_flag_ ? batch_size_ : window_size_);
    widest = std::max(widest, layer->uDim());
  }
  quant16_input_.Resize(widest, batch_size_);
  states_.resize(layers.size());
  // States must be set up before SetActivationBuffForFsmn below, which reserves rings inside them.
  for (size_t i = 0; i < layers.size(); ++i) layers[i]->InitIntermediateStates(states_[i]);
  setWindowSize(window_size_, window_shift_);
  SetActivationBuffForFsmn();
}

ynnAmEvaluator::~ynnAmEvaluator() {
  for (size_t i = 0; i < states_.size(); ++i)
    net_->layers_[i]->DeleteIntermediateStates(states_[i]);
}

void ynnAmEvaluator::setWindowSize(unsigned long window_size, unsigned long window_shift) {
  window_size_ = window_size;
  window_shift_ = window_shift;
  for (const ynnLayerItf* layer : net_->layers_) {
    if (IsWindowedLayerType(layer->getLayerType()))
      layer->SetWindowSizes(window_size, window_shift);
  }
}

void ynnAmEvaluator::SetActivationBuffForFsmn() {
  const std::vector<ynnLayerItf*>& layers = net_->layers_;
  if (layers.empty()) {
    LogMessage("Warning", "SetActivationBuffForFsmn", kSource, __LINE__) << "layer size illegal";
    return;
  }
  uint64_t after = 0;
  // Walks from the last layer back, summing the right context of all later layers. With right
  // contexts 0, 2, 3 for layers 0, 1, 2, layer 1 gets 3 and layer 0 gets 5. The last layer has no
  // successor and is not touched.
  for (size_t j = layers.size() - 1; j-- > 0;) {
    after += layers[j + 1]->GetRightContextSize();
    if (after > 0) OutputRing(states_[j])->Reserve(layers[j]->uDim(), after);
    // Stored in the net's layer, so evaluators built on the same net share this value.
    layers[j]->right_context_after_ = after;
  }
}

void ynnAmEvaluator::ResetIntermediateStates() {
  for (size_t i = 0; i < states_.size(); ++i) {
    net_->layers_[i]->ResetIntermediateStates(states_[i]);
  }
}

void ynnAmEvaluator::ClearActivationBuff() {
  const std::vector<ynnLayerItf*>& layers = net_->layers_;
  if (layers.size() < 2) return;
  for (size_t i = 0; i + 1 < layers.size(); ++i) {
    OutputRing(states_[i])->Reset();
    // The cast relies on FSMN layers keeping a ring in state slot 0, in addition to their output
    // ring.
    if (IsFsmnLayerType(layers[i]->getLayerType()) && !states_[i].empty()) {
      static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(states_[i][0])->Reset();
    }
  }
}

// `first`, when given, stands in for layer 0 alone and works with the buffer and states of index
// 0.
ynnLayerItf* ynnAmEvaluator::LayerAt(size_t i, ynnLayerItf* first) const {
  return i == 0 && first != nullptr ? first : net_->layers_[i];
}

// The difference is taken in 64 bits so it cannot overflow int. Start 10 with 20 columns covers
// frames 10 to 29; an empty feats_ covers none.
bool ynnAmEvaluator::FrameInWindow(int frame) const {
  return frame >= feats_start_ &&
         static_cast<int64_t>(frame) - feats_start_ < static_cast<int64_t>(feats_.num_cols_);
}

// A block_start_ of -1 means no block is evaluated yet. With batch_size_ 8, a block starting at 16
// answers frames 16 to 23.
bool ynnAmEvaluator::BlockEvaluated(int frame) const {
  return block_start_ != -1 && block_start_ <= frame &&
         static_cast<int64_t>(frame) - block_start_ < static_cast<int64_t>(batch_size_);
}

// Narrows a window-wide input to the block that starts at `frame`, for layers with batch_flag_.
// With feats_start_ 100, frame 116, 20 columns and a batch of 8, the start is 16 and the count 4,
// because just 4 columns remain. When the predecessor also has batch_flag_ the whole view is kept,
// as that output already begins at the block's first frame.
void ynnAmEvaluator::InputView(size_t i, int frame, ynnLayerItf* first,
                               ynnFloatRuntimeMatrixView* view, size_t* first_col) const {
  *first_col = 0;
  // The predecessor's flag is that of the layer actually evaluated before this one (the
  // stand-in first layer included): its output spans the window exactly when it is a window
  // layer.
  if (!LayerAt(i, first)->batch_flag_ || (i > 0 && LayerAt(i - 1, first)->batch_flag_)) return;
  const uint64_t cols = view->num_cols_;
  const int64_t offset = static_cast<int64_t>(frame) - feats_start_;
  const uint64_t start =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(offset, 0)), cols);
  const uint64_t count = std::min<uint64_t>(cols - start, batch_size_);
  view->ColView(start, count);
  *first_col = start;
}

bool ynnAmEvaluator::EvaluateLayers(int frame, ynnLayerItf* first, size_t count, int shift16,
                                    const char* function) {
  for (size_t i = 0; i < count; ++i) {
    ynnLayerItf* layer = LayerAt(i, first);
    // Window layers run once per push.
    if (!layer->batch_flag_ && block_start_ != -1) continue;
    ynnFloatRuntimeMatrixView view(i == 0 ? feats_ : activations_[i - 1]);
    size_t first_col = 0;
    InputView(i, frame, first, &view, &first_col);
    const ynnRuntimeMatrixItf* input = &view;
    switch (layer->getMatrixType()) {
      case kYnnFloatMatrix:
        break;
      case kYnnFloat16Matrix:
        quant16_input_.quantize(view, shift16);
        input = &quant16_input_;
        break;
      case kYnnFloat8Matrix:
        quant8_input_.quantize(view, 0, 0.0f);
        input = &quant8_input_;
        break;
      default:
        LogMessage("Error", function, kSource, __LINE__) << "unsupported matrix type";
        return false;
    }
    layer->forwardProp(*input, activations_[i], states_[i]);
    RingUpkeep(states_[i], activations_[i]);
  }
  return true;
}

// Moves the ring on to the next window and appends the last n output columns. With 20 columns, a
// shift of 8 and an empty ring of capacity 5, n is min(12, 5) = 5 and columns 15 to 19 are
// appended.
void ynnAmEvaluator::RingUpkeep(std::vector<void*>& states,
                                const ynnFloatRuntimeMatrix& out) const {
  ynnFloatRuntimeMatrixCircularBuffer* ring = OutputRing(states);
  if (ring == nullptr) return;
  const int64_t t = static_cast<int64_t>(out.num_cols_);
  // The cap keeps the cast from turning a huge shift negative, which would make t - shift too
  // large.
  const int64_t shift =
      static_cast<int64_t>(std::min<uint64_t>(window_shift_, std::numeric_limits<int32_t>::max()));
  const int64_t held = static_cast<int64_t>(ring->count_);
  // Uses the count from before the drop below. A result of zero or less, as when the shift is not
  // smaller than t, appends nothing.
  const int64_t n = held > 0 ? std::min({held, t - held, t - shift})
                             : std::min(t - shift, static_cast<int64_t>(ring->Capacity()));
  // The frames the next window no longer shares leave first.
  const uint64_t drop = std::min<uint64_t>(window_shift_, ring->count_);
  // An empty ring gives drop 0, which also keeps the modulo away from a ring without capacity.
  if (drop > 0) {
    ring->start_ = (ring->start_ + drop) % ring->Capacity();
    ring->count_ -= drop;
  }
  for (int64_t c = std::max<int64_t>(t - n, 0); c < t && n > 0; ++c) {
    ring->PushbackOneColumn(out.Col(static_cast<uint64_t>(c)), out.num_rows_);
  }
}

int64_t ynnAmEvaluator::OutputColumn(int frame, ynnLayerItf* first,
                                     const ynnFloatRuntimeMatrix& out) const {
  const ynnLayerItf* last = LayerAt(net_->layers_.size() - 1, first);
  // Output of a layer with batch_flag_ begins at block_start_, other output at feats_start_, so
  // block_start_ must be up to date before this call. Frame 19 is column 3 in a block from 16.
  const int64_t c = static_cast<int64_t>(frame) - (last->batch_flag_ ? block_start_ : feats_start_);
  return c >= 0 && c < static_cast<int64_t>(out.num_cols_) && out.num_rows_ > 0 ? c : -1;
}

const float* ynnAmEvaluator::logLikelihood(int frame, ynnLayerItf* first) {
  if (net_->layers_.empty() || !FrameInWindow(frame)) return nullptr;
  if (!BlockEvaluated(frame)) {
    if (!EvaluateLayers(frame, first, net_->layers_.size(), 4, "logLikelihood")) return nullptr;
    // Set after the evaluation because EvaluateLayers takes -1 as the sign that window layers
    // still have to run. On failure it stays unchanged and the next call tries again.
    block_start_ = frame;
  }
  const ynnFloatRuntimeMatrix& out = activations_.back();
  const int64_t c = OutputColumn(frame, first, out);
  return c < 0 ? nullptr : out.Col(static_cast<uint64_t>(c));
}

float ynnAmEvaluator::logLikelihood(int frame, int pdf, ynnLayerItf* first) {
  if (net_->layers_.empty() || !FrameInWindow(frame) || pdf < 0 ||
      static_cast<size_t>(pdf) >= LayerAt(net_->layers_.size() - 1, first)->uDim()) {
    return invalid_score_;
  }
  const float* column = logLikelihood(frame, first);
  if (column == nullptr || static_cast<uint64_t>(pdf) >= activations_.back().num_rows_) {
    return invalid_score_;
  }
  return output_scale_ * column[pdf];
}

float ynnAmEvaluator::logLikelihood_lazy(int frame, int pdf, ynnLayerItf* first) {
  const size_t n = net_->layers_.size();
  if (n == 0) return invalid_score_;
  if (n == 1) {
    // No layer before the last to prepare: the frame is evaluated in full.
    const float* column = logLikelihood(frame, first);
    return column != nullptr && pdf >= 0 &&
                   static_cast<uint64_t>(pdf) < activations_.back().num_rows_
               ? column[pdf]
               : invalid_score_;
  }
  ynnLayerItf* last = net_->layers_[n - 1];
  if (!FrameInWindow(frame) || pdf < 0 || static_cast<size_t>(pdf) >= last->uDim()) {
    return invalid_score_;
  }
  ynnFloatRuntimeMatrix& out = activations_[n - 1];
  if (!BlockEvaluated(frame)) {
    if (!EvaluateLayers(frame, first, n - 1, 3, "logLikelihood_lazy")) return invalid_score_;
    ynnFloatRuntimeMatrixView view(activations_[n - 2]);
    size_t first_col = 0;
    InputView(n - 1, frame, first, &view, &first_col);
    switch (last->getMatrixType()) {
      case kYnnFloatMatrix:
        break;
      case kYnnFloat16Matrix:
        quant16_input_.quantize(view, 3);
        // The quantised copy holds only the view's columns, so its block begins at column 0; the
        // float path reads activations_ directly and needs the offset.
        first_col = 0;
        break;
      case kYnnFloat8Matrix:
        quant8_input_.quantize(view, 0, 0.0f);
        first_col = 0;
        break;
      default:
        LogMessage("Error", "logLikelihood_lazy", kSource, __LINE__) << "unsupported matrix type";
        return invalid_score_;
    }
    lazy_input_type_ = last->getMatrixType();
    lazy_input_first_ = first_col;
    lazy_input_cols_ = view.num_cols_;
    out.Resize(last->uDim(), lazy_input_cols_);
    // invalid_score_ marks entries not computed yet and is tested below before a range call.
    for (uint64_t c = 0; c < out.num_cols_; ++c)
      std::fill_n(out.Col(c), out.num_rows_, invalid_score_);
    // logLikelihood reads the same field, so a block prepared here counts as evaluated for it too.
    block_start_ = frame;
  }
  const int64_t c = OutputColumn(frame, first, out);
  if (c < 0 || static_cast<uint64_t>(pdf) >= out.num_rows_) return invalid_score_;
  const uint64_t col = static_cast<uint64_t>(c);
  if (out(pdf, col) != invalid_score_) return out(pdf, col);

  // The unit for this frame and every later frame of the block, in one range call.
  const uint64_t cols = lazy_input_cols_ - col;
  ynnFloatRuntimeMatrixView unit(out);
  // The view writes straight into `out`, which doubles as the cache. With 8 input columns and col
  // 3, this pdf's row is filled for columns 3 to 7, while columns 0 to 2 are left as they are.
  unit.ColRowView(col, cols, static_cast<uint64_t>(pdf), 1);
  if (lazy_input_type_ == kYnnFloat16Matrix) {
    ynnFloat16RuntimeMatrixView in(quant16_input_);
    in.ColView(col, cols);
    last->forwardPropRange(in, unit, static_cast<size_t>(pdf), 1, range_extra_);
  } else if (lazy_input_type_ == kYnnFloat8Matrix) {
    ynnFloat8RuntimeMatrixView in(quant8_input_);
    in.ColView(col, cols);
    last->forwardPropRange(in, unit, static_cast<size_t>(pdf), 1, range_extra_);
  } else {
    ynnFloatRuntimeMatrixView in(activations_[n - 2]);
    // Adds back the offset at which the block starts inside a window-wide predecessor output; it
    // is 0 when InputView did not narrow the view.
    in.ColView(lazy_input_first_ + col, cols);
    last->forwardPropRange(in, unit, static_cast<size_t>(pdf), 1, range_extra_);
  }
  RingUpkeep(states_[n - 1], unit);
  return out(pdf, col);
}

}  // namespace quor
