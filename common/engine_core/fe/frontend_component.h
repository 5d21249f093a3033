#ifndef COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_H_
#define COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_H_

#include <map>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

class ParseOptions;

// One stage of the feature pipeline. A stage owns one input queue (a ring of 128 frames)
// per predecessor, in connection order, and hands its frames to its successors only when
// every successor has room: a full queue anywhere stops production upstream and nothing is
// lost (the sender keeps the frame and produces it again later).
//
// Life cycle: constructed (options registered under "<name>::"), connected, Init() once,
// then per utterance Reset(), Process() after each batch of input, Finalize() at the end.
// A configuration error found at Init() is logged once and makes Usable() false; the
// pipeline then refuses to run. No locking: one thread drives a pipeline at a time.
class FrontendComponentInterface {
 public:
  static constexpr int kQueueFrames = 128;

  // `po` is the pipeline's shared option registry (may be null: no options registered); it
  // must outlive the stage.
  FrontendComponentInterface(ParseOptions* po, const std::string& name);
  virtual ~FrontendComponentInterface();
  FrontendComponentInterface(const FrontendComponentInterface&) = delete;
  FrontendComponentInterface& operator=(const FrontendComponentInterface&) = delete;

  // Empties every input queue.
  virtual void Reset();
  // Sizes the queues (128 frames of each predecessor's dimension) and sums the predecessors'
  // dimensions into the input dimension; a stage without predecessors keeps the preset one.
  virtual void Init();
  // Pass-through when input and output dimensions are equal: false when a send was refused
  // (the frame stays queued) or the dimensions differ, true once the queue is empty.
  virtual bool Process();
  // End of utterance; the base calls Process().
  virtual bool Finalize();
  // Appends a frame to the queue of `sender` (null: the pipeline). False when the queue is
  // full or `dim` is not the queue's row count.
  virtual bool ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                                     const float* frame, int dim);
  // Free frames in the queue of `sender`.
  virtual int NumEmpty(const FrontendComponentInterface* sender);

  // Makes this stage a successor of `pred` (when not null) and appends an input queue for it.
  void ConnectToPred(FrontendComponentInterface* pred);
  // Delivers one frame of the output dimension (null: the output frame) to every successor,
  // or to none when any of them is full. False with no successors, when nothing was
  // delivered, or when a successor refused it.
  bool SendOneFrameToSucceedingComponents(const float* frame = nullptr);

  const std::string& Name() const { return name_; }
  int InputDim() const { return input_dim_; }
  int OutputDim() const { return output_dim_; }
  void SetInputDim(int dim) { input_dim_ = dim; }
  bool Usable() const { return usable_; }
  size_t NumInputQueues() const { return input_queues_.size(); }
  ynnFloatRuntimeMatrixCircularBuffer& InputQueue(size_t i) { return input_queues_[i]; }
  const ynnFloatRuntimeMatrixCircularBuffer& InputQueue(size_t i) const {
    return input_queues_[i];
  }
  size_t NumPredecessors() const { return preds_.size(); }
  size_t NumSuccessors() const { return successors_.size(); }

 protected:
  // Queue position of `sender`, mapping an unknown sender to position 0; -1 without queues.
  int QueueIndex(const FrontendComponentInterface* sender);
  // Drops the oldest `n` frames of a queue (at most the frames held).
  static void DropOldest(ynnFloatRuntimeMatrixCircularBuffer& queue, unsigned long n);
  // Marks the stage unusable; the caller has logged why.
  void SetConfigError() { usable_ = false; }
  // Sizes the output frame to one column of the output dimension.
  void SizeOutputFrame();

  std::string name_;
  std::vector<ynnFloatRuntimeMatrixCircularBuffer> input_queues_;
  std::map<const FrontendComponentInterface*, int> pred_index_;
  std::vector<FrontendComponentInterface*> preds_;  // connection order, not owned
  ynnFloatRuntimeMatrix output_;                     // one column
  std::vector<FrontendComponentInterface*> successors_;  // not owned
  int input_dim_ = 0;
  int output_dim_ = 0;
  bool usable_ = true;
};

// A stage that keeps every frame it receives: its queue doubles when full, so it never
// refuses a frame of its dimension. The pipeline's output buffer, and the first stage of a
// raw-feature pipeline.
class FeatureBuffer : public FrontendComponentInterface {
 public:
  FeatureBuffer(ParseOptions* po, const std::string& name);
  void Init() override;
  bool ReceiveOneFrameFromPrecedingComponent(const FrontendComponentInterface* sender,
                                             const float* frame, int dim) override;
  int NumEmpty(const FrontendComponentInterface* sender) override;

 private:
  // Doubles the capacity of a full queue; false when it cannot grow.
  bool GrowIfFull(ynnFloatRuntimeMatrixCircularBuffer& queue);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_H_
