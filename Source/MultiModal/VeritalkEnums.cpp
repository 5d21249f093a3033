/*
 * Converts the dialog enumerations to their raw values and back. For the text-valued ones a single
 * constant table serves both directions, so RawValue and FromRaw cannot disagree on a spelling;
 * the integer-valued ones use the enumerator's own number, and FromRaw checks it against a list of
 * cases. The tables are compile-time constants and no function keeps state, so calls need no order
 * or lock.
 */
#include "Source/MultiModal/VeritalkEnums.h"

#include <array>
#include <utility>

namespace {

// N must equal the number of rows: more rows than N do not compile, while a larger N leaves
// value-initialised rows whose empty text would make CaseOf match "". A new enumerator needs a row
// here, or TextOf returns an empty text for it and CaseOf never finds it.
template <typename E, size_t N>
using TextTable = std::array<std::pair<E, std::string_view>, N>;

constexpr TextTable<DialogState, 4> kDialogState{{
    {DialogState::idle, "Idle"},
    {DialogState::listening, "Listening"},
    {DialogState::responding, "Responding"},
    {DialogState::thinking, "Thinking"},
}};
// The text is what crosses the interface, so FromRaw<DialogEvent>("InterruptAccepted") gives
// std::nullopt and "RequestAccepted" gives the case.
constexpr TextTable<DialogEvent, 6> kDialogEvent{{
    {DialogEvent::SpeechStarted, "SpeechStarted"},
    {DialogEvent::SpeechEnded, "SpeechEnded"},
    {DialogEvent::RespondingStarted, "RespondingStarted"},
    {DialogEvent::RespondingEnded, "RespondingEnded"},
    {DialogEvent::InterruptAccepted, "RequestAccepted"},
    {DialogEvent::VoiceTimeout, "VoiceTimeout"},
}};
constexpr TextTable<DialogMode, 3> kDialogMode{{
    {DialogMode::tap2talk, "tap2talk"},
    {DialogMode::duplex, "duplex"},
    {DialogMode::push2talk, "push2talk"},
}};
constexpr TextTable<ChainMode, 2> kChainMode{{
    {ChainMode::WebSocket, "ws"},
    {ChainMode::RTC, "rtc"},
}};
constexpr TextTable<KeyWordsType, 2> kKeyWordsType{{
    {KeyWordsType::MAIN, "main_keyword"},
    {KeyWordsType::OTHER, "other_keyword"},
}};

template <typename E, size_t N>
std::string TextOf(const TextTable<E, N>& table, E value) {
  for (const auto& entry : table) {
    if (entry.first == value) return std::string(entry.second);
  }
  return std::string();  // only for a value cast from outside the enumeration
}

// Compares length and bytes row by row, so "RTC" passes all rows of kChainMode and ends in
// std::nullopt, while "rtc" matches the second.
template <typename E, size_t N>
std::optional<E> CaseOf(const TextTable<E, N>& table, std::string_view raw) {
  for (const auto& entry : table) {
    if (entry.second == raw) return entry.first;
  }
  return std::nullopt;
}

// A plain cast would accept any number, because these enumerations have a fixed 64-bit underlying
// type. Comparing with the listed cases prevents that: 2 for OLVolumeSourceType matches neither 0
// nor 1 and gives std::nullopt. An enumerator left out of the caller's list is rejected too.
template <typename E, typename... Cases>
std::optional<E> IntegerCase(int64_t raw, Cases... cases) {
  for (E c : {cases...}) {
    if (static_cast<int64_t>(c) == raw) return c;
  }
  return std::nullopt;
}

}  // namespace

std::string RawValue(DialogState value) { return TextOf(kDialogState, value); }
std::string RawValue(DialogEvent value) { return TextOf(kDialogEvent, value); }
std::string RawValue(DialogMode value) { return TextOf(kDialogMode, value); }
std::string RawValue(ChainMode value) { return TextOf(kChainMode, value); }
std::string RawValue(KeyWordsType value) { return TextOf(kKeyWordsType, value); }
// The integer overloads do not check the value: one cast from outside the enumeration comes back
// as its number, not as an empty result.
int64_t RawValue(ResponsetMessageType value) { return static_cast<int64_t>(value); }
int64_t RawValue(RtcCameraDirection value) { return static_cast<int64_t>(value); }
int64_t RawValue(OLVolumeSourceType value) { return static_cast<int64_t>(value); }
int64_t RawValue(OLAudioDataChannelMode value) { return static_cast<int64_t>(value); }

// The header's primary template has no body, so each enumeration needs its own specialisation here
// as well as its VeritalkRawValue entry.
template <>
std::optional<DialogState> FromRaw<DialogState>(std::string_view raw) {
  return CaseOf(kDialogState, raw);
}
template <>
std::optional<DialogEvent> FromRaw<DialogEvent>(std::string_view raw) {
  return CaseOf(kDialogEvent, raw);
}
template <>
std::optional<DialogMode> FromRaw<DialogMode>(std::string_view raw) {
  return CaseOf(kDialogMode, raw);
}
template <>
std::optional<ChainMode> FromRaw<ChainMode>(std::string_view raw) {
  return CaseOf(kChainMode, raw);
}
template <>
std::optional<KeyWordsType> FromRaw<KeyWordsType>(std::string_view raw) {
  return CaseOf(kKeyWordsType, raw);
}
template <>
std::optional<ResponsetMessageType> FromRaw<ResponsetMessageType>(int64_t raw) {
  return IntegerCase<ResponsetMessageType>(raw, ResponsetMessageType::speaking, ResponsetMessageType::responding);
}
// -1 is a listed case, so it yields VekRtcCameraDirectionInvalid rather than std::nullopt; callers
// must tell the two apart.
template <>
std::optional<RtcCameraDirection> FromRaw<RtcCameraDirection>(int64_t raw) {
  return IntegerCase<RtcCameraDirection>(raw, RtcCameraDirection::VekRtcCameraDirectionInvalid,
                                         RtcCameraDirection::VekRtcCameraDirectionBack,
                                         RtcCameraDirection::VekRtcCameraDirectionFront);
}
template <>
std::optional<OLVolumeSourceType> FromRaw<OLVolumeSourceType>(int64_t raw) {
  return IntegerCase<OLVolumeSourceType>(raw, OLVolumeSourceType::mic, OLVolumeSourceType::player);
}
template <>
std::optional<OLAudioDataChannelMode> FromRaw<OLAudioDataChannelMode>(int64_t raw) {
  return IntegerCase<OLAudioDataChannelMode>(raw, OLAudioDataChannelMode::vad, OLAudioDataChannelMode::asr,
                                             OLAudioDataChannelMode::both);
}
