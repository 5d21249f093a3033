/*
 * Checks the mapping between the dialog enumerations and their raw values in both directions,
 * through RawValue and FromRaw. Two helpers, one for text and one for integers, take a table of
 * valid pairs and a table of further raw inputs with the result expected for each. They also put
 * the cases in an unordered_set, which exercises hashing and equality. The connection status has
 * no raw-value table here and is tested for comparison and hashing only.
 */
#include "Source/MultiModal/VeritalkEnums.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// A raw text and what FromRaw must make of it; std::nullopt means the text is refused.
template <typename E>
struct TextRow {
  std::string raw;
  std::optional<E> expected;
};

// Every case reads back its raw value, and each raw text finds exactly its case.
template <typename E>
void CheckTextEnum(const std::vector<std::pair<E, std::string>>& cases, const std::vector<TextRow<E>>& rows) {
  for (const auto& c : cases) {
    EXPECT_EQ(RawValue(c.first), c.second);
    EXPECT_EQ(FromRaw<E>(c.second), c.first) << c.second;
  }
  // PrintToString shows an embedded NUL or an empty text in the failure message, where plain
  // streaming would hide it.
  for (const auto& row : rows) EXPECT_EQ(FromRaw<E>(row.raw), row.expected) << testing::PrintToString(row.raw);
  std::unordered_set<E> set;
  for (const auto& c : cases) set.insert(c.first);
  // Fails if two cases compare equal or if the table lists one case twice.
  EXPECT_EQ(set.size(), cases.size());
}

// The integer counterpart; raw is 64 bits wide so that rows can go far outside the range of the
// cases.
template <typename E>
struct IntRow {
  int64_t raw;
  std::optional<E> expected;
};

// Same steps as CheckTextEnum, with numbers that can be streamed as they are.
template <typename E>
void CheckIntEnum(const std::vector<std::pair<E, int64_t>>& cases, const std::vector<IntRow<E>>& rows) {
  for (const auto& c : cases) {
    EXPECT_EQ(RawValue(c.first), c.second);
    EXPECT_EQ(FromRaw<E>(c.second), c.first) << c.second;
  }
  for (const auto& row : rows) EXPECT_EQ(FromRaw<E>(row.raw), row.expected) << row.raw;
  std::unordered_set<E> set;
  for (const auto& c : cases) set.insert(c.first);
  EXPECT_EQ(set.size(), cases.size());
}

// Matching is exact: case, a trailing space and a trailing NUL all count. The NUL row gives its
// length, 5, because a string built from the bare literal would stop at the NUL and become the
// valid "Idle".
TEST(VeritalkEnumsTest, DialogState) {
  CheckTextEnum<DialogState>({{DialogState::idle, "Idle"},
                              {DialogState::listening, "Listening"},
                              {DialogState::responding, "Responding"},
                              {DialogState::thinking, "Thinking"}},
                             {{"idle", std::nullopt},
                              {"IDLE", std::nullopt},
                              {"Idle ", std::nullopt},
                              {std::string("Idle\0", 5), std::nullopt},
                              {"", std::nullopt}});
}

// The one event here whose raw text differs from its case name, so the case name itself must be
// refused.
TEST(VeritalkEnumsTest, DialogEventInterruptAcceptedReadsRequestAccepted) {
  CheckTextEnum<DialogEvent>({{DialogEvent::SpeechStarted, "SpeechStarted"},
                              {DialogEvent::SpeechEnded, "SpeechEnded"},
                              {DialogEvent::RespondingStarted, "RespondingStarted"},
                              {DialogEvent::RespondingEnded, "RespondingEnded"},
                              {DialogEvent::InterruptAccepted, "RequestAccepted"},
                              {DialogEvent::VoiceTimeout, "VoiceTimeout"}},
                             {{"InterruptAccepted", std::nullopt}, {"speechStarted", std::nullopt}});
}

TEST(VeritalkEnumsTest, DialogModeHasNoKeywordDuplex) {
  CheckTextEnum<DialogMode>(
      {{DialogMode::tap2talk, "tap2talk"}, {DialogMode::duplex, "duplex"}, {DialogMode::push2talk, "push2talk"}},
      {{"kws_duplex", std::nullopt}, {"Duplex", std::nullopt}});
}

// The raw texts are short and lower case; neither the longer word nor the upper-case forms are
// accepted.
TEST(VeritalkEnumsTest, ChainMode) {
  CheckTextEnum<ChainMode>({{ChainMode::WebSocket, "ws"}, {ChainMode::RTC, "rtc"}},
                           {{"websocket", std::nullopt}, {"WS", std::nullopt}, {"RTC", std::nullopt}});
}

TEST(VeritalkEnumsTest, KeyWordsType) {
  CheckTextEnum<KeyWordsType>({{KeyWordsType::MAIN, "main_keyword"}, {KeyWordsType::OTHER, "other_keyword"}},
                              {{"MAIN", std::nullopt}, {"main", std::nullopt}, {"", std::nullopt}});
}

TEST(VeritalkEnumsTest, IntegerEnumerations) {
  CheckIntEnum<ResponsetMessageType>({{ResponsetMessageType::speaking, 0}, {ResponsetMessageType::responding, 1}},
                                     {{2, std::nullopt}, {-1, std::nullopt}});
  // Here -1 is a valid case, unlike for the message type above. INT64_MIN guards against
  // narrowing: its low 32 bits are 0, so a cut to 32 bits would wrongly find the Back case.
  CheckIntEnum<RtcCameraDirection>({{RtcCameraDirection::VekRtcCameraDirectionInvalid, -1},
                                    {RtcCameraDirection::VekRtcCameraDirectionBack, 0},
                                    {RtcCameraDirection::VekRtcCameraDirectionFront, 1}},
                                   {{2, std::nullopt}, {-2, std::nullopt}, {INT64_MIN, std::nullopt}});
  CheckIntEnum<OLVolumeSourceType>({{OLVolumeSourceType::mic, 0}, {OLVolumeSourceType::player, 1}},
                                   {{2, std::nullopt}});
  // INT64_MAX cut to 32 bits would be -1, which is no case here either.
  CheckIntEnum<OLAudioDataChannelMode>(
      {{OLAudioDataChannelMode::vad, 0}, {OLAudioDataChannelMode::asr, 1}, {OLAudioDataChannelMode::both, 2}},
      {{3, std::nullopt}, {INT64_MAX, std::nullopt}});
}

// Six distinct cases must stay six in the set, and a separately made value must find its equal
// there.
TEST(VeritalkEnumsTest, ConnectionStatusComparesAndHashesByCase) {
  const RTCConnectionStatus all[] = {RTCConnectionStatus::inited,     RTCConnectionStatus::disconnected,
                                     RTCConnectionStatus::connected,  RTCConnectionStatus::connecting,
                                     RTCConnectionStatus::reconnecting, RTCConnectionStatus::failed};
  std::unordered_set<RTCConnectionStatus> set(std::begin(all), std::end(all));
  EXPECT_EQ(set.size(), 6u);
  RTCConnectionStatus copy = RTCConnectionStatus::connecting;
  EXPECT_EQ(copy, RTCConnectionStatus::connecting);
  EXPECT_NE(copy, RTCConnectionStatus::connected);
  EXPECT_EQ(set.count(copy), 1u);
}

}  // namespace
