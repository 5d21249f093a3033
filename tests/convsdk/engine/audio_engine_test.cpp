/*
 * Checks how the audio engine creates, starts, feeds, stops and tears down echo cancelling, speech
 * detection and keyword spotting. Tests build an AudioPathScope and any fakes first, then an
 * AudioPathEngine from a fragment of JSON configuration, initialise it and drive it through
 * audio(). Results are read from return codes, the policy's ready flags, collected logs and the
 * journals kept by the fakes' probes. Gates in the scope's script decide whether Start and Stop
 * reach the detector. The last two tests feed audio from a second thread while components are
 * re-created, so there the order of waits, re-creation and join matters.
 */
#include "convsdk/engine/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using convsdk::AudioEngine;
using convsdk::EasyMessage;
using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;
using testing_support::ScopedFakeAligner;
using testing_support::ScopedFakeKws;
using testing_support::ScopedFakeVad;

// Upper limit for each wait for frames in the two load tests. A worker that stops delivering then
// fails an assertion instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(10);

// Host-driven detection and pass-through echo cancelling: needs no on-device component.
const char* const kNoComponents =
    R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
    R"("enable_external_vad_module":true})";

TEST(AudioEngineTest, DefaultsFailWithTheDetectorsCodeUntilOneExists) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e("");
  // A zero here places the failure that follows in Initialize, where the components are created.
  ASSERT_EQ(0, e.FillResult());
  EXPECT_EQ(convsdk::kAudioEngineVadCreateFailed, e.Initialize());
  EXPECT_TRUE(logs.Contains("will create local VAD."));
  EXPECT_TRUE(logs.Contains("fail to initialize"));
  EXPECT_TRUE(logs.Contains("VAD create failed."));
}

// Detection is left to the host, so the echo canceller, on by default, is the component whose
// creation fails, and Initialize hands its code back.
TEST(AudioEngineTest, InternalEchoCancellingWithoutFrontEndFailsInit) {
  testing_support::ScopedNoFrontEnd no_front_end;
  AudioPathScope scope;
  AudioPathEngine e(R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":true})");
  EXPECT_EQ(kAecAlignerUnavailable, e.Initialize());
}

// The engine's own echo canceller (no fake installed): its model must be in the workspace and
// the microphone at 16000 Hz.
constexpr const char* kHostVad =
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
    R"("enable_external_vad_module":true})";

TEST(AudioEngineTest, OwnEchoCancellerNeedsItsModel) {
  AudioPathScope scope;
  ConvLogCollector logs;
  testing_support::TempDir workspace;
  // The configuration is passed as the members of a JSON object without the outer braces, so
  // pieces are joined with a leading comma. A workspace of /tmp/x adds ,"workspace":"/tmp/x" after
  // the detection attributes.
  AudioPathEngine e(std::string(kHostVad) + R"(,"workspace":")" + workspace.path() + R"(")");
  EXPECT_EQ(-1, e.Initialize());
  // The workspace exists but is empty. The absent model has to be reported exactly once at error
  // level with its full path, while the caller only sees -1.
  EXPECT_EQ(1, logs.Count('E', workspace.path() + "/mindaes.bin")) << logs.All();
  EXPECT_TRUE(logs.Contains("fe_init failed!"));
  EXPECT_TRUE(logs.Contains("create aec engine failed:-1."));
}

TEST(AudioEngineTest, OwnEchoCancellerRunsWithTheBuiltModel) {
  testing_support::TempDir workspace;
  std::ifstream model(std::string(VERITALK_TEST_RESOURCES) + "/mindaes.bin", std::ios::binary);
  ASSERT_TRUE(model.is_open());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the whole model is on disk before an engine opens it. The workspace is declared
  // outside both blocks below because each of their engines reads this copy.
  std::ofstream(workspace.File("mindaes.bin"), std::ios::binary) << model.rdbuf();
  {
    AudioPathScope scope;
    AudioPathEngine e(std::string(kHostVad) + R"(,"workspace":")" + workspace.path() + R"(")");
    ASSERT_EQ(0, e.Initialize());
    EXPECT_TRUE(e.policy()->aec_ready.load());
  }
  {
    // A 48 kHz microphone is refused with the rate named.
    AudioPathScope scope;
    ConvLogCollector logs;
    AudioPathEngine e(std::string(kHostVad) + R"(,"workspace":")" + workspace.path() +
                      R"(","upstream":{"type":"AudioOnly","audio_format":"pcm","sample_rate":48000})");
    // The model is present this time, so the microphone rate of 48000 instead of 16000 is what
    // makes creation fail.
    EXPECT_EQ(-1, e.Initialize());
    EXPECT_TRUE(logs.Contains("not 48000 Hz")) << logs.All();
  }
}

