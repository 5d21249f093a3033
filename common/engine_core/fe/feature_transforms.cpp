/*
 * Transforms streams of feature frames: joins several inputs, takes time derivatives, stacks
 * neighbouring frames or thins frames out. Received frames wait in input queues; Process builds
 * each result in output_, passes it on and then drops the oldest input. Delta and ContextExpansion
 * pad the start with copies of the first frame, and their Finalize pads the end with the newest,
 * so that each input frame gets one output. Init must follow option reading, because it sizes
 * weights and buffers from the option values.
 */
#include "common/engine_core/fe/feature_transforms.h"

#include <algorithm>
#include <cstring>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/fe_log.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/feature_transforms";

// Appends `frame` `times` times to the queue; false when the queue filled first.
bool Replicate(ynnFloatRuntimeMatrixCircularBuffer& q, const float* frame, int times) {
  for (int i = 0; i < times; ++i) {
    if (!q.PushbackOneColumn(frame, q.Rows())) return false;
  }
  return true;
}

// Appends the newest frame `times` more times (the end-of-utterance context).
bool ReplicateNewest(ynnFloatRuntimeMatrixCircularBuffer& q, int times,
                     std::vector<float>* scratch) {
  if (q.Count() == 0) return true;
  const float* newest = q.Frame(q.Count() - 1);
  // Copied out first, so that the source is not read from the queue while the queue is being
  // written.
  scratch->assign(newest, newest + q.Rows());
  return Replicate(q, scratch->data(), times);
}
}  // namespace

// ---- Concatenator ----

Concatenator::Concatenator(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {}

void Concatenator::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = input_dim_;
  SizeOutputFrame();
}

bool Concatenator::Process() {
  if (preds_.empty() || input_queues_.empty()) return false;
  unsigned long n = input_queues_[0].Count();
  // The shortest queue sets the pace: with 5 and 3 frames waiting, 3 joined frames go out and 2
  // stay for the next call.
  for (const auto& q : input_queues_) n = std::min<unsigned long>(n, q.Count());
  for (unsigned long step = 0; step < n; ++step) {
    float* out = output_.Col(0);
    for (const auto& q : input_queues_) {
      std::memcpy(out, q.Frame(0), sizeof(float) * q.Rows());
      out += q.Rows();
    }
    if (!SendOneFrameToSucceedingComponents()) return false;
    for (auto& q : input_queues_) DropOldest(q, 1);
  }
  return true;
}

// ---- Delta ----

std::vector<float> Delta::ComputeScales(int window, int order) {
  // Convolves the first-order weights t / denom `order` times, which gives 2 * window * order + 1
  // weights. For window 2, denom is 10 and order 1 gives -0.2, -0.1, 0, 0.1, 0.2; order 2 gives
  // nine weights with -0.1 in the middle and 0.04 at both ends. The window must be at least 1, or
  // denom is zero.
  std::vector<double> prev{1.0};
  double denom = 0.0;
  for (int t = -window; t <= window; ++t) denom += static_cast<double>(t) * t;
  for (int j = 1; j <= order; ++j) {
    const int prev_half = static_cast<int>(prev.size() - 1) / 2;
    const int half = prev_half + window;
    std::vector<double> cur(static_cast<size_t>(2 * half + 1), 0.0);
    for (int i = -prev_half; i <= prev_half; ++i) {
      for (int t = -window; t <= window; ++t) {
        cur[static_cast<size_t>(i + t + half)] += t * prev[static_cast<size_t>(i + prev_half)] / denom;
      }
    }
    prev.swap(cur);
  }
  return std::vector<float>(prev.begin(), prev.end());
}

Delta::Delta(ParseOptions* po, const std::string& name, int order)
    : FrontendComponentInterface(po, name), order_(order) {
  if (po != nullptr) {
    // The registry keeps the address of window_ and writes through it, so this object must stay in
    // place while options are read.
    po->Register(name + "::delta-window", &window_,
                 "Parameter controlling window for delta computation (actual window size for each "
                 "delta order is 1 + 2*delta-window-size)");
  }
}

void Delta::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = input_dim_;
  SizeOutputFrame();
  if (window_ < 1) {
    FE_LOG("Error") << "delta window size " << window_ << " must be greater than or equal to 1";
    SetConfigError();
    return;
  }
  // Widened before multiplying, so that large option values cannot overflow int and slip past the
  // limit.
  if (order_ < 1 || static_cast<long long>(window_) * order_ >= kQueueFrames) {
    FE_LOG("Error") << "delta window " << window_ << " times order " << order_
                    << " must stay below " << kQueueFrames;
    SetConfigError();
    return;
  }
  scales_ = ComputeScales(window_, order_);
  acc_.assign(static_cast<size_t>(output_dim_), 0.0);
}

bool Delta::ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                                  const float* frame, int dim) {
  const int idx = QueueIndex(sender);
  if (!usable_ || idx != 0 || frame == nullptr || dim <= 0) return false;
  auto& q = input_queues_[0];
  if (static_cast<unsigned long>(dim) != q.Rows()) return false;
  // Puts window_ * order_ copies before the first frame, which brings that frame under the middle
  // weight of the first window. Process leaves scales_.size() - 1 frames queued, so the padding
  // does not recur in mid-stream.
  if (q.Count() == 0 && !Replicate(q, frame, window_ * order_)) return false;
  return q.PushbackOneColumn(frame, static_cast<unsigned long>(dim));
}

