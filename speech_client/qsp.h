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

// The per-request controller: owns the parameters and the session, creates the session of
// the request's flavour on connect, reports connect and start failures as failure events,
// and dispatches every event to the handler registered in the callback table, under its
// callback lock.
//
// Threads: the owner calls everything but sendAsr and HandlerFrame from one thread; sendAsr
// (audio) may come from another thread at any time, including during stop and destruction.
// HandlerFrame runs on the session's receive thread, or on the owner's thread for the
// failure events of connect and start. A handler must not destroy the request it belongs to.
class Qsp : public HandleBaseOneParamWithReturnVoid<QspEvent> {
 public:
  // Takes ownership of `param`; `callback` (may be null) and `user` are not owned.
  Qsp(std::string url, IQspRequestParam* param, QspSpeechCallback* callback, void* user);
  // Stops and joins the keep-alive thread, the receive loop and any asynchronous close,
  // deletes the session and then the parameters; no handler runs afterwards.
  ~Qsp() override;
  Qsp(const Qsp&) = delete;
  Qsp& operator=(const Qsp&) = delete;

  // "Url" also replaces the controller's URL; "retry_times" is kept here only (0).
  int setParam(const char* key, const char* value);
  std::string getParam(const char* key);
  std::string getFormat();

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
  qspSessionBase* CreateSession();
  // Failure text in request modes 2 and 3: the task-failed JSON unless `text` is JSON.
  std::string FailureText(const std::string& text, int code) const;
  void DeleteSession();

  std::string url_;  // owner's thread only
  std::atomic<int> retry_times_{0};
  // Replaced only by the owner's thread, under the exclusive lock; the audio path, which
  // runs on another thread, uses it under the shared lock. The owner's own reads need none.
  std::shared_mutex session_mutex_;
  std::unique_ptr<qspSessionBase> session_;
  std::unique_ptr<IQspRequestParam> param_;
  // Held while a handler runs and while the table is cleared. Recursive: a handler that
  // calls back into the request (whose failure is then reported on the same thread) must
  // not hang.
  std::recursive_mutex callback_mutex_;
  QspSpeechCallback* callback_;  // guarded by callback_mutex_
  void* const user_;
};

#endif  // SPEECH_CLIENT_QSP_H_