TEST(AudioEngineTest, PassThroughNeedsNoComponent) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e(kNoComponents);
  ASSERT_EQ(0, e.Initialize());
  auto policy = e.policy();
  // Switching the echo cancelling module off does not leave the engine without a canceller: one is
  // still created with aec(false), is marked ready and passes audio through. Detection differs, as
  // with its module off no local detector exists at all.
  EXPECT_TRUE(policy->aec_ready.load());
  EXPECT_FALSE(policy->vad_ready.load());
  EXPECT_FALSE(policy->kws_ready.load());
  EXPECT_TRUE(e.audio()->HasAec());
  EXPECT_FALSE(e.audio()->HasVad());
  EXPECT_TRUE(logs.Contains("disable VAD and enable external-VAD, will not create local VAD."));
  EXPECT_TRUE(logs.Contains("create aec engine with aec(false) mic_sr(16000) ref_sr(48000)"));
}

TEST(AudioEngineTest, ExternalDetectorMeansNoLocalOne) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                    R"("voice_activity_detection_attributes":{"enable_vad_module":true,)"
                    R"("enable_external_vad_module":true})");
  ASSERT_EQ(0, e.Initialize());
  // A fake detector is installed and the local module is enabled, so a creation would succeed and
  // be journalled. The zero shows that the external setting wins when both are true.
  EXPECT_EQ(0, vad.probe->journal.Count("Create"));
  EXPECT_FALSE(e.policy()->vad_ready.load());
  // A gate that allowed it anyway gets 113 from the detector start, which Start returns.
  scope.script->SetGate("StartVadEngine", true);
  EXPECT_EQ(convsdk::kAudioEngineVadState, e.audio()->Start());
}

TEST(AudioEngineTest, ComponentsAreCreatedAndConfigured) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  ScopedFakeAligner aligner;
  testing_support::TempDir workspace;
  AudioPathEngine e(R"("workspace":")" + workspace.path() + R"(")");
  ASSERT_EQ(0, e.Initialize());
  auto policy = e.policy();
  EXPECT_TRUE(policy->vad_ready.load());
  EXPECT_TRUE(policy->aec_ready.load());
  // Both model and detector files are looked up directly under the configured workspace, so
  // changing either file name also changes what a deployment must place there.
  EXPECT_EQ(workspace.path() + "/ol_cei.json", vad.probe->cfg_path);
  EXPECT_EQ(workspace.path(), vad.probe->work_dir);
  EXPECT_FALSE(vad.probe->timeout_callbacks);  // only keyword duplex reports timeouts apart
  EXPECT_EQ("false", vad.probe->Param("vad_param_is_input_debug_enable"));
  // Without configured timeouts both limits are 4 * 60 * 60 * 1000 = 14400000 milliseconds. The
  // probe keeps parameters as text, hence the string comparison.
  EXPECT_EQ("14400000", vad.probe->Param("vad_param_front_timeout_interval"));
  EXPECT_EQ("14400000", vad.probe->Param("vad_param_tail_timeout_interval"));
  EXPECT_EQ(1, aligner.probe->journal.Count("Create"));
  // The probe's two configuration copies are read under its mutex. As the last local the lock is
  // released first, before the engine is destroyed and its teardown uses the probe again.
  std::lock_guard<std::mutex> lock(aligner.probe->mutex);
  EXPECT_EQ(workspace.path() + "/mindaes.bin", aligner.probe->last_fe.aes_model_file);
  EXPECT_EQ(200, aligner.probe->last_al.tolerate_delay_ms);
}

TEST(AudioEngineTest, RefusedTailTimeoutFailsCreation) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  // The refusals have to be in place before Initialize, because the timeouts are set while the
  // detector is being created. The detector's own code comes back, not the general
  // kAudioEngineVadCreateFailed.
  vad.probe->param_results["vad_param_tail_timeout_interval"] = convsdk::kVadInvalidParam;
  vad.probe->param_results["vad_param_front_timeout_interval"] = convsdk::kVadInvalidParam;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
  EXPECT_EQ(convsdk::kVadInvalidParam, e.Initialize());
}

TEST(AudioEngineTest, InvalidDataIsRefusedWithoutTouchingTheAdapter) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e(kNoComponents);
  ASSERT_EQ(0, e.Initialize());
  auto audio = e.audio();
  const uint8_t byte = 1;
  // Bad input is dropped with a log line and reported as success. The two calls cover the two ways
  // to be invalid, a null pointer with a length of 10 and a real pointer with a length of 0, which
  // gives the count of 2 below.
  EXPECT_EQ(0, audio->UpdateAudioData(nullptr, 10, 0, nullptr, 10, 0, AudioEngine::kWorkNone));
  EXPECT_EQ(0, audio->UpdateAudioData(&byte, 0, 0, &byte, 0, 0, AudioEngine::kWorkNone));
  EXPECT_EQ(2, logs.Count("invalid data into UpdateAudioData"));
}

