/*
 * Turns the numeric codes of the engine's public interface into fixed texts and checks state
 * selectors. Actions and modes are small gapless ranges, so their texts sit in arrays indexed by
 * the value after a range check. Result codes are sparse, so their names and advice sit in tables
 * of pairs that are searched from the top. The returned pointers refer to string literals: they
 * stay valid for the whole run and must not be freed by the caller. Nothing here changes after
 * start-up, so the functions need no lock or call order.
 */
#include "convsdk/engine/conv_codes.h"

#include "convsdk/engine/aec_aligner.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/kws.h"
#include "convsdk/engine/vad.h"
#include "convsdk/utils/audio_codec_types.h"

namespace convsdk {

namespace {

// Indexed by ConvAction, so the order must follow the enum: entry 13 is "PullOutHeadphones"
// because kPullOutHeadphones is 13. A new action needs its text at the same position and a higher
// kConvActionCount. Too many texts do not compile, but a missing one does, and leaves a null
// pointer in the last slot.
const char* const kActionTexts[kConvActionCount] = {
    "MicStarted",
    "MicStopped",
    "PlayerStarted",
    "PlayerStopped",
    "AppEnterBackground",
    "AppEnterForeground",
    "EnableVoiceInterruption",
    "DisableVoiceInterruption",
    "VoiceMute",
    "VoiceUnmute",
    "StartHumanSpeech",
    "StopHumanSpeech",
    "CancelHumanSpeech",
    "PullOutHeadphones",
    "Continue",
    "VoiceDetectedBegin",
    "VoiceDetectedEnd",
    "VoiceTimeout",
    "KeywordTrusted",
    "EnableMonologueMode",
    "DisableMonologueMode",
};

// One row of the searched tables. The text is a literal and is not owned by the row.
struct CodeText {
  int code;
  const char* text;
};

// The codes shown in the header alone run from -2 to 10000018, too far apart for an array index.
// The rows come from several independent enums, and the first matching row wins, so if two
// constants ever share a value, the upper row names it. A new code needs a row here, or it is
// reported as "Unknown".
const CodeText kResultTexts[] = {
    {kSuccess, "Success"},
    {kInvalidStateType, "InvalidStateType"},
    {kOutOfMemory, "OutOfMemory"},
    {kInvalidMode, "InvalidMode"},
    {kProcessPolicyFailed, "ProcessPolicyFailed"},
    {kConnectionFailed, "ConnectionFailed"},
    {kInvalidParameters, "InvalidParameters"},
    {kUnsupportedMode, "UnsupportedMode"},
    {kInvalidState, "InvalidState"},
    {kAlreadyInvoked, "AlreadyInvoked"},
    {kUninitialized, "Uninitialized"},
    {kActionSkipped, "ActionSkipped"},
    {kInitTimeout, "InitTimeout"},
    {kInterruptDenied, "InterruptDenied"},
    {kInterruptAccepted, "InterruptAccepted"},
    {kConnectInProgress, "ConnectInProgress"},
    {kInvalidAction, "InvalidAction"},
    {kEngineThreadExited, "EngineThreadExited"},
    {kNoInteractionProtocol, "NoInteractionProtocol"},
    {kInteractionProtocolTimeout, "InteractionProtocolTimeout"},
    {kQspSessionFailed, "QspSessionFailed"},
    {kQspStopFailed, "QspStopFailed"},
    {kQspCancelFailed, "QspCancelFailed"},
    {kInvalidQspParameter, "InvalidQspParameter"},
    {kQspSendFailed, "QspSendFailed"},
    // The audio engine's own codes, which Connect passes on from its initialisation and the
    // policies from restarts of the detector and the spotter.
    {kAudioEngineVadState, "AudioEngineVadState"},
    {kAudioEngineVadCreateFailed, "AudioEngineVadCreateFailed"},
    {kAudioEngineNoAec, "AudioEngineNoAec"},
    {kAudioEngineKeywordsRefused, "AudioEngineKeywordsRefused"},
    {kAudioEngineKwsState, "AudioEngineKwsState"},
    {kAudioEngineKwsCreateFailed, "AudioEngineKwsCreateFailed"},
    {kAudioEngineKwsDestroyFailed, "AudioEngineKwsDestroyFailed"},
    {kAudioEngineKwsStartFailed, "AudioEngineKwsStartFailed"},
    {kAudioEngineKwsStopFailed, "AudioEngineKwsStopFailed"},
    {kAudioEngineKwsUpdateFailed, "AudioEngineKwsUpdateFailed"},
    // The detector's and the spotter's own codes, which the audio engine passes through.
    {kVadSuccess, "VadSuccess"},
    {kVadInvalidParam, "VadInvalidParam"},
    {vkssdk::kKwsInvalidParam, "KwsInvalidParam"},
    {vkssdk::kKwsInvalidState, "KwsInvalidState"},
    {vkssdk::kKwsRecognizerFailed, "KwsRecognizerFailed"},
    // The echo canceller adapter's creation result, passed on by Connect.
    {kAecAlignerUnavailable, "AecAlignerUnavailable"},
    {ConvEvent::kInvalidMsgName, "InvalidMsgName"},
    // The audio codec's codes.
    {kCodecOutOfMemoryComment, "CodecOutOfMemoryComment"},
    {kCodecEncoderExists, "CodecEncoderExists"},
    {kCodecDecoderExists, "CodecDecoderExists"},
    {kCodecNoEncoder, "CodecNoEncoder"},
    {kCodecNoDecoder, "CodecNoDecoder"},
    {kCodecEncoderCreateFailed, "CodecEncoderCreateFailed"},
    {kCodecCreateFailed, "CodecCreateFailed"},
    {kCodecInvalidEncoderType, "CodecInvalidEncoderType"},
    {kOggOpusNoStream, "OggOpusNoStream"},
    {kOggOpusEncodeFailed, "OggOpusEncodeFailed"},
    {kOggOpusNoPage, "OggOpusNoPage"},
    {kOggOpusStreamInitFailed, "OggOpusStreamInitFailed"},
    {kOggOpusNoMemory, "OggOpusNoMemory"},
    {kOggOpusSyncRefused, "OggOpusSyncRefused"},
    {kOggOpusPageRefused, "OggOpusPageRefused"},
    {kOggOpusEmptyPacket, "OggOpusEmptyPacket"},
    // The service client's and its connection's codes.
    {kUpgradeRefused, "UpgradeRefused"},
    {kUnsupportedRequestMode, "UnsupportedRequestMode"},
    {kBadServiceMessage, "BadServiceMessage"},
    {kTlsSetupFailed, "TlsSetupFailed"},
    {kTlsHandshakeFailed, "TlsHandshakeFailed"},
    {kUpgradeIncomplete, "UpgradeIncomplete"},
    {kHostNotFound, "HostNotFound"},
    {kSocketSetupFailed, "SocketSetupFailed"},
    {kServiceInternalError, "ServiceInternalError"},
    {kBadServiceUrl, "BadServiceUrl"},
};

// Holds kConnectionFailed and every ConvServiceCode; other codes get no advice. These sentences
// are written for the user of the host application, so each says what to check as well as what
// failed. A new service code needs a row here as well as in kResultTexts, since the two tables are
// searched independently.
const CodeText kAdvice[] = {
    {kConnectionFailed,
     "The connection to the service failed or was lost: check that the service runs at the "
     "URL's host and port and that the network reaches it."},
    {kUpgradeRefused,
     "The service refused the dialog's connection (its answer is quoted): a 401 or 403 means the "
     "API key was not accepted, a 404 a wrong path in the URL."},
    {kUnsupportedRequestMode, "The request mode is not one the service client speaks: use a mode of 0 to 3."},
    {kBadServiceMessage,
     "The service sent a message the client cannot read: check that the URL names a dialog "
     "service of a supported protocol version."},
    {kTlsSetupFailed, "TLS could not be set up on this machine: check the OpenSSL installation."},
    {kTlsHandshakeFailed,
     "The TLS handshake with the service failed: the service's certificate does not verify "
     "(set SSL_CERT_FILE to its CA) or the service does not speak TLS at that port."},
    {kUpgradeIncomplete,
     "The service did not answer the WebSocket upgrade in full: a wss:// service was reached with "
     "ws://, or something other than a dialog service answers at that port."},
    {kHostNotFound,
     "The host name in the URL could not be resolved: check the URL's host and the machine's "
     "DNS settings."},
    {kSocketSetupFailed, "No network connection could be set up on this machine: check its limits on open files."},
    {kServiceInternalError,
     "The service closed the dialog with an internal error: try again, and look at the "
     "service's log when it persists."},
    {kBadServiceUrl,
     "The request could not be read: the service URL is malformed (give it as "
     "wss://host[:port]/path), or the service refused the request as malformed."},
};

// Indexed by ConvMode, so the order must follow its values 0 to 3. The range check in
// GetConvModeText names the first and last mode and must be widened together with this list.
const char* const kModeTexts[] = {"tap2talk", "duplex", "push2talk", "kws_duplex"};

}  // namespace

// 20 gives "DisableMonologueMode", while 21 gives nullptr. So does -1, which becomes 4294967295 as
// unsigned. Callers must test for nullptr before printing, unlike with the other text functions
// here.
const char* GetConvActionText(int action) {
  // Compared as unsigned so that negative values fall out too.
  if (static_cast<unsigned>(action) >= static_cast<unsigned>(kConvActionCount)) return nullptr;
  return kActionTexts[action];
}

// A linear search that never returns nullptr, so the result can go straight into a log line: 1011
// gives "ServiceInternalError", and a code in no row gives "Unknown".
const char* GetConvResultCodeText(int code) {
  for (const CodeText& entry : kResultTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown";
}

// The empty text means that there is no advice, not that the code is unknown: 0 has the name
// "Success" but gives "" here.
const char* GetConvResultCodeAdvice(int code) {
  for (const CodeText& entry : kAdvice) {
    if (entry.code == code) return entry.text;
  }
  return "";
}

// Both bounds are tested before indexing, so -1 and 4 give "unknown" instead of reading outside
// the array.
const char* GetConvModeText(int mode) {
  if (mode < kModeTapToTalk || mode > kModeMixKwsDuplex) return "unknown";
  return kModeTexts[mode];
}

// Relies on StateType having no gaps between kDialogState (0) and kAppState (5). A selector added
// after kAppState is rejected until the upper bound here is moved.
bool IsValidStateType(int state_type) {
  return state_type >= kDialogState && state_type <= kAppState;
}

}  // namespace convsdk
