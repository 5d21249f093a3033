#ifndef CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_
#define CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_

// The handler of "abs_callback_thread": calls the host's event callback with each queued
// event, one at a time in queue order, and frees the event afterwards.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/handler_thread.h"

namespace convsdk {

class ConvEngine;

enum CallbackCommand : int32_t {
  MSG_CALLBACK_CMD_INIT = 0,
  MSG_CALLBACK_CMD_RELEASE = 1,
  MSG_CALLBACK_CMD_TRIGGER = 2,  // `data` is a heap ConvEvent*, owned by the message
};

class CallbackAbsLayer : public EasyHandler {
 public:
  explicit CallbackAbsLayer(ConvEngine* engine);
  ~CallbackAbsLayer() override = default;

  // On "abs_callback_thread", under `layer_mutex`. RELEASE asks that thread to exit.
  int HandleMessage(EasyMessage& msg) override;
  // Frees the event of a TRIGGER dropped undelivered.
  void Discard(EasyMessage& msg) override;
  int HandleCallbackInit(EasyMessage& msg);
  // The thread that runs this layer, which RELEASE ends. Set before the first post.
  void AttachThread(const std::shared_ptr<HandlerThread>& thread) { thread_ = thread; }
  // Calls the host's event callback (when set) with the event, then frees it.
  int HandleCallbackTrigger(EasyMessage& msg);

  std::mutex layer_mutex;  // held while one message is handled (the host callback included)
  std::condition_variable layer_cond;
  int32_t layer_result = 0;  // guarded by layer_mutex

 private:
  ConvEngine* conv_engine = nullptr;
  void* owner_id = nullptr;
  std::weak_ptr<HandlerThread> thread_;
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_