TEST(AudioEngineTest, MissingComponentsGiveTheirCodes) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e(kNoComponents);
  ASSERT_EQ(0, e.Initialize());
  auto audio = e.audio();
  EasyMessage msg;
  EXPECT_EQ(convsdk::kAudioEngineVadState, audio->HandleVadCmdStart(msg));
  EXPECT_EQ(convsdk::kAudioEngineVadState, audio->HandleVadCmdStop(msg));
  EXPECT_EQ(convsdk::kAudioEngineVadState, audio->HandleVadCmdDestroy(msg));
  // This query returns a bool and has no way to carry a code, so an absent detector reads as no
  // restart needed.
  EXPECT_FALSE(audio->HandleVadCmdNeedRestart(msg));
  EXPECT_EQ(convsdk::kAudioEngineKwsState, audio->HandleKwsCmdStart(msg));
  EXPECT_EQ(convsdk::kAudioEngineKwsState, audio->HandleKwsCmdStop(msg));
  EXPECT_EQ(convsdk::kAudioEngineKwsState, audio->HandleKwsCmdDestroy(msg));
  EXPECT_EQ(convsdk::kAudioEngineKeywordsRefused, audio->SetKeywords("{}"));
  EXPECT_EQ("", audio->GetKeywords());
  EXPECT_TRUE(logs.Contains("VAD has destroyed."));
  EXPECT_TRUE(logs.Contains("KWS has destroyed."));
  // The pass-through canceller still exists up to this point, so it has to be destroyed before its
  // missing-component codes can be seen. Afterwards a reset and incoming audio give
  // kAudioEngineNoAec, while applying the scale and announcing the player's start are accepted as
  // having nothing to do.
  ASSERT_EQ(0, audio->HandleAecCmdDestroy(msg));
  EXPECT_EQ(convsdk::kAudioEngineNoAec, audio->HandleAecCmdReset(msg));
  EXPECT_EQ(0, audio->AecApplyScale());
  EXPECT_EQ(0, audio->HandleAecCmdPlayerStart(msg));
  // The frame must be valid, with a real pointer and a length above 0. A null one would be dropped
  // earlier as invalid data and return 0, hiding the code for the missing canceller.
  const uint8_t frame[4] = {1, 2, 3, 4};
  EXPECT_EQ(convsdk::kAudioEngineNoAec,
            audio->UpdateAudioData(frame, 4, 0, nullptr, 0, 0, AudioEngine::kWorkNone));
  EXPECT_TRUE(logs.Contains("AEC has destroyed."));
}

TEST(AudioEngineTest, DetectorRoundFollowsTheGatesAndTheSpeechState) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  ScopedFakeKws kws;  // keyword duplex spots keywords by default
  AudioPathEngine e(R"("mode":"kws_duplex",)"
                    R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                    R"("key_words_spotting_attributes":{"vad_asleep_tail_timeout":2000})");
  ASSERT_EQ(0, e.Initialize());
  EXPECT_TRUE(vad.probe->timeout_callbacks);
  auto policy = e.policy();
  // The state has to be stored before the start command, which reads it to choose the round's
  // parameters. A silent dialog in keyword duplex gets the asleep tail timeout of 2000, end
  // detection and the asleep stage, in place of the values set at creation.
  policy->conv_speech_state.store(convsdk::kSpeechSilent);
  vad.probe->journal.Clear();
  EasyMessage msg;
  ASSERT_EQ(0, e.audio()->HandleVadCmdStart(msg));
  EXPECT_EQ("2000", vad.probe->Param("vad_param_tail_timeout_interval"));
  EXPECT_EQ("14400000", vad.probe->Param("vad_param_front_timeout_interval"));
  EXPECT_EQ("true", vad.probe->Param("vad_param_is_detect_end"));
  EXPECT_EQ("asleep", vad.probe->Param("vad_param_work_stage"));
  EXPECT_EQ(1, vad.probe->journal.Count("Start:"));
}

struct SpeechCase {
  // One row of the table: the speech state stored in the policy, then the parameter texts expected
  // after a round starts in it. A false tail_set means that the round leaves the tail timeout
  // alone.
  int speech;
  const char* detect_end;
  const char* front;
  bool tail_set;
};

