#ifndef PLATFORM_RTC_TYPES_H_
#define PLATFORM_RTC_TYPES_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convsdk/utils/veritalk_export.h"

// Values exchanged with the outside RTC SDK. The numbers carried in them (tracks, sources,
// profiles, modes, directions, statuses) are the SDK's own; this layer passes them unchanged.
namespace platform {
namespace rtc {

// A host's native view, opaque to the SDK layer; the host keeps it alive while it is
// configured. nullptr means no view.
using ViewHandle = void*;

// Channel credentials. The session keeps one instance for its life and refills it before each
// join; the SDK keeps the instance it was given to join with. Every accessor is thread-safe.
class VERITALK_EXPORT AuthInfo {
 public:
  void setAppId(std::string value);
  void setChannelId(std::string value);
  void setUserId(std::string value);
  void setNonce(std::string value);
  void setTimestamp(std::int64_t value);
  void setToken(std::string value);

  std::string appId() const;
  std::string channelId() const;
  std::string userId() const;
  std::string nonce() const;
  std::int64_t timestamp() const;
  std::string token() const;

 private:
  mutable std::mutex mutex_;
  std::string appId_;        // guarded by mutex_
  std::string channelId_;    // guarded by mutex_
  std::string userId_;       // guarded by mutex_
  std::string nonce_;        // guarded by mutex_
  std::int64_t timestamp_ = 0;  // guarded by mutex_
  std::string token_;        // guarded by mutex_
};

// Raw PCM audio. The frame owns nothing: dataPtr points into the producer's buffer and is
// valid only during the call that hands the frame over.
struct AudioFrame {
  const void* dataPtr = nullptr;
  std::int32_t numOfSamples = 0;  // per channel
  std::int32_t bytesPerSample = 0;
  std::int32_t numOfChannels = 0;
  std::int32_t samplesPerSec = 0;  // Hz
};

// An audio stream the host feeds itself (external recording).
struct ExternalAudioStreamConfig {
  std::int32_t channels = 1;
  std::int32_t sampleRate = 48000;  // Hz
  std::int32_t playoutVolume = 100;
  std::int32_t publishVolume = 100;
  std::int32_t publishStream = 0;
};

// How an audio-frame observer wants its frames; 0 leaves a value to the SDK.
struct AudioFrameObserverConfig {
  std::int32_t sampleRate = 0;  // the SDK's sample-rate enumeration value
  std::int32_t channels = 0;
};

struct VideoEncoderConfiguration {
  double width = 0;   // pixels
  double height = 0;  // pixels
  std::int64_t frameRate = 0;
  std::int64_t bitrate = 0;
  std::optional<std::int32_t> orientationMode;  // absent: the SDK's default
};

struct CameraCapturerConfiguration {
  std::int32_t cameraDirection = 0;
};

struct VideoCanvas {
  ViewHandle view = nullptr;
  std::int32_t renderMode = 0;
};

struct DataChannelMsg {
  std::int32_t type = 0;
  std::vector<std::uint8_t> data;
};

// One speaker of a volume report: "0" is the local user.
struct UserVolumeInfo {
  std::string uid;
  std::int32_t volume = 0;  // 0 to 255
};

struct LeaveChannelStats {
  std::int64_t durationSeconds = 0;
};

}  // namespace rtc
}  // namespace platform

#endif  // PLATFORM_RTC_TYPES_H_
