/*
 * Presents one dialog to the host over two chains and routes events between them. On the RTC
 * chain, data-channel messages and SEI state changes go into the engine session through
 * processRTCResponse, and the engine's requests go back out over the data channel. Off that chain
 * rtcManager is null and host audio goes straight to the engine session. Create checks the texts,
 * builds the object and then installs the handlers, which turn both sessions' callbacks into the
 * same on... methods. Atomics and two mutexes guard the state that callbacks share with host
 * calls.
 */
#include "Source/MultiModal/Veritalk.h"

#include <algorithm>
#include <cctype>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "Source/MultiModal/VeritalkApiKeywords.h"
#include "Source/MultiModal/VeritalkInputLimits.h"
#include "Source/MultiModal/VeritalkRtcSession.h"
#include "Source/MultiModal/VeritalkWire.h"
#include "convsdk/utils/random_utils.h"
#include "platform/Console.h"
#include "platform/ShareHook.h"
#include "platform/Timer.h"

namespace {

// Starts from an explicit empty object, so an empty dictionary is sent as {} and not as null. It
// also means requestToRespond here always passes parameters, never the "" the session writes when
// they are absent.
convjson::Value ToObject(const Veritalk::Dictionary& dictionary) {
  convjson::Value object(convjson::objectValue);
  for (const auto& [key, value] : dictionary) object[key] = value;
  return object;
}

// The WebSocket chain answers 0 to bad audio arguments as to any push: the log says why
// nothing went out.
void WarnBadAudio(const char* call, const uint8_t* data, int32_t length) {
  // Null is tested first, so null data with a negative length is reported as null. Callers come
  // here only after one of the two checks has failed, so the other branch can assume a negative
  // length.
  const std::string what = data == nullptr
                               ? std::string("no data (null)")
                               : "a negative length (" + std::to_string(length) + ")";
  OLLOG_WARNING(std::string(call) + ": " + what + "; nothing is sent");
}

}  // namespace

// Read once, when an RTC dialog is built; a later change affects only dialogs created afterwards.
std::atomic<bool> Veritalk::useExternalAudioPlayer{false};
// Read when an RTC dialog is built and again on each RTC sendAudioData, so a later change decides
// whether pushes are forwarded but does not rebuild the RTC session.
std::atomic<bool> Veritalk::useExternalAudioRecorder{false};
// These three are references to the session's own statics: a write through either name is seen by
// both, for the whole process.
std::atomic<bool>& Veritalk::wsUseInternalAEC = OLVoiceChatManager::wsUseInternalAEC;
std::atomic<bool>& Veritalk::wsUseInternalVAD = OLVoiceChatManager::wsUseInternalVAD;
std::atomic<int64_t>& Veritalk::kwsAwakeTimeout = OLVoiceChatManager::kwsAwakeTimeout;

void Veritalk::enableDebug(bool enable) { OLVoiceChatManager::debug = enable; }

// A refused input does not make creation fail: the caller still gets a dialog, with its texts
// emptied and the cause kept in createRefusal_.
std::shared_ptr<Veritalk> Veritalk::Create(std::optional<std::string> url, ChainMode chainMode,
                                           std::string workSpaceId, std::string appId,
                                           DialogMode mode) {
  // Texts beyond their limits are not kept (not even copied on): start refuses them by name.
  VeritalkStartInputs given;
  // The inputs are borrowed as pointers to the parameters, so the check must run before the
  // strings are cleared or moved below.
  given.url = &url;
  given.workSpaceId = &workSpaceId;
  given.appId = &appId;
  std::optional<std::string> refused = VeritalkStartRefusal(given);
  if (refused) {
    url.reset();
    // Swapping with a temporary releases the buffer, which clear() need not do, so an oversized
    // text does not stay in memory.
    std::string().swap(workSpaceId);
    std::string().swap(appId);
  }
  auto dialog = std::make_shared<Veritalk>(PassKey(), std::move(url), chainMode,
                                           std::move(workSpaceId), std::move(appId), mode);
  if (refused) {
    std::lock_guard<std::mutex> lock(dialog->mutex_);
    dialog->createRefusal_ = std::move(refused);
  }
  // Handlers hold the dialog weakly, which needs the finished shared object.
  dialog->setupRTCCallbacks();
  dialog->setupVoiceChatCallbacks();
  return dialog;
}

