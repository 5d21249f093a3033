#include "speech_client/qsp_session_duplex.h"

#include "convsdk/utils/log.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspSessionDuplex";
}  // namespace

qspSessionDuplex::qspSessionDuplex(std::string url, IQspRequestParam* param)
    : qspSessionBase(std::move(url), param, nullptr) {}

qspSessionDuplex::~qspSessionDuplex() {
  Log::d(kTag, __LINE__, "[%p] \t\tqspSessionDuplex destructor", user());
  StopAllThreads();
  Log::d(kTag, __LINE__, "[%p] \t\tqspSessionDuplex destructor done", user());
}

bool qspSessionDuplex::initialize() {
  Log::d(kTag, __LINE__, "[%p] qspSessionDuplex initialize", user());
  const std::string text = param()->getInitializeCommand();
  if (!SendOpeningCommand(kTag, "Initialize", text, param()->getInitializeCommandForLog(),
                          "send initialize request failed")) {
    return false;
  }
  StartReceiving();
  Log::d(kTag, __LINE__, "[%p] wait start result", user());
  const int result = WaitWhileStatus(kQspStatusBegin, "Initialize");
  Log::d(kTag, __LINE__, "[%p] initialize wsa result with qsp_status:%d.", user(), result);
  if (result == kQspStatusInitialized) {
    // This flavour keeps its keep-alive defaults: a ping every 10 s, no heartbeat.
    startPingThread();
    Log::i(kTag, __LINE__, "[%p] initialize end with result %s", user(), "true");
    return true;
  }
  waitExit();
  return false;
}

bool qspSessionDuplex::start() {
  Log::d(kTag, __LINE__, "[%p] qspSessionDuplex start", user());
  const int status = GetStatus();
  if (status != kQspStatusInitialized) {
    Log::e(kTag, __LINE__, "[%p] qspSessionDuplex start with illegal state[%d]", user(), status);
    return false;
  }
  disconnect_flag.store(false);
  const std::string text = param()->getStartCommand();
  if (!SendOpeningCommand(kTag, "Start", text, param()->getStartCommandForLog(),
                          "send start request failed")) {
    return false;
  }
  const int result = WaitWhileStatus(kQspStatusInitialized, "Start");
  Log::d(kTag, __LINE__, "[%p] start result with qsp_status:%d.", user(), result);
  if (result == kQspStatusStarted) {
    Log::i(kTag, __LINE__, "[%p] start end with result %s", user(), "true");
    return true;
  }
  return false;
}

bool qspSessionDuplex::shutdown() {
  if (disconnect_flag.load()) {
    Log::w(kTag, __LINE__, "[%p] disconnected, skip shutdown", user());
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

bool qspSessionDuplex::cancel() {
  Log::v(kTag, __LINE__, "[%p] cancel start", user());
  waitExitPing();
  CloseAgentNow();
  waitExit();
  return true;
}

void qspSessionDuplex::waitExit() {
  WaitSocketGone(kTag, "qspSessionDuplex start waiting exit ->",
                 "qspSessionDuplex waiting exit done");
}
