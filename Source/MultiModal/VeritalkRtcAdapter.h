#ifndef SOURCE_MULTIMODAL_VERITALKRTCADAPTER_H_
#define SOURCE_MULTIMODAL_VERITALKRTCADAPTER_H_

#include <memory>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/VeritalkRtcSession.h"

// The dialog class's RTC session backed by an OLRTCManager: the calls go through unchanged
// (credentials converted to RTCAuthInfo), and the manager's events reach this session's
// callback slots. The manager's handlers hold this session weakly, so events that arrive
// while it is being released are dropped.
class VeritalkRtcAdapter : public VeritalkRtcSession {
 public:
  static std::shared_ptr<VeritalkRtcAdapter> create(std::shared_ptr<OLRTCManager> manager);
  // The default factory: a new OLRTCManager per dialog object.
  static std::shared_ptr<VeritalkRtcSession> make(bool enableVolumeDetection,
                                                  bool useExternalAudioRecorder,
                                                  bool useExternalAudioPlayer,
                                                  bool useExternalVideoInput);

  explicit VeritalkRtcAdapter(std::shared_ptr<OLRTCManager> manager);
  ~VeritalkRtcAdapter() override;

  const std::shared_ptr<OLRTCManager>& manager() const { return manager_; }

  bool useExternalAudioPlayer() const override;
  void setChannelAuth(const VeritalkRtcCredentials& auth,
                      std::optional<std::string> remoteUserId) override;
  void joinRTCChannel(JoinCompletion completion) override;
  bool leaveRTCChannel() override;
  void setAudioMute(bool mute) override;
  void muteLocalMic(bool mute) override;
  void publishLocalVideo() override;
  void unPublishLocalVideo() override;
  void switchCamera() override;
  RtcCameraDirection getCurrentCameraDirection() override;
  void setVideoConfig(const OLVideoConfig& config) override;
  void setLocalView(VeritalkViewHandle view) override;
  void setRemoteView(VeritalkViewHandle view) override;
  std::optional<int32_t> pushUserAudioData(const void* data, int32_t length) override;
  void sendDataChannelMsg(const convjson::Value& dictionary) override;

 private:
  static void wire(const std::shared_ptr<VeritalkRtcAdapter>& self);

  const std::shared_ptr<OLRTCManager> manager_;
};

#endif  // SOURCE_MULTIMODAL_VERITALKRTCADAPTER_H_
