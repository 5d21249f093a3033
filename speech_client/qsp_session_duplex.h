#ifndef SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_
#define SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_

#include <memory>
#include <string>

#include "speech_client/qsp_flavour_session.h"

// Session of protocol flavour 1: the Initialize handshake (keep-alive from its success on,
// pinging every 10 s without heartbeats), then Start, then Stop at shutdown. Both waits
// are bounded by the request's "StartTimeoutMs". A failed Start returns without waiting
// for the connection to go. Threads: as qspSessionBase.
class qspSessionDuplex : public qspFlavourSession {
 public:
  // `cancel`: see qspSessionBase.
  qspSessionDuplex(std::string url, IQspRequestParam* param,
                   std::shared_ptr<transport::WakeSignal> cancel = nullptr);
  ~qspSessionDuplex() override;
};

#endif  // SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_
