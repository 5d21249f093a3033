#include "convsdk/engine/conv_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "convsdk/engine/aec_aligner.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/kws.h"
#include "convsdk/engine/vad.h"
#include "convsdk/utils/audio_codec_types.h"

namespace convsdk {
namespace {

TEST(ConvCodesTest, ActionTextsFollowEnumeratorNames) {
  struct Case {
    int action;
    const char* text;
  };
  const Case cases[] = {
      {kMicStarted, "MicStarted"},
      {kMicStopped, "MicStopped"},
      {kPlayerStarted, "PlayerStarted"},
      {kPlayerStopped, "PlayerStopped"},
      {kAppEnterBackground, "AppEnterBackground"},
      {kAppEnterForeground, "AppEnterForeground"},
      {kEnableVoiceInterruption, "EnableVoiceInterruption"},
      {kDisableVoiceInterruption, "DisableVoiceInterruption"},
      {kVoiceMute, "VoiceMute"},
      {kVoiceUnmute, "VoiceUnmute"},
      {kStartHumanSpeech, "StartHumanSpeech"},
      {kStopHumanSpeech, "StopHumanSpeech"},
      {kCancelHumanSpeech, "CancelHumanSpeech"},
      {kPullOutHeadphones, "PullOutHeadphones"},
      {kContinue, "Continue"},
      {kVoiceDetectedBegin, "VoiceDetectedBegin"},
      {kVoiceDetectedEnd, "VoiceDetectedEnd"},
      {kVoiceTimeout, "VoiceTimeout"},
      {kKeywordTrusted, "KeywordTrusted"},
      {kEnableMonologueMode, "EnableMonologueMode"},
      {kDisableMonologueMode, "DisableMonologueMode"},
  };
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), static_cast<size_t>(kConvActionCount));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].action, static_cast<int>(i));
    ASSERT_NE(GetConvActionText(cases[i].action), nullptr);
    EXPECT_STREQ(GetConvActionText(cases[i].action), cases[i].text);
  }
}

TEST(ConvCodesTest, ActionsOutsideTheTableHaveNoText) {
  for (int action : {-1, 21, 22, 1000, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(GetConvActionText(action), nullptr) << action;
  }
}

TEST(ConvCodesTest, ResultCodeValues) {
  struct Case {
    int code;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {kSuccess, 0, "Success"},
      {kInvalidStateType, -2, "InvalidStateType"},
      {kOutOfMemory, 11, "OutOfMemory"},
      {kInvalidMode, 13, "InvalidMode"},
      {kProcessPolicyFailed, 50, "ProcessPolicyFailed"},
      {kConnectionFailed, 51, "ConnectionFailed"},
      {kInvalidParameters, 53, "InvalidParameters"},
      {kUnsupportedMode, 54, "UnsupportedMode"},
      {kInvalidState, 55, "InvalidState"},
      {kAlreadyInvoked, 56, "AlreadyInvoked"},
      {kUninitialized, 57, "Uninitialized"},
      {kActionSkipped, 58, "ActionSkipped"},
      {kInitTimeout, 63, "InitTimeout"},
      {kInterruptDenied, 64, "InterruptDenied"},
      {kInterruptAccepted, 65, "InterruptAccepted"},
      {kConnectInProgress, 66, "ConnectInProgress"},
      {kInvalidAction, 67, "InvalidAction"},
      {kEngineThreadExited, 100, "EngineThreadExited"},
      {kNoInteractionProtocol, 350, "NoInteractionProtocol"},
      {kInteractionProtocolTimeout, 351, "InteractionProtocolTimeout"},
      {kQspSessionFailed, 352, "QspSessionFailed"},
      {kQspStopFailed, 353, "QspStopFailed"},
      {kQspCancelFailed, 354, "QspCancelFailed"},
      {kInvalidQspParameter, 359, "InvalidQspParameter"},
      {kQspSendFailed, 361, "QspSendFailed"},
  };
  std::set<int> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.value) << c.text;
    EXPECT_STREQ(GetConvResultCodeText(c.code), c.text);
    EXPECT_TRUE(seen.insert(c.code).second) << "duplicate " << c.code;
  }
  EXPECT_STREQ(GetConvResultCodeText(12), "Unknown");
}

