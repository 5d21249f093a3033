#ifndef SOURCE_MULTIMODAL_NATIVECONVERSATIONTYPES_H_
#define SOURCE_MULTIMODAL_NATIVECONVERSATIONTYPES_H_

#include <cstdint>

// The engine bridge's own vocabulary and the pure mappings from the engine's event numbering
// to it. Pure functions, any thread.

// Event types as the bridge reports them to its delegate. The numbering is the bridge's own and
// differs from the engine's (connected, initialized and started come before failed; the
// data-output pair before the sentence pair).
enum class ConvEventType : int32_t {
  invalid = -1,
  connected = 0,
  initialized = 1,
  started = 2,
  failed = 3,
  completed = 4,
  dataOutputStarted = 5,
  dataOutputCompleted = 6,
  sentenceBegin = 7,
  sentenceEnd = 8,
  requestAccepted = 9,
  requestDenied = 10,
  voiceRequestAccepted = 11,
  voiceRequestDenied = 12,
  speechContent = 13,
  respondingContent = 14,
  keywordSpotted = 15,
  keywordTrusted = 16,
  voiceTimeout = 17,
  otherMessage = 29,
};

// Dialog states with the engine's numbering, passed through unchanged (so a value outside
// 0..3 may arrive).
enum class ConvDialogState : int32_t { idle = 0, listening = 1, responding = 2, thinking = 3 };

// Request types handed to the delegate for the RTC data channel.
namespace ConvRequestType {
constexpr int32_t invalid = -1;
constexpr int32_t start = 30;
constexpr int32_t stop = 31;
constexpr int32_t sendSpeech = 32;
constexpr int32_t stopSpeech = 33;
constexpr int32_t requestToSpeak = 34;
constexpr int32_t requestToRespond = 35;
constexpr int32_t localRespondingStarted = 36;
constexpr int32_t localRespondingEnded = 37;
constexpr int32_t avatarStateChanged = 38;
}  // namespace ConvRequestType

// The delegate operation an engine event goes to.
enum class ConvDelegateRoute {
  event,              // onConvEventCallback
  request,            // onConvRequestCallback
  connectionChanged,  // onConvConnectionChangedCallback
  stateChanged,       // onConvStateChangedCallback
  dataSend,           // onConvDataSendCallback
  dataReceived,       // onConvDataReceivedCallback
  soundLevel,         // onConvSoundLevelCallback
  networkEvent,       // onConvNetworkEventCallback
};

// The operation for an engine event type (convsdk::ConvEvent::ConvEventType numbering): 9
// data received, 10 sound level, 11 state changed, 16 and 17 connection changed, 20 network
// event, 30 data send, 31 request; every other value (negative and unknown ones included)
// event.
ConvDelegateRoute ConvDelegateRouteForEngineType(int32_t engineType);

// The bridge event type for an engine event type routed to onConvEventCallback; invalid for
// -1, 24..28, values above 31 and any other value without a bridge counterpart.
ConvEventType ConvEventTypeForEngineType(int32_t engineType);

// The request type for an engine RTC sub type: 32..40 become 30..38, anything else -1.
int32_t ConvRequestTypeForSubType(int32_t subType);

// The connection state reported for engine type 16 (0) and 17 (1).
int32_t ConvConnectedForEngineType(int32_t engineType);

#endif  // SOURCE_MULTIMODAL_NATIVECONVERSATIONTYPES_H_