bool Delta::Process() {
  if (!usable_ || input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  const unsigned long span = scales_.size();
  const int dim = output_dim_;
  while (q.Count() >= span) {
    // Summed in double: the products of two floats are exact there, so a constant input
    // gives exactly zero.
    std::fill(acc_.begin(), acc_.end(), 0.0);
    for (unsigned long i = 0; i < span; ++i) {
      const double s = scales_[i];
      // Besides saving work, this keeps an infinite value under a zero weight from turning the sum
      // into NaN.
      if (s == 0.0) continue;
      const float* f = q.Frame(i);
      for (int d = 0; d < dim; ++d) acc_[static_cast<size_t>(d)] += s * f[d];
    }
    float* out = output_.Col(0);
    for (int d = 0; d < dim; ++d) out[d] = static_cast<float>(acc_[static_cast<size_t>(d)]);
    if (!SendOneFrameToSucceedingComponents()) return false;
    DropOldest(q, 1);
  }
  return true;
}

bool Delta::Finalize() {
  if (!usable_ || input_queues_.empty()) return false;
  std::vector<float> scratch;
  // The copies bring the last real frames under the middle weight. With window 2 and order 1, 3
  // frames become 2 + 3 + 2 = 7, and a span of 5 gives 3 outputs.
  const bool all = ReplicateNewest(input_queues_[0], window_ * order_, &scratch);
  const bool ok = Process();
  return ok && all;
}

// ---- ContextExpansion ----

ContextExpansion::ContextExpansion(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {
  if (po != nullptr) {
    po->Register(name + "::minus", &left_, "window size of left context");
    po->Register(name + "::plus", &right_, "window size of right context");
  }
}

void ContextExpansion::Init() {
  FrontendComponentInterface::Init();
  if (left_ < 0 || right_ < 0) {
    FE_LOG("Error") << "left- and right-context window size [" << left_ << ", " << right_
                    << "] must all be non-negative";
    SetConfigError();
    return;
  }
  if (left_ >= kQueueFrames || right_ >= kQueueFrames) {
    FE_LOG("Error") << "left- and right-context window size [" << left_ << ", " << right_
                    << "] must stay below " << kQueueFrames;
    SetConfigError();
    return;
  }
  // For example, 40 input values with contexts 5 and 5 give 440 output values.
  output_dim_ = input_dim_ * (left_ + right_ + 1);
  SizeOutputFrame();
}

bool ContextExpansion::ReceiveOneFrameFromPrecedingComponent(
    const FrontendComponentInterface* sender, const float* frame, int dim) {
  const int idx = QueueIndex(sender);
  if (!usable_ || idx != 0 || frame == nullptr || dim <= 0) return false;
  auto& q = input_queues_[0];
  if (static_cast<unsigned long>(dim) != q.Rows()) return false;
  // Process leaves left_ + right_ frames queued, so the queue runs empty again only when both
  // contexts are 0, and then no copies are added.
  if (q.Count() == 0 && !Replicate(q, frame, left_)) return false;
  return q.PushbackOneColumn(frame, static_cast<unsigned long>(dim));
}

bool ContextExpansion::Process() {
  if (!usable_ || input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  const unsigned long span = static_cast<unsigned long>(left_ + right_ + 1);
  const size_t bytes = sizeof(float) * q.Rows();
  while (q.Count() >= span) {
    float* out = output_.Col(0);
    for (unsigned long i = 0; i < span; ++i) std::memcpy(out + i * q.Rows(), q.Frame(i), bytes);
    if (!SendOneFrameToSucceedingComponents()) return false;
    DropOldest(q, 1);
  }
  return true;
}

bool ContextExpansion::Finalize() {
  if (!usable_ || input_queues_.empty()) return false;
  std::vector<float> scratch;
  // Just the right side lacks frames at the end: for contexts 2 and 1, 3 frames become 2 + 3 + 1 =
  // 6, and a span of 4 gives 3 outputs.
  const bool all = ReplicateNewest(input_queues_[0], right_, &scratch);
  const bool ok = Process();
  return ok && all;
}

// ---- Decimate ----

Decimate::Decimate(ParseOptions* po, const std::string& name, int factor)
    : FrontendComponentInterface(po, name), factor_(factor) {
  if (po != nullptr) {
    po->Register(name + "::begin-frame", &begin_frame_, "the first frame of decimate");
  }
}

void Decimate::Reset() {
  FrontendComponentInterface::Reset();
  // Frame numbers restart at 0, so begin_frame_ counts from the first frame after the reset.
  counter_ = 0;
}

void Decimate::Init() {
  FrontendComponentInterface::Init();
  counter_ = 0;
  output_dim_ = input_dim_;
  SizeOutputFrame();
}

bool Decimate::ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                                     const float* frame, int dim) {
  const int idx = QueueIndex(sender);
  if (idx != 0 || frame == nullptr || dim <= 0) return false;
  return input_queues_[0].PushbackOneColumn(frame, static_cast<unsigned long>(dim));
}

bool Decimate::Process() {
  if (input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  const size_t bytes = sizeof(float) * q.Rows();
  while (q.Count() > 0) {
    const long long rel = counter_ - begin_frame_;
    // Factor 0 keeps the single frame numbered begin_frame_ and must not reach the division; begin
    // 1 with factor 3 keeps frames 1, 4, 7 and so on.
    const bool keep = factor_ == 0 ? rel == 0 : rel % factor_ == 0;
    if (keep) {
      std::memcpy(output_.Col(0), q.Frame(0), bytes);
      // A failed send returns before the counter moves and the frame is dropped, so number and
      // frame stay paired for the next call.
      if (!SendOneFrameToSucceedingComponents()) return false;
    }
    ++counter_;
    DropOldest(q, 1);
  }
  return true;
}

}  // namespace quor