// Only the silent state detects the end of speech and sets a tail timeout. The two awake states
// take their front timeout from vad_awake_front_timeout, 7000 here, and the other three use
// 14400000. Each row builds its own engine and detector, so no parameter carries over from the row
// before.
TEST(AudioEngineTest, KeywordDuplexRoundParametersTable) {
  const SpeechCase cases[] = {
      {convsdk::kSpeechSilent, "true", "14400000", true},
      {convsdk::kSpeechKwsAsleep, "false", "14400000", false},
      {convsdk::kSpeechKwsAwake, "false", "7000", false},
      {convsdk::kSpeechKwsAwakeNew, "false", "7000", false},
      {convsdk::kSpeechRecognition, "false", "14400000", false},
  };
  for (const SpeechCase& c : cases) {
    AudioPathScope scope;
    ScopedFakeVad vad;
    ScopedFakeKws kws;
    AudioPathEngine e(R"("mode":"kws_duplex",)"
                      R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                      R"("key_words_spotting_attributes":{"vad_asleep_tail_timeout":2000,)"
                      R"("vad_awake_front_timeout":7000})");
    ASSERT_EQ(0, e.Initialize());
    // Creation set both timeouts to four hours; forget them to see what the round sets.
    {
      std::lock_guard<std::mutex> lock(vad.probe->mutex);
      vad.probe->params.clear();
    }
    e.policy()->conv_speech_state.store(c.speech);
    EasyMessage msg;
    ASSERT_EQ(0, e.audio()->HandleVadCmdStart(msg)) << c.speech;
    EXPECT_EQ(c.detect_end, vad.probe->Param("vad_param_is_detect_end")) << c.speech;
    EXPECT_EQ(c.front, vad.probe->Param("vad_param_front_timeout_interval")) << c.speech;
    // The probe answers "<unset>" for a parameter that was not set since the map was cleared,
    // which tells a skipped tail timeout from one set again to the same value.
    EXPECT_EQ(c.tail_set ? "2000" : "<unset>", vad.probe->Param("vad_param_tail_timeout_interval"))
        << c.speech;
  }
}

// A duplex engine on a fake detector, without echo cancelling.
struct FakeDetectorEngine {
  // The order of the members matters: the scope, the fake detector and the log collector exist
  // before the engine is built and outlive it, since members are destroyed in reverse.
  AudioPathScope scope;
  ScopedFakeVad vad;
  ConvLogCollector logs;
  AudioPathEngine e{R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false})"};
};

TEST(AudioEngineTest, StartStopAndRestartFollowTheGates) {
  FakeDetectorEngine f;
  AudioPathScope& scope = f.scope;
  ScopedFakeVad& vad = f.vad;
  ConvLogCollector& logs = f.logs;
  ASSERT_EQ(0, f.e.Initialize());
  auto audio = f.e.audio();
  vad.probe->journal.Clear();
  EXPECT_EQ(0, audio->Start());  // gates closed: only the adapter is reset
  EXPECT_EQ(0, vad.probe->journal.Count("Start:"));
  scope.script->SetGate("StartVadEngine", true);
  EXPECT_EQ(0, audio->Start());
  EXPECT_EQ(1, vad.probe->journal.Count("Start:"));
  // A closed stop gate is not an error. Stop returns 0 and logs the refusal, and the round goes on
  // until the gate is opened.
  EXPECT_EQ(0, audio->Stop());
  EXPECT_TRUE(logs.Contains("reject stop VAD engine."));
  scope.script->SetGate("StopVadEngine", true);
  EXPECT_EQ(0, audio->Stop());
  // Count has to match from the start of an entry: the journal also holds two SetStoppingFlag
  // entries, which contain the same letters, and the expected count is still 1.
  EXPECT_EQ(1, vad.probe->journal.Count("Stop"));
  // Count cannot show order, so the last four entries are compared as a sequence. The flag is
  // raised before Finish, which flushes the round, and lowered only after Stop, so that the next
  // round reports again.
  const auto entries = vad.probe->journal.Entries();
  // The round is flushed while reports are dropped.
  std::vector<std::string> tail(entries.end() - 4, entries.end());
  EXPECT_EQ((std::vector<std::string>{"SetStoppingFlag:1", "Finish", "Stop", "SetStoppingFlag:0"}),
            tail);

  vad.probe->need_restart = false;
  // With false the detector's need_restart decides, and it says no, so the count of starts stays
  // at 1. With true the restart happens regardless and the count becomes 2.
  EXPECT_EQ(0, audio->VadRestart(false));
  EXPECT_TRUE(logs.Contains("skip VAD restart."));
  EXPECT_EQ(1, vad.probe->journal.Count("Start:"));
  EXPECT_EQ(0, audio->VadRestart(true));
  EXPECT_EQ(2, vad.probe->journal.Count("Start:"));
}

