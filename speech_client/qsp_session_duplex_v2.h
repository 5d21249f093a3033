#ifndef SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_
#define SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_

#include <string>

#include "speech_client/qsp_session_base.h"

// Session of protocol flavour 2: Start at start (a new task each time), wait (bounded by
// the request's "StartTimeoutMs") for Started, keep-alive from then on, Stop at shutdown.
// Threads: as qspSessionBase.
class qspSessionDuplexV2 : public qspSessionBase {
 public:
  qspSessionDuplexV2(std::string url, IQspRequestParam* param);
  ~qspSessionDuplexV2() override;

  bool initialize() override;  // Initialized; sends nothing
  bool start() override;
  bool shutdown() override;  // Stop once, then up to 1.5 s for the close
  bool cancel() override;
  void waitExit() override;
};

#endif  // SPEECH_CLIENT_QSP_SESSION_DUPLEX_V2_H_
