#ifndef SPEECH_CLIENT_TRANSPORT_ASYNCBASE_H_
#define SPEECH_CLIENT_TRANSPORT_ASYNCBASE_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace transport {
namespace engine {

enum AsyncStatus : int {
  Status_Idle = 0,      // constructed, no thread
  Status_Running = 1,   // thread started
  Status_Stopping = 2,  // stop requested
  Status_Stopped = 3,   // the loop ended on an error, or the owner declared the end orderly
};

// Names the calling thread (cut to 15 characters for the system; logs keep the full name).
void SetThreadName(const std::string& name);

// The transport's worker-thread base: one thread per object, started once, stopped by a
// flag, reaped by Join(). The thread is never detached: a loop that ends on its own stays
// joinable until its owner joins it. A derived class must stop and Join() in its own
// destructor, before its members go away.
class AsyncBase {
 public:
  explicit AsyncBase(std::string name);
  virtual ~AsyncBase();
  AsyncBase(const AsyncBase&) = delete;
  AsyncBase& operator=(const AsyncBase&) = delete;

  virtual void Workloop() = 0;
  virtual int OnErrorCatched(std::string text) = 0;
  // Waits for the thread to end. Returns at once without a thread, when already joined, or
  // when called on the thread itself. Never asks the loop to stop. Thread-safe.
  virtual void Join();
  // True while the status is Running or Stopping.
  virtual bool CanLoopContinue();

  // Starts the thread, only from Status_Idle. True when this call started it.
  bool StartAsyncBase();
  // Clears the loop flag and sets Status_Stopping; does not wait.
  void StopAsyncBase();
  int getStatus();
  // The owner marks an orderly end (Status_Stopped) before it closes the connection.
  void setStatus(int status);
  bool isRunning() const { return running.load(); }
  // True once after a StartAsyncBase() that could not create the thread.
  bool TakeStartFailure() { return startFailed_.exchange(false); }
  // True on the object's own thread.
  bool OnOwnThread() const;
  const std::string& getName() const { return name; }

 protected:
  std::atomic<bool> running{false};

 private:
  static void thread_func(AsyncBase* self);

  std::mutex joinMutex_;  // guards thread (start and join)
  std::thread thread;     // guarded by joinMutex_
  std::mutex mutex;       // guards status
  int status = Status_Idle;
  std::atomic<bool> joinable{false};
  std::atomic<bool> startFailed_{false};
  std::atomic<std::thread::id> threadId_{};
  std::string name;
};

}  // namespace engine
}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_ASYNCBASE_H_
