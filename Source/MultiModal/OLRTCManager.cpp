/*
 * Builds the RTC session, configures the SDK's shared engine and runs joins and leaves. The object
 * is made first and configured second, because registering it with the SDK takes a weak reference
 * to it. A join parks its completion in one slot under the mutex; the SDK's result, the watchdog's
 * expiry and a newer join each try to empty that slot, and the one that succeeds makes the report.
 * Credentials must be set before a join, or it fails at once. Engine pointers are copied under the
 * lock and used after it is released.
 */
#include "Source/MultiModal/OLRTCManager.h"

#include <utility>

#include "Source/Base/CountdownTimer.h"
#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/OLRTCManagerTables.h"
#include "convsdk/utils/safe_text.h"
#include "platform/Console.h"
#include "platform/MainQueue.h"
#include "platform/RtcKitCalls.h"

std::shared_ptr<OLRTCManager> OLRTCManager::create(bool enableVolumeDetection, bool useExternalAudioRecorder,
                                                   bool useExternalAudioPlayer, bool useExternalVideoInput) {
  // Plain new, because std::make_shared cannot reach the protected constructor.
  std::shared_ptr<OLRTCManager> session(
      new OLRTCManager(useExternalAudioRecorder, useExternalAudioPlayer, useExternalVideoInput));
  // Has to come after the shared_ptr owns the object: setUp calls shared_from_this(), which throws
  // std::bad_weak_ptr when there is no owner yet, as inside the constructor.
  session->setUp(enableVolumeDetection);
  return session;
}

OLRTCManager::OLRTCManager(bool useExternalAudioRecorder, bool useExternalAudioPlayer, bool useExternalVideoInput)
    : useExternalAudioRecorder_(useExternalAudioRecorder),
      useExternalAudioPlayer_(useExternalAudioPlayer),
      useExternalVideoInput_(useExternalVideoInput) {}

OLRTCManager::~OLRTCManager() {
  // Queued on the kit queue at once, so a later session's set-up finds the engine ended.
  platform::rtc::PostDestroy();
  std::shared_ptr<CountdownTimer> countdown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    countdown = std::move(countdown_);
  }
  // The countdown is only ever touched on the main queue; it is also released there.
  if (countdown) platform::MainQueue()->Async([countdown] {});
}

void OLRTCManager::setUp(bool enableVolumeDetection) {
  OLLOG_INFO("[RTC] SDK version: " + platform::rtc::GetSdkVersion());
  // The extras depend on the two audio flags and are handed over with the request for the engine,
  // so the flags are fixed at construction and cannot be changed on a running session.
  const char* extras = olrtc::ExtrasText(useExternalAudioRecorder_, useExternalAudioPlayer_);
  OLLOG_DEBUG(std::string("RTC extra config: ") + extras);

  const bool hasKit = platform::rtc::HasKit();
  platform::rtc::SharedInstanceStatus status = platform::rtc::SharedInstanceStatus::kNoEngine;
  std::shared_ptr<platform::rtc::Engine> engine =
      platform::rtc::SharedInstance(std::weak_ptr<platform::rtc::EngineDelegate>(shared_from_this()), extras, &status);
  // Neither case aborts the set-up. The engine stays null, the SDK steps below are skipped, and
  // the caller still gets a session whose joins answer false.
  if (!hasKit) {
    OLLOG_ERROR("[RTC] no RTC kit is installed: the session has no engine");
  } else if (status == platform::rtc::SharedInstanceStatus::kTimedOut) {
    OLLOG_ERROR("[RTC] the RTC kit did not hand out its engine in time: the session has no engine");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = engine;
  }

  if (engine) {
    // The engine is a shared instance, so any channel it is still in is left before the new
    // settings are applied.
    engine->leaveChannel();
    engine->publishLocalAudioStream(true);
    engine->publishLocalVideoStream(true);
    engine->setDefaultSubscribeAllRemoteAudioStreams(true);
    engine->setDefaultSubscribeAllRemoteVideoStreams(true);
    engine->muteAllRemoteAudioPlaying(false);
    engine->setChannelProfile(olrtc::kChannelProfile);
    engine->setAudioProfile(olrtc::kAudioProfile, olrtc::kAudioScene);
    engine->setAudioOnlyMode(false);
    engine->setLogLevel(olrtc::kLogLevel);
    engine->registerAudioFrameObserver(std::weak_ptr<platform::rtc::AudioFrameDelegate>(shared_from_this()));
    // No format is requested for the mixed source, while the captured and remote sources below
    // pass a configuration.
    engine->enableAudioFrameObserver(true, olrtc::kAudioSourceMixed, std::nullopt);
    engine->registerVideoSampleObserver();
  }
  if (enableVolumeDetection) {
    // Not waited for: which of the two intervals the SDK keeps is left open.
    orb_dispatch_global([self = shared_from_this()] {
      // The captured shared pointer keeps the session alive until this task has run, so the lookup
      // cannot touch a destroyed object.
      if (auto e = self->currentEngine()) {
        e->enableAudioVolumeIndication(olrtc::kVolumeIntervalDetectionMs, olrtc::kVolumeSmooth,
                                       olrtc::kVolumeReportVad);
      }
    });
  }
  if (engine) engine->setParameter(olrtc::kDataChannelParameter);
  // The two microphone paths exclude each other. With a host recorder the SDK's own recording is
  // switched off before the external stream is added; otherwise the SDK's captured audio is
  // observed.
  if (useExternalAudioRecorder_) {
    std::optional<int32_t> streamId;
    if (engine) {
      engine->setParameter(olrtc::kSystemRecordOffParameter);
      // The rate and channel count have to match the frames pushUserAudioData builds (16000 Hz,
      // one channel); a change here needs the same change there.
      platform::rtc::ExternalAudioStreamConfig config;
      config.channels = 1;
      config.sampleRate = 16000;
      config.playoutVolume = 0;
      config.publishVolume = 100;
      config.publishStream = 0;
      streamId = engine->addExternalAudioStream(config);
    }
    OLLOG_DEBUG("added external audio stream: " + olrtc::OptionalText(streamId));
    // Stored even when absent: pushUserAudioData answers -1 for as long as there is no stream id.
    std::lock_guard<std::mutex> lock(mutex_);
    streamId_ = streamId;
  } else if (engine) {
    platform::rtc::AudioFrameObserverConfig config;
    config.sampleRate = olrtc::kObserverSampleRate;
    config.channels = 1;
    engine->enableAudioFrameObserver(true, olrtc::kAudioSourceCaptured, config);
  }
  if (engine) {
    engine->enableAudioFrameObserver(true, olrtc::kAudioSourceRemote, platform::rtc::AudioFrameObserverConfig());
    engine->enableAudioVolumeIndication(olrtc::kVolumeIntervalMs, olrtc::kVolumeSmooth, olrtc::kVolumeReportVad);
    engine->setLogLevel(olrtc::kLogLevel);
  }
  OLLOG_INFO("END OLRTCManager init");
}

