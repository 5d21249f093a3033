#ifndef TESTS_SUPPORT_RTC_LOOPBACK_H_
#define TESTS_SUPPORT_RTC_LOOPBACK_H_

// An in-process stand-in for the outside RTC SDK: a kit whose shared engine records every call
// with its arguments, and a channel whose other party is a scripted agent
// (support/rtc_loopback_agent.h). Results and notifications come from the engine's own
// notifier thread, never from the caller's thread, one at a time in the order they were
// queued (a join's result before any data-channel message of that join). A join's result
// that a leave (or the next join) overtakes is not delivered.
//
// Use: make a kit, Install() it, configure it (credentials, results, agent script), then make
// the session under test. The engine is made by the session's set-up (kit->Engine()).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RtcKitCalls.h"
#include "support/rtc_loopback_agent.h"

namespace testing_support {

// Credentials the test issued; a join with others fails.
struct LoopbackCredentials {
  std::string appId;
  std::string channelId;
  std::string userId;
  std::string nonce;
  int64_t timestamp = 0;
  std::string token;
};

// How the loopback answers; read when a call needs it, so a test may change it at any time.
struct LoopbackRtcSettings {
  bool provides_engine = true;                        // false: sharedInstance answers none
  std::chrono::milliseconds shared_instance_delay{0};  // sharedInstance answers this late
  std::shared_future<void> shared_instance_gate;        // valid: sharedInstance answers once it is set
  std::string version = "loopback-rtc 1.0";
  std::optional<LoopbackCredentials> issued;          // absent: any credentials join
  std::optional<int32_t> join_result = 0;             // absent: the join never reports
  int32_t bad_credentials_result = -1;                 // reported for credentials not issued
  int32_t leave_result = 0;
  int32_t send_result = 0;                             // of a data-channel send while in the channel
  int32_t push_result = 0;                             // of an external audio push to a known stream
  std::optional<bool> video_published_answer;         // absent: as last published
  int32_t camera_direction = 0;                        // answer of getCurrentCameraDirection
  int32_t join_elapsed_ms = 12;
  LoopbackAgentScript agent;
};

// One recorded engine call.
struct LoopbackRtcCall {
  std::string text;  // "name(arg, arg)"
  std::thread::id thread;
};

// A remote audio frame the engine handed to the observer.
struct LoopbackRemoteFrame {
  const void* dataPtr = nullptr;  // the engine's buffer, valid only during the delivery
  int32_t numOfSamples = 0;
  bool taken = false;  // the observer's answer
};

// Runs tasks one at a time on a thread of its own, each when its delay has passed (ties in
// order of posting). A task may destroy the notifier's owner: the thread's state outlives it.
class LoopbackRtcNotifier {
 public:
  LoopbackRtcNotifier();
  ~LoopbackRtcNotifier();
  LoopbackRtcNotifier(const LoopbackRtcNotifier&) = delete;
  LoopbackRtcNotifier& operator=(const LoopbackRtcNotifier&) = delete;

