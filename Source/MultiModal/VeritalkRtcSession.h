#ifndef SOURCE_MULTIMODAL_VERITALKRTCSESSION_H_
#define SOURCE_MULTIMODAL_VERITALKRTCSESSION_H_

// Internal: what the dialog class uses of an RTC session, so the dialog class does not depend
// on the RTC SDK seam. The default factory adapts OLRTCManager to it; tests install a
// recording one.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace convjson = Json;

#include "Source/MultiModal/OLCallbackSlot.h"
#include "Source/MultiModal/OLError.h"
#include "Source/MultiModal/VeritalkEnums.h"
#include "Source/MultiModal/VeritalkRecords.h"
#include "Source/MultiModal/VeritalkWire.h"

// One RTC session: channel membership, audio and video controls, the data channel. Its
// callbacks run on the RTC SDK's notifying threads; its operations may be called from any
// thread and return at once.
class VeritalkRtcSession {
 public:
  using Dictionary = std::optional<convjson::Value>;
  using JoinCompletion = std::function<void(bool joined)>;
  // Makes the session of a dialog object in the RTC chain (volume detection, external
  // recorder, external player, external video input); may return null when no RTC kit is
  // available.
  using Factory = std::function<std::shared_ptr<VeritalkRtcSession>(bool, bool, bool, bool)>;

  virtual ~VeritalkRtcSession() = default;

  OLCallbackSlot<void(const AudioFrame&)> remoteAudioFrameCallback;
  OLCallbackSlot<void(const AudioFrame&)> recordedAudioFrameCallback;
  OLCallbackSlot<void(const std::string&, const Dictionary&)> dataChannelMsgCallback;
  OLCallbackSlot<void(RTCConnectionStatus)> connectionStatusChanged;
  OLCallbackSlot<void(int32_t)> firstFrameCallback;
  OLCallbackSlot<void(const std::string&, const std::vector<uint8_t>&)> seiInfoCallback;
  OLCallbackSlot<void(float)> onPlayoutVolumeChanged;
  OLCallbackSlot<void(float)> onRecordVolumeChanged;
  OLCallbackSlot<void(const OLError&)> onLocalDeviceError;

  // Whether the host plays the channel's audio itself (fixed at construction).
  virtual bool useExternalAudioPlayer() const = 0;

  virtual void setChannelAuth(const VeritalkRtcCredentials& auth,
                              std::optional<std::string> remoteUserId) = 0;
  // `completion` gets the join's result on the SDK's thread.
  virtual void joinRTCChannel(JoinCompletion completion) = 0;
  virtual bool leaveRTCChannel() = 0;

  virtual void setAudioMute(bool mute) = 0;
  virtual void muteLocalMic(bool mute) = 0;
  virtual void publishLocalVideo() = 0;
  virtual void unPublishLocalVideo() = 0;
  virtual void switchCamera() = 0;
  virtual RtcCameraDirection getCurrentCameraDirection() = 0;
  virtual void setVideoConfig(const OLVideoConfig& config) = 0;
  virtual void setLocalView(VeritalkViewHandle view) = 0;
  virtual void setRemoteView(VeritalkViewHandle view) = 0;
  virtual std::optional<int32_t> pushUserAudioData(const void* data, int32_t length) = 0;
  virtual void sendDataChannelMsg(const convjson::Value& dictionary) = 0;

  // The factory in force; at start the default one. With none installed (an empty factory)
  // every RTC-chain dialog object has no RTC session.
  static std::shared_ptr<VeritalkRtcSession> make(bool enableVolumeDetection,
                                                  bool useExternalAudioRecorder,
                                                  bool useExternalAudioPlayer,
                                                  bool useExternalVideoInput);
  // Installs `factory` (empty: none). Thread-safe.
  static void setFactory(Factory factory);
  // Sessions backed by OLRTCManager, on the installed RTC kit.
  static Factory defaultFactory();
};

#endif  // SOURCE_MULTIMODAL_VERITALKRTCSESSION_H_