// A dialog's start asks for a detection round twice: the first Listening restarts the
// detector and the engine starts it, in either order. Either way one round runs, no stop
// reaches a detector without a round and no start one that has one: those are the detector's
// warnings for a caller out of step.
TEST(AudioEngineTest, TheDialogsStartRunsOneRoundInEitherOrder) {
  // With the restart first, it begins the round and Start finds one running, so there is 1 start
  // and no stop. With Start first, the restart ends that round and begins another, which gives 2
  // starts and 1 stop.
  const struct {
    const char* name;
    bool restart_first;
    int starts;
    int stops;
  } cases[] = {
      {"Listening first", true, 1, 0},
      {"engine first", false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDetectorEngine f;
    ScopedFakeVad& vad = f.vad;
    ConvLogCollector& logs = f.logs;
    ASSERT_EQ(0, f.e.Initialize());
    auto audio = f.e.audio();
    f.scope.script->SetGate("StartVadEngine", true);
    vad.probe->need_restart = true;  // no round yet
    vad.probe->journal.Clear();
    logs.Clear();  // the harness's sparse configuration warns at set-up
    if (c.restart_first) {
      EXPECT_EQ(0, audio->VadRestart(false));
      EXPECT_EQ(0, audio->Start());
    } else {
      EXPECT_EQ(0, audio->Start());
      EXPECT_EQ(0, audio->VadRestart(false));
    }
    EXPECT_EQ(c.starts, vad.probe->journal.Count("Start:"));
    EXPECT_EQ(c.stops, vad.probe->journal.Count("Stop"));
    EXPECT_EQ(c.stops, vad.probe->journal.Count("Finish"));
    // The round is running: audio reaches it.
    std::string pcm = testing_support::MakePcm(160);
    // MakePcm counts 16-bit samples, so 160 of them are the 320 bytes pushed here.
    EXPECT_EQ(0, audio->PushDataToVAD(reinterpret_cast<uint8_t*>(&pcm[0]), 320));
    // The teardown's stop ends it once; a second stop finds nothing to end.
    f.scope.script->SetGate("StopVadEngine", true);
    EXPECT_EQ(0, audio->Stop());
    EXPECT_EQ(0, audio->StopVad());
    // One stop is added to those of the start phase, so the second row expects 1 + 1 = 2. The
    // StopVad after Stop must not add a third.
    EXPECT_EQ(c.stops + 1, vad.probe->journal.Count("Stop"));
    EXPECT_EQ(0, logs.Count('W', "")) << logs.All();
    EXPECT_EQ(0, logs.Count('E', "")) << logs.All();
  }
}

TEST(AudioEngineTest, DetectorStartFailureIsReturnedByStart) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  vad.probe->start_result = convsdk::kVadInvalidState;
  ConvLogCollector logs;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
  ASSERT_EQ(0, e.Initialize());
  // With the gate closed Start would return 0 without reaching the detector, so the gate has to be
  // open for start_result to come back.
  scope.script->SetGate("StartVadEngine", true);
  EXPECT_EQ(convsdk::kVadInvalidState, e.audio()->Start());
  EXPECT_TRUE(logs.Contains("vad start failed with ret:113."));
}

// A keyword-duplex engine with a fake spotter and the keyword ring in reach.
class KeywordEngineTest : public ::testing::Test {
 protected:
  // The engine is built here and not in a constructor because ASSERT macros need a function
  // returning void. If one fails, the test body is skipped, so the tests can rely on an
  // initialised engine that has a spotter.
  void SetUp() override {
    e_.reset(new AudioPathEngine(
        R"("mode":"kws_duplex",)"
        R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
        R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
        R"("enable_external_vad_module":true},)"
        R"("key_words_spotting_attributes":{"enable_kws_module":true,)"
        R"("word_list":[{"name":"ni hao","type":"wakeup","activation":true,"threshold":0.5}]})"));
    ASSERT_EQ(0, e_->Initialize());
    ASSERT_TRUE(e_->audio()->HasKws());
  }
  // Ends the engine and its threads while the fakes, the scope and the log collector are still
  // alive.
  void TearDown() override { e_.reset(); }

