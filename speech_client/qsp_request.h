#ifndef SPEECH_CLIENT_QSP_REQUEST_H_
#define SPEECH_CLIENT_QSP_REQUEST_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "convsdk/utils/json_utils.h"
#include "speech_client/qsp_event.h"

class IQspRequestParam;
class Qsp;

// One dialog with the service, as the dialog layer holds it. Every call returns an engine
// result code: 0 success, 352 connect or start failed, 353 stop failed, 354 cancel failed,
// 361 an action or attribute update could not be sent, -1 SendAudio with an unsupported
// format. Connect and start failures are also reported, before the call returns, as one
// failure event on the calling thread.
//
// Threads: the owner calls Connect, Start, Stop and the setters from one thread. Cancel,
// SendAudio, SendAction and UpdateAttributes may come from any thread at any time, also
// while the owner is inside Connect, Start or Stop: a Cancel then makes a Connect or Start
// that waits for the service fail at once (352, with the failure event of the session).
// Handlers run on the session's receive thread (or the owner's thread for connect and start
// failures); they may call back into the request, but a Connect from a handler is refused
// (352). Destroying the request is safe at any moment once no other call is running, except
// from inside one of its own handlers.
class QspRequest {
 public:
  // Takes ownership of `param`; `callback` and `user` (the "[%p]" tag) are not owned and
  // must outlive the request.
  QspRequest(QspSpeechCallback* callback, IQspRequestParam* param, void* user);
  ~QspRequest();
  QspRequest(const QspRequest&) = delete;
  QspRequest& operator=(const QspRequest&) = delete;

  int Connect();
  int Start();
  // `force`: close without the stop command.
  int Stop(bool force);
  int Cancel();
  // Sends the bytes as one binary frame when the "Format" parameter is exactly "pcm",
  // "opu", "opus", "speex" or "raw-opus" (the send's result: the payload count, 0 before
  // Connect, negative on failure); -1 for any other format (logged once per request).
  int SendAudio(const char* data, size_t len);
  int SendAction(ActionType action);
  int UpdateAttributes(convjson::Value value);
  int SetParam(const char* key, const char* value);
  std::string GetParam(const char* key);
  int SetExtendConfig(const char* name, convjson::Value value);
  int SetExtendRuleConfig(convjson::Value rule);
  void SetTimeoutOnRecv(int ms);

 private:
  Qsp* qsp_;  // owned
  void* user_;
  std::atomic<bool> format_refusal_logged_{false};
};

#endif  // SPEECH_CLIENT_QSP_REQUEST_H_
