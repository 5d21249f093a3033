/*
 * Tests the voice activity engine that VksVad::Create builds from an option file and a network
 * model file. A test typically writes an option file with WriteCfg or uses the stock one from
 * Cfg(), creates an engine, checks its settings, log lines or detected speech starts, and destroys
 * it. Loaded models are kept in a process-wide cache behind VksVadImpl::Instance(), so tests share
 * that state and must not assume it starts empty. A ConvLogCollector has to exist before the call
 * whose log lines are to be checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vadx_options.h"
#include "common/engine_core/vad/vks_vad.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "vad_test_util.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::TempDir;
using vad_test::Cfg;
using vad_test::Fixture;

// Both streams close when the function returns, so the copy is complete on disk before a caller
// passes the path to Create. A source that can't be opened leaves an empty target file and no
// error.
void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// Puts extra directly after the last byte of the stock option file, so each option in extra brings
// its own newline. Writing to a name already used replaces the earlier file. If the stock file
// can't be read, the stream insertion sets failbit on out and extra is not written either.
std::string WriteCfg(const TempDir& dir, const std::string& name, const std::string& extra) {
  const std::string path = dir.File(name);
  std::ifstream in(Cfg());
  std::ofstream out(path);
  out << in.rdbuf() << extra;
  return path;
}

// Runs one whole utterance through the engine and returns how many real voice starts it reported.
// The callback is registered before BeginUtterance so that it is in place for the whole utterance.
int StartsOnTone(VksVad* vad) {
  struct Count {
    int n = 0;
    // Static, so that it can be passed as a plain function pointer; the counter comes back through
    // u. Starts flagged as fake are left out of the count.
    static void On(void* u, int, bool fake) {
      if (!fake) ++static_cast<Count*>(u)->n;
    }
  } count;
  vad->SetVoiceStartWithSignCallback(&Count::On, &count);
  vad->BeginUtterance();
  const std::vector<short> x = vad_test::ToneAudio(32000, {{8000, 32000}});
  // The length is in bytes, two for each 16-bit sample: 32000 samples would be passed as 64000.
  vad->SetData(x.data(), static_cast<int>(2 * x.size()));
  vad->DoDetect(true);
  return count.n;
}

TEST(VksVadFactoryTest, AModelPathLoadsOnceAndOutlivesItsFile) {
  TempDir dir;
  const std::string model = dir.File("m.bin");
  CopyFile(Fixture("energy.bin"), model);
  // Other tests in this process may already have filled the cache, so the checks compare with this
  // baseline instead of a fixed number.
  const size_t before = VksVadImpl::Instance()->CachedModelCount();
  VksVad* a = VksVad::Create(Cfg().c_str(), model.c_str());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(before + 1, VksVadImpl::Instance()->CachedModelCount());
  // With the file gone, the second Create can succeed only from the model held in memory, and the
  // count must not rise again.
  std::remove(model.c_str());
  VksVad* b = VksVad::Create(Cfg().c_str(), model.c_str());
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(before + 1, VksVadImpl::Instance()->CachedModelCount());
  // The first engine goes before the second one runs, which shows that the shared model does not
  // depend on the engine that loaded it.
  VksVad::Destroy(a);
  EXPECT_EQ(1, StartsOnTone(b));
  VksVad::Destroy(b);
  VksVad::Destroy(nullptr);
}

// The same path fails first and succeeds once the file exists, so a failed load must not be
// remembered in the cache under that path.
TEST(VksVadFactoryTest, AFailedLoadIsRetriedLater) {
  TempDir dir;
  const std::string model = dir.File("late.bin");
  ConvLogCollector logs;
  EXPECT_EQ(nullptr, VksVad::Create(Cfg().c_str(), model.c_str()));
  EXPECT_TRUE(logs.Contains("no network model"));
  CopyFile(Fixture("energy.bin"), model);
  VksVad* vad = VksVad::Create(Cfg().c_str(), model.c_str());
  ASSERT_NE(nullptr, vad);
  EXPECT_EQ(1, StartsOnTone(vad));
  VksVad::Destroy(vad);
}

TEST(VksVadFactoryTest, EmptyModelPathTakesTheOptionFilesModel) {
  TempDir dir;
  const std::string cfg = WriteCfg(dir, "a.cfg", "--NNVAD::vad-model-path=" + Fixture("fixed1.bin") + "\n");
  VksVad* vad = VksVad::Create(cfg.c_str(), "");
  ASSERT_NE(nullptr, vad);
  VksVad::Destroy(vad);
}

struct Refusal {
  const char* name;
  std::string extra_cfg;  // appended to the option file; "-" for no option file at all
  std::string model;
  // Part of the log text that gives the reason for this refusal, not the full line.
  std::string line;
};

TEST(VksVadFactoryTest, EachRefusalGivesNullAndOneLine) {
  TempDir dir;
  const std::vector<Refusal> cases = {
      {"no option file", "-", "energy.bin", "cannot be read"},
      {"model missing", "", "nothing.bin", "no network model"},
      {"input dimension", "", "dim10.bin", "mismatched nnet dim: 10vs: feature dim: 143"},
      {"no speech output", "", "one_output.bin", "no network output left for speech"},
      {"window below a frame", "--NNVAD::window-size=5\n", "energy.bin", "window-size"},
      {"window above 10 s", "--NNVAD::window-size=10010\n", "energy.bin", "window-size"},
      {"D above E", "--NNVAD::detection-block_size=2\n", "energy.bin", "block sizes"},
      {"E above 100", "--NNVAD::nn-eval-block-size=101\n", "energy.bin", "block sizes"},
  };
  for (const Refusal& c : cases) {
    // The file absent.cfg is never written, which makes it the unreadable option file; the other
    // cases overwrite r.cfg in turn.
    const std::string cfg =
        c.extra_cfg == "-" ? dir.File("absent.cfg") : WriteCfg(dir, "r.cfg", c.extra_cfg);
    // A new collector for each case keeps the count of one refusal line from including earlier
    // cases.
    ConvLogCollector logs;
    EXPECT_EQ(nullptr, VksVad::Create(cfg.c_str(), Fixture(c.model).c_str())) << c.name;
    EXPECT_TRUE(logs.Contains(c.line)) << c.name << "\n" << logs.All();
    EXPECT_EQ(1, logs.Count('E', "voice activity engine refused")) << c.name;
  }
}

TEST(VksVadFactoryTest, BlockSizesAboveOneStillJudgeEveryFrame) {
  TempDir dir;
  // Both sizes are raised together because a detection block larger than the evaluation block is
  // refused: 4 with 4 passes, while 2 against the stock evaluation size does not.
  const std::string cfg = WriteCfg(
      dir, "b.cfg", "--NNVAD::detection-block_size=4\n--NNVAD::nn-eval-block-size=4\n");
  VksVad* vad = VksVad::Create(cfg.c_str(), Fixture("energy.bin").c_str());
  ASSERT_NE(nullptr, vad);
  EXPECT_EQ(1, StartsOnTone(vad));
  VksVad::Destroy(vad);
}

TEST(VksVadFactoryTest, EnginesMadeAndFreedOnTwoThreads) {
  // Both threads use the same model path, so they meet in the shared model cache. ASSERT_NE
  // returns only from this lambda, ending that thread's loop and not the test.
  auto work = [] {
    for (int i = 0; i < 10; ++i) {
      VksVad* vad = VksVad::Create(Cfg().c_str(), Fixture("energy.bin").c_str());
      ASSERT_NE(nullptr, vad);
      EXPECT_EQ(1, StartsOnTone(vad));
      VksVad::Destroy(vad);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
}

// Gives each test its own engine, so settings changed in one test don't reach the next.
class VadParamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vad_ = VksVad::Create(Cfg().c_str(), Fixture("energy.bin").c_str());
    // A fatal failure here skips the test body, but TearDown still runs and passes null to
    // Destroy, which accepts it.
    ASSERT_NE(nullptr, vad_);
    // An unchecked downcast: it relies on Create returning an NNVad. Both pointers name one
    // object, and only vad_ is destroyed.
    nn_ = static_cast<quor::NNVad*>(vad_);
  }
  void TearDown() override { VksVad::Destroy(vad_); }
  VksVad* vad_ = nullptr;
  quor::NNVad* nn_ = nullptr;
};

TEST_F(VadParamTest, SetParamKnowsFourNamesGetParamEight) {
  struct SetCase {
    const char* name;
    const char* value;
    bool ok;
  };
  // The first four names are refused even with plausible values, because they can be read but not
  // set. The accepted values stay in the engine and are what the GetParam loop below expects.
  for (const SetCase& c : {SetCase{"lookback-time-start-point", "200", false},
                           SetCase{"start-point-speech-noise-thres", "0.5", false},
                           SetCase{"detection-block-size", "3", false},
                           SetCase{"lookahead-time-end-point", "300", false},
                           SetCase{"max-end-silence-time", "abc", false},
                           SetCase{"max-end-silence-time", "0x10", true},
                           SetCase{"max-start-silence-time", "4000", true},
                           SetCase{"speech-noise-thres", "0.25", true},
                           SetCase{"vad-model-has-prior", "F", true},
                           SetCase{"vad-model-has-prior", "yes", false}}) {
    EXPECT_EQ(c.ok, vad_->SetParam(c.name, c.value)) << c.name << "=" << c.value;
  }
  struct GetCase {
    const char* name;
    const char* text;
  };
  // Must start as null, since GetParam frees whatever text it finds here.
  char* text = nullptr;
  // Shows the effect of the loop above: "0x10" was read as hexadecimal and comes back as 16, "F"
  // comes back as "false", and the refused block size of 3 left 1 in place.
  for (const GetCase& c : {GetCase{"lookback-time-start-point", "120"},
                           GetCase{"lookahead-time-end-point", "120"},
                           GetCase{"detection-block-size", "1"},
                           GetCase{"max-end-silence-time", "16"},
                           GetCase{"max-start-silence-time", "4000"},
                           GetCase{"speech-noise-thres", "0.25"},
                           GetCase{"start-point-speech-noise-thres", "-100000"},
                           GetCase{"vad-model-has-prior", "false"}}) {
    ASSERT_TRUE(vad_->GetParam(c.name, &text)) << c.name;  // frees the previous text
    EXPECT_STREQ(c.text, text) << c.name;
  }
  // An unknown name must leave the pointer alone; the last text is still the caller's, to be freed
  // once with delete[].
  char* untouched = text;
  EXPECT_FALSE(vad_->GetParam("window-size", &text));
  EXPECT_EQ(untouched, text);
  delete[] text;
  EXPECT_FALSE(vad_->SetParam(nullptr, "1"));
}

TEST_F(VadParamTest, SettersAcceptAndRefuseAsDocumented) {
  ConvLogCollector logs;
  EXPECT_FALSE(vad_->SetEndSilence(0));
  EXPECT_EQ(800, vad_->GetEndSilence());
  EXPECT_TRUE(vad_->SetEndSilence(1000));
  // The threshold in use is 150 below the value set: 1000 gives 850.
  EXPECT_EQ(850, nn_->EndSilenceThreshold());
  EXPECT_FALSE(vad_->SetStartSilence(-1));
  EXPECT_EQ(3000, vad_->GetStartSilence());
  // 0 and 1 act as codes for 8000 and 16000 Hz. A refused rate such as 44100 keeps the one set
  // before.
  EXPECT_TRUE(vad_->SetSampleRate(0));
  EXPECT_EQ(8000, vad_->GetSampleRate());
  EXPECT_TRUE(vad_->SetSampleRate(1));
  EXPECT_EQ(16000, vad_->GetSampleRate());
  EXPECT_FALSE(vad_->SetSampleRate(44100));
  EXPECT_EQ(16000, vad_->GetSampleRate());
  for (int bad : {0, -3, 5, 10001}) EXPECT_FALSE(vad_->SetWindowSize(bad)) << bad;
  EXPECT_EQ(300, vad_->window_size_ms());
  EXPECT_TRUE(vad_->SetWindowSize(500));
  EXPECT_EQ(500, vad_->window_size_ms());
  // The latency follows the window size: 500 gives 620, which is 120 more.
  EXPECT_EQ(620, vad_->GetLatency());
  EXPECT_FALSE(vad_->SetSil2SpeechThres(0));
  EXPECT_FALSE(vad_->SetSpeech2SilThres(0));
  EXPECT_TRUE(vad_->SetSil2SpeechThres(250));
  EXPECT_EQ(250, nn_->GetSil2SpeechThres());
  EXPECT_FALSE(vad_->SetDetectMode(-1));
  EXPECT_EQ(0, vad_->GetDetectMode());
  // Values above 1 are limited to 1 instead of being refused, while 0 is kept as it is.
  nn_->SetSpeechNoiseThres(2.0f);
  EXPECT_FLOAT_EQ(1.0f, nn_->Options().speech_noise_thres);
  EXPECT_FLOAT_EQ(1.0f, nn_->GetSpeechNoiseThres());
  nn_->SetSpeechNoiseThres(0.0f);
  EXPECT_FLOAT_EQ(0.0f, nn_->Options().speech_noise_thres);
  vad_->DisableVoiceStartDetect();
  EXPECT_FALSE(vad_->IsStartDetect());
  vad_->EnableVoiceStartDetect();
  EXPECT_TRUE(vad_->IsStartDetect());
  vad_->DisableVoiceStopDetect();
  EXPECT_FALSE(vad_->IsEndDetect());
  EXPECT_FALSE(nn_->SetSNRMode(-1));
  EXPECT_TRUE(logs.Contains("error: snr-mode-1 must be greater than 0 or eq 0"));
  nn_->SetRequestId("");
  EXPECT_STREQ("default_id", nn_->GetRequestId());
  nn_->SetRequestId("r1");
  EXPECT_STREQ("r1", nn_->GetRequestId());
  // Ending the utterance also drops the request id, so "r1" gives way to the default.
  vad_->EndUtterance();
  EXPECT_STREQ("default_id", nn_->GetRequestId());
  EXPECT_FALSE(vad_->SetLatency(5));
  EXPECT_TRUE(logs.Contains("not worked now"));
  EXPECT_FLOAT_EQ(0.0001f, *vad_->GetFePriorThres());
}

TEST(VadCheckParamsTest, RateRefusedAndRuleLines) {
  TempDir dir;
  struct Case {
    std::string extra;
    int result;
    int error_lines;
  };
  // Only the unsupported rate changes the result, to -2. The broken rules in the next two cases
  // log two error lines each and still return 0, so a result of 0 does not mean that nothing was
  // logged.
  for (const Case& c : {Case{"--NNVAD::sample-frequency=44100\n", -2, 1},
                        Case{"--NNVAD::window-size=100\n", 0, 2},
                        Case{"--NNVAD::speech-2-noise-ratio=3\n--NNVAD::do-time-extend=2\n", 0, 2},
                        Case{"", 0, 0}}) {
    const std::string cfg = WriteCfg(dir, "c.cfg", c.extra);
    VksVad* vad = VksVad::Create(cfg.c_str(), Fixture("energy.bin").c_str());
    ASSERT_NE(nullptr, vad) << c.extra;
    // Created after the engine, so that only the lines from CheckParams are counted.
    ConvLogCollector logs;
    EXPECT_EQ(c.result, vad->CheckParams()) << c.extra;
    EXPECT_EQ(c.error_lines, logs.Count('E', "error: ")) << c.extra << logs.All();
    VksVad::Destroy(vad);
  }
}

TEST(VadOptionsTest, ConvertersAndTexts) {
  int i = 5;
  // A failed conversion leaves the output as it was, hence the 5.
  EXPECT_FALSE(quor::VADXOptions::ToInt("x1", &i));
  EXPECT_EQ(5, i);
  // A leading zero selects octal, so "010" is 8.
  EXPECT_TRUE(quor::VADXOptions::ToInt("010", &i));
  EXPECT_EQ(8, i);
  float f = 0;
  // Text after a valid number is ignored, unlike "x1" above, which has no number at its start.
  EXPECT_TRUE(quor::VADXOptions::ToFloat("0.8abc", &f));
  EXPECT_FLOAT_EQ(0.8f, f);
  bool b = true;
  EXPECT_TRUE(quor::VADXOptions::ToBool("", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(quor::VADXOptions::ToBool("yes", &b));
  char* text = nullptr;
  EXPECT_TRUE(quor::VADXOptions::FloatToStr(0.8f, &text));
  EXPECT_STREQ("0.8", text);
  // Floats are written with up to six significant digits and no padding: one third gives 0.333333,
  // while 0.8 stays "0.8".
  EXPECT_TRUE(quor::VADXOptions::FloatToStr(1.0f / 3.0f, &text));
  EXPECT_STREQ("0.333333", text);
  delete[] text;
  EXPECT_FALSE(quor::VADXOptions::IntToStr(1, nullptr));
}

TEST(VadSnrTest, SoxTonesOfKnownRms) {
  std::vector<int16_t> loud, quiet;
  int rate = 0, ch = 0;
  ASSERT_TRUE(testing_support::ReadWav(Fixture("tone_loud.wav"), &loud, &rate, &ch));
  ASSERT_TRUE(testing_support::ReadWav(Fixture("tone_quiet.wav"), &quiet, &rate, &ch));
  // The RMS of a sine is its amplitude divided by the square root of two: about 2317 for the loud
  // tone and 231.7 for the quiet one.
  const double loud_rms = 0.1 * 32767 / std::sqrt(2.0), quiet_rms = 0.01 * 32767 / std::sqrt(2.0);
  EXPECT_NEAR(loud_rms, quor::compute_speech_seg(loud.data(), 0, 80), loud_rms * 0.01);
  EXPECT_NEAR(quiet_rms, quor::compute_noise_seg(quiet.data(), 0, 80), quiet_rms * 0.01);
  // An empty range gives 0 rather than a division by zero.
  EXPECT_EQ(0.0f, quor::compute_noise_seg(loud.data(), 0, 0));

  VksVad* vad = VksVad::Create(Cfg().c_str(), Fixture("fixed0.bin").c_str());
  ASSERT_NE(nullptr, vad);
  auto* nn = static_cast<quor::NNVad*>(vad);
  // Builds a result with one hand-made speech segment, so the test needs no DoDetect call and the
  // network has no say in where speech lies. calloc leaves the remaining fields zero, and
  // VksVadResult_Release frees the whole result at the end.
  auto make_result = [](int start_ms, int end_ms) {
    auto* r = static_cast<VksVadResult*>(std::calloc(1, sizeof(VksVadResult)));
    r->snr = static_cast<VksVadSnrInfo*>(std::calloc(1, sizeof(VksVadSnrInfo)));
    r->segments = static_cast<VksVadSpeechBuf*>(std::calloc(1, sizeof(VksVadSpeechBuf)));
    r->segments[0].start_ms = start_ms;
    r->segments[0].end_ms = end_ms;
    r->segment_count = 1;
    return r;
  };
  // snr-mode 0 with segments: {-1, -1, -1}, and the last call clears the process sums.
  VksVadResult* r = make_result(1000, 2000);
  vad->SetData2(nullptr, 0, true);
  nn->ProcessAnAudioBuffer(r);
  EXPECT_EQ(-1.0f, r->snr->snr_db);
  EXPECT_EQ(-1.0f, r->snr->noise_energy);
  // quiet 1 s, loud 1 s, quiet 1 s: speech 1000-2000 ms is ten times the noise in RMS.
  ASSERT_TRUE(nn->SetSNRMode(1));
  vad->BeginUtterance();
  // The loud second fills 1000 to 2000 ms, matching the segment already in r, which is reused
  // here; its -1 values are overwritten.
  std::vector<short> x(quiet.begin(), quiet.end());
  x.insert(x.end(), loud.begin(), loud.end());
  x.insert(x.end(), quiet.begin(), quiet.end());
  vad->SetData2(x.data(), static_cast<int>(2 * x.size()), false);
  nn->ProcessAnAudioBuffer(r);
  EXPECT_NEAR(quiet_rms, r->snr->noise_energy, quiet_rms * 0.01);
  EXPECT_NEAR(loud_rms, r->snr->speech_energy, loud_rms * 0.01);
  // The expected value is the plain RMS ratio, 2317 / 231.7 = 10; on a decibel scale the same
  // ratio would be 20.
  EXPECT_NEAR(10.0, r->snr->snr_db, 0.1);
  VksVadResult_Release(&r);
  VksVad::Destroy(vad);
}

}  // namespace
