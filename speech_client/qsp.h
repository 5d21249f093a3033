#ifndef SPEECH_CLIENT_QSP_H_
#define SPEECH_CLIENT_QSP_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "convsdk/utils/json_utils.h"
#include "speech_client/qsp_event.h"
#include "speech_client/transport/HandleBase.h"

class IQspRequestParam;
class qspSessionBase;
namespace transport {
class WakeSignal;
}  // namespace transport

// The per-request controller: owns the parameters and the session, creates the session of
// the request's flavour on connect, reports connect and start failures as failure events,
// and dispatches every event to the handler registered in the callback table, under its
// callback lock.
//
// Threads: the owner calls connectQsp, startQsp, closeQsp and the setters from one thread.
// cancelQsp, sendAsr, sendAction, updateAttributes and closeQsp(true) may come from any
// thread at any time, also while the owner is inside connect, start or stop: a cancel then
// ends the owner's wait for the service at once (the step fails), and one that comes while
// the connection is being made ends the attempt at once, whatever stage (TCP, TLS, upgrade)
// it is in (the connect fails).
// HandlerFrame runs on the session's receive thread, or on the owner's thread for the
// failure events of connect and start. A handler may call back into the request, except
// that a connect from a handler is refused (false) and a handler must not destroy the
// request it belongs to.
class Qsp : public HandleBaseOneParamWithReturnVoid<QspEvent> {
 public:
  // Takes ownership of `param`; `callback` (may be null) and `user` are not owned.
  Qsp(std::string url, IQspRequestParam* param, QspSpeechCallback* callback, void* user);
  // Waits for the calls in flight on other threads, stops and joins the keep-alive thread,
  // the receive loop and any asynchronous close, deletes the session and then the
  // parameters; no handler runs afterwards. No other call may start once this has begun.
  ~Qsp() override;
  Qsp(const Qsp&) = delete;
  Qsp& operator=(const Qsp&) = delete;

  // "Url" also replaces the controller's URL; "retry_times" is kept here only (0).
  int setParam(const char* key, const char* value);
  std::string getParam(const char* key);
  std::string getFormat();

  // False, without a failure event, when called from one of this request's handlers.
  bool connectQsp();
  bool startQsp();
  // `cancel_only`: close without the stop command.
  bool closeQsp(bool cancel_only);
  bool cancelQsp();
  // The session's binary send result; 0 (nothing sent) without a session.
  int sendAsr(const char* data, int len);
  bool sendAction(ActionType action);
  bool updateAttributes(convjson::Value value);
  void SetTimeoutOnRecv(int ms);
  int setExtendConfig(const char* name, convjson::Value value);
  int setExtendRuleConfig(convjson::Value rule);

  // The dispatcher.
  void HandlerFrame(QspEvent event) override;

  int retry_times() const { return retry_times_.load(); }

 private:
  // A caller's use of the session under the shared session lock (see qsp.cpp).
  class SessionUse;

  qspSessionBase* CreateSession(std::shared_ptr<transport::WakeSignal> cancel);
  // Failure text in request modes 2 and 3: the task-failed JSON unless `text` is JSON.
  std::string FailureText(const std::string& text, int code) const;
  // Takes the session out under the exclusive lock (after the calls in flight) and deletes
  // it outside the lock. False, deleting nothing, on a thread that is inside this
  // controller's session lock or dispatcher, where that would wait for itself.
  bool DeleteSession();
  // Whether the calling thread is inside this controller's session lock or dispatcher.
  bool CalledFromInside() const;

  std::string url_;  // owner's thread only
  std::atomic<int> retry_times_{0};
  // Shared while a caller's thread uses the session (for as long as the call runs: a start
  // holds it through its wait), exclusive only to put a session in or take it out.
  // Shared holders never wait for a thread that needs it exclusively: only the owner's
  // thread replaces or deletes the session, and never from inside a hold of its own.
  std::shared_mutex session_mutex_;
  std::unique_ptr<qspSessionBase> session_;  // guarded by session_mutex_
  // A connect is making its session; a cancel that finds no session then leaves word for
  // it in cancel_pending_ (set under the shared lock, read after the exclusive one).
  std::atomic<bool> connecting_{false};
  std::atomic<bool> cancel_pending_{false};
  std::mutex connect_wake_mutex_;
  // Raised by a cancel while a connection attempt runs; guarded by connect_wake_mutex_.
  std::shared_ptr<transport::WakeSignal> connect_wake_;
  std::unique_ptr<IQspRequestParam> param_;
  // Held while a handler runs and while the table is cleared. Recursive: a handler that
  // calls back into the request (whose failure is then reported on the same thread) must
  // not hang.
  std::recursive_mutex callback_mutex_;
  QspSpeechCallback* callback_;  // guarded by callback_mutex_
  void* const user_;
};

#endif  // SPEECH_CLIENT_QSP_H_
