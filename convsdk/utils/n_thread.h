#ifndef CONVSDK_UTILS_N_THREAD_H_
#define CONVSDK_UTILS_N_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace convsdk {

// A named worker thread. A subclass prepares in ReadyToRun and does one turn of work per
// ThreadLoop call; the loop ends when ThreadLoop returns false or an exit was requested.
//
// Ownership: the owner starts it with Run (a second Run while it runs is refused), asks it to
// stop with RequestExit and reaps it with Join. An object whose thread may still run must be
// kept alive, either by its owner until Join returns or with HoldSelf (the thread drops that
// reference as its very last step). The OS thread is never detached.
//
// A thread cannot join itself, so an owner released on its own thread hands the thread over
// (HandOver) and the next owner operation joins it (JoinHandedOver, and every Run reaps those
// that have ended). A thread that finds itself holding the last reference to its object at
// its end hands itself over the same way, so the object is never destroyed on its own thread
// and nothing runs on that thread once its loop has ended.
class NThread {
 public:
  NThread() = default;
  // Reaps a thread that has ended but was not joined; destroying an object whose thread is
  // still running is a programming error (subclasses stop and join in their destructors).
  virtual ~NThread();
  NThread(const NThread&) = delete;
  NThread& operator=(const NThread&) = delete;

  // Starts the thread under `name` (the OS sees at most its first 15 characters) with the
  // given nice value (0 leaves the process's). Returns 0 when started, 1 when the name is
  // empty, the thread already runs or the OS refused to create it.
  virtual int Run(const char* name, int priority);
  // Sets the exit flag; the loop ends after its current turn. Any thread.
  virtual void RequestExit();
  // Runs first on the new thread; non-zero skips the loop and becomes the exit status.
  virtual int ReadyToRun() { return 0; }
  // One turn of the loop; true to go on.
  virtual bool ThreadLoop();

  // Waits until the thread has ended, reaps the OS thread and returns ReadyToRun's result
  // (0 for a thread that never ran). Called on the thread itself it returns 3 at once.
  int Join();
  // Waits until the thread has ended (or never ran) or `deadline` has passed; true when it
  // has ended, so that a Join then returns at once. Not on the thread itself.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);
  bool IsRunning() const { return running_.load(); }
  bool ExitPending() const { return exit_requested_.load(); }
  // Keeps `self` alive until the thread has finished. Set before Run; a refused Run does not
  // clear it.
  void HoldSelf(std::shared_ptr<NThread> self);
  std::string GetName();

  // Keeps `thread`, whose owner was released on that very thread and which was asked to
  // exit, until the next owner operation joins and frees it. Any thread. `abandoned`: a
  // thread left running a host callback past its bound; owner operations reap it only once
  // it has ended and never wait for it. Process exit waits for handed-over threads only
  // within its bound (convsdk::kProcessExitWait); one still running then is left to the
  // process's end, its object kept.
  static void HandOver(std::shared_ptr<NThread> thread, bool abandoned = false);
  // Joins and frees every handed-over thread except the calling one and abandoned ones still
  // running; the object destructors run here, on the caller's thread. Owners call it in their
  // teardown.
  static void JoinHandedOver();
  // Joins and frees the handed-over threads that have ended. Any thread; never waits.
  static void ReapEndedHandedOver();

 protected:
  // Run that also holds `self` for the thread's lifetime; `self` is dropped again when the
  // start is refused.
  int RunHoldingSelf(const char* name, int priority, std::shared_ptr<NThread> self);

 private:
  void ThreadBody(std::string name, int priority);
  bool OnThisThread();
  // Joins and frees the handed-over threads, all of them or only those that have ended.
  static void ReapHandedOver(bool ended_only);

  std::mutex mutex_;                // orders Run, Join and the end of the loop
  std::string name_;                // guarded by mutex_
  std::thread thread_;              // guarded by mutex_
  std::thread::id thread_id_;       // guarded by mutex_
  std::shared_ptr<NThread> self_;   // guarded by mutex_
  int32_t exit_status_ = 0;         // guarded by mutex_
  std::condition_variable ended_cond_;  // with mutex_: running_ went false
  std::mutex join_mutex_;           // one joiner at a time
  std::mutex start_mutex_;          // start handshake
  std::condition_variable start_cond_;
  bool started_ = false;            // guarded by start_mutex_
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> running_{false};
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_N_THREAD_H_
