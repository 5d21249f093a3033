#ifndef CONVSDK_UTILS_HANDLER_THREAD_H_
#define CONVSDK_UTILS_HANDLER_THREAD_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/n_thread.h"

namespace convsdk {

// A named thread that runs an EasyLooper: other threads post to GetLooper() and the
// handlers run on this thread, one message at a time.
//
// Typical life: make_shared<HandlerThread>("conv_engine_thread"); Start(self); post; then
// RequestExit (which also wakes an idle looper) and Join. The destructor stops and joins a
// thread that is still running (unless it runs on that thread).
class HandlerThread : public NThread {
 public:
  explicit HandlerThread(const char* name);
  ~HandlerThread() override;

  // Starts the thread, holding `self` (which must point to this object) until it ends, and
  // waits until its looper is prepared. Returns 0 when the looper is usable, 1 when the
  // name is empty, the thread already runs, the OS refused the thread or the looper could
  // not be prepared.
  int Start(std::shared_ptr<HandlerThread> self);
  // The looper while the thread runs; otherwise null with an error line. Any thread.
  std::shared_ptr<EasyLooper> GetLooper();
  // Sets the exit flag and wakes the looper, so an idle thread ends promptly. Any thread.
  void RequestExit() override;

 protected:
  int ReadyToRun() override;
  bool ThreadLoop() override;

 private:
  const std::string thread_name_;
  std::mutex start_call_mutex_;  // one Start at a time
  std::mutex mutex_;             // start handshake and looper_
  std::condition_variable cond_;
  std::shared_ptr<EasyLooper> looper_;  // guarded by mutex_
  bool prepared_ = false;               // guarded by mutex_
  bool ready_done_ = false;             // guarded by mutex_; ReadyToRun has finished
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_HANDLER_THREAD_H_
