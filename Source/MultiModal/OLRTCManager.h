#ifndef SOURCE_MULTIMODAL_OLRTCMANAGER_H_
#define SOURCE_MULTIMODAL_OLRTCMANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/OLCallbackSlot.h"
#include "Source/MultiModal/OLError.h"
#include "Source/MultiModal/RTCAuthInfo.h"
#include "Source/MultiModal/VeritalkEnums.h"
#include "Source/MultiModal/VeritalkRecords.h"
#include "platform/RtcEngine.h"

namespace convjson = Json;

class CountdownTimer;

// The RTC session: wraps the outside RTC SDK (platform/RtcKit.h) for channel membership,
// external audio, video and the data channel that carries the dialog's commands and events.
// It configures the SDK's shared engine when it is made, and is the SDK's engine delegate and
// audio-frame observer from then on (held weakly by the SDK).
//
// Without an engine (no kit installed, or the kit made none) every SDK call is skipped; the
// operations still log and answer as documented.
//
// Threads: every operation may be called from any thread. `engine`, `uid`, `videoView`,
// `streamId`, `countdown` and the credentials are guarded by one mutex; no SDK call and no
// callback is made while it is held. The join watchdog lives on the main queue: its ticks
// and its time-out run on the main thread. The remote view is configured on the main thread.
//
// Callbacks: optional members, assignable at any time, called with no lock held on the
// thread that delivers the event (the SDK's notifying thread; the main thread for the join
// time-out). Pointers passed to a callback are valid only during the call.
//
// Release: posts one destroy of the SDK's shared engine on the kit queue, ahead of any later
// session's set-up.
class OLRTCManager : public platform::rtc::EngineDelegate,
                     public platform::rtc::AudioFrameDelegate,
                     public std::enable_shared_from_this<OLRTCManager> {
 public:
  // A data-channel message decoded: the top-level object, or absent when the JSON was not one.
  using Dictionary = std::optional<convjson::Value>;
  using JoinCompletion = std::function<void(bool joined)>;

  // A configured session, not in a channel. With `useExternalAudioRecorder` the host pushes
  // the microphone audio (pushUserAudioData); with `useExternalAudioPlayer` it plays the
  // agent's audio itself. Volume detection adds a 1 s volume-report interval.
  static std::shared_ptr<OLRTCManager> create(bool enableVolumeDetection, bool useExternalAudioRecorder,
                                              bool useExternalAudioPlayer, bool useExternalVideoInput = false);
  ~OLRTCManager() override;
  OLRTCManager(const OLRTCManager&) = delete;
  OLRTCManager& operator=(const OLRTCManager&) = delete;

  // --- callback members ---
  OLCallbackSlot<void(const AudioFrame&)> remoteAudioFrameCallback;
  OLCallbackSlot<void(const AudioFrame&)> recordedAudioFrameCallback;  // never fired
  // Sender's user id and the message bytes, unchanged.
  OLCallbackSlot<void(const std::string&, const std::vector<uint8_t>&)> seiInfoCallback;
  OLCallbackSlot<void(const std::string&, const Dictionary&)> dataChannelMsgCallback;
  OLCallbackSlot<void(int32_t)> firstFrameCallback;  // the SDK's time cost
  OLCallbackSlot<void(RTCConnectionStatus)> connectionStatusChanged;
  OLCallbackSlot<void(float)> onPlayoutVolumeChanged;  // 0.0 to 1.0
  OLCallbackSlot<void(float)> onRecordVolumeChanged;   // 0.0 to 1.0
  OLCallbackSlot<void(const OLError&)> onLocalDeviceError;

  // --- channel ---
  // Fills the one credentials object the session hands to every join (made by the first
  // call) and keeps `remoteUserId` (absent clears it) for the joins' subscription. The log
  // line shows the token masked.
  virtual void setChannelAuth(const RTCAuthInfo& auth, std::optional<std::string> remoteUserId);
  // Leaves first, then starts a new 5 s watchdog on the main queue that only a received
  // data-channel message stops (on expiry: onLocalDeviceError "RTCException.1003"), and joins
  // with the credentials. `completion` runs exactly once: true exactly when the SDK reports
  // result 0, on the SDK's thread; false at once (on the calling thread) without an engine or
  // without credentials, and false from the main queue when the watchdog expires before the
  // SDK reported (or when a newer join replaces this one).
  virtual void joinRTCChannel(JoinCompletion completion);
  // True exactly when there is an engine and its leave answered 0. Also detaches the remote
  // view. Does not stop the watchdog.
  virtual bool leaveRTCChannel();

  // --- audio controls (skipped without an engine) ---
  virtual void setAudioMute(bool mute);  // all remote audio
  virtual void muteLocalMic(bool mute);
  virtual void setPlayoutVolume(int32_t volume);

  // --- video ---
  virtual void publishLocalVideo();
  virtual void unPublishLocalVideo();
  virtual void switchCamera();
  virtual RtcCameraDirection getCurrentCameraDirection();
  virtual void setVideoConfig(const OLVideoConfig& config);
  virtual void setLocalView(platform::rtc::ViewHandle view);
  // Stored for the next remote-track notification, which attaches it.
  virtual void setRemoteView(platform::rtc::ViewHandle view);

  // --- external audio and data channel ---
  // Pushes `length` bytes of 16 kHz mono 16-bit PCM into the external stream: the SDK's code,
  // or no value without an engine; -1 without a stream, for a null `data` or a negative length.
  virtual std::optional<int32_t> pushUserAudioData(const void* data, int32_t length);
  // Sends `dictionary` as compact JSON (type 2). A value that is not an object, or that JSON
  // cannot carry (NaN, text that is not UTF-8), is dropped without a log line.
  virtual void sendDataChannelMsg(const convjson::Value& dictionary);

  // Ends the SDK's shared engine (queued on the kit queue; returns at once).
  static void destroy();

  // The construction flags, as given.
  bool useExternalAudioRecorder() const { return useExternalAudioRecorder_; }
  bool useExternalAudioPlayer() const { return useExternalAudioPlayer_; }
  bool useExternalVideoInput() const { return useExternalVideoInput_; }

  // --- the SDK's notifications ---
  void onRemoteTrackAvailableNotify(const std::string& uid, int32_t audioTrack, int32_t videoTrack) override;
  void onConnectionStatusChange(int32_t status, int32_t reason) override;
  void onLocalDeviceException(int32_t deviceType, int32_t exceptionType,
                              const std::optional<std::string>& message) override;
  void onMediaExtensionMsgReceived(const std::string& uid, int32_t payloadType,
                                   const std::vector<uint8_t>& message) override;
  void onDataChannelMessage(const std::string& uid, const platform::rtc::DataChannelMsg& controlMsg) override;
  void onFirstVideoFrameReceived(const std::string& uid, int32_t videoTrack, int32_t timeCost) override;
  void onFirstVideoPacketSent(int32_t videoTrack, int32_t timeCost) override;
  void onLeaveChannelResult(int32_t result, const platform::rtc::LeaveChannelStats& stats) override;
  void onAudioVolumeCallback(const std::optional<std::vector<platform::rtc::UserVolumeInfo>>& speakers,
                             int32_t totalVolume) override;
  void onConnectionLost() override;
  void onUserAudioInterruptedBegin(const std::string& uid) override;
  void onUserAudioInterruptedEnded(const std::string& uid) override;
  bool onRemoteUserAudioFrame(const std::optional<std::string>& uid, const platform::rtc::AudioFrame& frame) override;
  bool onCapturedAudioFrame(const platform::rtc::AudioFrame& frame) override;

 protected:
  // Two-phase construction: a subclass's factory makes the object in a shared_ptr and then
  // calls setUp(), which needs the session's own weak reference to register it.
  OLRTCManager(bool useExternalAudioRecorder, bool useExternalAudioPlayer, bool useExternalVideoInput);
  void setUp(bool enableVolumeDetection);

 private:
  std::shared_ptr<platform::rtc::Engine> currentEngine() const;
  void onOccurError(int32_t code, const std::string& message);
  void clearRemoteViewConfig();
  // Sends the remote view configuration for `uid` on the main thread: the stored view when
  // `attach` and one is stored, else none.
  void configureRemoteViewOnMain(const std::string& uid, bool attach);
  void startWatchdogOnMain();
  void cancelWatchdogOnMain();
  void log(const std::string& message);

  const bool useExternalAudioRecorder_;
  const bool useExternalAudioPlayer_;
  const bool useExternalVideoInput_;

  mutable std::mutex mutex_;
  std::shared_ptr<platform::rtc::Engine> engine_;    // guarded by mutex_; set once by setUp
  std::optional<std::string> remoteUserId_;          // guarded by mutex_
  std::shared_ptr<platform::rtc::AuthInfo> authInfo_;  // guarded by mutex_; made by the first setChannelAuth
  platform::rtc::ViewHandle videoView_ = nullptr;    // guarded by mutex_
  std::optional<std::string> uid_;                   // guarded by mutex_
  std::optional<int32_t> streamId_;                  // guarded by mutex_
  // Guarded by mutex_, and only replaced, started and cancelled on the main queue.
  std::shared_ptr<CountdownTimer> countdown_;
  // The completion of the join the SDK has not reported yet; whoever takes it calls it.
  std::shared_ptr<JoinCompletion> pendingJoin_;  // guarded by mutex_
  // Takes the pending join completion if it is `which` (any when null).
  std::shared_ptr<JoinCompletion> takePendingJoin(const JoinCompletion* which);
};

#endif  // SOURCE_MULTIMODAL_OLRTCMANAGER_H_
