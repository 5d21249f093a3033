/*
 * Feeds ramps of consecutive floats to the pass-by front end and checks which frames come out, so
 * a wrong offset or a lost float shows in the values. With state_two unset a frame is a spliced
 * window that slides over smaller vectors; with state_two=true the input is simply cut into whole
 * frames. The fixture writes option text to a file and runs Init, then a test opens an utterance,
 * pushes and reads frames back by pop or peek. Further tests cover the codes Init returns for bad
 * dimensions, missing files and pack members.
 */
#include "common/engine_core/fe/pass_by_frondend/pass_by_frondend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "fe_test_util.h"
#include "support/python_process.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"

namespace {

using quor::PassByFrondEnd;
using quor::ynnFloatRuntimeMatrix;

// Frames as the pass-by front end would give them, one vector per frame.
std::vector<std::vector<float>> Drain(PassByFrondEnd& fe) {
  // The limit of 1 << 20 lies far above what these tests queue, so one pop takes all pending
  // frames. Each matrix column is a frame and NumRows() its dimension.
  ynnFloatRuntimeMatrix m;
  const int n = fe.PopNFrames(1 << 20, m);
  std::vector<std::vector<float>> out;
  for (int c = 0; c < n; ++c) {
    out.emplace_back(m.Col(static_cast<unsigned long>(c)),
                     m.Col(static_cast<unsigned long>(c)) + m.NumRows());
  }
  return out;
}

// Small whole numbers are exact in float, so frames built from a ramp can be compared with
// EXPECT_EQ.
std::vector<float> Ramp(int n, float start) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i);
  return v;
}

class PassByFrondEndTest : public testing::Test {
 protected:
  // A front end named "PassByFrondEnd" from option text.
  int Make(PassByFrondEnd& fe, const std::string& options) {
    // Each call reuses this one file name, so a second front end in the same test sees only its
    // own options.
    const std::string path = dir_.File("pass_by.cfg");
    EXPECT_TRUE(testing_support::WriteFile(path, options));
    return fe.Init(path);
  }
  // Pushes the first `floats` values of v, which must not exceed v.size(); PushAudio takes the
  // length in bytes. The result is the total number of pending frames, not the number this push
  // added.
  int Push(PassByFrondEnd& fe, const std::vector<float>& v, size_t floats,
           quor::QUOR_FE_AUDIOFORMAT format = quor::QUOR_FE_FEATURE_FLOAT) {
    fe.PushAudio(v.data(), static_cast<int>(floats * sizeof(float)), format);
    return fe.NumFrames();
  }
  testing_support::TempDir dir_;
};

TEST_F(PassByFrondEndTest, SplicingSlidesTheWindowByThreeVectors) {
  // V = 2 floats per vector, D = 9 vectors = 18 floats.
  PassByFrondEnd fe("PassByFrondEnd");
  ASSERT_EQ(Make(fe, "--PassByFrondEnd.featureDim=18\n--PassByFrondEnd.melBins=2\n"), 0);
  EXPECT_EQ(fe.FeatureDim(), 18);
  EXPECT_EQ(fe.GetMelBins(), 2);
  EXPECT_EQ(fe.FrameShiftInMs(), 30);
  ASSERT_TRUE(fe.BeginUtterance());
  // First push of D + 3V floats: the pushed frame and one shifted by a group.
  const std::vector<float> first = Ramp(24, 0.0f);
  // 24 floats are one 18-float window plus one 6-float group, giving the windows 0..17 and 6..23.
  EXPECT_EQ(Push(fe, first, first.size()), 2);
  // A later push of 3V floats gives one frame; 2V floats are ignored.
  const std::vector<float> group = Ramp(6, 100.0f);
  EXPECT_EQ(Push(fe, group, 6), 3);
  // 4 floats are two vectors, short of a three-vector group, so the count stays at 3.
  EXPECT_EQ(Push(fe, group, 4), 3);
  const auto frames = Drain(fe);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], Ramp(18, 0.0f));
  EXPECT_EQ(frames[1], Ramp(18, 6.0f));
  // The window before ended at 23. Sliding it by 6 keeps 12..23 and appends the new 100..105, so
  // the history has to survive from one push to the next.
  std::vector<float> third = Ramp(12, 12.0f);
  const std::vector<float> tail = Ramp(6, 100.0f);
  third.insert(third.end(), tail.begin(), tail.end());
  EXPECT_EQ(frames[2], third);
}

