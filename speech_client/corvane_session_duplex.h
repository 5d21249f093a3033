#ifndef SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_
#define SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_

#include <memory>
#include <string>

#include "speech_client/qsp_flavour_session.h"

// Session of the task protocol (flavour 3): initialize sends nothing; run-task at start,
// wait (bounded by the request's "StartTimeoutMs") for the task to start, keep-alive from
// then on, finish-task once at shutdown and then up to 1.5 s for the close; cancel closes
// without finish-task. Threads: as qspSessionBase.
class corvaneSessionDuplex : public qspFlavourSession {
 public:
  // `cancel`: see qspSessionBase.
  corvaneSessionDuplex(std::string url, IQspRequestParam* param, void* user,
                       std::shared_ptr<transport::WakeSignal> cancel = nullptr);
  ~corvaneSessionDuplex() override;
};

#endif  // SPEECH_CLIENT_CORVANE_SESSION_DUPLEX_H_
