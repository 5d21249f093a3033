// The RTC session's answers to the SDK's notifications. Each runs on the SDK's notifying
// thread and calls its callback member there.

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerTables.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/safe_text.h"

// The user id is kept so that a later leave can detach this user's view. There is one slot, so the
// latest notification wins.
void OLRTCManager::onRemoteTrackAvailableNotify(const std::string& uid, int32_t /*audioTrack*/, int32_t videoTrack) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
  }
  // A notification without the view track passes false, which detaches the view; the same call
  // therefore handles a video track appearing and going away.
  configureRemoteViewOnMain(uid, videoTrack == olrtc::kViewTrack);
}

void OLRTCManager::onConnectionStatusChange(int32_t status, int32_t /*reason*/) {
  // The SDK's type names stand in the line, not the numbers.
  OLLOG_DEBUG("[RTC] onConnectionStatusChange: status:VekRtcConnectionStatus reason:VekRtcConnectionStatusChangeReason");
  connectionStatusChanged(olrtc::ConnectionStatusFromSdk(status));
}

void OLRTCManager::onLocalDeviceException(int32_t /*deviceType*/, int32_t exceptionType,
                                          const std::optional<std::string>& message) {
  OLLOG_INFO("onLocalDeviceException: VekRtcLocalDeviceExceptionType ");
  auto callback = onLocalDeviceError.get();
  if (!callback) return;
  // Types without a key are dropped silently: type 3 reports "PremissionFailed.micAuthFail", while
  // type 14 gives no key and no callback. An absent message is passed on as absent.
  std::optional<std::string> key = olrtc::DeviceExceptionKey(exceptionType);
  if (!key) return;
  (*callback)(OLError(*key, message));
}

void OLRTCManager::onMediaExtensionMsgReceived(const std::string& uid, int32_t /*payloadType*/,
                                               const std::vector<uint8_t>& message) {
  OLLOG_DEBUG("[RTC] onMediaExtensionMsgReceived: uid:" + uid + " message:" + std::to_string(message.size()) +
              " bytes");
  // The payload type is dropped, so the receiver has only the sender and the raw bytes to go by.
  seiInfoCallback(uid, message);
}

void OLRTCManager::onDataChannelMessage(const std::string& uid, const platform::rtc::DataChannelMsg& controlMsg) {
  const std::vector<uint8_t>& data = controlMsg.data;
  OLLOG_DEBUG("[RTC] onDataChannelMessage: uid:" + uid + " message:" + std::to_string(data.size()) + " bytes");
  // Any message on the channel, readable or not, ends the join watchdog.
  cancelWatchdogOnMain();
  convjson::Value root;
  std::string error;
  // An empty vector's data() may be null, so the parser is given a valid pointer along with the
  // zero length.
  const char* bytes = data.empty() ? "" : reinterpret_cast<const char*>(data.data());
  // Fragments are allowed so that valid JSON of another shape still reaches the callback. {"a":1}
  // arrives as an object and [1] as an absent dictionary, while a broken text such as {"a": is
  // logged and goes no further.
  if (!convsdk::json::ParseStrict(bytes, data.size(), convsdk::json::StrictRoot::kFragmentsAllowed, &root,
                                  &error)) {
    log(error);
    return;
  }
  Dictionary dictionary;
  if (root.isObject()) dictionary = std::move(root);
  dataChannelMsgCallback(uid, dictionary);
}

void OLRTCManager::onFirstVideoFrameReceived(const std::string& uid, int32_t /*videoTrack*/, int32_t timeCost) {
  OLLOG_INFO("[RTC] onFirstVideoFrameReceived: uid:" + convsdk::ShortText(uid) +
             " timeCost:" + std::to_string(timeCost));
  // Shared with onFirstVideoPacketSent: the callback can fire for received and for sent video, and
  // its argument does not say which.
  firstFrameCallback(timeCost);
}

void OLRTCManager::onFirstVideoPacketSent(int32_t /*videoTrack*/, int32_t timeCost) {
  OLLOG_INFO("[RTC] onFirstVideoPacketSentWithVideoTrack: timeCost:" + std::to_string(timeCost));
  firstFrameCallback(timeCost);
}

void OLRTCManager::onLeaveChannelResult(int32_t result, const platform::rtc::LeaveChannelStats& /*stats*/) {
  // Only logged. leaveRTCChannel takes its answer from leaveChannel's return value and does not
  // wait for this notification.
  OLLOG_INFO("[RTC] onLeaveChannelResult: code:" + std::to_string(result));
}

void OLRTCManager::onAudioVolumeCallback(const std::optional<std::vector<platform::rtc::UserVolumeInfo>>& speakers,
                                         int32_t /*totalVolume*/) {
  auto engine = currentEngine();
  // Reports outside a call are dropped without sending zeros, so a host's meter keeps its last
  // value unless the host resets it.
  if (!engine || !engine->isInCall()) return;
  olrtc::SpeakerVolumes volumes = olrtc::VolumesOf(speakers);
  // Both callbacks run on every accepted report, even when the level has not changed or is 0.
  onPlayoutVolumeChanged(volumes.player);
  log("[RTC] volume change: " + olrtc::NumberText(volumes.player));
  onRecordVolumeChanged(volumes.mic);
}

// Only logged; the host learns of connection changes through connectionStatusChanged.
void OLRTCManager::onConnectionLost() { OLLOG_INFO("[RTC] onConnectionLost"); }

void OLRTCManager::onUserAudioInterruptedBegin(const std::string& uid) {
  OLLOG_DEBUG("[RTC] onUserAudioInterruptedBegin uid : " + uid);
}

void OLRTCManager::onUserAudioInterruptedEnded(const std::string& uid) {
  OLLOG_DEBUG("[RTC] onUserAudioInterruptedEnded uid : " + uid);
}

bool OLRTCManager::onRemoteUserAudioFrame(const std::optional<std::string>& /*uid*/,
                                          const platform::rtc::AudioFrame& frame) {
  // The answer tells the SDK whether the frame was handed on: false without a callback, true after
  // calling one. The callback runs within this notification, so a slow one holds up the SDK's
  // thread.
  auto callback = remoteAudioFrameCallback.get();
  if (!callback) return false;
  // The SDK's own buffer, passed on without a copy.
  (*callback)(AudioFrame(frame.dataPtr, frame.numOfSamples, frame.bytesPerSample, frame.numOfChannels,
                         frame.samplesPerSec));
  return true;
}

bool OLRTCManager::onCapturedAudioFrame(const platform::rtc::AudioFrame& /*frame*/) { return false; }
