// Start, stop and interrupt of the dialog class, and the RTC credential request.

#include <utility>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "Source/MultiModal/Veritalk.h"
#include "Source/MultiModal/VeritalkInputLimits.h"
#include "Source/MultiModal/VeritalkRtcSession.h"
#include "Source/MultiModal/VeritalkWire.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/safe_text.h"
#include "platform/Console.h"
#include "platform/ExitBarrier.h"
#include "platform/HttpsService.h"
#include "platform/MainQueue.h"
#include "platform/Timer.h"
#include "platform/Url.h"

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
// The whole credential exchange, connect to last byte (see Veritalk::start).
constexpr auto kCredentialTimeout = std::chrono::seconds(15);

// The header fields as the request dump shows them, the authorisation value masked.
std::string HeaderDump(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    std::string shown = value;
    if (name == "Authorization") {
      const std::string scheme = "Bearer ";
      shown = value.compare(0, scheme.size(), scheme) == 0
                  ? scheme + convsdk::MaskSecret(value.substr(scheme.size()))
                  : convsdk::MaskSecret(value);
    }
    text += name + ": " + shown + "\n";
  }
  return text;
}

// A completion that runs at most once, from whichever thread gets there first.
class OnceCompletion {
 public:
  explicit OnceCompletion(Veritalk::StartCompletion completion)
      : completion_(std::move(completion)) {}
  void operator()(bool ok, const std::optional<OLError>& error) {
    if (done_.exchange(true)) return;
    if (completion_) completion_(ok, error);
  }

 private:
  std::atomic<bool> done_{false};
  Veritalk::StartCompletion completion_;
};

}  // namespace

void Veritalk::runOnConversationQueue(OLBlock block) {
  OLQueueManager::runOn(multimodalQueue, true, std::move(block));
}

bool Veritalk::hasKeepAliveTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_ != nullptr;
}

void Veritalk::scheduleKeepAlive() {
  // The action holds the dialog weakly: the host's last reference ends the dialog, started or
  // not, and its engine session with it.
  std::weak_ptr<Veritalk> weak = weak_from_this();
  auto timer = std::make_shared<platform::RunLoopTimer>(
      kKeepAliveInterval, true, [weak] {
        auto self = weak.lock();
        if (!self) return;
        OLLOG_DEBUG("send ping msg by updateinfo");
        self->convInstance->updateInfo(convjson::Value(convjson::objectValue));
      });
  std::shared_ptr<platform::RunLoopTimer> earlier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlier.swap(timer_);
    timer_ = timer;
  }
  // A second start ends the first one's keep-alive rather than leaving it running unreachable.
  if (earlier) earlier->Invalidate();
}

void Veritalk::start(const std::string& apiKey, const MultiModalRequestParam& params,
                     std::optional<std::string> dialogId, std::optional<std::string> taskId,
                     StartCompletion completion) {
  OLLOG_INFO("multimodal conversation connect. use chain mode: " + RawValue(chainMode_));
  // Inputs beyond their limits are refused here, before anything is copied, queued or sent.
  std::string model;
  std::optional<std::string> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    model = model_;
    refused = createRefusal_;
  }
  VeritalkStartInputs inputs;
  inputs.apiKey = &apiKey;
  inputs.url = &url_;
  inputs.workSpaceId = &workSpaceId_;
  inputs.appId = &appId_;
  inputs.dialogId = &dialogId;
  inputs.taskId = &taskId;
  inputs.model = &model;
  inputs.params = &params;
  inputs.webSocketChain = chainMode_ != ChainMode::RTC;
  if (!refused) refused = VeritalkStartRefusal(inputs);
  if (refused) {
    OLLOG_ERROR("multimodal conversation start " + *refused);
    const OLError error("VoiceChat." + std::to_string(convsdk::kInvalidParameters),
                        std::to_string(convsdk::kInvalidParameters) + " " +
                            convsdk::GetConvResultCodeText(convsdk::kInvalidParameters) + ": " +
                            *refused);
    platform::MainQueue()->Async([completion, error] {
      if (completion) completion(false, error);
    });
    return;
  }
  isVoiceChatStarted_ = false;
  isRtcTTSPlaying_ = false;
  // Levels nobody takes are not made: the engine's callback thread then sleeps while listening.
  convInstance->recordingVolumeWanted.store(static_cast<bool>(onVolumeChanged));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogId_ = std::move(dialogId);
    taskId_ = std::move(taskId);
  }
  const uint64_t generation = ++generation_;
  lastStart_ = generation;
  if (chainMode_ == ChainMode::RTC) {
    if (!startRtc(apiKey, params, completion, generation)) return;
  } else {
    startWebSocket(apiKey, params, completion);
  }
  scheduleKeepAlive();
}

