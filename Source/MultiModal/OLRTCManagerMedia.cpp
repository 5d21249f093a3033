// The RTC session's video, external audio and data-channel sending.

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerTables.h"
#include "convsdk/utils/json_strict.h"

void OLRTCManager::publishLocalVideo() {
  OLLOG_DEBUG("publishLocalVideo");
  auto engine = currentEngine();
  if (!engine) return;
  // The camera is enabled before its stream is published, and the preview starts only once the
  // engine says the stream is published.
  engine->enableLocalVideo(true);
  engine->publishLocalVideoStream(true);
  if (engine->isLocalVideoStreamPublished()) engine->startPreview();
}

void OLRTCManager::unPublishLocalVideo() {
  OLLOG_DEBUG("unPublishLocalVideo");
  auto engine = currentEngine();
  if (!engine) return;
  // Asked before the stream is unpublished: afterwards the engine would no longer report it as
  // published, and the preview would be left running.
  if (engine->isLocalVideoStreamPublished()) engine->stopPreview();
  engine->enableLocalVideo(false);
  engine->publishLocalVideoStream(false);
}

void OLRTCManager::switchCamera() {
  if (auto engine = currentEngine()) engine->switchCamera();
}

RtcCameraDirection OLRTCManager::getCurrentCameraDirection() {
  std::optional<int32_t> answer;
  // Without an engine the answer stays absent, which maps to the invalid direction.
  if (auto engine = currentEngine()) answer = engine->getCurrentCameraDirection();
  olrtc::CameraDirectionAnswer mapped = olrtc::CameraDirectionFromSdk(answer);
  // An empty text means nothing to log, so only the invalid answers leave a line.
  if (*mapped.log) OLLOG_DEBUG(mapped.log);
  return mapped.direction;
}

void OLRTCManager::setVideoConfig(const OLVideoConfig& config) {
  platform::rtc::VideoEncoderConfiguration encoder = olrtc::EncoderConfigurationOf(config);
  OLLOG_DEBUG("OLVideoConfig -> " + olrtc::Describe(config));
  auto engine = currentEngine();
  if (engine) engine->setVideoEncoderConfiguration(encoder);
  platform::rtc::CameraCapturerConfiguration capturer;
  // Each call asks for the back camera again, whatever direction switchCamera had selected before.
  capturer.cameraDirection = olrtc::kBackCameraDirection;
  if (engine) engine->setCameraCapturerConfiguration(capturer);
}

void OLRTCManager::setLocalView(platform::rtc::ViewHandle view) {
  platform::rtc::VideoCanvas canvas;
  canvas.view = view;
  canvas.renderMode = olrtc::kRenderMode;
  if (auto engine = currentEngine()) engine->setLocalViewConfig(canvas, olrtc::kViewTrack);
}

void OLRTCManager::setRemoteView(platform::rtc::ViewHandle view) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The view stays stored after a leave, so the next channel's remote track can attach it without
  // a new call.
  videoView_ = view;
}

void OLRTCManager::clearRemoteViewConfig() {
  std::optional<std::string> uid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is absent until a first remote track was announced, and then there is nothing to
    // detach. It is not cleared here, so a second leave sends the detach again.
    uid = uid_;
  }
  if (uid) configureRemoteViewOnMain(*uid, false);
}

void OLRTCManager::configureRemoteViewOnMain(const std::string& uid, bool attach) {
  std::weak_ptr<OLRTCManager> weak = weak_from_this();
  // The id is captured by value because the caller's reference may be gone when the task runs. The
  // view is read inside the task, so a setRemoteView made in the meantime still counts.
  orb_dispatch_main([weak, uid, attach] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<platform::rtc::Engine> engine;
    platform::rtc::ViewHandle view = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      engine = self->engine_;
      view = self->videoView_;
    }
    if (!engine) return;
    std::optional<platform::rtc::VideoCanvas> canvas;
    // The canvas stays absent for a detach and also for an attach with no stored view; the SDK is
    // then given no canvas for this user.
    if (attach && view) canvas = platform::rtc::VideoCanvas{view, olrtc::kRenderMode};
    engine->setRemoteViewConfig(canvas, uid, olrtc::kViewTrack);
  });
}

std::optional<int32_t> OLRTCManager::pushUserAudioData(const void* data, int32_t length) {
  std::shared_ptr<platform::rtc::Engine> engine;
  std::optional<int32_t> streamId;
  {
    // Both values are copied in one locked step, and the push itself runs unlocked so that audio
    // does not hold up other callers.
    std::lock_guard<std::mutex> lock(mutex_);
    engine = engine_;
    streamId = streamId_;
  }
  if (!streamId) return -1;
  // A frame without data, or with a negative size, would make the SDK read where it must not.
  if (data == nullptr || length < 0) return -1;
  platform::rtc::AudioFrame frame;
  frame.bytesPerSample = 2;
  frame.numOfChannels = 1;
  // Two bytes make one sample: 640 bytes are 320 samples, or 20 ms at 16000 Hz. An odd last byte
  // is left out, so 641 bytes also give 320.
  frame.numOfSamples = length / 2;
  // The caller's buffer is passed on without a copy here and has to stay valid for the whole call.
  frame.dataPtr = data;
  frame.samplesPerSec = 16000;
  std::optional<int32_t> result;
  if (engine) result = engine->pushExternalAudioStream(*streamId, frame);
  log("[RTC] pushUserAudioData: " + std::to_string(length) + ", result: " + olrtc::OptionalText(result));
  return result;
}

void OLRTCManager::sendDataChannelMsg(const convjson::Value& dictionary) {
  if (!dictionary.isObject()) return;
  std::optional<std::string> text = convsdk::json::WriteCompactChecked(dictionary);
  if (!text) return;
  platform::rtc::DataChannelMsg message;
  message.type = olrtc::kDataChannelMessageType;
  // The bytes are the JSON text alone, with no terminating zero.
  message.data.assign(text->begin(), text->end());
  // Stays -1 when there is no engine. The code goes only to the log, so the caller is not told of
  // a failed send.
  int32_t code = -1;
  if (auto engine = currentEngine()) code = engine->sendDataChannelMessage(message);
  OLLOG_DEBUG("[RTC] sendDataChannelMsg: " + std::to_string(code) + ", data " + *text);
}