TEST_F(PassByFrondEndTest, SplicingDropsShortStartsAndTrailingParts) {
  PassByFrondEnd fe("PassByFrondEnd");
  ASSERT_EQ(Make(fe, "--PassByFrondEnd.featureDim=18\n--PassByFrondEnd.melBins=2\n"), 0);
  fe.BeginUtterance();
  const std::vector<float> data = Ramp(36, 0.0f);
  // The 12 floats are dropped, not held back. Had they been kept, the next push would make 42
  // floats and 1 + 24 / 6 = 5 frames instead of 3.
  EXPECT_EQ(Push(fe, data, 12), 0);  // shorter than one frame at the start
  EXPECT_EQ(Push(fe, data, 30), 3);  // D + 2 groups
  // A new utterance starts over with a whole frame.
  fe.BeginUtterance();
  // The three frames left unread are discarded with the old utterance.
  EXPECT_EQ(fe.NumFrames(), 0);
  // 6 floats would be a full group in mid-utterance, but the first frame needs all 18. They are
  // not kept either, or the next push would give two frames.
  EXPECT_EQ(Push(fe, data, 6), 0);
  EXPECT_EQ(Push(fe, data, 18), 1);
}

// With state_two=true no melBins is needed. The pending frames become 1..4, 5..8, 1..4, 5..8,
// which the reads below rely on.
TEST_F(PassByFrondEndTest, DirectFramesStoreWholeFramesOnly) {
  testing_support::RuntimeLogCapture log;
  PassByFrondEnd fe("PassByFrondEnd");
  ASSERT_EQ(Make(fe, "--PassByFrondEnd.featureDim=4\n--PassByFrondEnd.state_two=true\n"), 0);
  fe.BeginUtterance();
  const std::vector<float> data = Ramp(10, 1.0f);
  EXPECT_EQ(Push(fe, data, 10), 2);  // 2.5 frames
  EXPECT_TRUE(log.Contains("only support raw feature input with multiples of the feature frames "
                           "configure feature dim is:4"));
  EXPECT_EQ(Push(fe, data, 8, quor::QUOR_FE_FEATURE), 4);
  // PCM input is refused with a log message and leaves the count at 4.
  EXPECT_EQ(Push(fe, data, 8, quor::QUOR_FE_PCM_16K_16BIT), 4);
  EXPECT_TRUE(log.Contains("only support raw feature input for PassByFrondEnd"));

  ynnFloatRuntimeMatrix m;
  EXPECT_EQ(fe.PeekNFrames(3, m), 3);
  EXPECT_EQ(m.NumRows(), 4u);
  EXPECT_EQ(m.NumCols(), 3u);
  // Row 0 of column 1 is the first value of the second frame, 5..8.
  EXPECT_EQ(m(0, 1), 5.0f);
  EXPECT_EQ(fe.NumFrames(), 4);
  // Without a matrix the pop just discards the oldest frame.
  EXPECT_EQ(fe.PopNFrames(1), 1);
  EXPECT_EQ(fe.PopNFrames(2, m), 2);
  EXPECT_EQ(m(0, 0), 5.0f);
  // Column 1 is the first frame of the second push. Had the leftover 9 and 10 of the first push
  // been stored, this frame would read 9, 10, 1, 2.
  EXPECT_EQ(m(3, 1), 4.0f);
  EXPECT_EQ(fe.PopNFrames(5, m), 1);
  EXPECT_EQ(fe.NumFrames(), 0);
  // Nothing pending: Pop leaves the matrix alone, Peek empties it.
  EXPECT_EQ(fe.PopNFrames(5, m), 0);
  EXPECT_EQ(m.NumCols(), 1u);
  EXPECT_EQ(fe.PopNFrames(5), 0);
  EXPECT_EQ(fe.PeekNFrames(5, m), 0);
  EXPECT_EQ(m.NumCols(), 0u);
}

