#ifndef SOURCE_MULTIMODAL_VERITALKENUMS_H_
#define SOURCE_MULTIMODAL_VERITALKENUMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convsdk/utils/veritalk_export.h"

// The enumerations the dialog class exchanges with the host. Each case has one raw value,
// a text or a 64-bit integer (RTCConnectionStatus has none). RawValue() reads it and
// FromRaw<E>() finds the case for it: texts compare byte for byte, case-sensitively, and a
// raw value no case has gives std::nullopt. Equality and std::hash are those of the enum
// type, so two values are equal exactly when their raw values are. Any thread.

enum class DialogState { idle, listening, responding, thinking };
// The raw value of InterruptAccepted is "RequestAccepted".
enum class DialogEvent { SpeechStarted, SpeechEnded, RespondingStarted, RespondingEnded, InterruptAccepted, VoiceTimeout };
// There is no keyword-duplex case; the connect configuration writes "kws_duplex" itself.
enum class DialogMode { tap2talk, duplex, push2talk };
enum class ChainMode { WebSocket, RTC };
enum class KeyWordsType { MAIN, OTHER };
enum class ResponsetMessageType : int64_t { speaking = 0, responding = 1 };
enum class RTCConnectionStatus { inited, disconnected, connected, connecting, reconnecting, failed };
// The numbers the outside RTC SDK uses for camera directions.
enum class RtcCameraDirection : int64_t {
  VekRtcCameraDirectionInvalid = -1,
  VekRtcCameraDirectionBack = 0,
  VekRtcCameraDirectionFront = 1,
};
enum class OLVolumeSourceType : int64_t { mic = 0, player = 1 };
enum class OLAudioDataChannelMode : int64_t { vad = 0, asr = 1, both = 2 };

// "Idle", "Listening", "Responding", "Thinking".
VERITALK_EXPORT std::string RawValue(DialogState value);
// "SpeechStarted", "SpeechEnded", "RespondingStarted", "RespondingEnded", "RequestAccepted",
// "VoiceTimeout".
VERITALK_EXPORT std::string RawValue(DialogEvent value);
// "tap2talk", "duplex", "push2talk".
VERITALK_EXPORT std::string RawValue(DialogMode value);
// "ws", "rtc".
VERITALK_EXPORT std::string RawValue(ChainMode value);
// "main_keyword", "other_keyword".
VERITALK_EXPORT std::string RawValue(KeyWordsType value);
// The enumerators' own numbers.
VERITALK_EXPORT int64_t RawValue(ResponsetMessageType value);
VERITALK_EXPORT int64_t RawValue(RtcCameraDirection value);
VERITALK_EXPORT int64_t RawValue(OLVolumeSourceType value);
VERITALK_EXPORT int64_t RawValue(OLAudioDataChannelMode value);

// The type of an enumeration's raw value, as FromRaw takes it.
template <typename E>
struct VeritalkRawValue;
template <> struct VeritalkRawValue<DialogState> { using type = std::string_view; };
template <> struct VeritalkRawValue<DialogEvent> { using type = std::string_view; };
template <> struct VeritalkRawValue<DialogMode> { using type = std::string_view; };
template <> struct VeritalkRawValue<ChainMode> { using type = std::string_view; };
template <> struct VeritalkRawValue<KeyWordsType> { using type = std::string_view; };
template <> struct VeritalkRawValue<ResponsetMessageType> { using type = int64_t; };
template <> struct VeritalkRawValue<RtcCameraDirection> { using type = int64_t; };
template <> struct VeritalkRawValue<OLVolumeSourceType> { using type = int64_t; };
template <> struct VeritalkRawValue<OLAudioDataChannelMode> { using type = int64_t; };

// The case whose raw value is `raw`, e.g. FromRaw<ChainMode>("rtc"); std::nullopt for any
// other value.
template <typename E>
std::optional<E> FromRaw(typename VeritalkRawValue<E>::type raw);

template <> VERITALK_EXPORT std::optional<DialogState> FromRaw<DialogState>(std::string_view raw);
template <> VERITALK_EXPORT std::optional<DialogEvent> FromRaw<DialogEvent>(std::string_view raw);
template <> VERITALK_EXPORT std::optional<DialogMode> FromRaw<DialogMode>(std::string_view raw);
template <> VERITALK_EXPORT std::optional<ChainMode> FromRaw<ChainMode>(std::string_view raw);
template <> VERITALK_EXPORT std::optional<KeyWordsType> FromRaw<KeyWordsType>(std::string_view raw);
template <> VERITALK_EXPORT std::optional<ResponsetMessageType> FromRaw<ResponsetMessageType>(int64_t raw);
template <> VERITALK_EXPORT std::optional<RtcCameraDirection> FromRaw<RtcCameraDirection>(int64_t raw);
template <> VERITALK_EXPORT std::optional<OLVolumeSourceType> FromRaw<OLVolumeSourceType>(int64_t raw);
template <> VERITALK_EXPORT std::optional<OLAudioDataChannelMode> FromRaw<OLAudioDataChannelMode>(int64_t raw);

#endif  // SOURCE_MULTIMODAL_VERITALKENUMS_H_
