#include "convsdk/engine/conv_codes.h"

#include "convsdk/engine/aec_aligner.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/kws.h"
#include "convsdk/engine/vad.h"
#include "convsdk/utils/audio_codec_types.h"

namespace convsdk {

namespace {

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

struct CodeText {
  int code;
  const char* text;
};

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
};

const char* const kModeTexts[] = {"tap2talk", "duplex", "push2talk", "kws_duplex"};

}  // namespace

const char* GetConvActionText(int action) {
  // Compared as unsigned so that negative values fall out too.
  if (static_cast<unsigned>(action) >= static_cast<unsigned>(kConvActionCount)) return nullptr;
  return kActionTexts[action];
}

const char* GetConvResultCodeText(int code) {
  for (const CodeText& entry : kResultTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown";
}

const char* GetConvModeText(int mode) {
  if (mode < kModeTapToTalk || mode > kModeMixKwsDuplex) return "unknown";
  return kModeTexts[mode];
}

bool IsValidStateType(int state_type) {
  return state_type >= kDialogState && state_type <= kAppState;
}

}  // namespace convsdk