// Every code a public call can hand back, whoever produces it, has a text: the engine's and
// the policies' and protocols' result codes (above), the audio engine's own codes that
// Connect and the policies pass on, the detector's and spotter's codes that pass through the
// audio engine, the echo canceller's creation failure and the codec's codes.
TEST(ConvCodesTest, EveryCodeTheEngineHandsBackHasItsText) {
  struct Case {
    int code;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {kAudioEngineVadState, 113, "AudioEngineVadState"},
      {vkssdk::kKwsInvalidParam, 103, "KwsInvalidParam"},
      {vkssdk::kKwsInvalidState, 106, "KwsInvalidState"},
      {kVadSuccess, 110, "VadSuccess"},
      {kVadInvalidParam, 112, "VadInvalidParam"},
      {kVadInvalidState, 113, "AudioEngineVadState"},  // the same condition, one number
      {kAudioEngineVadCreateFailed, 115, "AudioEngineVadCreateFailed"},
      {kAudioEngineNoAec, 142, "AudioEngineNoAec"},
      {kAudioEngineKeywordsRefused, 171, "AudioEngineKeywordsRefused"},
      {kAudioEngineKwsState, 172, "AudioEngineKwsState"},
      {kAudioEngineKwsCreateFailed, 173, "AudioEngineKwsCreateFailed"},
      {kAudioEngineKwsDestroyFailed, 174, "AudioEngineKwsDestroyFailed"},
      {kAudioEngineKwsStartFailed, 175, "AudioEngineKwsStartFailed"},
      {kAudioEngineKwsStopFailed, 176, "AudioEngineKwsStopFailed"},
      {kAudioEngineKwsUpdateFailed, 177, "AudioEngineKwsUpdateFailed"},
      {vkssdk::kKwsRecognizerFailed, 503, "KwsRecognizerFailed"},
      {kAecAlignerUnavailable, -1, "AecAlignerUnavailable"},
      {ConvEvent::kInvalidMsgName, -201, "InvalidMsgName"},
      {kCodecOutOfMemoryComment, -11, "CodecOutOfMemoryComment"},
      {kCodecEncoderExists, -400, "CodecEncoderExists"},
      {kCodecDecoderExists, -401, "CodecDecoderExists"},
      {kCodecNoEncoder, -402, "CodecNoEncoder"},
      {kCodecNoDecoder, -403, "CodecNoDecoder"},
      {kCodecEncoderCreateFailed, -404, "CodecEncoderCreateFailed"},
      {kCodecCreateFailed, -405, "CodecCreateFailed"},
      {kCodecInvalidEncoderType, -407, "CodecInvalidEncoderType"},
      {kOggOpusNoStream, -420, "OggOpusNoStream"},
      {kOggOpusEncodeFailed, -423, "OggOpusEncodeFailed"},
      {kOggOpusNoPage, -426, "OggOpusNoPage"},
      {kOggOpusStreamInitFailed, -428, "OggOpusStreamInitFailed"},
      {kOggOpusNoMemory, -429, "OggOpusNoMemory"},
      {kOggOpusSyncRefused, -430, "OggOpusSyncRefused"},
      {kOggOpusPageRefused, -431, "OggOpusPageRefused"},
      {kOggOpusEmptyPacket, -432, "OggOpusEmptyPacket"},
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.value) << c.text;
    EXPECT_STREQ(GetConvResultCodeText(c.code), c.text) << c.code;
    texts.insert(c.text);
  }
  // No two numbers share a text, and none of the engine's own texts is reused.
  for (int code : {0, -2, 11, 13, 50, 51, 53, 54, 55, 56, 57, 58, 63, 64, 65, 66, 67, 100, 350,
                   351, 352, 353, 354, 359, 361}) {
    EXPECT_TRUE(texts.insert(GetConvResultCodeText(code)).second) << code;
  }
  // Values no producer uses stay unknown.
  for (int code : {-3, 1, 12, 52, 59, 111, 114, 178, 360, -406, 2147483647}) {
    EXPECT_STREQ(GetConvResultCodeText(code), "Unknown") << code;
  }
}