// Members initialise in the order the class declares them, not the order written here.
// convInstance copies url, appId and workSpaceId, so it must be declared before the fields that
// move from them, and rtcManager before rtcExternalPlayer_, which reads it.
Veritalk::Veritalk(PassKey, std::optional<std::string> url, ChainMode chainMode,
                   std::string workSpaceId, std::string appId, DialogMode mode)
    : rtcManager(chainMode == ChainMode::RTC
                     ? VeritalkRtcSession::make(true, useExternalAudioRecorder.load(),
                                                useExternalAudioPlayer.load(), false)
                     : nullptr),
      convInstance(OLVoiceChatManager::create(url, chainMode, appId, workSpaceId,
                                              OLAudioDataChannelMode::both)),
      multimodalQueue(OLQueueManager::createQueue("lumora.multiModal")),
      url_(std::move(url)),
      chainMode_(chainMode),
      workSpaceId_(std::move(workSpaceId)),
      appId_(std::move(appId)),
      mode_(mode),
      useExternalAudio_(chainMode != ChainMode::RTC),
      rtcExternalPlayer_(rtcManager && rtcManager->useExternalAudioPlayer()),
      model_(std::string(VeritalkApiKeywords::DEFAULT_MODEL)) {
  OLLOG_DEBUG("multimodal conversation init.");
}

Veritalk::~Veritalk() {
  OLCONSOLE(debug, "MultimodalConversation deinit.");
  std::shared_ptr<platform::RunLoopTimer> timer;
  {
    // The timer is taken out under the lock but invalidated after it is released, so no timer code
    // runs while mutex_ is held. Handlers need no teardown: by now their weak pointers no longer
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    timer.swap(timer_);
  }
  if (timer) timer->Invalidate();
}

// --- event wiring ---

void Veritalk::setupRTCCallbacks() {
  // Starting values for handleSei: sequence -1 means no record has arrived yet, and a first record
  // is reported as a change only if its state differs from 2.
  rtcAvatarStatusId_ = 2;
  rtcSequentialId_ = -1;
  if (!rtcManager) return;
  // The dialog owns rtcManager, so a handler holding the dialog strongly would form a cycle and
  // neither would be destroyed. Each handler locks for the length of its call and does nothing
  // once the dialog is gone.
  std::weak_ptr<Veritalk> weak = weak_from_this();
  rtcManager->remoteAudioFrameCallback = [weak](const AudioFrame& frame) {
    if (auto self = weak.lock()) self->handleRemoteAudio(frame);
  };
  rtcManager->recordedAudioFrameCallback = [](const AudioFrame&) {};
  rtcManager->dataChannelMsgCallback = [weak](const std::string&,
                                              const VeritalkRtcSession::Dictionary& message) {
    if (auto self = weak.lock()) self->handleDataChannelMessage(message);
  };
  rtcManager->connectionStatusChanged = [weak](RTCConnectionStatus status) {
    if (auto self = weak.lock()) self->onConnectionStatusChanged(status);
  };
  rtcManager->firstFrameCallback = [weak](int32_t) {
    if (auto self = weak.lock()) self->onFirstVideoPacketSent();
  };
  rtcManager->seiInfoCallback = [weak](const std::string&, const std::vector<uint8_t>& bytes) {
    if (auto self = weak.lock()) self->handleSei(bytes);
  };
  // The RTC volumes are scaled by 100 here and in the next handler, so 0.5 reaches onVolumeChanged
  // as 50.
  rtcManager->onPlayoutVolumeChanged = [weak](float volume) {
    if (auto self = weak.lock()) self->onVolumeChanged(volume * 100.0f, OLVolumeSourceType::player);
  };
  rtcManager->onRecordVolumeChanged = [weak](float volume) {
    if (auto self = weak.lock()) self->onVolumeChanged(volume * 100.0f, OLVolumeSourceType::mic);
  };
  rtcManager->onLocalDeviceError = [weak](const OLError& error) {
    if (auto self = weak.lock()) self->onErrorReceived(error);
  };
}

