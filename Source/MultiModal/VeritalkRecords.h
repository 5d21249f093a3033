#ifndef SOURCE_MULTIMODAL_VERITALKRECORDS_H_
#define SOURCE_MULTIMODAL_VERITALKRECORDS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "Source/MultiModal/VeritalkEnums.h"
#include "convsdk/utils/veritalk_export.h"

// Plain value records of the dialog API. Copies are independent; any thread may make, read
// and pass them.

// A message for the host: the recognised or generated text and whether it is final. Nothing
// in the kit builds or reads it.
struct VERITALK_EXPORT OLVoiceChatMessage {
  OLVoiceChatMessage(ResponsetMessageType type, std::optional<std::string> text, bool isFinished);

  ResponsetMessageType type;
  std::optional<std::string> text;
  bool isFinished;
};
VERITALK_EXPORT bool operator==(const OLVoiceChatMessage& a, const OLVoiceChatMessage& b);
VERITALK_EXPORT bool operator!=(const OLVoiceChatMessage& a, const OLVoiceChatMessage& b);

// One frame of audio from the outside RTC SDK. It owns nothing: dataPtr points into the SDK's
// buffer and is valid only during the callback that hands the frame over.
class VERITALK_EXPORT AudioFrame {
 public:
  AudioFrame(const void* dataPtr, int32_t numOfSamples, int32_t bytesPerSample, int32_t numOfChannels,
             int32_t samplesPerSec);

  const void* dataPtr() const { return dataPtr_; }  // may be null
  int32_t numOfSamples() const { return numOfSamples_; }
  int32_t bytesPerSample() const { return bytesPerSample_; }
  int32_t numOfChannels() const { return numOfChannels_; }
  int32_t samplesPerSec() const { return samplesPerSec_; }  // Hz

 private:
  const void* dataPtr_;
  int32_t numOfSamples_;
  int32_t bytesPerSample_;
  int32_t numOfChannels_;
  int32_t samplesPerSec_;
};

// A host's native view (opaque to the kit); the host keeps it alive while it is configured.
using VeritalkViewHandle = void*;

// The local camera's encoder settings: frames per second, size in pixels, bitrate.
struct VERITALK_EXPORT OLVideoConfig {
  OLVideoConfig(int64_t fps, int64_t width, int64_t height, int64_t bitrate);

  int64_t fps;
  int64_t width;
  int64_t height;
  int64_t bitrate;
};
VERITALK_EXPORT bool operator==(const OLVideoConfig& a, const OLVideoConfig& b);
VERITALK_EXPORT bool operator!=(const OLVideoConfig& a, const OLVideoConfig& b);

// Timing figures of a finished response, as the service reports them.
class VERITALK_EXPORT OLChatPerformace {
 public:
  OLChatPerformace(int64_t llmCost, int64_t ttsCost, int64_t avatarCost);

  int64_t llmCost() const { return llmCost_; }
  int64_t ttsCost() const { return ttsCost_; }
  int64_t avatarCost() const { return avatarCost_; }

 private:
  int64_t llmCost_;
  int64_t ttsCost_;
  int64_t avatarCost_;
};
VERITALK_EXPORT bool operator==(const OLChatPerformace& a, const OLChatPerformace& b);
VERITALK_EXPORT bool operator!=(const OLChatPerformace& a, const OLChatPerformace& b);

#endif  // SOURCE_MULTIMODAL_VERITALKRECORDS_H_