// The service client's and its connection's codes reach a host in failure events: each has a
// name and one sentence that says what happened and what to do.
TEST(ConvCodesTest, EveryCodeOfTheConnectionHasANameAndASentence) {
  const struct {
    int code;
    int value;
    const char* text;
    const char* says;  // a word of the sentence
  } cases[] = {
      {kUpgradeRefused, 301, "UpgradeRefused", "API key"},
      {kUnsupportedRequestMode, 310, "UnsupportedRequestMode", "mode"},
      {kBadServiceMessage, 311, "BadServiceMessage", "protocol"},
      {kTlsSetupFailed, 312, "TlsSetupFailed", "OpenSSL"},
      {kTlsHandshakeFailed, 313, "TlsHandshakeFailed", "SSL_CERT_FILE"},
      {kUpgradeIncomplete, 314, "UpgradeIncomplete", "ws://"},
      {kHostNotFound, 315, "HostNotFound", "resolved"},
      {kSocketSetupFailed, 319, "SocketSetupFailed", "open files"},
      {kServiceInternalError, 1011, "ServiceInternalError", "internal error"},
      {kBadServiceUrl, 10000018, "BadServiceUrl", "wss://host"},
      {kConnectionFailed, 51, "ConnectionFailed", "port"},
  };
  std::set<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.value) << c.text;
    EXPECT_STREQ(GetConvResultCodeText(c.code), c.text) << c.code;
    EXPECT_TRUE(texts.insert(c.text).second) << c.text;
    const std::string sentence = GetConvResultCodeAdvice(c.code);
    EXPECT_NE(sentence.find(c.says), std::string::npos) << c.code << ": " << sentence;
    EXPECT_EQ(sentence.back(), '.') << sentence;
    EXPECT_NE(sentence.find(": "), std::string::npos) << "what happened: what to do: " << sentence;
  }
  // The name lookup happens before any service is reached.
  EXPECT_EQ(std::string(GetConvResultCodeAdvice(kHostNotFound)).find("service"), std::string::npos);
  EXPECT_STREQ(GetConvResultCodeAdvice(kSuccess), "");
  EXPECT_STREQ(GetConvResultCodeAdvice(12), "");
}

TEST(ConvCodesTest, ModesChainsAndStateSelectors) {
  EXPECT_EQ(kModeTapToTalk, 0);
  EXPECT_EQ(kModeMixDuplex, 1);
  EXPECT_EQ(kModePushToTalk, 2);
  EXPECT_EQ(kModeMixKwsDuplex, 3);
  EXPECT_EQ(kChainModeWebsocket, 0);
  EXPECT_EQ(kChainModeRTC, 1);
  EXPECT_STREQ(GetConvModeText(0), "tap2talk");
  EXPECT_STREQ(GetConvModeText(1), "duplex");
  EXPECT_STREQ(GetConvModeText(2), "push2talk");
  EXPECT_STREQ(GetConvModeText(3), "kws_duplex");
  EXPECT_STREQ(GetConvModeText(4), "unknown");
  EXPECT_STREQ(GetConvModeText(-1), "unknown");

  for (int s = kDialogState; s <= kAppState; ++s) EXPECT_TRUE(IsValidStateType(s)) << s;
  for (int s : {-1, 6, 100}) EXPECT_FALSE(IsValidStateType(s)) << s;
  EXPECT_EQ(kAppState, 5);

  // Any 32-bit value a host passes is representable in these enumerations.
  const ConvMode mode = static_cast<ConvMode>(7);
  EXPECT_EQ(static_cast<int>(mode), 7);
  EXPECT_EQ(sizeof(ConvAction), 4u);
  EXPECT_EQ(sizeof(StateType), 4u);
}

TEST(ConvCodesTest, EncoderTypesTravelWithTheCodes) {
  EXPECT_EQ(kEncoderTypePcm, 0);
  EXPECT_EQ(kEncoderTypeOggOpus, 1);
  EXPECT_EQ(kEncoderTypeOpu, 3);
  EXPECT_EQ(kEncoderTypeOpu2, 4);
  EXPECT_EQ(kEncoderTypeRawOpus, 5);
  EXPECT_EQ(sizeof(EncoderType), 4u);
}

TEST(ConvCodesTest, LogLevelNamesMatchTheEngineLog) {
  EXPECT_EQ(kConvLogLevelVerbose, 0);
  EXPECT_EQ(kConvLogLevelDebug, 1);
  EXPECT_EQ(kConvLogLevelInfo, 2);
  EXPECT_EQ(kConvLogLevelWarning, 3);
  EXPECT_EQ(kConvLogLevelError, 4);
  EXPECT_EQ(kConvLogLevelNone, 5);
}

}  // namespace
}  // namespace convsdk