void Veritalk::setupVoiceChatCallbacks() {
  std::weak_ptr<Veritalk> weak = weak_from_this();
  OLVoiceChatManager& session = *convInstance;
  // The session calls this handler without testing that it is set, so one that does nothing is
  // installed; processed audio is not passed to the host.
  session.onAudioDataProcessed = [](const uint8_t*, int32_t, int32_t, int32_t, int32_t) {};
  session.conversationStarted = [weak] {
    if (auto self = weak.lock()) self->onConversationStarted();
  };
  // On the RTC chain this is the way out for the engine's requests. Start requests never get here,
  // as the session filters them; without an RTC session the request is dropped.
  session.requestDataReady = [weak](int64_t, const convjson::Value& request) {
    auto self = weak.lock();
    if (self && self->rtcManager) self->rtcManager->sendDataChannelMsg(request);
  };
  session.didReceiveChatMessage = [weak](const std::optional<convjson::Value>& message,
                                         ResponsetMessageType type) {
    if (auto self = weak.lock()) self->onMessageReceived(message, type);
  };
  session.voiceChatStateDidChange = [weak](DialogState state) {
    if (auto self = weak.lock()) self->onConversationStatechanged(state);
  };
  session.onConvsationEvent = [weak](DialogEvent event) {
    if (auto self = weak.lock()) self->onConversationEvent(event);
  };
  session.onSynthesizedDataCallback = [weak](const uint8_t* data, int32_t length) {
    if (auto self = weak.lock()) self->onSynthesizedData(data, length);
  };
  session.conversationFailed = [weak](const OLError& error) {
    if (auto self = weak.lock()) self->onErrorReceived(error);
  };
  session.usageTimeManager().setDurationSecondsChanged([](int64_t) {});
  session.onKeywordSpotted = [weak](const std::string& keyword, KeyWordsType type) {
    if (auto self = weak.lock()) self->onKeywordSpotted(keyword, type);
  };
  session.onRecordingVolumeChanged = [weak](float volume) {
    if (auto self = weak.lock()) self->onVolumeChanged(volume, OLVolumeSourceType::mic);
  };
  // The session calls this just before it raises RespondingEnded, so the host gets the timing
  // figures ahead of that event. info is empty when the event carried no customInfo object; the
  // figures are logged even if the dialog is already gone.
  session.respondingEnded = [weak](const std::optional<convjson::Value>& info) {
    const VeritalkTimingFigures figures = VeritalkTimingFromCustomInfo(info);
    OLVoiceChatDebugger::shared().log("[RT] LLM: " + std::to_string(figures.llmCost) +
                                          ", TTS: " + std::to_string(figures.ttsCost) +
                                          ", Avatar: " + std::to_string(figures.avatarCost),
                                      __FILE__, __func__, __LINE__);
    if (auto self = weak.lock()) {
      self->onPerformaceDataReceived(
          OLChatPerformace(figures.llmCost, figures.ttsCost, figures.avatarCost));
    }
  };
}

// Messages without an object payload holding an object output are dropped. A missing or non-string
// event becomes an empty name, which matches no case below but is still forwarded to the engine.
void Veritalk::handleDataChannelMessage(const VeritalkRtcSession::Dictionary& message) {
  if (!message || !message->isObject()) return;
  const convjson::Value& payload = (*message)["payload"];
  if (!payload.isObject()) return;
  const convjson::Value& output = payload["output"];
  if (!output.isObject()) return;
  const convjson::Value& eventValue = output["event"];
  const std::string event = eventValue.isString() ? eventValue.asString() : std::string();
  if (event == "Started") {
    // Only the first "Started" of a dialog reaches the engine and the host.
    bool expected = false;
    // Test and set are one atomic step, so of two "Started" messages arriving at once exactly one
    // goes on. A later one returns here and is not forwarded either.
    if (!isVoiceChatStarted_.compare_exchange_strong(expected, true)) return;
    convInstance->processRTCResponse(message);
    OLLOG_DEBUG("[RTC] All parties joined channel.");
    onConversationStarted();
    onConversationStatechanged(DialogState::listening);
    return;
  }
  // The agent's answer audio plays through the host only between these two events.
  if (rtcExternalPlayer_ && event == "RespondingStarted") isRtcTTSPlaying_ = true;
  // Cleared without testing rtcExternalPlayer_, which does no harm when the flag was never set.
  if (event == "RespondingEnded") isRtcTTSPlaying_ = false;
  convInstance->processRTCResponse(message);
}

