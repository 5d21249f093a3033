#ifndef PLATFORM_RTC_ENGINE_H_
#define PLATFORM_RTC_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RtcTypes.h"

namespace platform {
namespace rtc {

// Notifications of the SDK's engine. Every entry is optional: the defaults do nothing. The
// SDK calls them on threads of its own, one at a time, and holds its delegate weakly.
class EngineDelegate {
 public:
  virtual ~EngineDelegate() = default;

  // A remote user's tracks became available (track values are the SDK's).
  virtual void onRemoteTrackAvailableNotify(const std::string& uid, std::int32_t audioTrack, std::int32_t videoTrack) {
    (void)uid, (void)audioTrack, (void)videoTrack;
  }
  virtual void onConnectionStatusChange(std::int32_t status, std::int32_t reason) { (void)status, (void)reason; }
  virtual void onLocalDeviceException(std::int32_t deviceType, std::int32_t exceptionType,
                                      const std::optional<std::string>& message) {
    (void)deviceType, (void)exceptionType, (void)message;
  }
  // A media-extension (SEI) message; `message` is valid during the call.
  virtual void onMediaExtensionMsgReceived(const std::string& uid, std::int32_t payloadType,
                                           const std::vector<std::uint8_t>& message) {
    (void)uid, (void)payloadType, (void)message;
  }
  virtual void onDataChannelMessage(const std::string& uid, const DataChannelMsg& controlMsg) {
    (void)uid, (void)controlMsg;
  }
  virtual void onFirstVideoFrameReceived(const std::string& uid, std::int32_t videoTrack, std::int32_t timeCost) {
    (void)uid, (void)videoTrack, (void)timeCost;
  }
  virtual void onFirstVideoPacketSent(std::int32_t videoTrack, std::int32_t timeCost) {
    (void)videoTrack, (void)timeCost;
  }
  virtual void onLeaveChannelResult(std::int32_t result, const LeaveChannelStats& stats) { (void)result, (void)stats; }
  // Volumes of the speakers (absent: no list), and the mixed total.
  virtual void onAudioVolumeCallback(const std::optional<std::vector<UserVolumeInfo>>& speakers,
                                     std::int32_t totalVolume) {
    (void)speakers, (void)totalVolume;
  }
  virtual void onConnectionLost() {}
  virtual void onUserAudioInterruptedBegin(const std::string& uid) { (void)uid; }
  virtual void onUserAudioInterruptedEnded(const std::string& uid) { (void)uid; }
};

// Audio frames of the SDK, delivered to the registered observer (held weakly). The answer
// tells the SDK whether the observer took the frame. The frame's data is the SDK's and valid
// only during the call.
class AudioFrameDelegate {
 public:
  virtual ~AudioFrameDelegate() = default;
  virtual bool onRemoteUserAudioFrame(const std::optional<std::string>& uid, const AudioFrame& frame) {
    (void)uid, (void)frame;
    return false;
  }
  virtual bool onCapturedAudioFrame(const AudioFrame& frame) {
    (void)frame;
    return false;
  }
};

// The SDK's shared engine: the calls the RTC session makes. Results are the SDK's codes (0
// success). Every call may be made from any thread; notifications never run on the caller's
// thread within a call.
class Engine {
 public:
  // Called once with (error code, channel, user id, elapsed time) when the join has a result.
  using JoinResultHandler =
      std::function<void(std::int32_t errorCode, const std::string& channel, const std::string& userId,
                         std::int32_t elapsed)>;

  virtual ~Engine() = default;

  // Channel membership.
  virtual std::int32_t joinChannel(std::shared_ptr<const AuthInfo> auth, const std::string& name,
                                   JoinResultHandler onResult) = 0;
  virtual std::int32_t leaveChannel() = 0;
  virtual bool isInCall() = 0;
  virtual std::int32_t subscribeRemoteMediaStream(const std::string& uid, std::int32_t videoTrack, bool subVideo,
                                                  bool subAudio) = 0;

  // Publishing and subscribing.
  virtual std::int32_t publishLocalAudioStream(bool publish) = 0;
  virtual std::int32_t publishLocalVideoStream(bool publish) = 0;
  virtual bool isLocalVideoStreamPublished() = 0;
  virtual std::int32_t setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) = 0;
  virtual std::int32_t setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) = 0;

  // Engine configuration.
  virtual std::int32_t setChannelProfile(std::int32_t profile) = 0;
  virtual std::int32_t setAudioProfile(std::int32_t profile, std::int32_t scene) = 0;
  virtual std::int32_t setAudioOnlyMode(bool audioOnly) = 0;
  virtual std::int32_t setLogLevel(std::int32_t level) = 0;
  virtual std::int32_t setParameter(const std::string& parameter) = 0;

  // Audio.
  virtual std::int32_t registerAudioFrameObserver(std::weak_ptr<AudioFrameDelegate> observer) = 0;
  // `config` absent: no configuration object.
  virtual std::int32_t enableAudioFrameObserver(bool enable, std::int32_t audioSource,
                                                const std::optional<AudioFrameObserverConfig>& config) = 0;
  virtual std::int32_t enableAudioVolumeIndication(std::int32_t intervalMs, std::int32_t smooth,
                                                   std::int32_t reportVad) = 0;
  virtual std::int32_t muteAllRemoteAudioPlaying(bool mute) = 0;
  virtual std::int32_t muteLocalMic(bool mute, std::int32_t mode) = 0;
  virtual std::int32_t setPlayoutVolume(std::int32_t volume) = 0;
  // The new stream's id.
  virtual std::int32_t addExternalAudioStream(const ExternalAudioStreamConfig& config) = 0;
  // The frame's data is read during the call only.
  virtual std::int32_t pushExternalAudioStream(std::int32_t streamId, const AudioFrame& frame) = 0;

  // Video.
  virtual std::int32_t registerVideoSampleObserver() = 0;
  virtual std::int32_t enableLocalVideo(bool enable) = 0;
  virtual std::int32_t startPreview() = 0;
  virtual std::int32_t stopPreview() = 0;
  virtual std::int32_t switchCamera() = 0;
  // -1 invalid, 0 back, 1 front.
  virtual std::int32_t getCurrentCameraDirection() = 0;
  virtual std::int32_t setVideoEncoderConfiguration(const VideoEncoderConfiguration& config) = 0;
  virtual std::int32_t setCameraCapturerConfiguration(const CameraCapturerConfiguration& config) = 0;
  virtual std::int32_t setLocalViewConfig(const VideoCanvas& canvas, std::int32_t track) = 0;
  // `canvas` absent detaches the user's view.
  virtual std::int32_t setRemoteViewConfig(const std::optional<VideoCanvas>& canvas, const std::string& uid,
                                           std::int32_t track) = 0;

  // Data channel.
  virtual std::int32_t sendDataChannelMessage(const DataChannelMsg& message) = 0;
};

}  // namespace rtc
}  // namespace platform

#endif  // PLATFORM_RTC_ENGINE_H_
