#ifndef CONVSDK_UTILS_EASY_HANDLER_H_
#define CONVSDK_UTILS_EASY_HANDLER_H_

#include "convsdk/utils/easy_message.h"

namespace convsdk {

// Receiver of looper messages, held by std::shared_ptr: a queued message keeps its handler
// alive until it is dispatched or dropped.
class EasyHandler {
 public:
  virtual ~EasyHandler() = default;

  // Runs on the looper's thread, one message at a time, with no looper lock held, so it may
  // post to any looper (its own included). The result is ignored by the looper.
  virtual int HandleMessage(EasyMessage& msg) = 0;

  // Called for every message of this handler that a looper drops without dispatching it
  // (EasyLooper::RemoveMessages without a destroy function, and the looper's destructor), on
  // whatever thread drops it and with no looper lock held. A handler whose messages carry
  // payloads frees them here; the default frees nothing.
  virtual void Discard(EasyMessage& msg) { (void)msg; }
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_EASY_HANDLER_H_