  // Holds `held` (1000 bytes) in the keyword ring as the sleeping dialog does, then routes
  // `fresh` (320 bytes) to the spotter; the push's result.
  int HoldAndPush(std::string* held, std::string* fresh) {
    *held = testing_support::MakePcm(500, 3, 5);
    *fresh = testing_support::MakePcm(160, 9, 1);
    // 500 samples make 1000 bytes, and the ring must report all of them as written. A short write
    // would upset the fill levels and step sizes that the callers check.
    EXPECT_EQ(1000u, e_->handler()->kws_ring_buffer_.ringbufferWrite(
                         reinterpret_cast<const uint8_t*>(held->data()), 1000, false));
    return e_->audio()->PushDataToKWS(reinterpret_cast<uint8_t*>(&(*fresh)[0]), 320);
  }

  AudioPathScope scope_;
  ScopedFakeKws kws_;
  // Declared before the engine: its threads log until the engine is gone.
  ConvLogCollector logs_;
  std::unique_ptr<AudioPathEngine> e_;
};

// The ring is drained in steps of 640 bytes. Of the 1000 held, one step is fed and 1000 - 640 =
// 360 are too few for another, so they stay. The fresh 320 bytes then go to the spotter directly,
// without passing through the ring.
TEST_F(KeywordEngineTest, RingDrainFeedsWholeStepsAndKeepsTheRest) {
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
  std::string held, fresh;
  EXPECT_EQ(0, HoldAndPush(&held, &fresh));
  EXPECT_EQ((std::vector<size_t>{640, 320}), kws_.probe->UpdateSizes());
  EXPECT_EQ(held.substr(0, 640) + fresh, kws_.probe->Fed());
  EXPECT_EQ(360, e_->handler()->kws_ring_buffer_.ringbufferGetFilledLocked());
}

TEST_F(KeywordEngineTest, SpotterFailureGives177) {
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
  // The spotter's own code is not passed on: whoever pushes audio sees the engine's
  // kAudioEngineKwsUpdateFailed. A failed detector start, by contrast, returns the detector's code
  // unchanged.
  kws_.probe->update_result = vkssdk::kKwsRecognizerFailed;
  std::string fresh = testing_support::MakePcm(160);
  EXPECT_EQ(convsdk::kAudioEngineKwsUpdateFailed,
            e_->audio()->PushDataToKWS(reinterpret_cast<uint8_t*>(&fresh[0]), 320));
}

TEST_F(KeywordEngineTest, StartSetsTheConfiguredKeywords) {
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
  // The configured list reaches the spotter in two calls, as parameters and as customized
  // keywords, and both belong to starting. Stopping unloads the grammar between Finish and Stop,
  // so every start has to supply the words again.
  EXPECT_EQ(1, kws_.probe->journal.Count("SetKeywordsParams:{\"word_list\":[{"));
  EXPECT_EQ(1, kws_.probe->journal.Count("SetCustomizedKeywords:0:"));
  EXPECT_EQ(1, kws_.probe->journal.Count("Start:"));
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStop(msg));
  const auto entries = kws_.probe->journal.Entries();
  std::vector<std::string> tail(entries.end() - 3, entries.end());
  EXPECT_EQ((std::vector<std::string>{"Finish", "UnLoadGrammar:2", "Stop"}), tail);
}

// The wake-up stops the spotter twice: the second stop finds it loaded but not listening and
// neither finishes nor stops it again, quietly.
TEST_F(KeywordEngineTest, StoppingAStoppedSpotterIsQuiet) {
  ConvLogCollector& logs = logs_;
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStop(msg));
  kws_.probe->journal.Clear();
  logs.Clear();
  EXPECT_EQ(0, e_->audio()->HandleKwsCmdStop(msg));
  EXPECT_EQ(0, e_->audio()->StopKws());
  EXPECT_EQ(0, kws_.probe->journal.Count("Finish"));
  EXPECT_EQ(0, kws_.probe->journal.Count("Stop"));
  // Only Finish and Stop are skipped for a spotter that is not listening. The grammar is still
  // unloaded on each call, once for HandleKwsCmdStop and once for StopKws.
  EXPECT_EQ(2, kws_.probe->journal.Count("UnLoadGrammar:2"));
  EXPECT_EQ(0, logs.Count('W', "")) << logs.All();
  EXPECT_EQ(0, logs.Count('E', "")) << logs.All();
}

// The wake-up stops the spotter on the policy thread while the echo canceller's worker may
// still route frames to it: a stopped spotter is not fed, and the held audio stays held.
TEST_F(KeywordEngineTest, AStoppedSpotterTakesNoAudio) {
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStop(msg));
  logs_.Clear();
  std::string held, fresh;
  // The push reports success although nothing is fed. The fresh 320 bytes are not added to the
  // ring either, as its level stays at the 1000 held.
  EXPECT_EQ(0, HoldAndPush(&held, &fresh));
  EXPECT_TRUE(kws_.probe->UpdateSizes().empty());
  EXPECT_EQ(1000, e_->handler()->kws_ring_buffer_.ringbufferGetFilledLocked());
  EXPECT_EQ(0, logs_.Count('W', "")) << logs_.All();
  EXPECT_EQ(0, logs_.Count('E', "")) << logs_.All();
}