void Veritalk::handleSei(const std::vector<uint8_t>& bytes) {
  const std::optional<VeritalkSeiRecord> record = VeritalkDecodeSei(bytes);
  if (!record) return;
  // The fields are atomic one by one, but comparing with the stored pair and replacing it must be
  // a single step; otherwise two records arriving together could both report the same transition.
  std::lock_guard<std::mutex> lock(seiMutex_);
  const int64_t storedState = rtcAvatarStatusId_.load();
  const int64_t storedSequence = rtcSequentialId_.load();
  // With 10 stored, 11 is new while 10 and 9 are not; with -1 stored, whatever comes first is new.
  // For example, state 3 with sequence 10 arriving after the initial 2 and -1 sends from_state 2,
  // to_state 3, seq_id 10.
  const bool isNew = storedSequence == -1 || storedSequence < record->sequenceId;
  if (isNew && record->avatarState != storedState) {
    convjson::Value change(convjson::objectValue);
    change["from_state"] = static_cast<convjson::Int64>(storedState);
    change["to_state"] = static_cast<convjson::Int64>(record->avatarState);
    change["seq_id"] = static_cast<convjson::Int64>(record->sequenceId);
    convInstance->processRTCResponse(change);
  }
  OLLOG_DEBUG("[RTC] SEI: " + std::to_string(record->avatarState) + ", " +
              std::to_string(record->sequenceId));
  rtcAvatarStatusId_ = record->avatarState;
  rtcSequentialId_ = record->sequenceId;
}

void Veritalk::handleRemoteAudio(const AudioFrame& frame) {
  if (chainMode_ != ChainMode::RTC || !isRtcTTSPlaying_.load()) return;
  if (frame.dataPtr() == nullptr) return;
  int32_t length = 0;
  // The byte length must fit an int32_t: 480 samples of 2 bytes give 960, while 1073741824 samples
  // of 2 bytes would overflow, and such a frame is dropped whole.
  if (frame.numOfSamples() < 0 || frame.bytesPerSample() < 0 ||
      __builtin_mul_overflow(frame.numOfSamples(), frame.bytesPerSample(), &length)) {
    return;
  }
  // Joins the path the engine's own synthesized audio takes, so the host receives both chains'
  // audio in one place.
  onSynthesizedData(static_cast<const uint8_t*>(frame.dataPtr()), length);
}

// --- configuration ---

void Veritalk::setModel(const std::string& model) {
  {
    // The lock covers only the stored copy and is released before the session is called.
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = model;
  }
  convInstance->setModel(model);
}

void Veritalk::enableKWS(bool enableKws, bool wakeupOnly) {
  // No word list is given here; the overload below passes the caller's list on.
  convInstance->enableKWS(enableKws, wakeupOnly, std::nullopt);
}

void Veritalk::enableKWS(bool enableKws, bool wakeupOnly,
                         std::optional<std::vector<convjson::Value>> wakeUpWords) {
  convInstance->enableKWS(enableKws, wakeupOnly, std::move(wakeUpWords));
}

// --- dialog operations ---

void Veritalk::beginInteraction() { convInstance->beginInteraction(); }

// On the RTC chain the result is 0 when the external recorder is off, empty without an RTC
// session, -1 for bad arguments, and otherwise what the RTC session returns. On the other chain it
// is 0 in every case, because the engine's own code for the push goes only to the session's log.
std::optional<int32_t> Veritalk::sendAudioData(const uint8_t* data, int32_t length) {
  if (chainMode_ == ChainMode::RTC) {
    // Tested before the arguments, so with the external recorder off even null data answers 0.
    if (!useExternalAudioRecorder.load()) return 0;
    if (!rtcManager) return std::nullopt;
    if (data == nullptr || length < 0) return -1;
    return rtcManager->pushUserAudioData(data, length);
  }
  if (data == nullptr || length < 0) {
    WarnBadAudio("sendAudioData", data, length);
    return 0;
  }
  convInstance->sendAudioData(data, length);
  return 0;
}