// The returned copy shares ownership, so the engine object outlives the caller's use of it
// although the lock is already released.
std::shared_ptr<platform::rtc::Engine> OLRTCManager::currentEngine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

void OLRTCManager::setChannelAuth(const RTCAuthInfo& auth, std::optional<std::string> remoteUserId) {
  std::shared_ptr<platform::rtc::AuthInfo> info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteUserId_ = std::move(remoteUserId);
    // One object serves all joins and is passed to the SDK by pointer, so a later call refills the
    // same object an earlier join was given.
    if (!authInfo_) authInfo_ = std::make_shared<platform::rtc::AuthInfo>();
    info = authInfo_;
  }
  info->setAppId(auth.appId());
  info->setChannelId(auth.channelId());
  info->setUserId(auth.userId());
  info->setNonce(auth.nonce());
  info->setTimestamp(auth.timestamp());
  info->setToken(auth.token());
  OLLOG_DEBUG("[RTC] setChannelAuth: " + auth.maskedDescription());
}

// Moving the pointer out under the lock leaves the slot null, so two racing callers cannot both
// get it. The address tells joins apart: if join B has replaced join A, A's late result asks with
// A's address, finds B's and gets null, and B stays pending.
std::shared_ptr<OLRTCManager::JoinCompletion> OLRTCManager::takePendingJoin(const JoinCompletion* which) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pendingJoin_ || (which != nullptr && pendingJoin_.get() != which)) return nullptr;
  return std::move(pendingJoin_);
}

void OLRTCManager::joinRTCChannel(JoinCompletion completion) {
  OLLOG_INFO("[RTC] joinChannel called.");
  // The answer is ignored, since a failed leave must not keep the new join from being tried and
  // reported.
  leaveRTCChannel();
  // A join still unreported is over: this one replaces it.
  if (auto replaced = takePendingJoin(nullptr)) {
    if (*replaced) (*replaced)(false);
  }
  startWatchdogOnMain();

  std::shared_ptr<platform::rtc::Engine> engine;
  std::shared_ptr<platform::rtc::AuthInfo> auth;
  std::optional<std::string> remoteUserId;
  {
    // Read in one locked step, so the engine, the credentials object and the remote user come from
    // the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    engine = engine_;
    auth = authInfo_;
    remoteUserId = remoteUserId_;
  }
  if (!auth || !engine) {
    // Nothing can join: the caller hears it now rather than never.
    if (completion) completion(false);
    return;
  }
  // Without a remote user id no explicit subscription is made, and the subscribe-all defaults from
  // setUp apply.
  if (remoteUserId) {
    engine->subscribeRemoteMediaStream(*remoteUserId, olrtc::kSubscribeVideoTrack, true, true);
  }
  // A std::function cannot be compared with another, so it is put on the heap and its address
  // serves as the join's identity. The callback holds a reference too, which keeps that address
  // from being reused by a newer join while this result is outstanding.
  auto pending = std::make_shared<JoinCompletion>(std::move(completion));
  {
    // Must be stored before joinChannel is called, or a result delivered very quickly would find
    // the slot empty and be dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    pendingJoin_ = pending;
  }
  std::weak_ptr<OLRTCManager> weak = weak_from_this();
  const JoinCompletion* key = pending.get();
  engine->joinChannel(auth, auth->userId(),
                      [weak, pending, key](int32_t errorCode, const std::string& channel,
                                           const std::string& userId, int32_t /*elapsed*/) {
                        OLLOG_WARNING("[RTC] joinChannel result 1: error:" + std::to_string(errorCode) +
                                      " channel:" + convsdk::ShortText(channel) +
                                      " userId:" + convsdk::ShortText(userId));
                        auto self = weak.lock();
                        if (self) {
                          // Comes before the slot is checked, so the volume is also set for a
                          // failed or late result.
                          self->setPlayoutVolume(100);
                          // Reported after the watchdog or a newer join took it: said already.
                          if (!self->takePendingJoin(key)) return;
                        }
                        if (*pending) (*pending)(errorCode == 0);
                      });
}

