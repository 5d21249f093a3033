/*
 * Checks how keyword callbacks turn into policy commands. A listener gets the audio engine of an
 * AudioPathEngine, its callbacks are called directly, and the commands are read back from the
 * scope's script once they have arrived. Only spotted, trusted, end and proactive-end reports are
 * posted; the others leave a log line. The last test takes the whole route instead, from pushed
 * audio through a fake spotter to the policy.
 */
#include "convsdk/engine/kws_listener_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/conv_log_collector.h"

namespace {

using convsdk::KwsListenerImpl;
using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;
using testing_support::FakeKwsReport;

// Limit for commands to reach the script, which happens asynchronously to the callbacks.
constexpr auto kWait = std::chrono::seconds(10);

// JSON members without the outer braces, for AudioPathEngine to build into a full configuration.
// Echo cancelling and the built-in voice detector are off, so keyword spotting runs without them.
const char* const kKwsDuplex =
    R"("mode":"kws_duplex","acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
    R"("enable_external_vad_module":true},)"
    R"("key_words_spotting_attributes":{"enable_kws_module":true})";

// Leaves 'x' bytes behind the keyword's terminator. For "ni hao" the terminator is byte 6 and
// bytes 7 to 127 stay 'x', which tells a copy of the whole field from a copy of the string.
vkssdk::SdkKwsResult Result(const char* keyword, const char* tag) {
  vkssdk::SdkKwsResult result;
  std::memset(result.keyword_buf, 'x', sizeof(result.keyword_buf));  // bytes past the text survive
  std::strcpy(result.keyword_buf, keyword);
  std::strcpy(result.tag_buf, tag);
  result.keyword = result.keyword_buf;
  result.tag = result.tag_buf;
  return result;
}

TEST(KwsListenerImplTest, KeywordsCarryTheWholeFields) {
  AudioPathScope scope;
  testing_support::ScopedFakeKws kws;
  ConvLogCollector logs;
  AudioPathEngine e(kKwsDuplex);
  ASSERT_EQ(0, e.Initialize());
  KwsListenerImpl listener;
  listener.SetAudioEngine(e.audio().get());
  const vkssdk::SdkKwsResult result = Result("ni hao", "main_keyword");
  listener.OnKeywordSpotted(result);
  listener.OnKeywordTrusted(result);
  // The commands are handled elsewhere, so both must have arrived before the order is compared.
  ASSERT_TRUE(scope.script->WaitCommands(2, kWait));
  const auto commands = scope.script->Commands();
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_SPOTTED, commands[0].what);
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_TRUSTED, commands[1].what);
  for (const auto& c : commands) {
    ASSERT_EQ(128u, c.data.size());
    // The first 127 bytes have to match the field, filler included. Byte 127 is 'x' in the source
    // but zero in the command, so the payload ends in a terminator whatever the spotter wrote.
    EXPECT_EQ(0, std::memcmp(c.data.data(), result.keyword_buf, 127));
    EXPECT_EQ('\0', c.data[127]);
    EXPECT_EQ("ni hao", std::string(c.data.c_str()));
    ASSERT_EQ(32u, c.data2.size());
    EXPECT_EQ("main_keyword", std::string(c.data2.c_str()));
    // Both lengths stay 0 although the payload is there; its extent is the fixed field size.
    EXPECT_EQ(0, c.len);
    EXPECT_EQ(0, c.len2);
  }
  EXPECT_TRUE(
      logs.Contains("KWS callback, keyword spotted, keyword str:ni hao and tag:main_keyword"));
  EXPECT_TRUE(
      logs.Contains("KWS callback, keyword trusted, keyword str:ni hao and tag:main_keyword"));
}