// 70 + 250 frames are queued before any is read. Frame 69 ends in 69 * 3 + 2 = 209, and frame 319
// is number 249 of the second push, starting at 249 * 3 = 747.
TEST_F(PassByFrondEndTest, TheStoreGrowsPastItsFirstCapacity) {
  PassByFrondEnd fe("PassByFrondEnd");
  ASSERT_EQ(Make(fe, "--PassByFrondEnd.featureDim=3\n--PassByFrondEnd.state_two=true\n"), 0);
  fe.BeginUtterance();
  const std::vector<float> data = Ramp(3 * 250, 0.0f);
  EXPECT_EQ(Push(fe, data, 3 * 70), 70);
  EXPECT_EQ(Push(fe, data, 3 * 250), 320);
  const auto frames = Drain(fe);
  ASSERT_EQ(frames.size(), 320u);
  EXPECT_EQ(frames[69][2], 209.0f);
  EXPECT_EQ(frames[319][0], 747.0f);
}

// Init returns 14 for a dimension it cannot use. 65536 is still accepted and 70000 is not. When
// splicing, featureDim must be a whole number of melBins vectors, and at least three: 18 / 6 = 3
// passes, 18 / 9 = 2 fails.
TEST_F(PassByFrondEndTest, InitChecksTheDimensions) {
  struct Case {
    const char* options;
    int result;
  } cases[] = {
      {"--PassByFrondEnd.melBins=2\n", 14},
      {"--PassByFrondEnd.featureDim=-4\n--PassByFrondEnd.state_two=true\n", 14},
      {"--PassByFrondEnd.featureDim=70000\n--PassByFrondEnd.state_two=true\n", 14},
      {"--PassByFrondEnd.featureDim=65536\n--PassByFrondEnd.state_two=true\n", 0},
      {"--PassByFrondEnd.featureDim=18\n", 14},                                // no melBins
      {"--PassByFrondEnd.featureDim=18\n--PassByFrondEnd.melBins=4\n", 14},    // not whole
      {"--PassByFrondEnd.featureDim=18\n--PassByFrondEnd.melBins=9\n", 14},    // two vectors
      {"--PassByFrondEnd.featureDim=18\n--PassByFrondEnd.melBins=6\n", 0},     // three
      {"--PassByFrondEnd.featureDim=4\n--PassByFrondEnd.sampleRate=16000\n"
       "--PassByFrondEnd.state_two=true\n", 0},
      {"--PassByFrondEnd.featureDim\n--PassByFrondEnd.state_two=true\n", 14},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, because settings from an earlier Init can carry over into the
    // next.
    PassByFrondEnd fe("PassByFrondEnd");
    EXPECT_EQ(Make(fe, c.options), c.result) << c.options;
  }
  // A missing option file leaves the defaults: no dimension.
  PassByFrondEnd missing("PassByFrondEnd");
  EXPECT_EQ(missing.Init(dir_.File("none.cfg")), 14);
  EXPECT_EQ(missing.FeatureDim(), 0);
  EXPECT_EQ(missing.SampleRate(), -1);
  const std::vector<float> data = Ramp(8, 0.0f);
  // After a failed Init a push stores nothing.
  EXPECT_EQ(Push(missing, data, 8), 0);
}