void OLRTCManager::startWatchdogOnMain() {
  std::weak_ptr<OLRTCManager> weak = weak_from_this();
  // One task replaces, sets and starts the countdown; a message's cancel queued after it on
  // the main queue therefore always finds the new countdown.
  orb_dispatch_main([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto countdown = std::make_shared<CountdownTimer>();
    countdown->setDuration(olrtc::kJoinWatchdogSeconds);
    std::shared_ptr<CountdownTimer> previous;
    {
      // Only the swap happens under the lock; the old timer is released after it, so its
      // destructor never runs with the mutex held.
      std::lock_guard<std::mutex> lock(self->mutex_);
      previous = std::exchange(self->countdown_, countdown);
    }
    previous.reset();  // stops it, here on the main thread
    // The session owns the timer and the timer owns these callbacks, so the expiry callback holds
    // the session weakly; a strong capture would form a cycle and neither would be freed while the
    // timer keeps it.
    countdown->start(
        [](double remaining) { OLCONSOLE(debug, "remainingTime: " + olrtc::NumberText(remaining)); },
        [weak] {
          auto owner = weak.lock();
          if (!owner) return;
          // A join the SDK never reported has failed.
          if (auto unreported = owner->takePendingJoin(nullptr)) {
            if (*unreported) (*unreported)(false);
          }
          // Raised whether or not a completion was still pending: a join that already reported
          // true still ends in this error when no data-channel message arrives in time.
          owner->onOccurError(olrtc::kJoinTimeoutCode, olrtc::kJoinTimeoutMessage);
        });
  });
}

void OLRTCManager::cancelWatchdogOnMain() {
  std::weak_ptr<OLRTCManager> weak = weak_from_this();
  orb_dispatch_main([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CountdownTimer> countdown;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Looked up when the task runs, not when it is queued. The timer is copied rather than moved
      // out, so it stays in place until the next join and further messages cancel the same one.
      countdown = self->countdown_;
    }
    if (countdown) countdown->cancel();
  });
}

void OLRTCManager::onOccurError(int32_t code, const std::string& message) {
  OLLOG_ERROR("[RTC] onOccurError : " + std::to_string(code) +
              " and message: " + convsdk::ShortText(message));
  // The code becomes part of the error's key, so 1003 gives "RTCException.1003". The log line
  // shortens the message; the callback gets it whole.
  onLocalDeviceError(OLError("RTCException." + std::to_string(code), message));
}

bool OLRTCManager::leaveRTCChannel() {
  std::optional<int32_t> result;
  // A pending join is left in its slot: leaving does not complete it, so its result still comes
  // from the SDK, the watchdog or a newer join.
  if (auto engine = currentEngine()) result = engine->leaveChannel();
  clearRemoteViewConfig();
  OLLOG_INFO("[RTC] leaveChannel: " + std::to_string(result ? *result : -1));
  // No engine logs -1 and answers false; an SDK answer of 0 gives true, any other number false.
  return result && *result == 0;
}

void OLRTCManager::setAudioMute(bool mute) {
  if (auto engine = currentEngine()) engine->muteAllRemoteAudioPlaying(mute);
}

void OLRTCManager::muteLocalMic(bool mute) {
  if (auto engine = currentEngine()) engine->muteLocalMic(mute, 0);
}

void OLRTCManager::setPlayoutVolume(int32_t volume) {
  if (auto engine = currentEngine()) engine->setPlayoutVolume(volume);
}

void OLRTCManager::destroy() {
  OLLOG_INFO("[RTC] destroy start");
  // Being static, this cannot clear any session's engine_; a living session keeps its pointer.
  platform::rtc::PostDestroy();
}

void OLRTCManager::log(const std::string& message) {
  OLVoiceChatDebugger::shared().log(message, __FILE__, "log(_:)", __LINE__);
}
