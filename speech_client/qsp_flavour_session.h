#ifndef SPEECH_CLIENT_QSP_FLAVOUR_SESSION_H_
#define SPEECH_CLIENT_QSP_FLAVOUR_SESSION_H_

#include <memory>
#include <string>

#include "convsdk/utils/log.h"
#include "speech_client/qsp_session_base.h"

// One log line of a flavour step: its level and its printf text. The text takes the user
// tag ("[%p]") and then the one value the step passes (a status as %d, or a result word as
// %s); it may leave that value out. A null text logs nothing.
struct QspStepLine {
  convsdk::logsdk::LogLevel level;
  const char* format;
};

// An opening step of a flavour (initialise or start): send the command, wait for the
// service's answer, then (on the awaited status) start the keep-alive.
struct QspOpeningStep {
  const char* label;  // command name in the "%s with header(%d): %s" line
  std::string (IQspRequestParam::*command)();
  std::string (IQspRequestParam::*command_for_log)();
  const char* fail_text;     // failure event (code 51) when the command cannot be sent
  const char* wait_step;     // named by the failure when the answer does not come in time
  int waiting_status;        // the status while no answer has come
  int done_status;           // the answer that completes the step
  bool starts_receiving;     // the first command on a connection starts the receive loop
  bool takes_keep_alive_intervals;  // "PingIntervalMs"/"HeartBeatIntervalMs" into the session
  bool starts_keep_alive;
  bool waits_exit_on_failure;  // a failed step waits (bounded) for the connection to go
  QspStepLine before_wait;     // value: the waiting status
  QspStepLine after_wait;      // value: the status the wait ended with
  QspStepLine done;            // value: `done_word`
  const char* done_word;
};

// Everything that sets one protocol flavour's session apart from the others.
struct QspFlavourSpec {
  const char* tag;   // log tag of the session's lines
  const char* name;  // the class name its lines show
  // Null: initialise sends nothing, sets Initialized and logs `initialized`.
  const QspOpeningStep* initialize;
  QspStepLine initialized;
  QspOpeningStep start;
  QspStepLine skip_shutdown;  // a shutdown after the stop command already went
  convsdk::logsdk::LogLevel destructor_done_level;
};

// The steps the three flavour sessions share, driven by their QspFlavourSpec:
//  - initialize: the flavour's opening step, or Initialized without sending anything;
//  - start: only from Initialized; clears disconnect_flag and runs the start step;
//  - shutdown: the stop command once (then disconnect_flag), then waitExit; true;
//  - cancel: stops the keep-alive, closes the connection, waitExit; the status stays; true;
//  - waitExit: up to 1.5 s for the socket to go, then a forced close (under the exit lock).
// Every wait is bounded (the request's "StartTimeoutMs" for the answers). Threads: as
// qspSessionBase; each flavour's destructor starts with EndSession, which stops and joins
// everything the session runs.
class qspFlavourSession : public qspSessionBase {
 public:
  ~qspFlavourSession() override = default;

  bool initialize() override;
  bool start() override;
  bool shutdown() override;
  bool cancel() override;
  void waitExit() override;

 protected:
  // `spec` must outlive the session (the flavours pass static tables).
  qspFlavourSession(std::string url, IQspRequestParam* param, void* user,
                    const QspFlavourSpec& spec,
                    std::shared_ptr<transport::WakeSignal> cancel = nullptr);
  // The flavour's destructor calls this first: it logs the destruction and stops and joins
  // every thread of the session while the object is still whole (a base destructor would
  // run only after the object's dynamic type has begun to change under the receive thread).
  void EndSession();

 private:
  bool RunOpeningStep(const QspOpeningStep& step);
  void LogStep(const QspStepLine& line, int source_line, ...);

  const QspFlavourSpec& spec_;
};

#endif  // SPEECH_CLIENT_QSP_FLAVOUR_SESSION_H_
