/*
 * Describes the task-protocol session as a constant table and leaves the running of it to
 * qspFlavourSession, which receives the table in the constructor. The destructor ends the session.
 */
#include "speech_client/corvane_session_duplex.h"

#include <utility>

using convsdk::logsdk::LogLevelDebug;
using convsdk::logsdk::LogLevelInfo;

namespace {

// Filled by position, so the order must follow QspFlavourSpec. The conversions in each log format
// must match what the base class passes.
const QspFlavourSpec kSpec = {
    "CorvaneSessionDuplex",
    "corvaneSessionDuplex",
    nullptr,
    {LogLevelInfo, "[%p] initialize end with result true, qspStatus is Initialized."},
    {"Start", &IQspRequestParam::getStartCommand, &IQspRequestParam::getStartCommandForLog,
     "send start request failed", "run-task", kQspStatusInitialized, kQspStatusStarted,
     /*starts_receiving=*/true, /*takes_keep_alive_intervals=*/true,
     /*starts_keep_alive=*/true, /*waits_exit_on_failure=*/true,
     {LogLevelInfo,
      "[%p] wait start result with qsp_status:%d(0:Begin 1:Initialized 2:Started 3:Failed "
      "4:Cancelled 5:Finished) ..."},
     {LogLevelInfo,
      "[%p] start result with qsp_status:%d(0:Begin 1:Initialized 2:Started) 3:Failed "
      "4:Cancelled 5:Finished)."},
     {LogLevelInfo, "[%p] wsa started with result %s"}, "success"},
    {LogLevelDebug, "[%p] disconnect, skip shutdown"},
    LogLevelDebug};

}  // namespace

corvaneSessionDuplex::corvaneSessionDuplex(std::string url, IQspRequestParam* param, void* user,
                                           std::shared_ptr<transport::WakeSignal> cancel)
    : qspFlavourSession(std::move(url), param, user, kSpec, std::move(cancel)) {}

// Ends the session while this object is still whole; during a base destructor, virtual calls would
// no longer reach this class.
corvaneSessionDuplex::~corvaneSessionDuplex() { EndSession(); }
