/*
 * Drives a session through initialise, start, shutdown and cancel, taking the commands, statuses
 * and log lines from the flavour's table. Both opening steps share one routine that sends a
 * command, waits for the status to leave its waiting value and compares the result with the
 * awaited one. Start requires the Initialized status, and disconnect_flag, cleared by start and
 * set by shutdown, keeps the stop command from going out twice.
 */
#include "speech_client/qsp_flavour_session.h"

#include <cstdarg>
#include <utility>

#include "convsdk/utils/safe_text.h"

using convsdk::logsdk::Log;

qspFlavourSession::qspFlavourSession(std::string url, IQspRequestParam* param, void* user,
                                     const QspFlavourSpec& spec,
                                     std::shared_ptr<transport::WakeSignal> cancel)
    : qspSessionBase(std::move(url), param, user, std::move(cancel)), spec_(spec) {}

void qspFlavourSession::EndSession() {
  Log::d(spec_.tag, __LINE__, "[%p] \t\t%s destructor", user(), spec_.name);
  // Threads first: none may run into this object while it is taken apart.
  StopAllThreads();
  LogStep({spec_.destructor_done_level, "[%p] \t\t%s destructor done"}, __LINE__, user(),
          spec_.name);
}

// The line number must stay the last named parameter: va_start on a reference such as `line` would
// be undefined. A format may use fewer values than it is given, as printf ignores surplus
// arguments.
void qspFlavourSession::LogStep(const QspStepLine& line, int source_line, ...) {
  va_list args;
  va_start(args, source_line);
  Log::instance().p(line.level, spec_.tag, source_line, line.format, args);
  va_end(args);
}

bool qspFlavourSession::initialize() {
  Log::d(spec_.tag, __LINE__, "[%p] %s initialize", user(), spec_.name);
  if (spec_.initialize != nullptr) return RunOpeningStep(*spec_.initialize);
  SetStatus(kQspStatusInitialized);
  LogStep(spec_.initialized, __LINE__, user());
  return true;
}

bool qspFlavourSession::start() {
  Log::d(spec_.tag, __LINE__, "[%p] %s start", user(), spec_.name);
  const int status = GetStatus();
  if (status != kQspStatusInitialized) {
    Log::e(spec_.tag, __LINE__, "[%p] %s start with illegal state[%d]", user(), spec_.name,
           status);
    return false;
  }
  // Cleared before the step runs; if it stayed set from an earlier shutdown, the next shutdown
  // would skip the stop command.
  disconnect_flag.store(false);
  return RunOpeningStep(spec_.start);
}

bool qspFlavourSession::RunOpeningStep(const QspOpeningStep& step) {
  // Built once to send and once for the log: a builder may draw fresh ids each time.
  const std::string text = (param()->*step.command)();
  if (!SendOpeningCommand(spec_.tag, step.label, text, (param()->*step.command_for_log)(),
                          step.fail_text)) {
    return false;
  }
  // Must come before the wait, because the answer that changes the status arrives through the
  // receive loop.
  if (step.starts_receiving) StartReceiving();
  LogStep(step.before_wait, __LINE__, user(), step.waiting_status);
  const int result = WaitWhileStatus(step.waiting_status, step.wait_step);
  LogStep(step.after_wait, __LINE__, user(), result);
  // Any other status counts as failure, whether the wait timed out, the service refused or the
  // session was closed meanwhile.
  if (result == step.done_status) {
    // The intervals are taken before the keep-alive thread starts, so its first waits already use
    // them.
    if (step.takes_keep_alive_intervals) TakeKeepAliveIntervals();
    if (step.starts_keep_alive) startPingThread();
    LogStep(step.done, __LINE__, user(), step.done_word);
    return true;
  }
  if (step.waits_exit_on_failure) waitExit();
  return false;
}

bool qspFlavourSession::shutdown() {
  if (disconnect_flag.load()) {
    LogStep(spec_.skip_shutdown, __LINE__, user());
    return true;
  }
  Log::v(spec_.tag, __LINE__, "[%p] shutdown start", user());
  waitExitPing();
  const std::string text = param()->getStopCommand();
  Log::i(spec_.tag, __LINE__, "[%p] Send shutdown %s", user(),
         convsdk::ShortText(param()->getStopCommandForLog()).c_str());
  SendTextFrame(text);
  // Set whatever the send's outcome, so a repeated shutdown returns true at once instead of
  // sending again.
  disconnect_flag.store(true);
  waitExit();
  return true;
}

bool qspFlavourSession::cancel() {
  Log::v(spec_.tag, __LINE__, "[%p] cancel start", user());
  MarkClosedHere();  // first: a waiting step must not wait for the keep-alive's end
  waitExitPing();
  CloseAgentNow();
  waitExit();
  return true;
}

void qspFlavourSession::waitExit() { WaitSocketGone(spec_.tag, spec_.name); }
