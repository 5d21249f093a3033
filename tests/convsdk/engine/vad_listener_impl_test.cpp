/*
 * Checks how voice activity reports turn into commands for the conversation policy. Most tests
 * build an engine on test doubles, force session or speech state straight into the policy, call
 * the listener by hand, then wait for the recorded commands and compare their fields. The last
 * test lets a scripted detector raise the reports from pushed audio instead. Initialize comes
 * before the state is stored, and the connected flag must be set or starts and timeouts are
 * dropped. Commands are waited for because they are handled asynchronously, while log lines are
 * checked straight after the calls.
 */
#include "convsdk/engine/vad_listener_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/conv_log_collector.h"

namespace {

using convsdk::VadListenerImpl;
using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::AudioPathScript;
using testing_support::ConvLogCollector;

constexpr auto kWait = std::chrono::seconds(10);

// A fragment of JSON members without enclosing braces. The built-in detector is disabled here, so
// the reports come from the tests' own calls to the listener.
const char* const kDuplex = R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                            R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                            R"("enable_external_vad_module":true})";
const char* const kKwsDuplex =
    R"("mode":"kws_duplex","acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
    R"("enable_external_vad_module":true})";

enum class Report { kStart, kEnd, kTimeout };

struct PostCase {
  const char* name;
  bool kws_duplex;
  // Stored as is in conv_speech_state. By the case names, 0 is silent, 1 asleep, 2 awake, 3 awake
  // with a new round and 4 recognising.
  int speech;
  Report report;
  // Counts of 10 ms, so 25 means 250 ms. Starts and timeouts use both, as position and total; an
  // end uses only a and leaves b at 0.
  int a, b;
  bool is_fake;
  // In keyword mode the same real start gives 2 when silent, 8 when asleep, 3 when awake and 7
  // when recognising, while a fake one when awake gives 6. Plain duplex gives 8 for a silent
  // start, fake or not.
  int what;  // -1: nothing posted
  // For a start, param1 is a minus 10 frames, floored at zero, in milliseconds: 25 gives 150,
  // while 10 and 5 both give 0. A timeout is not shifted, so 25 gives 250. param2 is b times 10.
  // param3 is the fake flag for starts and 1 for timeouts. An end leaves them all at 0.
  int param1, param2, param3;
  // Carries the speech state, 2 or 3, for keyword-mode starts while awake. The other rows expect
  // 0, including timeouts while awake.
  int64_t param4;
};

// The posting tables: which command each report becomes, by mode and speech state.
const PostCase kCases[] = {
    {"start early", false, 0, Report::kStart, 5, 30, false, 8, 0, 300, 0, 0},
    {"start shifted", false, 0, Report::kStart, 25, 30, false, 8, 150, 300, 0, 0},
    {"start at 10", false, 0, Report::kStart, 10, 12, false, 8, 0, 120, 0, 0},
    {"fake start duplex", false, 0, Report::kStart, 25, 30, true, 8, 150, 300, 1, 0},
    {"kws silent start", true, 0, Report::kStart, 25, 30, false, 2, 150, 300, 0, 0},
    {"kws asleep start", true, 1, Report::kStart, 25, 30, false, 8, 150, 300, 0, 0},
    {"kws awake start", true, 2, Report::kStart, 25, 30, false, 3, 150, 300, 0, 2},
    {"kws awake new start", true, 3, Report::kStart, 25, 30, false, 3, 150, 300, 0, 3},
    {"kws awake fake start", true, 2, Report::kStart, 25, 30, true, 6, 150, 300, 1, 2},
    {"kws awake new fake", true, 3, Report::kStart, 25, 30, true, 6, 150, 300, 1, 3},
    {"kws recognising start", true, 4, Report::kStart, 25, 30, false, 7, 150, 300, 0, 0},
    {"end", false, 0, Report::kEnd, 40, 0, false, 9, 0, 0, 0, 0},
    {"fake end", false, 0, Report::kEnd, 40, 0, true, -1, 0, 0, 0, 0},
    {"kws silent end", true, 0, Report::kEnd, 40, 0, false, 9, 0, 0, 0, 0},
    {"kws asleep end", true, 1, Report::kEnd, 40, 0, false, 4, 0, 0, 0, 0},
    {"kws recognising end", true, 4, Report::kEnd, 40, 0, false, 5, 0, 0, 0, 0},
    {"timeout silent", false, 0, Report::kTimeout, 25, 30, false, 10, 250, 300, 1, 0},
    {"timeout awake (any mode)", false, 2, Report::kTimeout, 25, 30, false, 6, 250, 300, 1, 0},
    {"kws timeout awake new", true, 3, Report::kTimeout, 7, 9, false, 6, 70, 90, 1, 0},
};

// is_fake is not passed on for a timeout, since OnVoiceTimeout has no such argument; the field is
// ignored in those rows.
void Deliver(VadListenerImpl* listener, const PostCase& c) {
  switch (c.report) {
    case Report::kStart:
      listener->OnVoiceStart(c.a, c.b, c.is_fake);
      break;
    case Report::kEnd:
      listener->OnVoiceEnd(c.a, c.is_fake);
      break;
    case Report::kTimeout:
      listener->OnVoiceTimeout(c.a, c.b);
      break;
  }
}

TEST(VadListenerImplTest, PostingTable) {
  for (const PostCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the engine and so destroyed after it, which keeps the doubles alive for as
    // long as the engine can use them. The listener, declared last, goes first.
    AudioPathScope scope;
    testing_support::ScopedFakeKws kws;  // keyword duplex spots keywords by default
    AudioPathEngine e(c.kws_duplex ? kKwsDuplex : kDuplex);
    ASSERT_EQ(0, e.Initialize());
    auto policy = e.policy();
    policy->connected.store(1);
    policy->conv_speech_state.store(c.speech);
    VadListenerImpl listener;
    listener.SetAudioEngine(e.audio().get());
    Deliver(&listener, c);
    // A marker command behind the report shows that everything before it was handled.
    listener.OnVoiceEnd(1, false);
    // A fake end posts nothing, so only the marker is due and the count to wait for is 1 instead
    // of 2.
    ASSERT_TRUE(scope.script->WaitCommands(c.what >= 0 ? 2 : 1, kWait));
    const auto commands = scope.script->Commands();
    if (c.what < 0) {
      ASSERT_EQ(1u, commands.size());
      continue;
    }
    // A fatal check, because commands[0] is read next. It also ends the whole test, so later table
    // rows do not run after a failure here.
    ASSERT_EQ(2u, commands.size());
    const AudioPathScript::Command& got = commands[0];
    EXPECT_EQ(c.what, got.what);
    EXPECT_EQ(c.param1, got.param1);
    EXPECT_EQ(c.param2, got.param2);
    EXPECT_EQ(c.param3, got.param3);
    EXPECT_EQ(c.param4, got.param4);
    EXPECT_EQ(0, got.len);
  }
}

struct GateCase {
  const char* name;
  int session_state;
  bool stopping;
  int connected;
  const char* flags;  // "(stopping) ... (disconnected)" part of the warning
};

TEST(VadListenerImplTest, StoppingOrOfflineDropsStartsAndTimeoutsButNotEnds) {
  // The first two rows leave both flags harmless, which shows that the session state alone is
  // enough to drop a report.
  const GateCase cases[] = {
      {"stopping state", convsdk::kStateConversationStopping, false, 1,
       "stopping flag(false) or disconnected flag(false)"},
      {"stopped state", convsdk::kStateConversationStopped, false, 1,
       "stopping flag(false) or disconnected flag(false)"},
      {"stopping flag", convsdk::kStateConversationStarted, true, 1,
       "stopping flag(true) or disconnected flag(false)"},
      {"disconnected", convsdk::kStateConversationStarted, false, 0,
       "stopping flag(false) or disconnected flag(true)"},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    AudioPathScope scope;
    ConvLogCollector logs;
    AudioPathEngine e(kDuplex);
    ASSERT_EQ(0, e.Initialize());
    auto policy = e.policy();
    policy->conv_session_state.store(c.session_state);
    policy->stopping_flag.store(c.stopping);
    policy->connected.store(c.connected);
    VadListenerImpl listener;
    listener.SetAudioEngine(e.audio().get());
    listener.OnVoiceStart(30, 40, false);
    listener.OnVoiceTimeout(30, 40);
    // The end goes last and still gets through, so its arrival also shows that the two reports
    // before it were dropped and not merely late.
    listener.OnVoiceEnd(50, false);
    ASSERT_TRUE(scope.script->WaitCommands(1, kWait));
    const auto commands = scope.script->Commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(convsdk::MSG_POLICY_CMD_VOICE_END, commands[0].what);
    // One warning for the start and one for the timeout; both use the same text, although it
    // speaks of a start.
    EXPECT_EQ(
        2, logs.Count(std::string("invalid state or ") + c.flags + ", skip this fake VAD start."));
  }
}

// A start carries the written total of the ring its pre-roll comes from at the moment of the
// decision, so a policy thread that runs late still measures the start back from there.
TEST(VadListenerImplTest, StartCarriesTheWrittenTotalOfItsPreRollRing) {
  struct StampCase {
    const char* name;
    bool kws_duplex;
    int speech;
    int64_t param5;  // 700: the "asr" ring; 300: the "kws" ring
  };
  const StampCase cases[] = {
      {"duplex", false, 0, 700},
      {"kws silent (the keyword ring)", true, 0, 300},
      {"kws asleep", true, 1, 700},
      {"kws awake", true, 2, 700},
      {"kws recognising (barge-in)", true, 4, 700},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    AudioPathScope scope;
    testing_support::ScopedFakeKws kws;
    AudioPathEngine e(c.kws_duplex ? kKwsDuplex : kDuplex);
    ASSERT_EQ(0, e.Initialize());
    auto policy = e.policy();
    policy->connected.store(1);
    policy->conv_speech_state.store(c.speech);
    auto rings = e.engine().GetAudioProcessHandler();
    ASSERT_TRUE(rings != nullptr);
    // 3200 bytes are 1600 samples of 16 bits, which is 100 ms at 16 kHz.
    const std::vector<uint8_t> block(3200, 0);  // 100 ms
    // Seven blocks make 700 ms here and three make 300 ms in the keyword ring. The unequal totals
    // let param5 reveal which ring was read.
    for (int ms = 0; ms < 700; ms += 100) {
      ASSERT_EQ(3200u, rings->asr_ring_buffer_.ringbufferWrite(block.data(), 3200, false));
    }
    for (int ms = 0; c.kws_duplex && ms < 300; ms += 100) {
      ASSERT_EQ(3200u, rings->kws_ring_buffer_.ringbufferWrite(block.data(), 3200, false));
    }
    VadListenerImpl listener;
    listener.SetAudioEngine(e.audio().get());
    listener.OnVoiceStart(25, 30, false);
    ASSERT_TRUE(scope.script->WaitCommands(1, kWait));
    const auto commands = scope.script->Commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(c.param5, commands[0].param5);
  }
}

TEST(VadListenerImplTest, LogLinesGiveSecondsAndTheSpeechState) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e(kDuplex);
  ASSERT_EQ(0, e.Initialize());
  e.policy()->connected.store(1);
  VadListenerImpl listener;
  listener.SetAudioEngine(e.audio().get());
  listener.OnVoiceStart(25, 30, true);
  // The null buffer works only as long as the listener logs the length without reading the data.
  listener.OnVoiceData(nullptr, 64);
  listener.OnVoiceDetected(12);
  EXPECT_TRUE(
      logs.Contains("voice start at 0.250000 s, total 0.300000 s, is_fake(true) when "
                    "SpeechSilent"));
  // Despite this wording, the posting table expects a fake start in duplex mode to be posted, with
  // param3 set to 1.
  EXPECT_TRUE(logs.Contains("skip this fake vad-start, occurs vad-stop."));
  EXPECT_TRUE(logs.Contains("voice data 64bytes"));
  EXPECT_TRUE(logs.Contains("voice detected at 0.120000 s"));
}

