// The pipeline: the output-type grammar, framing, levels, audio formats, Init's sources and
// codes, feature archives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_pipeline.h"
#include "fe_test_util.h"
#include "support/python_process.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"

namespace {

using fe_testing::MakePipeline;
using fe_testing::PopAll;
using fe_testing::StageNames;
using quor::FrontendPipeline;

// One input and output type with what the pipeline should report afterwards. Stages are listed in
// creation order, code is Init's return value, and dim is -1 when Init refuses the type.
struct GrammarCase {
  const char* input;
  const char* output;
  std::vector<std::string> stages;
  int dim;
  int shift_samples;
  int shift_ms;
  int code;
};

TEST(FrontendPipeline, OutputTypeGrammar) {
  const std::vector<std::string> fb_mfcc = {"Waveform2Filterbank", "Filterbank2Mfcc"};
  // Dimensions multiply along the stages. A context of five frames on each side turns 13 into 13 *
  // 11 = 143. Pitch adds 3 values, second-order deltas triple the sum, and the context gives (13 +
  // 3) * 3 * 11 = 528. Dec3 leaves the dimension alone but stretches the shift from 160 to 480
  // samples, or 30 ms. A bare FE_RAW is accepted with dimension 0, and the refused type still
  // reports its shift.
  const GrammarCase cases[] = {
      {"FE_16K_16BIT_PCM", "FE_LOGFB", {"Waveform2Filterbank"}, 23, 160, 10, 0},
      {"FE_16K_16BIT_PCM", "FE_MFCC0", fb_mfcc, 13, 160, 10, 0},
      {"FE_16K_16BIT_PCM", "FE_MFCC", fb_mfcc, 13, 160, 10, 0},
      {"FE_8K_16BIT_PCM", "FE_MFCC_0", fb_mfcc, 13, 80, 10, 0},
      {"FE_16K_16BIT_PCM",
       "FE_MFCC_0_D_A+N+P",
       {"Waveform2Filterbank", "Filterbank2Mfcc", "ContextExpansion"},
       143, 160, 10, 0},
      {"FE_16K_16BIT_PCM",
       "FE_MFCC_PITCH_Delta2+P+Dec3",
       {"Waveform2Filterbank", "Filterbank2Mfcc", "Waveform2Pitch", "Concatenator", "Delta",
        "DeltaDelta", "Concatenator", "ContextExpansion", "Decimate"},
       (13 + 3) * 3 * 11, 480, 30, 0},
      {"FE_RAW", "FE_RAW", {"FE_RAW"}, 0, 0, 10, 0},
      {"FE_RAW", "FE_RAW40", {"FE_RAW"}, 40, 0, 10, 0},
      {"FE_16K_16BIT_PCM", "FE_SPECTRUM+P", {}, -1, 160, 10, 14},
  };
  for (const auto& gc : cases) {
    SCOPED_TRACE(gc.output);
    // A start value that no case expects.
    int code = -1;
    auto fe = MakePipeline({std::string("--input-type=") + gc.input,
                            std::string("--output-type=") + gc.output},
                           &code);
    EXPECT_EQ(code, gc.code);
    EXPECT_EQ(StageNames(*fe), gc.stages);
    EXPECT_EQ(fe->FeatureDim(), gc.dim);
    EXPECT_EQ(fe->NumSamplePerFrameShift(), gc.shift_samples);
    EXPECT_EQ(fe->FrameShiftInMs(), gc.shift_ms);
    EXPECT_EQ(fe->StrInputType(), gc.input);
  }
}

// The spelling matters: FE_MFCC0 and FE_MFCC_0 both give 13 values, but the first works from 23
// mel bins and the second from 24.
TEST(FrontendPipeline, EnergySwitchAndMelBins) {
  struct {
    const char* output;
    int mel_bins;
  } cases[] = {{"FE_LOGFB", 23}, {"FE_MFCC0", 23}, {"FE_MFCC", 24}, {"FE_MFCC_0", 24}};
  for (const auto& c : cases) {
    auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", std::string("--output-type=") + c.output});
    EXPECT_EQ(fe->GetMelBins(), c.mel_bins) << c.output;
  }
  auto raw = MakePipeline({"--input-type=FE_RAW", "--output-type=FE_RAW40"});
  // With raw features there is no filterbank, so the raw dimension is reported instead, and the
  // sample rate is 0.
  EXPECT_EQ(raw->GetMelBins(), 40);
  EXPECT_EQ(raw->SampleRate(), 0);
}

// log is a piece of text that must appear among the messages; an empty string means that no
// message is checked.
struct InitCase {
  std::vector<std::string> lines;
  int code;
  const char* log;
};

// Two codes are told apart: 8 when the option text cannot be read at all, and 14 when it can be
// read but asks for something the pipeline refuses. Several cases sit right at a limit, such as
// 128 and 129 frames per chunk, or a decimation factor of 101.
TEST(FrontendPipeline, InitCodes) {
  const InitCase cases[] = {
      {{"--input-type=FE_16K_16BIT_PCM x"}, 14, "unknown input type FE_16K_16BIT_PCM x"},
      {{"--input-type=fe_16k_16bit_pcm"}, 14, "unknown input type"},
      // The option registry trims values: a blank at the end of the line never arrives.
      {{"--input-type=FE_16K_16BIT_PCM "}, 0, ""},
      {{"--input-type=FE_44K_16BIT_PCM"}, 14, "unknown input type"},
      {{"--input-type=FE_RAW", "--output-type=FE_RAW99999"}, 14, "raw feature dimension"},
      {{"--input-type=FE_RAW", "--output-type=FE_RAW-3"}, 14, "raw feature dimension"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_Delta17"}, 14, "delta order 17"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC+Dec0"}, 14, "decimation factor 0"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC+Dec101"}, 14, "decimation factor"},
      {{"--input-type=FE_16K_16BIT_PCM", "--frame-length=0"}, 14, "frame-length 0"},
      {{"--input-type=FE_16K_16BIT_PCM", "--frame-shift=1001"}, 14, "frame-shift 1001"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_Delta2",
        "--DeltaDelta::delta-window=0"},
       14, "delta window size 0"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB+P", "--ContextExpansion::minus=-1"},
       14, "must all be non-negative"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
        "--Waveform2Pitch::lowpass-cutoff=3000"},
       14, "Waveform2Pitch"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
        "--Waveform2Pitch::frames-per-chunk=129"},
       14, "frames-per-chunk"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
        "--Waveform2Pitch::frame-shift=20"},
       14, "do not match"},
      // A line naming no option of the pipeline (an older file's) is skipped.
      {{"--input-type=FE_16K_16BIT_PCM", "--Waveform2Filterbank::vtln-warp=0.8"}, 0, ""},
      {{"not an option line"}, 8, "read config file failed"},
      {{"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
        "--Waveform2Pitch::frames-per-chunk=128", "--Waveform2Pitch::sample-frequency=16000"},
       0, ""},
      {{"--input-type=FE_RAW", "--output-type=FE_RAW"}, 0, "raw feature dimension not set, use FE_RAWxx"},
  };
  for (const auto& ic : cases) {
    // The last line usually holds the option under test, so it names the case in a failure.
    SCOPED_TRACE(ic.lines.back());
    // The capture must exist before the pipeline is built, because the messages come from Init.
    testing_support::RuntimeLogCapture log;
    int code = -1;
    auto fe = MakePipeline(ic.lines, &code);
    EXPECT_EQ(code, ic.code);
    // The message is checked whatever the code, since the last case succeeds and still logs one.
    if (*ic.log) {
      EXPECT_TRUE(log.Contains(ic.log));
    }
  }
}

