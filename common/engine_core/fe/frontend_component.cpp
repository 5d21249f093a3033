/*
 * Carries feature frames from stage to stage through ring queues, one per predecessor. A stage
 * asks its successors for room, delivers to them, and only then drops its own copy, so a full
 * queue downstream makes frames wait upstream. Connections must be made before Init, which sizes
 * the queues from the predecessors' output dimensions. The feature buffer follows the same
 * protocol but grows when asked for room.
 */
#include "common/engine_core/fe/frontend_component.h"

#include <algorithm>
#include <cstring>

#include "common/engine_core/fe/fe_log.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/frontend_component";
}  // namespace

FrontendComponentInterface::FrontendComponentInterface(ParseOptions* /*po*/,
                                                       const std::string& name)
    : name_(name) {}

FrontendComponentInterface::~FrontendComponentInterface() = default;

void FrontendComponentInterface::Reset() {
  for (auto& q : input_queues_) q.Reset();
}

void FrontendComponentInterface::Init() {
  // A stage connected only to null is fed by the pipeline, like an unconnected one.
  const bool has_pred = std::any_of(preds_.begin(), preds_.end(),
                                    [](const FrontendComponentInterface* p) { return p; });
  if (has_pred) {
    input_dim_ = 0;
    // Predecessors must be initialised first, because their output dimensions are read here:
    // inputs of 80 and 3 values give an input dimension of 83.
    for (size_t i = 0; i < preds_.size(); ++i) {
      const int dim = preds_[i] ? preds_[i]->OutputDim() : 0;
      input_queues_[i].Reserve(static_cast<unsigned long>(std::max(dim, 0)), kQueueFrames);
      input_dim_ += dim;
    }
    return;
  }
  if (input_dim_ <= 0) {
    FE_LOG("Error") << "input dimension must be set for components with no processors";
  }
  if (input_queues_.empty()) {
    // The pipeline sends with a null sender, so null has to map to the one queue made here.
    pred_index_[nullptr] = 0;
    input_queues_.emplace_back();
  }
  input_queues_[0].Reserve(static_cast<unsigned long>(std::max(input_dim_, 0)), kQueueFrames);
}