void Veritalk::startWebSocket(const std::string& apiKey, const MultiModalRequestParam& params,
                              const StartCompletion& completion) {
  std::weak_ptr<Veritalk> weak = weak_from_this();
  runOnConversationQueue([weak, apiKey, params, completion] {
    auto self = weak.lock();
    if (!self) return;
    std::string dialogId;
    std::optional<std::string> taskId;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      dialogId = self->dialogId_.value_or("");
      taskId = self->taskId_;
    }
    const bool ok = self->convInstance->connect(apiKey, dialogId, self->mode_, params, taskId);
    OLLOG_INFO(std::string("veritalk ws connect done with: ") + (ok ? "true" : "false"));
    platform::MainQueue()->Async([ok, completion] {
      if (!completion) return;
      if (ok) {
        completion(true, std::nullopt);
      } else {
        completion(false, OLError::voiceChatFailed());
      }
    });
  });
}

bool Veritalk::startRtc(const std::string& apiKey, const MultiModalRequestParam& params,
                        const StartCompletion& completion, uint64_t generation) {
  const std::string address = url_.value_or("");
  if (address.empty() || !platform::CheckedUrl(address)) {
    if (completion) completion(false, OLError::authFailed());
    return false;
  }
  OLLOG_DEBUG("RTC auth url is: " + address);

  std::string model;
  std::optional<std::string> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    model = model_;
    refused = createRefusal_;
  }
  platform::HttpsRequest request;
  request.url = address;
  request.method = "POST";
  request.timeout = kCredentialTimeout;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + apiKey);
  const convjson::Value body = VeritalkCredentialBody(model, appId_, workSpaceId_, params.parameters());
  // A body the writer refuses (a NaN, bad UTF-8) is left out; the service's answer decides.
  request.body = convsdk::json::WriteCompactChecked(body);
  OLCONSOLE(debug, "http request header: " + HeaderDump(request.headers));
  OLCONSOLE(debug, "http request body is: " + convsdk::json::WriteCompact(body));

  auto once = std::make_shared<OnceCompletion>(completion);
  std::weak_ptr<Veritalk> weak = weak_from_this();
  const uint64_t task = platform::HttpsService::Shared().DataTask(
      std::move(request), [weak, apiKey, params, once, generation](platform::HttpsReply reply) {
        if (auto self = weak.lock()) self->credentialDone(generation);
        // Only a success status carries credentials; an error page never does, whatever it
        // holds.
        if (reply.body && (reply.status < 200 || reply.status > 299)) {
          OLCONSOLE(error, "credential request refused with HTTP status " +
                               std::to_string(reply.status));
          (*once)(false, OLError::authFailed());
          return;
        }
        std::optional<convjson::Value> object;
        if (reply.body && !reply.body->empty()) {
          object = VeritalkParseReplyObject(*reply.body);
          if (object) {
            OLCONSOLE(debug, convsdk::json::WriteCompact(VeritalkMaskedReply(*object)));
          }
        } else {
          OLCONSOLE(error, reply.error ? *reply.error : std::string("No data"));
        }
        if (!object) {
          (*once)(false, OLError::authFailed());
          return;
        }
        OLLOG_DEBUG("[http response]:" + convsdk::json::WriteCompact(VeritalkMaskedReply(*object)));
        auto self = weak.lock();
        const std::optional<VeritalkRtcCredentials> credentials = VeritalkReadCredentials(*object);
        // A start that stop has cancelled joins nothing.
        if (!self || !credentials || !self->isCurrent(generation)) {
          (*once)(false, OLError::authFailed());
          return;
        }
        self->runOnConversationQueue([weak, credentials = *credentials, apiKey, params, once,
                                      generation] {
          auto self = weak.lock();
          if (!self) {
            (*once)(false, OLError::authFailed());
            return;
          }
          self->onCredentials(credentials, apiKey, params,
                              [once](bool ok, const std::optional<OLError>& error) {
                                (*once)(ok, error);
                              },
                              generation);
        });
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    credentialTask_ = task;
    credentialGeneration_ = generation;
  }
  // A stop that came while the request was being handed over cancels it here.
  if (!isCurrent(generation)) cancelCredentialRequest();
  return true;
}

