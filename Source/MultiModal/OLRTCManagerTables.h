#ifndef SOURCE_MULTIMODAL_OLRTCMANAGERTABLES_H_
#define SOURCE_MULTIMODAL_OLRTCMANAGERTABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/VeritalkEnums.h"
#include "Source/MultiModal/VeritalkRecords.h"
#include "platform/RtcTypes.h"

// The RTC session's fixed texts and the pure mappings between the RTC SDK's numbers and the
// dialog API's values. Stateless; any thread.
namespace olrtc {

// The SDK's values the session passes at set-up and with its calls.
constexpr int32_t kChannelProfile = 0;
constexpr int32_t kAudioProfile = 16;
constexpr int32_t kAudioScene = 0x300;
constexpr int32_t kLogLevel = 3;
constexpr int32_t kAudioSourceCaptured = 0;   // observed with sample-rate value 2, 1 channel
constexpr int32_t kAudioSourceRemote = 3;     // observed with a default configuration
constexpr int32_t kAudioSourceMixed = 5;      // observed without a configuration
constexpr int32_t kObserverSampleRate = 2;    // the SDK's value for 16 kHz
constexpr int32_t kSubscribeVideoTrack = 3;
constexpr int32_t kViewTrack = 1;
constexpr int32_t kRenderMode = 0;
constexpr int32_t kLandscapeOrientationMode = 1;
constexpr int32_t kBackCameraDirection = 0;
constexpr int32_t kDataChannelMessageType = 2;
constexpr int32_t kVolumeIntervalDetectionMs = 1000;
constexpr int32_t kVolumeIntervalMs = 100;
constexpr int32_t kVolumeSmooth = 3;
constexpr int32_t kVolumeReportVad = 0;
constexpr double kJoinWatchdogSeconds = 5.0;
constexpr int32_t kJoinTimeoutCode = 1003;
constexpr const char* kJoinTimeoutMessage = "RTC connect timeout!";

// Switches on the data channels and the low-latency channel mode.
extern const char kDataChannelParameter[];
// Turns the SDK's own recording off when the host records.
extern const char kSystemRecordOffParameter[];

// The extras text for the shared engine, by who records and who plays the audio.
const char* ExtrasText(bool useExternalAudioRecorder, bool useExternalAudioPlayer);

// The SDK's connection status: 0 inited, 1 disconnected, 2 connecting, 3 connected, 4 and 5
// failed, anything else inited.
RTCConnectionStatus ConnectionStatusFromSdk(int32_t status);

// The error key of a local device exception type; none for 0 and 14 and above.
std::optional<std::string> DeviceExceptionKey(int32_t exceptionType);

// The camera direction for the SDK's answer (absent: no engine), and the debug line to log
// (empty: none).
struct CameraDirectionAnswer {
  RtcCameraDirection direction;
  const char* log;
};
CameraDirectionAnswer CameraDirectionFromSdk(std::optional<int32_t> answer);

// Player volume (largest volume of the remote speakers) and microphone volume (largest of the
// local speaker "0"), each divided by 255; 0 when there is none.
struct SpeakerVolumes {
  float player = 0;
  float mic = 0;
};
SpeakerVolumes VolumesOf(const std::optional<std::vector<platform::rtc::UserVolumeInfo>>& speakers);

// The encoder configuration for `config`: its size as doubles, frame rate and bitrate, and
// orientation mode 1 only for landscape sizes.
platform::rtc::VideoEncoderConfiguration EncoderConfigurationOf(const OLVideoConfig& config);
// "OLVideoConfig(fps: 15, width: 1280, height: 720, bitrate: 1000)"
std::string Describe(const OLVideoConfig& config);

// Numbers as the session's log lines write them: the shortest text that reads back to the
// same value, with ".0" after a whole number ("5.0", "0.5019608", "-0.5").
std::string NumberText(double value);
std::string NumberText(float value);
// An optional integer, "nil" when absent.
std::string OptionalText(const std::optional<int32_t>& value);

}  // namespace olrtc

#endif  // SOURCE_MULTIMODAL_OLRTCMANAGERTABLES_H_
