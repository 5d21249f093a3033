/*
 * Describes the duplex flavour as data: two opening steps, each naming its command, the status it
 * waits in and the status it must reach, which the constructor passes to qspFlavourSession.
 * Initialise leads from Begin to Initialized and start from there to Started, so they must run in
 * that order.
 */
#include "speech_client/qsp_session_duplex.h"

#include <utility>

using convsdk::logsdk::LogLevelDebug;
using convsdk::logsdk::LogLevelInfo;
using convsdk::logsdk::LogLevelWarning;

namespace {

const QspOpeningStep kInitialize = {
    "Initialize", &IQspRequestParam::getInitializeCommand,
    &IQspRequestParam::getInitializeCommandForLog, "send initialize request failed", "Initialize",
    kQspStatusBegin, kQspStatusInitialized,
    /*starts_receiving=*/true,
    // This flavour keeps its keep-alive defaults: a ping every 10 s, no heartbeat.
    /*takes_keep_alive_intervals=*/false, /*starts_keep_alive=*/true,
    /*waits_exit_on_failure=*/true, {LogLevelDebug, "[%p] wait start result"},
    {LogLevelDebug, "[%p] initialize wsa result with qsp_status:%d."},
    {LogLevelInfo, "[%p] initialize end with result %s"}, "true"};

// Points to kInitialize and does not copy it; both live as long as the program, so sessions can
// share them.
const QspFlavourSpec kSpec = {
    "QspSessionDuplex",
    "qspSessionDuplex",
    &kInitialize,
    {LogLevelInfo, nullptr},
    // The receive loop and the keep-alive already run from initialize.
    {"Start", &IQspRequestParam::getStartCommand, &IQspRequestParam::getStartCommandForLog,
     "send start request failed", "Start", kQspStatusInitialized, kQspStatusStarted,
     /*starts_receiving=*/false, /*takes_keep_alive_intervals=*/false,
     /*starts_keep_alive=*/false, /*waits_exit_on_failure=*/false, {LogLevelDebug, nullptr},
     {LogLevelDebug, "[%p] start result with qsp_status:%d."},
     {LogLevelInfo, "[%p] start end with result %s"}, "true"},
    {LogLevelWarning, "[%p] disconnected, skip shutdown"},
    LogLevelDebug};

}  // namespace

qspSessionDuplex::qspSessionDuplex(std::string url, IQspRequestParam* param,
                                   std::shared_ptr<transport::WakeSignal> cancel)
    : qspFlavourSession(std::move(url), param, nullptr, kSpec, std::move(cancel)) {}

// Ended here, while virtual calls still reach this class; in a base destructor they would no
// longer do so.
qspSessionDuplex::~qspSessionDuplex() { EndSession(); }