void Veritalk::credentialDone(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (credentialGeneration_ == generation) credentialTask_ = 0;
}

void Veritalk::cancelCredentialRequest() {
  uint64_t task = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(task, credentialTask_);
  }
  // Its completion reports the cancel as a failed authentication, once.
  if (task != 0) platform::HttpsService::Shared().Cancel(task);
}

void Veritalk::onCredentials(const VeritalkRtcCredentials& credentials, const std::string& apiKey,
                             const MultiModalRequestParam& params,
                             const StartCompletion& completion, uint64_t generation) {
  if (!isCurrent(generation)) {
    completion(false, OLError::authFailed());
    return;
  }
  if (!rtcManager) {
    completion(false, OLError::joinChannelFailed());
    return;
  }
  rtcManager->setChannelAuth(credentials, std::nullopt);
  // The join handler holds the dialog: the engine connect follows whatever the join reports.
  std::shared_ptr<Veritalk> self = shared_from_this();
  rtcManager->joinRTCChannel([self, apiKey, params, completion, generation](bool joined) {
    if (!self->isCurrent(generation)) {
      // Stopped while joining: connect nothing and leave what the join may have entered,
      // unless a newer start is under way: its join leaves first, and leaving now could end
      // the channel it has just joined.
      if (self->rtcManager && self->lastStart_.load() == generation) {
        self->rtcManager->leaveRTCChannel();
      }
      completion(false, OLError::joinChannelFailed());
      return;
    }
    // The engine connect is queued on "lumora.voicechat" before the host hears of the join, so
    // an agent's "Started" right after the join queues behind it.
    self->convInstance->connect(apiKey, std::string(), self->mode_, params, std::nullopt);
    if (joined) {
      completion(true, std::nullopt);
      self->onConnected();
    } else {
      completion(false, OLError::joinChannelFailed());
    }
  });
  OLLOG_INFO("veritalk rtc connect done.");
}

void Veritalk::stop() { stop(nullptr); }

void Veritalk::stop(std::function<void()> stopped) {
  OLLOG_INFO("multimodal conversation disconnect.");
  ++generation_;
  std::shared_ptr<platform::RunLoopTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.swap(timer_);
  }
  if (timer) timer->Invalidate();
  cancelCredentialRequest();
  // Until the engine has ended the dialog, process exit waits (bounded) for it: a host may
  // stop, release the dialog and return from main at once.
  platform::ExitBarrier::Enter();
  // The task holds the sessions, not the dialog: a dialog released right after stop is still
  // torn down.
  runOnConversationQueue([engine = convInstance, rtc = rtcManager, stopped = std::move(stopped)] {
    engine->disconnect([stopped] {
      if (stopped) stopped();
      platform::ExitBarrier::Leave();
    });
    if (rtc) {
      rtc->unPublishLocalVideo();
      rtc->leaveRTCChannel();
    }
    OLLOG_INFO("multimodal conversation disconnect done.");
  });
}

void Veritalk::interrupt(std::function<void(bool)> completion) {
  convInstance->interrupt(std::move(completion));
}
