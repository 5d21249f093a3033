/*
 * Binds the shared flavour session to one table of constants: the constructor hands kSpec to
 * qspFlavourSession, and the destructor ends the session. The Start command, the statuses around
 * it and the log texts are all changed in the table, not in code.
 */
#include "speech_client/qsp_session_duplex_v2.h"

#include <utility>

using convsdk::logsdk::LogLevelDebug;
using convsdk::logsdk::LogLevelInfo;
using convsdk::logsdk::LogLevelWarning;

namespace {

const QspFlavourSpec kSpec = {
    "QspSessionDuplexV2",
    "qspSessionDuplexV2",
    nullptr,
    {LogLevelInfo, "[%p] initialize end with result true"},
    // getStartCommand renews the task id.
    {"Start", &IQspRequestParam::getStartCommand, &IQspRequestParam::getStartCommandForLog,
     "send start request failed", "Start", kQspStatusInitialized, kQspStatusStarted,
     /*starts_receiving=*/true, /*takes_keep_alive_intervals=*/true,
     /*starts_keep_alive=*/true, /*waits_exit_on_failure=*/true,
     {LogLevelDebug, "[%p] wait start result"},
     {LogLevelDebug, "[%p] start result with qsp_status:%d."},
     {LogLevelInfo, "[%p] start end with result %s"}, "true"},
    {LogLevelWarning, "[%p] disconnected, skip shutdown"},
    LogLevelInfo};

}  // namespace

qspSessionDuplexV2::qspSessionDuplexV2(std::string url, IQspRequestParam* param,
                                       std::shared_ptr<transport::WakeSignal> cancel)
    : qspFlavourSession(std::move(url), param, nullptr, kSpec, std::move(cancel)) {}

// Runs in this body while the object is still a qspSessionDuplexV2; once the base destructor
// starts, virtual calls no longer reach this class.
qspSessionDuplexV2::~qspSessionDuplexV2() { EndSession(); }