TEST(FrontendPipeline, SecondInitIsRefusedAndThePipelineStays) {
  auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB"});
  testing_support::RuntimeLogCapture log;
  // The new options are valid in themselves, so the refusal comes only from the pipeline being
  // initialised already.
  EXPECT_EQ(fe->Init("--input-type=FE_8K_16BIT_PCM\n--output-type=FE_MFCC\n", "", false), 14);
  EXPECT_TRUE(log.Contains("second Init is refused"));
  EXPECT_EQ(StageNames(*fe), std::vector<std::string>({"Waveform2Filterbank"}));
  EXPECT_EQ(fe->FeatureDim(), 23);
  std::vector<int16_t> audio(400, 7);
  // 800 bytes are 400 samples, exactly one window at 16 kHz, which shows that the first
  // configuration still processes audio.
  EXPECT_TRUE(fe->PushAudio(audio.data(), 800, quor::QUOR_FE_PCM_16K_16BIT));
  EXPECT_EQ(fe->NumFrames(), 1);
}

// A window is 400 samples and the shift is 160, so n samples from 400 up give 1 + (n - 400) / 160
// frames, rounded down. 559 samples give 1 frame, 560 give 2, and 16000 give 1 + 97 = 98.
TEST(FrontendPipeline, FramingCountsAndLevels) {
  struct {
    size_t samples;
    int frames;
  } cases[] = {{399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
  for (const auto& c : cases) {
    auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB"});
    fe->BeginUtterance();
    std::vector<int16_t> audio(c.samples);
    // The samples run between -1000 and 1000. The subtraction is unsigned and wraps for small
    // values, but narrowing to 16 bits brings the negative number back: i = 0 gives -1000.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>((i * 37) % 2001 - 1000);
    EXPECT_TRUE(fe->PushAudio(audio.data(), static_cast<int>(2 * audio.size()),
                              quor::QUOR_FE_PCM_16K_16BIT));
    EXPECT_EQ(fe->NumFrames(), c.frames) << c.samples;
    ASSERT_EQ(fe->Levels().size(), static_cast<size_t>(c.frames));
    for (int f = 0; f < c.frames; ++f) {
      double sum = 0;
      // The level is worked out again from the raw samples of window f, which starts at f * 160.
      // It uses the plain sum of squares, not the mean.
      for (size_t i = 0; i < 400; ++i) sum += double(audio[f * 160 + i]) * audio[f * 160 + i];
      // The 1e-6 keeps the logarithm finite when every sample is 0.
      EXPECT_NEAR(fe->Levels()[f].level_db, 10.0 * std::log10(1e-6 + sum), 1e-9);
      EXPECT_EQ(fe->Levels()[f].frame, f);
    }
  }
}

TEST(FrontendPipeline, SilenceLevelIsMinusHundredAndTheListIsBounded) {
  auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB"});
  fe->BeginUtterance();
  std::vector<int16_t> second(16000, 0);
  // 61 seconds give just over 6000 frames, enough to push the oldest entries out of the level
  // list.
  for (int s = 0; s < 61; ++s) {
    fe->PushAudio(second.data(), 32000, quor::QUOR_FE_PCM_16K_16BIT);
    // Popping the features leaves the levels alone, so the list keeps growing up to its own limit.
    fe->PopNFrames(fe->NumFrames());
  }
  ASSERT_EQ(fe->Levels().size(), FrontendPipeline::kMaxLevelEntries);
  // Frame numbers go on counting from the start of the utterance: (976000 - 400) / 160 rounds down
  // to 6097.
  EXPECT_EQ(fe->Levels().back().frame, (61 * 16000 - 400) / 160);
  // The list keeps the newest 6000 entries, so the oldest one left is 6097 - 5999 = 98.
  EXPECT_EQ(fe->Levels().front().frame, fe->Levels().back().frame - 5999);
  // Digital silence leaves only the 1e-6 floor, which comes to -60 dB.
  EXPECT_EQ(fe->Levels().front().level_db, -60.0);  // 10 log10(1e-6)
  EXPECT_TRUE(fe->Empty());
}

TEST(FrontendPipeline, AudioFormatsAndOddByteCounts) {
  testing_support::RuntimeLogCapture log;
  auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB"});
  fe->BeginUtterance();
  std::vector<int16_t> audio(400, 5);
  // An unsupported format is logged and its samples are ignored, yet the call still returns true.
  EXPECT_TRUE(fe->PushAudio(audio.data(), 800, static_cast<quor::QUOR_FE_AUDIOFORMAT>(3)));
  EXPECT_TRUE(log.Contains("unsupported wav quantization"));
  EXPECT_EQ(fe->NumFrames(), 0);
  // 799 bytes: the odd byte is dropped, 399 samples are not a frame; one more sample is.
  EXPECT_TRUE(fe->PushAudio(audio.data(), 799, quor::QUOR_FE_PCM_16K_16BIT));
  EXPECT_EQ(fe->NumFrames(), 0);
  // A single byte is no whole sample, and it is not joined to the byte dropped from the push
  // before.
  EXPECT_TRUE(fe->PushAudio(audio.data(), 1, quor::QUOR_FE_PCM_16K_16BIT));  // nothing appended
  EXPECT_EQ(fe->NumFrames(), 0);
  // The 8 kHz format is taken on a 16 kHz pipeline and its sample is appended as it is. It is the
  // 400th, after the 399 kept above, and completes the window.
  EXPECT_TRUE(fe->PushAudio(audio.data(), 2, quor::QUOR_FE_PCM_8K_16BIT));  // format 1 accepted
  EXPECT_EQ(fe->NumFrames(), 1);
}

TEST(FrontendPipeline, PopPeekAndBeginUtterance) {
  auto fe = MakePipeline({"--input-type=FE_8K_16BIT_PCM", "--output-type=FE_MFCC_0"});
  fe->BeginUtterance();
  std::vector<int16_t> audio(8000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(1000 * std::sin(i * 0.3));
  fe->PushAudio(audio.data(), 16000, quor::QUOR_FE_PCM_8K_16BIT);
  const int n = fe->NumFrames();
  // At 8 kHz the window is 200 samples and the shift 80, so 8000 samples give 1 + 97 = 98 frames.
  ASSERT_EQ(n, 98);
  quor::ynnFloatRuntimeMatrix peek, pop;
  EXPECT_EQ(fe->PeekNFrames(3, peek), 3);
  // Peeking leaves the frames in place, so the pop that follows must return the same three.
  EXPECT_EQ(fe->NumFrames(), n);
  EXPECT_EQ(fe->PopNFrames(3, pop), 3);
  EXPECT_EQ(pop.NumRows(), 13u);
  for (unsigned long c = 0; c < 3; ++c) {
    for (unsigned long r = 0; r < 13; ++r) EXPECT_EQ(peek(r, c), pop(r, c));
  }
  // Without a matrix the frames are just discarded; together with the three before, 8 are gone.
  EXPECT_EQ(fe->PopNFrames(5), 5);
  EXPECT_EQ(fe->NumFrames(), n - 8);
  // A negative count removes nothing and returns 0.
  EXPECT_EQ(fe->PopNFrames(-1), 0);
  // A new utterance drops the 90 frames still waiting as well as the levels of the old one.
  fe->BeginUtterance();
  EXPECT_TRUE(fe->Empty());
  EXPECT_TRUE(fe->Levels().empty());
}

// Without pitch, samples that do not fill a window are left out at the end. With pitch, the
// leftover is padded and processed, and each piece adds a level entry of its own.
TEST(FrontendPipeline, PitchTailReachesThePitchStageAtTheEnd) {
  for (bool pitch : {false, true}) {
    auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM",
                            pitch ? "--output-type=FE_LOGFB_PITCH" : "--output-type=FE_LOGFB"});
    fe->BeginUtterance();
    std::vector<int16_t> audio(1000, 100);
    fe->PushAudio(audio.data(), 2000, quor::QUOR_FE_PCM_16K_16BIT);
    // 1000 samples give 1 + 600 / 160 = 4 windows. They move the start on by 4 * 160 = 640
    // samples, which leaves 360.
    EXPECT_EQ(fe->Levels().size(), 4u);
    fe->EndUtterance();
    // 360 samples were left: three zero-padded pieces of 160 for the pitch stage.
    EXPECT_EQ(fe->Levels().size(), pitch ? 7u : 4u);
  }
}

TEST(FrontendPipeline, RawPipelineTakesNoAudio) {
  auto fe = MakePipeline({"--input-type=FE_RAW", "--output-type=FE_RAW40"});
  fe->BeginUtterance();
  std::vector<int16_t> audio(1000, 1);
  // A pipeline for raw features refuses audio with false, unlike the unsupported format above,
  // which returns true.
  EXPECT_FALSE(fe->PushAudio(audio.data(), 2000, quor::QUOR_FE_PCM_16K_16BIT));
  EXPECT_EQ(fe->NumFrames(), 0);
}

// Before Init the calls must still return plain values. Dimension and sample rate are -1, the mel
// bins are 0, and pushing, ending and loading report false, while BeginUtterance succeeds with
// nothing to do.
TEST(FrontendPipeline, UninitialisedPipelineIsHarmless) {
  FrontendPipeline fe("");
  EXPECT_EQ(fe.FeatureDim(), -1);
  EXPECT_EQ(fe.SampleRate(), -1);
  std::vector<int16_t> audio(1000, 1);
  EXPECT_FALSE(fe.PushAudio(audio.data(), 2000, quor::QUOR_FE_PCM_16K_16BIT));
  EXPECT_FALSE(fe.EndUtterance());
  EXPECT_TRUE(fe.BeginUtterance());
  EXPECT_EQ(fe.NumFrames(), 0);
  EXPECT_EQ(fe.GetMelBins(), 0);
  quor::ynnFloatRuntimeMatrix m;
  EXPECT_EQ(fe.PopNFrames(4, m), 0);
  EXPECT_FALSE(fe.LoadKaldiFeatureArk("/nonexistent"));
}

// ---- files: option files, model packs and feature archives ----

class FrontendFiles : public testing::Test {
 protected:
  // Runs once for the whole suite, because starting Python is slow next to the tests. The script
  // writes the model pack and the good and bad archives into a shared directory, and the tests add
  // files of their own there.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                            testing_support::SourcePath("tests/common/engine_core/fe/write_fe_fixtures.py") +
                            " " + dir_->path();
    // The raw status from system is enough here, since success is 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The directory lives behind a static pointer so that it can be deleted when the last test of
  // the suite has run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }
  static testing_support::TempDir* dir_;
};

testing_support::TempDir* FrontendFiles::dir_ = nullptr;

// Init takes its options from three places: a file on disk, option text, as MakePipeline passes it
// with the last argument false, and a member inside a pack file.
TEST_F(FrontendFiles, InitFromAFileTheTextFormAndAPackMember) {
  const std::string cfg = File("fe.cfg");
  ASSERT_TRUE(testing_support::WriteFile(cfg, "--input-type=FE_8K_16BIT_PCM\n--output-type=FE_MFCC_0+P\n"));
  FrontendPipeline by_path("");
  EXPECT_EQ(by_path.Init(cfg), 0);
  // 13 cepstra with five frames on each side give 13 * 11 = 143.
  EXPECT_EQ(by_path.FeatureDim(), 143);
  FrontendPipeline by_flag("");
  // The last argument is true here, and the first is a path rather than option text.
  EXPECT_EQ(by_flag.Init(cfg, "", true), 0);
  EXPECT_EQ(by_flag.SampleRate(), 8000);
  FrontendPipeline by_pack("");
  // With a pack given, the first argument names a member inside it and not a file on disk.
  EXPECT_EQ(by_pack.Init("conf/fe.cfg", File("fe.pack")), 0);
  EXPECT_EQ(by_pack.FeatureDim(), 40);
  testing_support::RuntimeLogCapture log;
  FrontendPipeline missing("");
  // A member absent from the pack and a pack that does not exist both return 8, the same code as
  // unreadable option text.
  EXPECT_EQ(missing.Init("conf/none.cfg", File("fe.pack")), 8);
  EXPECT_TRUE(log.Contains("get config stream from pack file failed"));
  FrontendPipeline no_pack("");
  EXPECT_EQ(no_pack.Init("conf/fe.cfg", File("nothing.pack")), 8);
}

// Reads the file as 4-byte floats in the host's byte order; bytes after the last whole value are
// ignored.
std::vector<float> ReadFloats(const std::string& path) {
  const std::string bytes = testing_support::ReadFile(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST_F(FrontendFiles, ArchiveFramesArriveExactly) {
  FrontendPipeline fe("");
  ASSERT_EQ(fe.Init("conf/fe.cfg", File("fe.pack")), 0);
  fe.BeginUtterance();
  EXPECT_TRUE(fe.LoadKaldiFeatureArk(File("good.ark")));
  const std::vector<float> want = ReadFloats(File("good.f32"));
  const std::vector<float> got = PopAll(fe);
  ASSERT_EQ(got.size(), want.size());
  // Comparing bytes is stricter than comparing floats: it tells 0.0 from -0.0 and lets identical
  // NaNs match.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0);
}

// Each archive breaks one thing: the binary marker, a token, the row count, the column count or
// the length of the data. The message has to name the cause, because the return value is the same
// false for all of them.
TEST_F(FrontendFiles, BadArchivesAreRefusedWithTheirLines) {
  const struct {
    const char* file;
    const char* log;
  } cases[] = {
      {"bad_marker.ark", "only support kaldi binary format"},
      {"text.ark", "only support kaldi binary format"},
      {"bad_token.ark", ": Expected token FM, got CM"},
      {"short.ark", "shorter than its 7 rows"},
      {"huge_rows.ark", "shorter than its 1000000 rows"},
      {"zero_rows.ark", "expected rows > 0"},
      {"cols39.ark", "expected rows > 0 and 40 columns"},
      {"bad_int.ark", "bad feature archive"},
      {"no_such.ark", "error opening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh pipeline for each file keeps one refusal from affecting the next.
    FrontendPipeline fe("");
    ASSERT_EQ(fe.Init("conf/fe.cfg", File("fe.pack")), 0);
    fe.BeginUtterance();
    // The capture starts after Init, so the message can only come from loading the archive.
    testing_support::RuntimeLogCapture log;
    EXPECT_FALSE(fe.LoadKaldiFeatureArk(File(c.file)));
    EXPECT_TRUE(log.Contains(c.log));
    // A refused archive leaves no frames behind, even short.ark, whose header announces more rows
    // than its data holds.
    EXPECT_EQ(fe.NumFrames(), 0);
  }
}

}  // namespace