  void Post(std::function<void()> task, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Drops what is queued and ends the thread: on return no task runs any more (called from a
  // task: none after it). Idempotent; may be called from several threads at once.
  void Stop();
  std::thread::id Id() const { return id_; }
  // Waits until no task is running and none is due by now; false after `deadline`.
  bool WaitIdle(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex join_mutex_;  // held while the thread is joined or handed over
  std::thread thread_;     // guarded by join_mutex_ after construction
  std::thread::id id_;
};

class LoopbackRtcKit;

class LoopbackRtcEngine : public platform::rtc::Engine {
 public:
  LoopbackRtcEngine(std::weak_ptr<LoopbackRtcKit> kit, std::weak_ptr<platform::rtc::EngineDelegate> delegate);
  ~LoopbackRtcEngine() override;

  // --- the recording ---
  std::vector<LoopbackRtcCall> Calls() const;
  std::vector<std::string> CallTexts() const;
  // Texts of the calls named `name` (the text before "(").
  std::vector<std::string> CallsNamed(const std::string& name) const;
  void ClearCalls();
  // Waits until a call named `name` was made `count` times; false after the deadline.
  bool WaitForCall(const std::string& name, int count = 1,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // The credentials objects handed to the joins, in order.
  std::vector<std::shared_ptr<const platform::rtc::AuthInfo>> JoinedAuth() const;
  // Bytes of every external audio push, copied during the call, in order.
  std::vector<uint8_t> PushedAudio() const;
  // Remote audio frames handed to the observer.
  std::vector<LoopbackRemoteFrame> RemoteFrames() const;
  // The data the engine sent from the agent, in order of delivery.
  std::vector<std::string> DeliveredMessages() const;

  std::thread::id NotifierId() const { return notifier_.Id(); }
  bool WaitIdle(std::chrono::milliseconds deadline = std::chrono::seconds(30)) { return notifier_.WaitIdle(deadline); }
  void Shutdown();  // the kit's destroy: no notification afterwards
  bool IsShutDown() const;
  // The registered audio-frame observer is still alive.
  bool HasAudioObserver() const;

  // --- injectors: each delivered on the notifier thread ---
  void InjectRemoteTrack(const std::string& uid, int32_t audioTrack, int32_t videoTrack);
  void InjectConnectionStatus(int32_t status, int32_t reason = 0);
  void InjectConnectionLost();
  void InjectDeviceException(int32_t deviceType, int32_t exceptionType, std::optional<std::string> message);
  void InjectSei(const std::string& uid, int32_t payloadType, std::vector<uint8_t> message);
  void InjectDataChannelMessage(const std::string& uid, std::vector<uint8_t> data, int32_t type = 2);
  void InjectDataChannelText(const std::string& uid, const std::string& text);
  void InjectFirstVideoFrame(const std::string& uid, int32_t videoTrack, int32_t timeCost);
  void InjectFirstVideoPacket(int32_t videoTrack, int32_t timeCost);
  void InjectLeaveResult(int32_t result);
  void InjectVolumes(std::optional<std::vector<platform::rtc::UserVolumeInfo>> speakers, int32_t totalVolume = 0);
  void InjectAudioInterrupted(const std::string& uid, bool begin);
  void InjectRemoteAudio(std::optional<std::string> uid, std::vector<int16_t> samples);
  void InjectCapturedAudio(std::vector<int16_t> samples);
  // The agent sends a task failure (in the channel only).
  void AgentSendTaskFailed(int32_t code = kLoopbackAgentFailureCode, const std::string& message = "task failed");
  // The agent sends `text` on the data channel (in the channel only).
  void AgentSendText(const std::string& text, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void RunOnNotifier(std::function<void()> task, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // --- platform::rtc::Engine ---
  int32_t joinChannel(std::shared_ptr<const platform::rtc::AuthInfo> auth, const std::string& name,
                      JoinResultHandler onResult) override;
  int32_t leaveChannel() override;
  bool isInCall() override;
  int32_t subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack, bool subVideo,
                                     bool subAudio) override;
  int32_t publishLocalAudioStream(bool publish) override;
  int32_t publishLocalVideoStream(bool publish) override;
  bool isLocalVideoStreamPublished() override;
  int32_t setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) override;
  int32_t setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) override;
  int32_t setChannelProfile(int32_t profile) override;
  int32_t setAudioProfile(int32_t profile, int32_t scene) override;
  int32_t setAudioOnlyMode(bool audioOnly) override;
  int32_t setLogLevel(int32_t level) override;
  int32_t setParameter(const std::string& parameter) override;
  int32_t registerAudioFrameObserver(std::weak_ptr<platform::rtc::AudioFrameDelegate> observer) override;
  int32_t enableAudioFrameObserver(bool enable, int32_t audioSource,
                                   const std::optional<platform::rtc::AudioFrameObserverConfig>& config) override;
  int32_t enableAudioVolumeIndication(int32_t intervalMs, int32_t smooth, int32_t reportVad) override;
  int32_t muteAllRemoteAudioPlaying(bool mute) override;
  int32_t muteLocalMic(bool mute, int32_t mode) override;
  int32_t setPlayoutVolume(int32_t volume) override;
  int32_t addExternalAudioStream(const platform::rtc::ExternalAudioStreamConfig& config) override;
  int32_t pushExternalAudioStream(int32_t streamId, const platform::rtc::AudioFrame& frame) override;
  int32_t registerVideoSampleObserver() override;
  int32_t enableLocalVideo(bool enable) override;
  int32_t startPreview() override;
  int32_t stopPreview() override;
  int32_t switchCamera() override;
  int32_t getCurrentCameraDirection() override;
  int32_t setVideoEncoderConfiguration(const platform::rtc::VideoEncoderConfiguration& config) override;
  int32_t setCameraCapturerConfiguration(const platform::rtc::CameraCapturerConfiguration& config) override;
  int32_t setLocalViewConfig(const platform::rtc::VideoCanvas& canvas, int32_t track) override;
  int32_t setRemoteViewConfig(const std::optional<platform::rtc::VideoCanvas>& canvas, const std::string& uid,
                              int32_t track) override;
  int32_t sendDataChannelMessage(const platform::rtc::DataChannelMsg& message) override;

  // Replaces the delegate (a later sharedInstance).
  void SetDelegate(std::weak_ptr<platform::rtc::EngineDelegate> delegate);

 private:
  class Outlet;
  friend class Outlet;

  void Record(std::string text);
  LoopbackRtcSettings Settings() const;
  std::shared_ptr<LoopbackAgent> Agent() const;
  // Runs `deliver` with the delegate on the notifier, when it is still alive.
  void Notify(std::function<void(platform::rtc::EngineDelegate&)> deliver,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Delivers a data-channel message from the agent, if the join `generation` is still on.
  void DeliverFromAgent(uint64_t generation, std::string text, std::chrono::milliseconds delay);
  void DeliverAgentAudio(uint64_t generation, std::vector<int16_t> samples, std::chrono::milliseconds delay);
  void DeliverRemoteFrame(const std::optional<std::string>& uid, const std::vector<int16_t>& samples);

  const std::weak_ptr<LoopbackRtcKit> kit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::weak_ptr<platform::rtc::EngineDelegate> delegate_;        // guarded by mutex_
  std::weak_ptr<platform::rtc::AudioFrameDelegate> observer_;    // guarded by mutex_
  std::vector<LoopbackRtcCall> calls_;                           // guarded by mutex_
  std::vector<std::shared_ptr<const platform::rtc::AuthInfo>> joined_auth_;  // guarded by mutex_
  std::vector<uint8_t> pushed_audio_;                            // guarded by mutex_
  std::vector<LoopbackRemoteFrame> remote_frames_;               // guarded by mutex_
  std::vector<std::string> delivered_;                           // guarded by mutex_
  std::vector<int32_t> streams_;                                 // guarded by mutex_
  bool in_call_ = false;                                         // guarded by mutex_
  uint64_t generation_ = 0;                                      // guarded by mutex_; bumped by join and leave
  bool video_published_ = false;                                 // guarded by mutex_
  bool shut_down_ = false;                                       // guarded by mutex_
  LoopbackRtcNotifier notifier_;
};

class LoopbackRtcKit : public platform::rtc::Kit, public std::enable_shared_from_this<LoopbackRtcKit> {
 public:
  // Restores the kit installed before when it goes (and waits for queued class calls).
  class Installation {
   public:
    explicit Installation(std::shared_ptr<platform::rtc::Kit> previous) : previous_(std::move(previous)) {}
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

   private:
    std::shared_ptr<platform::rtc::Kit> previous_;
  };

  static std::shared_ptr<LoopbackRtcKit> Create();
  ~LoopbackRtcKit() override;

  [[nodiscard]] std::unique_ptr<Installation> Install();

  // Changes the settings under the kit's lock.
  void Configure(const std::function<void(LoopbackRtcSettings&)>& change);
  LoopbackRtcSettings Settings() const;
  // Issues credentials for the test's joins.
  void Issue(LoopbackCredentials credentials);

  // The shared engine now (none before the first sharedInstance and after a destroy), and the
  // last one ever made.
  std::shared_ptr<LoopbackRtcEngine> Engine() const;
  std::shared_ptr<LoopbackRtcEngine> LastEngine() const;
  std::shared_ptr<LoopbackAgent> Agent() const { return agent_; }

  int DestroyCount() const;
  int SharedInstanceCount() const;
  std::vector<std::string> Extras() const;  // of every sharedInstance, in order
  bool WaitForDestroyCount(int count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  // --- platform::rtc::Kit ---
  std::string getSdkVersion() override;
  std::shared_ptr<platform::rtc::Engine> sharedInstance(std::weak_ptr<platform::rtc::EngineDelegate> delegate,
                                                        const std::string& extras) override;
  void destroy() override;

 private:
  LoopbackRtcKit() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  LoopbackRtcSettings settings_;                 // guarded by mutex_
  std::shared_ptr<LoopbackRtcEngine> engine_;    // guarded by mutex_
  std::shared_ptr<LoopbackRtcEngine> last_engine_;  // guarded by mutex_
  std::vector<std::string> extras_;              // guarded by mutex_
  int destroys_ = 0;                             // guarded by mutex_
  const std::shared_ptr<LoopbackAgent> agent_ = std::make_shared<LoopbackAgent>();
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RTC_LOOPBACK_H_