TEST(VadListenerImplTest, WithoutEngineNothingIsPosted) {
  ConvLogCollector logs;
  VadListenerImpl listener;
  listener.OnVoiceStart(1, 2, false);
  listener.OnVoiceTimeout(1, 2);
  listener.OnVoiceEnd(3, false);
  EXPECT_EQ(2, logs.Count("invalid state, handler is nullptr."));
  // An audio engine built on a null pointer: the listener now has an engine, yet a start must end
  // in the same warning as having none.
  convsdk::AudioEngine orphan(nullptr);
  listener.SetAudioEngine(&orphan);
  listener.OnVoiceStart(1, 2, false);
  EXPECT_EQ(3, logs.Count("invalid state, handler is nullptr."));
}

TEST(VadListenerImplTest, DetectorReportsInsideUpdateReachThePolicy) {
  AudioPathScope scope;
  testing_support::ScopedFakeVad vad;
  vad.probe->script.push_back({3, testing_support::FakeVadReport::kStart, 25, 30, false});
  vad.probe->script.push_back({6, testing_support::FakeVadReport::kEnd, 60, 0, false});
  // Unlike kDuplex, this leaves the detector settings out, so the built-in detector is not
  // switched off and the fake one can take its place.
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
  ASSERT_EQ(0, e.Initialize());
  e.policy()->connected.store(1);
  convsdk::EasyMessage msg;
  // Detection is started before any audio is pushed.
  ASSERT_EQ(0, e.audio()->HandleVadCmdStart(msg));
  // 160 samples of 16 bits fill the 320 bytes passed in each push.
  std::string pcm = testing_support::MakePcm(160);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(0, e.audio()->PushDataToVAD(reinterpret_cast<uint8_t*>(&pcm[0]), 320));
  }
  ASSERT_TRUE(scope.script->WaitCommands(2, kWait));
  const auto commands = scope.script->Commands();
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_VOICE_START, commands[0].what);
  // The scripted start of 25 becomes (25 - 10) * 10 = 150. The position comes from the script, not
  // from the audio, of which only 60 ms is fed.
  EXPECT_EQ(150, commands[0].param1);
  EXPECT_EQ(convsdk::MSG_POLICY_CMD_VOICE_END, commands[1].what);
  // The detector's result lists went back to it.
  EXPECT_EQ(2, vad.probe->journal.Count("ResultRelease:1"));
  // Six 10-ms frames of 160 samples.
  EXPECT_EQ(960u, vad.probe->SamplesFed());
}

}  // namespace
