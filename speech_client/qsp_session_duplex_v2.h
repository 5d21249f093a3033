#ifndef SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_
#define SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_

#include <memory>
#include <string>

#include "speech_client/qsp_flavour_session.h"

// Session of protocol flavour 2: initialize sends nothing; Start at start (a new task each
// time), wait (bounded by the request's "StartTimeoutMs") for Started, keep-alive from then
// on, Stop once at shutdown and then up to 1.5 s for the close. Threads: as qspSessionBase.
class qspSessionDuplexV2 : public qspFlavourSession {
 public:
  // `cancel`: see qspSessionBase.
  qspSessionDuplexV2(std::string url, IQspRequestParam* param,
                     std::shared_ptr<transport::WakeSignal> cancel = nullptr);
  ~qspSessionDuplexV2() override;
};

#endif  // SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_
