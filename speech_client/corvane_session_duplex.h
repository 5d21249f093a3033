#ifndef SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_
#define SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_

#include <string>

#include "speech_client/qsp_session_base.h"

// Session of the task protocol (flavour 3): run-task at start, wait (bounded by the
// request's "StartTimeoutMs") for the task to start, keep-alive from then on, finish-task at
// shutdown. Threads: as qspSessionBase.
class corvaneSessionDuplex : public qspSessionBase {
 public:
  corvaneSessionDuplex(std::string url, IQspRequestParam* param, void* user);
  ~corvaneSessionDuplex() override;

  bool initialize() override;  // Initialized; sends nothing
  bool start() override;       // run-task; true once the service reports the start
  bool shutdown() override;    // finish-task once, then up to 1.5 s for the close
  bool cancel() override;      // closes without finish-task
  void waitExit() override;
};

#endif  // SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_
