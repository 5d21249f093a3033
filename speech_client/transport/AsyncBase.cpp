/*
 * Runs a derived class's Workloop() on a worker thread and turns an exception that leaves it into
 * an OnErrorCatched() call on that same thread. The owner starts the thread, asks it to stop and
 * then joins it; the stop request only changes state, so the loop itself has to notice it and
 * return. The running flag is read without a lock, the status is kept under mutex, and joinMutex_
 * covers the thread object.
 */
#include "speech_client/transport/AsyncBase.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/transport/ErrorHandleUtility.h"

namespace transport {
namespace engine {

namespace {
constexpr const char* kTag = "AsyncBase";
}

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

AsyncBase::AsyncBase(std::string thread_name) : name(std::move(thread_name)) {}

AsyncBase::~AsyncBase() {
  util::MuteAllExceptions(&AsyncBase::StopAsyncBase, this, "MuteAllExceptions!");
  // Safety net only: derived classes join in their own destructors, while the object is
  // still whole. A thread left here would otherwise end the process.
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread.joinable()) {
    // Joining the current thread would throw std::system_error, and an exception leaving a
    // destructor ends the process.
    if (thread.get_id() == std::this_thread::get_id()) {
      convsdk::logsdk::Log::e(kTag, __LINE__, "%s destroyed on its own thread", name.c_str());
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool AsyncBase::StartAsyncBase() {
  std::lock_guard<std::mutex> join_lock(joinMutex_);
  // This is the one place that holds both locks, joinMutex_ first; new code must keep that order.
  // A new thread that asks for the status waits here until Status_Running is set.
  std::lock_guard<std::mutex> lock(mutex);
  if (status != Status_Idle) return false;
  running.store(true);
  try {
    thread = std::thread(&AsyncBase::thread_func, this);
  } catch (const std::system_error& e) {
    running.store(false);
    // The status does not go back to Status_Idle, so a later start returns false.
    status = Status_Stopped;
    startFailed_.store(true);
    convsdk::logsdk::Log::e(kTag, __LINE__, "%s thread create failed: %s", name.c_str(), e.what());
    return false;
  }
  threadId_.store(thread.get_id());
  status = Status_Running;
  joinable.store(true);
  return true;
}

void AsyncBase::StopAsyncBase() {
  running.store(false);
  std::lock_guard<std::mutex> lock(mutex);
  status = Status_Stopping;
  convsdk::logsdk::Log::d(kTag, __LINE__, "StopAsyncBase set Status_Stopping");
}

bool AsyncBase::CanLoopContinue() {
  std::lock_guard<std::mutex> lock(mutex);
  // A stop request alone keeps this true; it turns false once the status is Status_Stopped.
  if (status == Status_Running || status == Status_Stopping) return true;
  convsdk::logsdk::Log::d(kTag, __LINE__, "Should stop loop with status:%d.", status);
  return false;
}

int AsyncBase::getStatus() {
  std::lock_guard<std::mutex> lock(mutex);
  return status;
}

void AsyncBase::setStatus(int value) {
  std::lock_guard<std::mutex> lock(mutex);
  status = value;
}

bool AsyncBase::OnOwnThread() const { return threadId_.load() == std::this_thread::get_id(); }

void AsyncBase::Join() {
  // Tested before the lock: another thread may hold joinMutex_ while it waits for this one, and
  // both would then wait forever.
  if (OnOwnThread()) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "\t\t\t\t%s Skip Join on its own thread.", name.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (!thread.joinable()) {
    convsdk::logsdk::Log::d(kTag, __LINE__, "\t\t\t\tSkip Join because there is no thread at work.");
    return;
  }
  convsdk::logsdk::Log::d(kTag, __LINE__, "\t\t\t\t%s enter Join ...", name.c_str());
  try {
    thread.join();
    joinable.store(false);
    convsdk::logsdk::Log::d(kTag, __LINE__, "\t\t\t\t%s async Join done(ret:%d).", name.c_str(), 0);
  } catch (const std::system_error& e) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "\t\t\t\t%s async Join failed(ret:%d).", name.c_str(),
                            e.code().value());
  }
}

void AsyncBase::thread_func(AsyncBase* self) {
  SetThreadName(self->name);
  std::string failure;
  try {
    // A normal return leaves running and the status as they are and calls no handler.
    self->Workloop();
    return;
  } catch (const util::ExceptionWithString& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("receive loop failed: ") + e.what();
  } catch (...) {
    failure = "receive loop failed";
  }
  convsdk::logsdk::Log::d(kTag, __LINE__, "thread_func  %s: %s\n", self->name.c_str(), failure.c_str());
  // State is settled first, so the handler already finds the loop marked as ended.
  self->running.store(false);
  self->setStatus(Status_Stopped);
  try {
    self->OnErrorCatched(failure);
  } catch (...) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "%s: error handler threw", self->name.c_str());
  }
}

}  // namespace engine
}  // namespace transport