bool FrontendComponentInterface::Process() {
  if (input_dim_ != output_dim_ || input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  while (q.Count() > 0) {
    std::memcpy(output_.Col(0), q.Frame(0), sizeof(float) * static_cast<size_t>(output_dim_));
    // The frame is dropped after the send succeeds; on a refusal it stays at the head and goes out
    // first on the next call.
    if (!SendOneFrameToSucceedingComponents()) return false;
    DropOldest(q, 1);
  }
  return true;
}

bool FrontendComponentInterface::Finalize() { return Process(); }

int FrontendComponentInterface::QueueIndex(const FrontendComponentInterface* sender) {
  if (input_queues_.empty()) return -1;
  auto it = pred_index_.find(sender);
  if (it == pred_index_.end()) {
    // An unknown sender is remembered as queue 0, so later lookups find it directly.
    pred_index_[sender] = 0;
    return 0;
  }
  return it->second;
}

bool FrontendComponentInterface::ReceiveOneFrameFromPrecedingComponent(
    const FrontendComponentInterface* sender, const float* frame, int dim) {
  const int idx = QueueIndex(sender);
  if (idx < 0 || dim <= 0 || frame == nullptr) return false;
  return input_queues_[idx].PushbackOneColumn(frame, static_cast<unsigned long>(dim));
}

int FrontendComponentInterface::NumEmpty(const FrontendComponentInterface* sender) {
  const int idx = QueueIndex(sender);
  if (idx < 0) return 0;
  const auto& q = input_queues_[idx];
  return static_cast<int>(q.Capacity() - q.Count());
}

void FrontendComponentInterface::ConnectToPred(FrontendComponentInterface* pred) {
  if (pred != nullptr) pred->successors_.push_back(this);
  // The size is taken before the new queue is appended, which makes it that queue's index.
  pred_index_[pred] = static_cast<int>(input_queues_.size());
  preds_.push_back(pred);
  input_queues_.emplace_back();
}

bool FrontendComponentInterface::SendOneFrameToSucceedingComponents(const float* frame) {
  if (successors_.empty()) return false;
  // Room is checked at all successors before the first delivery; otherwise a retry after a full
  // queue would give the earlier ones the same frame twice.
  for (auto* s : successors_) {
    if (s->NumEmpty(this) <= 0) return false;
  }
  const float* data = frame ? frame : output_.Col(0);
  bool ok = true;
  for (auto* s : successors_) {
    // The call stands left of && so that the remaining successors still get the frame after one
    // has refused it.
    ok = s->ReceiveOneFrameFromPrecedingComponent(this, data, output_dim_) && ok;
  }
  return ok;
}

void FrontendComponentInterface::DropOldest(ynnFloatRuntimeMatrixCircularBuffer& queue,
                                            unsigned long n) {
  n = std::min<unsigned long>(n, queue.Count());
  if (n == 0) return;
  // The head wraps around the ring: start 126 plus 4 dropped frames at capacity 128 gives start 2.
  // The early return also keeps an empty queue of capacity 0 away from the modulo.
  queue.start_ = (queue.start_ + n) % queue.Capacity();
  queue.count_ -= n;
}

void FrontendComponentInterface::SizeOutputFrame() {
  output_.Resize(static_cast<unsigned long>(std::max(output_dim_, 0)), 1);
}

FeatureBuffer::FeatureBuffer(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {}

void FeatureBuffer::Init() {
  if (preds_.size() > 1) {
    FE_LOG("Error") << "feature buffer " << name_ << " expects one preceding component, got "
                    << preds_.size();
  }
  if (!preds_.empty() && preds_[0] != nullptr) {
    input_dim_ = preds_[0]->OutputDim();
  } else if (input_dim_ <= 0) {
    FE_LOG("Error") << "input dimension not set";
  }
  if (input_queues_.empty()) {
    pred_index_[nullptr] = 0;
    preds_.push_back(nullptr);
    input_queues_.emplace_back();
  }
  output_dim_ = input_dim_;
  for (auto& q : input_queues_) {
    q.Reserve(static_cast<unsigned long>(std::max(input_dim_, 0)), kQueueFrames);
  }
  SizeOutputFrame();
}

bool FeatureBuffer::GrowIfFull(ynnFloatRuntimeMatrixCircularBuffer& queue) {
  if (queue.Count() < queue.Capacity()) return true;
  // A capacity of 0 counts as 1, so doubling always asks for more room; 128 becomes 256. The count
  // is compared again afterwards to detect a queue that did not grow.
  const unsigned long cap = std::max<unsigned long>(queue.Capacity(), 1);
  queue.Reserve(queue.Rows(), cap * 2);
  return queue.Count() < queue.Capacity();
}

bool FeatureBuffer::ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                                          const float* frame, int dim) {
  const int idx = QueueIndex(sender);
  if (idx < 0 || dim <= 0 || frame == nullptr) return false;
  auto& q = input_queues_[idx];
  // The dimension is tested first, so a frame of the wrong size does not make the queue grow.
  if (static_cast<unsigned long>(dim) != q.Rows() || !GrowIfFull(q)) return false;
  return q.PushbackOneColumn(frame, static_cast<unsigned long>(dim));
}

int FeatureBuffer::NumEmpty(const FrontendComponentInterface* sender) {
  const int idx = QueueIndex(sender);
  if (idx < 0) return 0;
  auto& q = input_queues_[idx];
  // Asking for room creates it: a full queue is doubled here, so a sender that checks before
  // sending sees 0 only when growth fails.
  if (!GrowIfFull(q)) return 0;
  return static_cast<int>(q.Capacity() - q.Count());
}

}  // namespace quor