TEST_F(KeywordEngineTest, KeywordSummaryLosesWhiteSpace) {
  {
    std::lock_guard<std::mutex> lock(kws_.probe->mutex);
    kws_.probe->keywords_json =
        R"({"word_list":[{"name":" ni hao xiao zhi ","type":"wakeup","activation":true,)"
        R"("threshold":0.3},{"name":"stop","type":"action"}],"other":1})";
  }
  // The summary keeps only activation, name and type for each word; the threshold and the outer
  // "other" member are dropped. Spaces go from inside the name as well as its ends, and a word
  // without an activation gets null, as "stop" does here.
  EXPECT_EQ(R"({"word_list":[{"activation":true,"name":"nihaoxiaozhi","type":"wakeup"},)"
            R"({"activation":null,"name":"stop","type":"action"}]})",
            e_->audio()->GetKeywords());
  // A text that does not parse keeps the previous summary.
  {
    std::lock_guard<std::mutex> lock(kws_.probe->mutex);
    kws_.probe->keywords_json = "not json";
  }
  EXPECT_NE(std::string::npos, e_->audio()->GetKeywords().find("nihaoxiaozhi"));
}

TEST_F(KeywordEngineTest, RefusedKeywordsLeaveSpottingStopped) {
  ConvLogCollector& logs = logs_;
  EasyMessage msg;
  ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));  // a listening spotter is stopped first
  kws_.probe->journal.Clear();
  kws_.probe->set_keywords_result = vkssdk::kKwsInvalidState;
  // SetKeywords stops a listening spotter before it offers the new list, and starts it again only
  // if the list is accepted. A refusal therefore leaves spotting off, and the old words do not
  // resume.
  EXPECT_EQ(convsdk::kAudioEngineKeywordsRefused, e_->audio()->SetKeywords(R"({"word_list":[]})"));
  EXPECT_EQ(1, kws_.probe->journal.Count("Stop"));
  EXPECT_EQ(0, kws_.probe->journal.Count("Start:"));
  EXPECT_TRUE(logs.Contains("failed with:106."));

  // A list whose grammar does not compile (a word outside the lexicon) is refused as well.
  kws_.probe->set_keywords_result = 0;
  // The first of the two calls now succeeds and the second fails, so this covers a refusal halfway
  // through. It gives the same result code, and only the log tells the two apart by the spotter's
  // own number.
  kws_.probe->customized_result = 9;
  EXPECT_EQ(convsdk::kAudioEngineKeywordsRefused, e_->audio()->SetKeywords(R"({"word_list":[]})"));
  EXPECT_EQ(0, kws_.probe->journal.Count("Start:"));
  EXPECT_TRUE(logs.Contains("Set custom keywords list({\"word_list\":[]}) failed with:9."));

  kws_.probe->customized_result = 0;
  // An accepted list starts the spotter by itself, even though the two refusals left it stopped.
  // No separate start command is needed.
  EXPECT_EQ(0, e_->audio()->SetKeywords(R"({"word_list":[]})"));
  EXPECT_EQ(1, kws_.probe->journal.Count("Start:"));
}

TEST(AudioEngineTest, UninitializeDestroysEverything) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  ScopedFakeAligner aligner;
  AudioPathEngine e("");
  ASSERT_EQ(0, e.Initialize());
  ASSERT_EQ(1, aligner.probe->live_workers.load());
  auto audio = e.audio();
  EXPECT_EQ(0, audio->Uninitialize());
  EXPECT_FALSE(audio->HasVad());
  EXPECT_FALSE(audio->HasAec());
  // Reading 0 immediately after Uninitialize returns means that the worker has already ended by
  // then, not that it will end some time later.
  EXPECT_EQ(0, aligner.probe->live_workers.load());
  EXPECT_EQ(1, vad.probe->journal.Count("Release"));
  // Reinitialize makes them again.
  EXPECT_EQ(0, audio->Reinitialize(e.engine().GetEngineListener()));
  EXPECT_TRUE(audio->HasVad());
  EXPECT_EQ(1, aligner.probe->live_workers.load());
}