std::optional<int32_t> Veritalk::sendRefData(const uint8_t* data, int32_t length) {
  // Reference audio goes only to the engine session, so the RTC chain answers -1 whatever the
  // arguments are.
  if (chainMode_ == ChainMode::RTC) return -1;
  if (data == nullptr || length < 0) {
    WarnBadAudio("sendRefData", data, length);
    return 0;
  }
  convInstance->sendRefData(data, length);
  return 0;
}

void Veritalk::startSpeech() {
  // The three speech commands act only in push2talk mode; in other modes they are ignored without
  // an error or a log line.
  if (mode_ == DialogMode::push2talk) convInstance->startSpeech();
}
void Veritalk::stopSpeech() {
  if (mode_ == DialogMode::push2talk) convInstance->stopSpeech();
}
void Veritalk::cancelSpeech() {
  if (mode_ == DialogMode::push2talk) convInstance->cancelSpeech();
}
// Unlike the speech commands, the playback reports are passed on in every mode and on both chains.
void Veritalk::sendLocalRespondingStarted() { convInstance->sendResponseStarted(); }
void Veritalk::sendLocalRespondingEnded() { convInstance->sendResponseStopped(); }

void Veritalk::requestToRespond(const std::string& type, const std::string& text,
                                const Dictionary& params) {
  convInstance->requestToRespond(type, text, ToObject(params));
}
void Veritalk::updateInfo(const Dictionary& params) { convInstance->updateInfo(ToObject(params)); }
void Veritalk::sendHeartBeat() { convInstance->sendHeartBeat(); }

void Veritalk::setupRTCView(VeritalkViewHandle view) {
  // This and the video and mute calls below do nothing without an RTC session, so a host may call
  // them on either chain.
  if (rtcManager) rtcManager->setRemoteView(view);
}
void Veritalk::setupLocalView(VeritalkViewHandle view, const OLVideoConfig& config) {
  if (!rtcManager) return;
  // The config is set first, so the RTC session already has it when it receives the view.
  rtcManager->setVideoConfig(config);
  rtcManager->setLocalView(view);
}
void Veritalk::publishLocalVideo() {
  if (rtcManager) rtcManager->publishLocalVideo();
}
void Veritalk::unPublishLocalVideo() {
  if (rtcManager) rtcManager->unPublishLocalVideo();
}
void Veritalk::swithCamera() {
  if (rtcManager) rtcManager->switchCamera();
}
std::optional<RtcCameraDirection> Veritalk::getCurrentCameraDirection() {
  if (!rtcManager) return std::nullopt;
  return rtcManager->getCurrentCameraDirection();
}
void Veritalk::muteLocalMic(bool mute) {
  // The constructor sets useExternalAudio_ for chains other than RTC, where the host supplies the
  // microphone audio itself.
  if (!useExternalAudio_ && rtcManager) rtcManager->muteLocalMic(mute);
}
void Veritalk::muteRemoteAudio(bool mute) {
  if (rtcManager) rtcManager->setAudioMute(mute);
}

void Veritalk::debugStartLogs() { OLVoiceChatDebugger::shared().setIsCaching(true); }

void Veritalk::debugExportLogs(std::shared_ptr<platform::SharePresenter> viewController,
                               std::function<void()> completion) {
  OLVoiceChatDebugger& debugger = OLVoiceChatDebugger::shared();
  // With caching off nothing is shared and completion is not called, so a caller must not wait for
  // it. debugStartLogs turns caching on.
  if (!debugger.isCaching()) return;
  debugger.share(std::move(viewController), [completion = std::move(completion)] {
    // The wrapper lets callers pass an empty completion, since calling an empty std::function
    // throws.
    if (completion) completion();
  });
}

void Veritalk::debugExportLogs(std::function<void()> completion) {
  debugExportLogs(platform::InstalledSharePresenter(), std::move(completion));
}

std::string Veritalk::getUUID() {
  std::string id = convsdk::RandomUtils::random_uuid();
  // Dropping the four hyphens turns the usual 36-character form into 32 characters. remove only
  // shifts the kept characters forward, so erase must cut off the tail.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}
