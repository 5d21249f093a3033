/*
 * Holds the constructors and the field-by-field comparisons of the dialog API's value records,
 * which store what they are given without checking it.
 */
#include "Source/MultiModal/VeritalkRecords.h"

#include <utility>

OLVoiceChatMessage::OLVoiceChatMessage(ResponsetMessageType type_, std::optional<std::string> text_, bool isFinished_)
    : type(type_), text(std::move(text_)), isFinished(isFinished_) {}

// A missing text and an empty text compare as different, since the optionals themselves are
// compared.
bool operator==(const OLVoiceChatMessage& a, const OLVoiceChatMessage& b) {
  return a.type == b.type && a.text == b.text && a.isFinished == b.isFinished;
}
// Defined through ==, so a new field has to be added to one comparison only.
bool operator!=(const OLVoiceChatMessage& a, const OLVoiceChatMessage& b) { return !(a == b); }

// Only the address is stored, so copying a frame copies no samples and does not extend the
// buffer's life.
AudioFrame::AudioFrame(const void* dataPtr, int32_t numOfSamples, int32_t bytesPerSample, int32_t numOfChannels,
                       int32_t samplesPerSec)
    : dataPtr_(dataPtr),
      numOfSamples_(numOfSamples),
      bytesPerSample_(bytesPerSample),
      numOfChannels_(numOfChannels),
      samplesPerSec_(samplesPerSec) {}

OLVideoConfig::OLVideoConfig(int64_t fps_, int64_t width_, int64_t height_, int64_t bitrate_)
    : fps(fps_), width(width_), height(height_), bitrate(bitrate_) {}

bool operator==(const OLVideoConfig& a, const OLVideoConfig& b) {
  return a.fps == b.fps && a.width == b.width && a.height == b.height && a.bitrate == b.bitrate;
}
bool operator!=(const OLVideoConfig& a, const OLVideoConfig& b) { return !(a == b); }

OLChatPerformace::OLChatPerformace(int64_t llmCost, int64_t ttsCost, int64_t avatarCost)
    : llmCost_(llmCost), ttsCost_(ttsCost), avatarCost_(avatarCost) {}

// Reads through the accessors because this is a free function and the fields are private.
bool operator==(const OLChatPerformace& a, const OLChatPerformace& b) {
  return a.llmCost() == b.llmCost() && a.ttsCost() == b.ttsCost() && a.avatarCost() == b.avatarCost();
}
bool operator!=(const OLChatPerformace& a, const OLChatPerformace& b) { return !(a == b); }