TEST_F(PassByFrondEndTest, ThreeArgumentInitReadsOnlyDimensionAndRate) {
  testing_support::RuntimeLogCapture log;
  const std::string path = dir_.File("two.cfg");
  ASSERT_TRUE(testing_support::WriteFile(
      path, "--kws.featureDim=12\n--kws.sampleRate=16000\n"));
  // melBins and state_two are not options of this form, so a fresh front end cannot splice.
  PassByFrondEnd fe("kws");
  EXPECT_EQ(fe.Init(path, "ignored", false), 14);
  // The rate is taken over even though this Init failed on the missing melBins.
  EXPECT_EQ(fe.SampleRate(), 16000);
  EXPECT_TRUE(log.Contains("melBins (0)"));
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("empty.cfg"), "\n"));
  PassByFrondEnd no_dim("other");
  EXPECT_EQ(no_dim.Init(dir_.File("empty.cfg"), "", true), 14);
  EXPECT_TRUE(log.Contains("must set the dim for theother"));
  // A configuration set up by the full form keeps its splicing settings.
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("full.cfg"),
                                         "--kws.featureDim=12\n--kws.melBins=4\n"));
  PassByFrondEnd twice("kws");
  ASSERT_EQ(twice.Init(dir_.File("full.cfg")), 0);
  // two.cfg has no melBins, so success here shows that the 4 from full.cfg is still in force: 12 /
  // 4 = 3 vectors.
  EXPECT_EQ(twice.Init(path, "", true), 0);
  EXPECT_EQ(twice.FeatureDim(), 12);
}

// The pack is built by a Python one-liner run through the shell. The doubled backslashes leave \n
// for Python to turn into line breaks inside the bytes literal.
TEST_F(PassByFrondEndTest, InitFromAPackMember) {
  const std::string pack = dir_.File("pass_by.pack");
  const std::string gen = testing_support::SourcePath("tests/common/engine_core/gen");
  const std::string cmd =
      std::string(VERITALK_PYTHON) + " -c \"import sys; sys.path.insert(0, '" + gen +
      "'); from make_pack import Member, build_pack; open('" + pack +
      "', 'wb').write(build_pack([Member('conf/pass_by.cfg', "
      "b'--PassByFrondEnd.featureDim=6\\n--PassByFrondEnd.state_two=true\\n')]))\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  PassByFrondEnd fe("PassByFrondEnd");
  EXPECT_EQ(fe.Init("conf/pass_by.cfg", pack), 0);
  EXPECT_EQ(fe.FeatureDim(), 6);
  testing_support::RuntimeLogCapture log;
  PassByFrondEnd missing("PassByFrondEnd");
  // 8 means the configuration could not be read from the pack, whether the member or the pack
  // itself is absent; 14 stays for bad dimensions.
  EXPECT_EQ(missing.Init("conf/none.cfg", pack), 8);
  EXPECT_TRUE(log.Contains("get config stream from pack file failed"));
  PassByFrondEnd no_pack("PassByFrondEnd");
  EXPECT_EQ(no_pack.Init("conf/pass_by.cfg", dir_.File("none.pack")), 8);
}

TEST_F(PassByFrondEndTest, AudioOnlyQueriesGiveNeutralValues) {
  testing_support::RuntimeLogCapture log;
  PassByFrondEnd fe("PassByFrondEnd");
  EXPECT_EQ(fe.FeatureDim(), 0);
  EXPECT_EQ(fe.NumSamplePerFrameShift(), 0);
  EXPECT_EQ(fe.NumSamplePerFrameWindow(), 0);
  EXPECT_EQ(fe.StrInputType(), "");
  // Four queries but three messages, so at least one of them answers silently.
  EXPECT_EQ(log.Count("only support raw feature input for PassByFrondEnd"), 3);
  // The path does not exist and the call still returns true, so its result does not tell whether
  // anything was loaded.
  EXPECT_TRUE(fe.LoadKaldiFeatureArk("/nonexistent"));
}

}  // namespace