// The aligner's worker is joined before anything it reads changes: re-creating the
// components while frames flow through the worker into detector and send path is clean.
TEST(AudioEngineTest, ReinitializeUnderLoadIsClean) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  ScopedFakeAligner aligner;
  AudioPathEngine e("");
  ASSERT_EQ(0, e.Initialize());
  scope.script->OpenAll(true);
  auto policy = e.policy();
  // Together with the opened gates, this state and the sending flag let frames through to the send
  // path, which the check on the script's frames at the end depends on.
  policy->conv_session_state.store(convsdk::kStateSentenceBegin);
  policy->qsp_sending_flag.store(true);
  auto audio = e.audio();
  EasyMessage msg;
  ASSERT_EQ(0, audio->HandleVadCmdStart(msg));
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    // 320 samples at 16000 Hz and 960 at 48000 Hz both last 20 ms, so microphone and reference
    // stay in step. In bytes they are the 640 and 1920 passed below.
    const std::string frame = testing_support::MakePcm(320);
    const std::string ref = testing_support::MakePcm(960, 3, 2);
    while (!stop.load()) {
      (void)audio->UpdateAudioData(reinterpret_cast<const uint8_t*>(frame.data()), 640, 0,
                                   reinterpret_cast<const uint8_t*>(ref.data()), 1920, 0,
                                   AudioEngine::kWorkAecVad);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 10; ++round) {
    // The count is taken first and four more frames are awaited, so each round proves that the
    // current worker is processing before it is replaced. Without the wait the loop could
    // re-create idle components and test nothing.
    const int frames = aligner.probe->FramesProcessed();
    ASSERT_TRUE(aligner.probe->WaitFrames(frames + 4, kWait));
    ASSERT_EQ(0, audio->Reinitialize(e.engine().GetEngineListener()));
    // Reinitialize makes a new detector, which has no round running. It needs its own start before
    // it takes audio again.
    ASSERT_EQ(0, audio->HandleVadCmdStart(msg));
    EXPECT_EQ(1, aligner.probe->live_workers.load());
  }
  stop.store(true);
  // The pusher uses the audio object, the stop flag and the policy's engine by reference or shared
  // state, so it has to end before the results are read and the locals go away.
  pusher.join();
  EXPECT_GT(scope.script->Frames().size(), 0u);
  EXPECT_GT(vad.probe->SamplesFed(), 0u);
}

// The engine's own echo canceller (the real aligner and worker, the built model) is made
// again while its worker's callbacks run the send path: the old worker is joined before the
// new one starts, frames keep flowing, nothing races (run under TSan).
TEST(AudioEngineTest, RecreatingTheOwnEchoCancellerUnderLoadIsClean) {
  testing_support::TempDir workspace;
  std::ifstream model(std::string(VERITALK_TEST_RESOURCES) + "/mindaes.bin", std::ios::binary);
  ASSERT_TRUE(model.is_open());
  std::ofstream(workspace.File("mindaes.bin"), std::ios::binary) << model.rdbuf();
  AudioPathScope scope;
  AudioPathEngine e(std::string(kHostVad) + R"(,"workspace":")" + workspace.path() + R"(")");
  ASSERT_EQ(0, e.Initialize());
  scope.script->OpenAll(true);
  auto policy = e.policy();
  policy->conv_session_state.store(convsdk::kStateSentenceBegin);
  policy->qsp_sending_flag.store(true);
  auto audio = e.audio();
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    const std::string frame = testing_support::MakePcm(160);
    const std::string ref = testing_support::MakePcm(480, 3, 2);
    while (!stop.load()) {
      (void)audio->UpdateAudioData(reinterpret_cast<const uint8_t*>(frame.data()), 320, 0,
                                   reinterpret_cast<const uint8_t*>(ref.data()), 960, 0,
                                   AudioEngine::kWorkAecVad);
      // Each push carries 10 ms of audio, so a pause of at least 1 ms keeps the load well above
      // real time without a busy loop flooding the real canceller.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EasyMessage create;
  create.param1 = 1;
  // These are the same rates that the pass-through test sees logged as mic_sr and ref_sr. They fit
  // the pushed frames: 160 samples at 16000 Hz and 480 at 48000 Hz are both 10 ms.
  create.param2 = 16000;
  create.param3 = 48000;
  for (int round = 0; round < 6; ++round) {
    // Three frames beyond the current count must reach the send path in each round, so the
    // canceller made in the round before has to deliver before it is replaced. The create command
    // is sent without a destroy, as it replaces a canceller that is still running.
    const size_t sent = scope.script->Frames().size();
    ASSERT_TRUE(scope.script->WaitFrames(sent + 3, kWait)) << "round " << round;
    ASSERT_EQ(0, audio->HandleAecCmdCreate(create)) << "round " << round;
  }
  stop.store(true);
  pusher.join();
  EXPECT_TRUE(audio->HasAec());
}

}  // namespace
