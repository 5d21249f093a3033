#ifndef CONVSDK_ENGINE_CONV_CODES_H_
#define CONVSDK_ENGINE_CONV_CODES_H_

// The engine's vocabulary: host actions, result codes, interaction modes, transport chains
// and state selectors. All are plain 32-bit integers across the public API, so a host built
// against these values interoperates with the engine. Every function here is pure and
// thread-safe.

#include <cstdint>

#include "convsdk/utils/audio_codec_types.h"  // EncoderType, DecoderType: SendAudioData's audio form
#include "convsdk/utils/conv_log_level.h"
#include "convsdk/utils/veritalk_export.h"

namespace convsdk {

// Host actions passed to SetAction.
enum ConvAction : int32_t {
  kMicStarted = 0,
  kMicStopped = 1,
  kPlayerStarted = 2,
  kPlayerStopped = 3,
  kAppEnterBackground = 4,
  kAppEnterForeground = 5,
  kEnableVoiceInterruption = 6,
  kDisableVoiceInterruption = 7,
  kVoiceMute = 8,
  kVoiceUnmute = 9,
  kStartHumanSpeech = 10,
  kStopHumanSpeech = 11,
  kCancelHumanSpeech = 12,
  kPullOutHeadphones = 13,
  kContinue = 14,
  kVoiceDetectedBegin = 15,
  kVoiceDetectedEnd = 16,
  kVoiceTimeout = 17,  // named for completeness; SetAction refuses it with kInvalidAction
  kKeywordTrusted = 18,
  kEnableMonologueMode = 19,
  kDisableMonologueMode = 20,
};

// Number of host actions (valid values are 0 .. kConvActionCount - 1).
constexpr int kConvActionCount = 21;

// The action's text ("MicStarted" .. "DisableMonologueMode"), or nullptr for a value outside
// 0..20. The engine API turns nullptr into "Unknown" with its own warning line.
VERITALK_EXPORT const char* GetConvActionText(int action);

// Result codes of the engine API, its engine, policies and protocols; 0 is success.
enum ConvResultCode : int {
  kSuccess = 0,
  kInvalidStateType = -2,
  kOutOfMemory = 11,
  kInvalidMode = 13,
  kProcessPolicyFailed = 50,
  kConnectionFailed = 51,
  kInvalidParameters = 53,
  kUnsupportedMode = 54,
  kInvalidState = 55,
  kAlreadyInvoked = 56,
  kUninitialized = 57,
  kActionSkipped = 58,
  kInitTimeout = 63,
  kInterruptDenied = 64,
  kInterruptAccepted = 65,  // internal only: the API reports an accepted interruption as 0
  kConnectInProgress = 66,
  kInvalidAction = 67,
  kEngineThreadExited = 100,
  kNoInteractionProtocol = 350,
  kInteractionProtocolTimeout = 351,  // engine or protocol call timed out
  kQspSessionFailed = 352,
  kQspStopFailed = 353,
  kQspCancelFailed = 354,
  kInvalidQspParameter = 359,
  kQspSendFailed = 361,
};

// Codes of the service client and its connection that reach the host in failure events.
enum ConvServiceCode : int {
  kUpgradeRefused = 301,         // the service answered the WebSocket upgrade with another status
  kUnsupportedRequestMode = 310,
  kBadServiceMessage = 311,
  kTlsSetupFailed = 312,
  kTlsHandshakeFailed = 313,     // includes a certificate that does not verify
  kUpgradeIncomplete = 314,      // the upgrade's request or answer was cut short
  kHostNotFound = 315,           // name lookup of the service's host, or a bad address text
  kSocketSetupFailed = 319,
  kServiceInternalError = 1011,  // the service closed the connection with "internal error"
  kBadServiceUrl = 10000018,     // the service URL or host text cannot be read
};

// The name of a code the engine API can return, without the "k" of its constant: the
// result codes above ("Success", "InvalidMode", ...), the audio engine's own codes
// ("AudioEngineVadCreateFailed" for 115, 113, 142, 171..177), the voice detector's and the
// keyword spotter's codes that pass through it (112, 103, 106, 503), the echo canceller's
// creation failure (-1, "AecAlignerUnavailable"), the audio codec's negative codes and the
// service client's codes above ("UpgradeRefused", "HostNotFound", ...). "Unknown" for any
// other value. The text is static; thread-safe.
VERITALK_EXPORT const char* GetConvResultCodeText(int code);

// One sentence for a code a host receives in a failure event: what happened and what to do
// ("The service's host name could not be resolved: check the URL's host and the network.").
// Empty ("") for a code without one. The text is static; thread-safe.
const char* GetConvResultCodeAdvice(int code);

// Interaction modes. The configuration words are read by ConvConfig.
enum ConvMode : int32_t {
  kModeTapToTalk = 0,
  kModeMixDuplex = 1,
  kModePushToTalk = 2,
  kModeMixKwsDuplex = 3,  // WebSocket chain only
};

// "tap2talk", "duplex", "push2talk", "kws_duplex" for 0..3, else "unknown".
VERITALK_EXPORT const char* GetConvModeText(int mode);

// Transport chains. Any other number may be stored by the configuration reader; the engine
// refuses it at Initialize.
enum ConvChainMode : int32_t {
  kChainModeWebsocket = 0,
  kChainModeRTC = 1,
};

// Selectors of GetState; any other value gives kInvalidStateType.
enum StateType : int32_t {
  kDialogState = 0,
  kConnectionState = 1,
  kInterruptionPolicy = 2,
  kMicState = 3,
  kPlayerState = 4,
  kAppState = 5,
};

// True for 0..5.
VERITALK_EXPORT bool IsValidStateType(int state_type);

// The public log levels under the names the engine API documents; same values as
// ConvLogLevel's own enumerators and the engine log's levels.
constexpr ConvLogLevel kConvLogLevelVerbose = kLogLevelVerbose;
constexpr ConvLogLevel kConvLogLevelDebug = kLogLevelDebug;
constexpr ConvLogLevel kConvLogLevelInfo = kLogLevelInfo;
constexpr ConvLogLevel kConvLogLevelWarning = kLogLevelWarning;
constexpr ConvLogLevel kConvLogLevelError = kLogLevelError;
constexpr ConvLogLevel kConvLogLevelNone = kLogLevelNone;

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONV_CODES_H_