// Neither field has a terminator, so anything that treats them as plain C strings would run past
// the end. The command gives up the last byte for a terminator (127 and 31 characters), while the
// log line shows all 128 and 32.
TEST(KwsListenerImplTest, UnterminatedFieldsStayInBounds) {
  AudioPathScope scope;
  testing_support::ScopedFakeKws kws;
  ConvLogCollector logs;
  AudioPathEngine e(kKwsDuplex);
  ASSERT_EQ(0, e.Initialize());
  KwsListenerImpl listener;
  listener.SetAudioEngine(e.audio().get());
  vkssdk::SdkKwsResult result;
  std::memset(result.keyword_buf, 'k', sizeof(result.keyword_buf));
  std::memset(result.tag_buf, 't', sizeof(result.tag_buf));
  listener.OnKeywordSpotted(result);
  ASSERT_TRUE(scope.script->WaitCommands(1, kWait));
  const auto c = scope.script->Commands()[0];
  EXPECT_EQ(std::string(127, 'k'), std::string(c.data.c_str()));
  EXPECT_EQ(std::string(31, 't'), std::string(c.data2.c_str()));
  EXPECT_TRUE(
      logs.Contains("keyword str:" + std::string(128, 'k') + " and tag:" + std::string(32, 't')));
}

// Five callbacks, two commands: start, data and the debug path are only logged.
TEST(KwsListenerImplTest, EndsArePostedAndTheRestOnlyLogged) {
  AudioPathScope scope;
  testing_support::ScopedFakeKws kws;
  ConvLogCollector logs;
  AudioPathEngine e(kKwsDuplex);
  ASSERT_EQ(0, e.Initialize());
  KwsListenerImpl listener;
  listener.SetAudioEngine(e.audio().get());
  listener.OnKeywordStart();
  const unsigned char bytes[3] = {1, 2, 3};
  listener.OnKeywordData(bytes, 3);
  listener.OnDebugWavPath(vkssdk::kVksKeywordAction, "/tmp/x.wav");
  listener.OnKeywordEnd();
  listener.OnProactiveEnd();
  ASSERT_TRUE(scope.script->WaitCommands(2, kWait));
  const auto commands = scope.script->Commands();
  // The wait asks for two commands; the exact size also rules out a third one from the log-only
  // callbacks.
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_END, commands[0].what);
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_PROACTIVE_END, commands[1].what);
  EXPECT_TRUE(logs.Contains("KWS callback, keyword start"));
  EXPECT_TRUE(logs.Contains("KWS callback data, length 3"));
  EXPECT_TRUE(logs.Contains("KWS callback, keyword type: 1, debug wav path: /tmp/x.wav"));
  EXPECT_TRUE(logs.Contains("KWS callback, keyword end"));
  EXPECT_TRUE(logs.Contains("KWS callback, keyword proactive stopped"));
}

// No audio engine is set, so there is nowhere to post. Both the command with a payload and the one
// without have to be dropped with a log line.
TEST(KwsListenerImplTest, WithoutPolicyThreadThePayloadIsFreed) {
  ConvLogCollector logs;
  KwsListenerImpl listener;
  listener.OnKeywordSpotted(Result("a", "b"));  // no engine: dropped (ASan checks the free)
  listener.OnKeywordEnd();
  EXPECT_EQ(2, logs.Count("drop command"));
}

TEST(KwsListenerImplTest, SpotterReportsFromItsOwnThreadReachThePolicy) {
  AudioPathScope scope;
  testing_support::ScopedFakeKws kws;
  // Both scripted reports carry 640, the number of bytes pushed below: 320 samples of 16 bits.
  kws.probe->script.push_back({640, FakeKwsReport::kSpotted, "xiao zhi", "main_keyword"});
  kws.probe->script.push_back({640, FakeKwsReport::kEnd, "", ""});
  AudioPathEngine e(kKwsDuplex);
  ASSERT_EQ(0, e.Initialize());
  convsdk::EasyMessage msg;
  // Spotting is started before the audio is pushed, so that the spotter is there to take the data.
  ASSERT_EQ(0, e.audio()->HandleKwsCmdStart(msg));
  std::string pcm = testing_support::MakePcm(320);
  ASSERT_EQ(0, e.audio()->PushDataToKWS(reinterpret_cast<uint8_t*>(&pcm[0]), 640));
  ASSERT_TRUE(scope.script->WaitCommands(2, kWait));
  const auto commands = scope.script->Commands();
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_SPOTTED, commands[0].what);
  EXPECT_EQ("xiao zhi", std::string(commands[0].data.c_str()));
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_KWS_END, commands[1].what);
}

}  // namespace
