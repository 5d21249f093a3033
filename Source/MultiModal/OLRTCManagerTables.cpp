/*
 * Translates between the SDK's plain numbers and the session's own types, and supplies the SDK's
 * configuration texts and the wording for log lines. The functions keep no state and depend only
 * on their arguments, so they can be called from any thread in any order. Unknown connection
 * states and camera directions map to a fixed default, whereas an unknown device exception gives
 * no value, which the session takes as nothing to report.
 */
#include "Source/MultiModal/OLRTCManagerTables.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace olrtc {

const char kDataChannelParameter[] =
    "{\"data\":{\"enablePubDataChannel\":true,\"enableSubDataChannel\":true}, "
    "\"net\":{\"enable_ai_low_latency_channel_mode\":true}}";
// The value is the string "FALSE", not a JSON boolean as in the data-channel parameter.
const char kSystemRecordOffParameter[] = "{\"audio\":{\"enable_system_audio_device_record\":\"FALSE\"}}";

// Having both flags is tested first, since either single test would match it too. With neither
// flag the two external-audio keys are left out rather than set to "FALSE". The texts are
// literals, so the returned pointer stays valid for the whole run.
const char* ExtrasText(bool useExternalAudioRecorder, bool useExternalAudioPlayer) {
  if (useExternalAudioRecorder && useExternalAudioPlayer) {
    return "{\"user_specified_use_external_audio_record\":\"TRUE\",\"user_specified_use_external_audio_player\":"
           "\"TRUE\",\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_"
           "HARDWARE_ENCODER_HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}";
  }
  if (useExternalAudioRecorder) {
    return "{\"user_specified_use_external_audio_record\":\"TRUE\",\"user_specified_use_external_audio_player\":"
           "\"FALSE\",\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_"
           "HARDWARE_ENCODER_HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}";
  }
  if (useExternalAudioPlayer) {
    return "{\"user_specified_use_external_audio_record\":\"FALSE\",\"user_specified_use_external_audio_player\":"
           "\"TRUE\",\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_"
           "HARDWARE_ENCODER_HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}";
  }
  return "{\"user_specified_texture_decode\":\"TRUE\",\"user_specified_codec_type\":\"CODEC_TYPE_HARDWARE_"
         "ENCODER_HARDWARE_DECODER\",\"user_specified_aec\":\"TRUE\"}";
}

// States 4 and 5 both become failed, so the host cannot tell them apart. Any number outside 1 to
// 5, such as 0, counts as inited.
RTCConnectionStatus ConnectionStatusFromSdk(int32_t status) {
  switch (status) {
    case 1:
      return RTCConnectionStatus::disconnected;
    case 2:
      return RTCConnectionStatus::connecting;
    case 3:
      return RTCConnectionStatus::connected;
    case 4:
    case 5:
      return RTCConnectionStatus::failed;
    default:
      return RTCConnectionStatus::inited;
  }
}

// Types 3 and 11 are tested first because they also lie in the general range of 1 to 13. Outside
// that range, as for 0 or 14, there is no key and the session raises no error.
std::optional<std::string> DeviceExceptionKey(int32_t exceptionType) {
  if (exceptionType == 3) return std::string("PremissionFailed.micAuthFail");
  if (exceptionType == 11) return std::string("PremissionFailed.cameraAuthFail");
  // The key names the SDK's exception-type enumeration, the same for every other type.
  if (exceptionType >= 1 && exceptionType <= 13) {
    return std::string("RTCLocalDeviceException.VekRtcLocalDeviceExceptionType");
  }
  return std::nullopt;
}

// A missing answer and -1 give the same direction and differ only in the log text. The text is
// never null, which the caller relies on when it looks at its first character.
CameraDirectionAnswer CameraDirectionFromSdk(std::optional<int32_t> answer) {
  if (!answer) return {RtcCameraDirection::VekRtcCameraDirectionInvalid, "none direction"};
  switch (*answer) {
    case -1:
      return {RtcCameraDirection::VekRtcCameraDirectionInvalid, "invalid direction"};
    case 0:
      return {RtcCameraDirection::VekRtcCameraDirectionBack, ""};
    case 1:
      return {RtcCameraDirection::VekRtcCameraDirectionFront, ""};
    default:
      return {RtcCameraDirection::VekRtcCameraDirectionInvalid, "unkown direction"};
  }
}

// Takes the loudest speaker, not a sum. User id "0" counts as the microphone, every other id as
// playback. With "0" at 51 and two others at 102 and 204, mic is 51/255 = 0.2 and player is
// 204/255 = 0.8. An absent or empty list gives 0 for both.
SpeakerVolumes VolumesOf(const std::optional<std::vector<platform::rtc::UserVolumeInfo>>& speakers) {
  int32_t player = 0;
  int32_t mic = 0;
  if (speakers) {
    for (const auto& speaker : *speakers) {
      if (speaker.uid == "0") {
        mic = std::max(mic, speaker.volume);
      } else {
        player = std::max(player, speaker.volume);
      }
    }
  }
  SpeakerVolumes volumes;
  volumes.player = static_cast<float>(player) / 255.0f;
  volumes.mic = static_cast<float>(mic) / 255.0f;
  return volumes;
}

platform::rtc::VideoEncoderConfiguration EncoderConfigurationOf(const OLVideoConfig& config) {
  platform::rtc::VideoEncoderConfiguration encoder;
  encoder.width = static_cast<double>(config.width);
  encoder.height = static_cast<double>(config.height);
  encoder.frameRate = config.fps;
  encoder.bitrate = config.bitrate;
  // Only a picture wider than high is set to landscape: 1280 by 720 is, while 720 by 1280 and a
  // square keep the encoder's default orientation.
  if (config.height < config.width) encoder.orientationMode = kLandscapeOrientationMode;
  return encoder;
}

std::string Describe(const OLVideoConfig& config) {
  return "OLVideoConfig(fps: " + std::to_string(config.fps) + ", width: " + std::to_string(config.width) +
         ", height: " + std::to_string(config.height) + ", bitrate: " + std::to_string(config.bitrate) + ")";
}

namespace {

template <typename T>
std::string ShortestText(T value) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value. For
  // a float or double that is far below 64 characters, so the error code needs no check. It writes
  // no terminator, hence the end pointer.
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  std::string text(buf, res.ptr);
  // Whole numbers get a decimal part, so 5 becomes "5.0". A point, an exponent ("1e+20") or the n
  // in "inf" and "nan" marks a text that must stay as it is.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string NumberText(double value) { return ShortestText(value); }
// A separate float overload, because widening to double first would turn 0.2f into
// "0.20000000298023224" instead of "0.2".
std::string NumberText(float value) { return ShortestText(value); }

std::string OptionalText(const std::optional<int32_t>& value) {
  return value ? std::to_string(*value) : std::string("nil");
}

}  // namespace olrtc
