#ifndef SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_
#define SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_

#include <string>

#include "speech_client/qsp_session_base.h"

// Session of protocol flavour 1: the Initialize handshake (keep-alive from its success on,
// pinging every 10 s without heartbeats), then Start, then Stop at shutdown. Both waits
// are bounded by the request's "StartTimeoutMs". Threads: as qspSessionBase.
class qspSessionDuplex : public qspSessionBase {
 public:
  qspSessionDuplex(std::string url, IQspRequestParam* param);
  ~qspSessionDuplex() override;

  bool initialize() override;  // Initialize; true once the service answers it
  bool start() override;       // Start; true once the service reports Started
  bool shutdown() override;
  bool cancel() override;
  void waitExit() override;
};

#endif  // SPEECH_CLIENT_QSP_SESSION_DUPLEX_H_
