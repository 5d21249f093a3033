/*
 * Ties one OLRTCManager to one session: calls pass down to the manager, and events come up through
 * handlers set on the manager and are passed to the session's own slots. Construction takes two
 * steps, the object first and its handlers second, so a session built with the constructor alone
 * forwards calls but gets no events. The destructor takes the handlers off again.
 */
#include "Source/MultiModal/VeritalkRtcAdapter.h"

#include <utility>

#include "platform/RtcTypes.h"

// Refusing a null manager here is what lets the other methods and the destructor use manager_
// without a test. Wiring waits until the shared pointer exists, because the handlers need a weak
// reference made from it.
std::shared_ptr<VeritalkRtcAdapter> VeritalkRtcAdapter::create(
    std::shared_ptr<OLRTCManager> manager) {
  if (!manager) return nullptr;
  auto adapter = std::make_shared<VeritalkRtcAdapter>(std::move(manager));
  wire(adapter);
  return adapter;
}

// If the manager's factory returns null, create turns that into a null session, which the caller
// has to expect.
std::shared_ptr<VeritalkRtcSession> VeritalkRtcAdapter::make(bool enableVolumeDetection,
                                                             bool useExternalAudioRecorder,
                                                             bool useExternalAudioPlayer,
                                                             bool useExternalVideoInput) {
  return create(OLRTCManager::create(enableVolumeDetection, useExternalAudioRecorder,
                                     useExternalAudioPlayer, useExternalVideoInput));
}

VeritalkRtcAdapter::VeritalkRtcAdapter(std::shared_ptr<OLRTCManager> manager)
    : manager_(std::move(manager)) {}

// Can run on an event's own thread: when the last outside reference goes during an event, the one
// locked by the handler is the last.
VeritalkRtcAdapter::~VeritalkRtcAdapter() {
  // The manager may outlive this session (the SDK's threads can hold it for a moment).
  manager_->remoteAudioFrameCallback = nullptr;
  // The slots cleared here must match those set in wire; add or remove them in both places.
  manager_->recordedAudioFrameCallback = nullptr;
  manager_->dataChannelMsgCallback = nullptr;
  manager_->connectionStatusChanged = nullptr;
  manager_->firstFrameCallback = nullptr;
  manager_->seiInfoCallback = nullptr;
  manager_->onPlayoutVolumeChanged = nullptr;
  manager_->onRecordVolumeChanged = nullptr;
  manager_->onLocalDeviceError = nullptr;
}

// A manager serves one adapter at a time: wiring a second one would replace these handlers, and
// the end of the first would then clear the second's.
void VeritalkRtcAdapter::wire(const std::shared_ptr<VeritalkRtcAdapter>& self) {
  // A strong capture would make a cycle, the adapter owning the manager and the manager's handlers
  // owning the adapter, and neither would be freed.
  const std::weak_ptr<VeritalkRtcAdapter> weak = self;
  OLRTCManager& m = *self->manager_;
  // The locked pointer keeps the session alive until its slot has returned, even if the other
  // references go meanwhile. The handlers below follow the same pattern.
  m.remoteAudioFrameCallback = [weak](const AudioFrame& frame) {
    if (auto s = weak.lock()) s->remoteAudioFrameCallback(frame);
  };
  m.recordedAudioFrameCallback = [weak](const AudioFrame& frame) {
    if (auto s = weak.lock()) s->recordedAudioFrameCallback(frame);
  };
  m.dataChannelMsgCallback = [weak](const std::string& uid, const Dictionary& dictionary) {
    if (auto s = weak.lock()) s->dataChannelMsgCallback(uid, dictionary);
  };
  m.connectionStatusChanged = [weak](RTCConnectionStatus status) {
    if (auto s = weak.lock()) s->connectionStatusChanged(status);
  };
  m.firstFrameCallback = [weak](int32_t timeCost) {
    if (auto s = weak.lock()) s->firstFrameCallback(timeCost);
  };
  m.seiInfoCallback = [weak](const std::string& uid, const std::vector<uint8_t>& message) {
    if (auto s = weak.lock()) s->seiInfoCallback(uid, message);
  };
  m.onPlayoutVolumeChanged = [weak](float volume) {
    if (auto s = weak.lock()) s->onPlayoutVolumeChanged(volume);
  };
  m.onRecordVolumeChanged = [weak](float volume) {
    if (auto s = weak.lock()) s->onRecordVolumeChanged(volume);
  };
  m.onLocalDeviceError = [weak](const OLError& error) {
    if (auto s = weak.lock()) s->onLocalDeviceError(error);
  };
}

bool VeritalkRtcAdapter::useExternalAudioPlayer() const {
  return manager_->useExternalAudioPlayer();
}

void VeritalkRtcAdapter::setChannelAuth(const VeritalkRtcCredentials& auth,
                                        std::optional<std::string> remoteUserId) {
  // The fields are passed by position, so their order must follow the constructor of RTCAuthInfo.
  manager_->setChannelAuth(RTCAuthInfo(auth.appId, auth.channelId, auth.userId, auth.nonce,
                                       auth.timestamp, auth.token),
                           std::move(remoteUserId));
}

// Unlike the events, the completion is handed over without a weak guard, so it does not depend on
// this session still being alive.
void VeritalkRtcAdapter::joinRTCChannel(JoinCompletion completion) {
  manager_->joinRTCChannel(std::move(completion));
}

bool VeritalkRtcAdapter::leaveRTCChannel() { return manager_->leaveRTCChannel(); }
void VeritalkRtcAdapter::setAudioMute(bool mute) { manager_->setAudioMute(mute); }
void VeritalkRtcAdapter::muteLocalMic(bool mute) { manager_->muteLocalMic(mute); }
void VeritalkRtcAdapter::publishLocalVideo() { manager_->publishLocalVideo(); }
void VeritalkRtcAdapter::unPublishLocalVideo() { manager_->unPublishLocalVideo(); }
void VeritalkRtcAdapter::switchCamera() { manager_->switchCamera(); }

RtcCameraDirection VeritalkRtcAdapter::getCurrentCameraDirection() {
  return manager_->getCurrentCameraDirection();
}

void VeritalkRtcAdapter::setVideoConfig(const OLVideoConfig& config) {
  manager_->setVideoConfig(config);
}

void VeritalkRtcAdapter::setLocalView(VeritalkViewHandle view) {
  // The cast cannot check what the pointer refers to, so the host must pass the kind of view the
  // platform layer expects.
  manager_->setLocalView(static_cast<platform::rtc::ViewHandle>(view));
}

void VeritalkRtcAdapter::setRemoteView(VeritalkViewHandle view) {
  manager_->setRemoteView(static_cast<platform::rtc::ViewHandle>(view));
}

std::optional<int32_t> VeritalkRtcAdapter::pushUserAudioData(const void* data, int32_t length) {
  return manager_->pushUserAudioData(data, length);
}

void VeritalkRtcAdapter::sendDataChannelMsg(const convjson::Value& dictionary) {
  manager_->sendDataChannelMsg(dictionary);
}
