#ifndef COMMON_ENGINE_CORE_FE_FEATURE_TRANSFORMS_H_
#define COMMON_ENGINE_CORE_FE_FEATURE_TRANSFORMS_H_

#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_component.h"

namespace quor {

// Joins the frames of all predecessors side by side, in connection order; emits a frame only
// when every input has one (the latency of the slowest input).
class Concatenator : public FrontendComponentInterface {
 public:
  Concatenator(ParseOptions* po, const std::string& name);
  void Init() override;
  bool Process() override;
};

// Time derivative of one order with Kaldi's window and scale recursion; option
// "<name>::delta-window" (W, default 2). The first frame is replicated W x order times on the
// left when an utterance starts, the last as often on the right at Finalize. W x order must
// stay below the queue's 128 frames.
class Delta : public FrontendComponentInterface {
 public:
  Delta(ParseOptions* po, const std::string& name, int order);
  void Init() override;
  bool Process() override;
  bool Finalize() override;
  bool ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                             const float* frame, int dim) override;

  int Order() const { return order_; }
  const std::vector<float>& Scales() const { return scales_; }
  // The scales of `order` over a window of `window` frames each side (2 window order + 1).
  static std::vector<float> ComputeScales(int window, int order);

 private:
  int window_ = 2;
  int order_;
  std::vector<float> scales_;
  std::vector<double> acc_;
};

// Splices L frames of left and R of right context around each frame ("<name>::minus",
// "<name>::plus", default 5 each, 0 .. 127); edges replicate the first and last frame.
class ContextExpansion : public FrontendComponentInterface {
 public:
  ContextExpansion(ParseOptions* po, const std::string& name);
  void Init() override;
  bool Process() override;
  bool Finalize() override;
  bool ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                             const float* frame, int dim) override;

  int Left() const { return left_; }
  int Right() const { return right_; }

 private:
  int left_ = 5;
  int right_ = 5;
};

// Keeps frame `counter` when (counter - B) is divisible by N (truncating remainder 0), with
// B = "<name>::begin-frame"; the counter restarts at each utterance.
class Decimate : public FrontendComponentInterface {
 public:
  Decimate(ParseOptions* po, const std::string& name, int factor);
  void Reset() override;
  void Init() override;
  bool Process() override;
  bool ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                             const float* frame, int dim) override;

  int Factor() const { return factor_; }

 private:
  int factor_;
  int begin_frame_ = 0;
  long long counter_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_FEATURE_TRANSFORMS_H_
