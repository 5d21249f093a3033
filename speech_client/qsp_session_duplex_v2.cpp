#include "speech_client/qsp_session_duplex_v2.h"

#include "convsdk/utils/log.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspSessionDuplexV2";
}  // namespace

qspSessionDuplexV2::qspSessionDuplexV2(std::string url, IQspRequestParam* param)
    : qspSessionBase(std::move(url), param, nullptr) {}

qspSessionDuplexV2::~qspSessionDuplexV2() {
  Log::d(kTag, __LINE__, "[%p] \t\tqspSessionDuplexV2 destructor", user());
  StopAllThreads();
  Log::i(kTag, __LINE__, "[%p] \t\tqspSessionDuplexV2 destructor done", user());
}

bool qspSessionDuplexV2::initialize() {
  Log::d(kTag, __LINE__, "[%p] qspSessionDuplexV2 initialize", user());
  SetStatus(kQspStatusInitialized);
  Log::i(kTag, __LINE__, "[%p] initialize end with result true", user());
  return true;
}

bool qspSessionDuplexV2::start() {
  Log::d(kTag, __LINE__, "[%p] qspSessionDuplexV2 start", user());
  const int status = GetStatus();
  if (status != kQspStatusInitialized) {
    Log::e(kTag, __LINE__, "[%p] qspSessionDuplexV2 start with illegal state[%d]", user(), status);
    return false;
  }
  disconnect_flag.store(false);
  const std::string text = param()->getStartCommand();  // renews the task id
  if (!SendOpeningCommand(kTag, "Start", text, param()->getStartCommandForLog(),
                          "send start request failed")) {
    return false;
  }
  StartReceiving();
  Log::d(kTag, __LINE__, "[%p] wait start result", user());
  const int result = WaitWhileStatus(kQspStatusInitialized, "Start");
  Log::d(kTag, __LINE__, "[%p] start result with qsp_status:%d.", user(), result);
  if (result == kQspStatusStarted) {
    TakeKeepAliveIntervals();
    startPingThread();
    Log::i(kTag, __LINE__, "[%p] start end with result %s", user(), "true");
    return true;
  }
  waitExit();
  return false;
}

bool qspSessionDuplexV2::shutdown() {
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

bool qspSessionDuplexV2::cancel() {
  Log::v(kTag, __LINE__, "[%p] cancel start", user());
  waitExitPing();
  CloseAgentNow();
  waitExit();
  return true;
}

void qspSessionDuplexV2::waitExit() {
  WaitSocketGone(kTag, "qspSessionDuplexV2 start waiting exit ->",
                 "qspSessionDuplexV2 waiting exit done");
}
