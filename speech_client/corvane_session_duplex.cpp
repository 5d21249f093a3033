#include "speech_client/corvane_session_duplex.h"

#include "convsdk/utils/log.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "CorvaneSessionDuplex";
}  // namespace

corvaneSessionDuplex::corvaneSessionDuplex(std::string url, IQspRequestParam* param, void* user)
    : qspSessionBase(std::move(url), param, user) {}

corvaneSessionDuplex::~corvaneSessionDuplex() {
  Log::d(kTag, __LINE__, "[%p] \t\tcorvaneSessionDuplex destructor", user());
  // Threads first: none may run into this object while it is taken apart.
  StopAllThreads();
  Log::d(kTag, __LINE__, "[%p] \t\tcorvaneSessionDuplex destructor done", user());
}

bool corvaneSessionDuplex::initialize() {
  Log::i(kTag, __LINE__, "[%p] corvaneSessionDuplex initialize", user());
  SetStatus(kQspStatusInitialized);
  Log::i(kTag, __LINE__, "[%p] initialize end with result true, qspStatus is Initialized.",
         user());
  return true;
}

bool corvaneSessionDuplex::start() {
  Log::d(kTag, __LINE__, "[%p] corvaneSessionDuplex start", user());
  const int status = GetStatus();
  if (status != kQspStatusInitialized) {
    Log::e(kTag, __LINE__, "[%p] corvaneSessionDuplex start with illegal state[%d]", user(),
           status);
    return false;
  }
  disconnect_flag.store(false);
  const std::string text = param()->getStartCommand();
  if (!SendOpeningCommand(kTag, "Start", text, param()->getStartCommandForLog(),
                          "send start request failed")) {
    return false;
  }
  StartReceiving();
  Log::i(kTag, __LINE__,
         "[%p] wait start result with qsp_status:%d(0:Begin 1:Initialized 2:Started 3:Failed "
         "4:Cancelled 5:Finished) ...",
         user(), status);
  const int result = WaitWhileStatus(kQspStatusInitialized, "run-task");
  Log::i(kTag, __LINE__,
         "[%p] start result with qsp_status:%d(0:Begin 1:Initialized 2:Started) 3:Failed "
         "4:Cancelled 5:Finished).",
         user(), result);
  if (result == kQspStatusStarted) {
    TakeKeepAliveIntervals();
    startPingThread();
    Log::i(kTag, __LINE__, "[%p] wsa started with result %s", user(), "success");
    return true;
  }
  waitExit();
  return false;
}

bool corvaneSessionDuplex::shutdown() {
  if (disconnect_flag.load()) {
    Log::d(kTag, __LINE__, "[%p] disconnect, skip shutdown", user());
    return true;
  }
  Log::v(kTag, __LINE__, "[%p] shutdown start", user());
  waitExitPing();
  const std::string text = param()->getStopCommand();
  Log::i(kTag, __LINE__, "[%p] Send shutdown %s", user(), param()->getStopCommandForLog().c_str());
  SendTextFrame(text);
  disconnect_flag.store(true);
  waitExit();
  return true;
}

bool corvaneSessionDuplex::cancel() {
  Log::v(kTag, __LINE__, "[%p] cancel start", user());
  waitExitPing();
  CloseAgentNow();
  waitExit();
  return true;
}

void corvaneSessionDuplex::waitExit() {
  WaitSocketGone(kTag, "corvaneSessionDuplex start waiting exit ->",
                 "corvaneSessionDuplex waiting exit done");
}
