// fe_dump writes exactly the frames the front end computes, in a form the raw front end and
// numpy read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fe_test_util.h"
#include "support/python_process.h"
#include "support/temp_dir.h"

namespace {

// The command goes through the shell, so redirections such as 2>/dev/null work in the strings
// passed here. The result is the program's own exit code, and -1 when it did not exit normally, a
// value no test expects.
int RunCommand(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FeDump : public testing::Test {
 protected:
  // sox puts a WAV header on the headerless 16 kHz recording, so the tool reads the same samples
  // that the reference run takes from the raw file.
  void SetUp() override {
    wav_ = dir_.File("speech.wav");
    ASSERT_EQ(RunCommand("sox -t raw -r 16000 -e signed -b 16 -c 1 " + fe_testing::AudioPath("speech16k.raw") +
                  " " + wav_),
              0);
    cfg_ = dir_.File("fe.cfg");
    ASSERT_TRUE(testing_support::WriteFile(
        cfg_, "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_0_Delta1\n"));
  }
  std::string Dump(const std::string& args) { return std::string(FE_DUMP_BIN) + " " + args; }

  testing_support::TempDir dir_;
  std::string wav_, cfg_;
};

TEST_F(FeDump, ArchiveLoadsBackBitForBit) {
  const std::string ark = dir_.File("out.ark");
  ASSERT_EQ(RunCommand(Dump("--levels=" + dir_.File("lv.txt") + " " + cfg_ + " " + wav_ + " " + ark)), 0);
  // These two options must match the ones SetUp writes to fe.cfg, or the two runs would compute
  // different features.
  auto fe = fe_testing::MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_0_Delta1"});
  const auto want = fe_testing::RunUtterance(*fe, fe_testing::ReadAudio("speech16k.raw"), 1600);
  // The raw dimension has to equal the archive's columns: 13 cepstra plus 13 first-order deltas
  // make 26.
  auto raw = fe_testing::MakePipeline({"--input-type=FE_RAW", "--output-type=FE_RAW26"});
  raw->BeginUtterance();
  ASSERT_TRUE(raw->LoadKaldiFeatureArk(ark));
  const auto got = fe_testing::PopAll(*raw);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(got == want);
  // One level line per framed window.
  const std::string levels = testing_support::ReadFile(dir_.File("lv.txt"));
  // want is one flat list of values, so dividing by 26 gives the number of frames.
  EXPECT_EQ(static_cast<size_t>(std::count(levels.begin(), levels.end(), '\n')), want.size() / 26);
}

TEST_F(FeDump, NumpyReadsTheArray) {
  const std::string npy = dir_.File("out.npy");
  ASSERT_EQ(RunCommand(Dump("--format=npy " + cfg_ + " " + wav_ + " " + npy)), 0);
  // Python's exit code carries the verdict: 0 only for float32 data shaped frames by dimension,
  // here 898 by 26.
  const std::string check = std::string(VERITALK_PYTHON) +
                            " -c \"import numpy as np, sys; a = np.load(sys.argv[1]); "
                            "sys.exit(0 if a.dtype == np.float32 and a.shape == (898, 26) else 1)\" " +
                            npy;
  EXPECT_EQ(RunCommand(check), 0);
}

TEST_F(FeDump, RefusesWhatItCannotUse) {
  // A missing output argument and an unknown format are command-line errors with exit code 1.
  // Inputs that turn out to be unusable, below, give 2.
  EXPECT_EQ(RunCommand(Dump(cfg_ + " " + wav_)), 1);
  EXPECT_EQ(RunCommand(Dump("--format=csv " + cfg_ + " " + wav_ + " " + dir_.File("x"))), 1);
  const std::string wav8 = dir_.File("speech8k.wav");
  ASSERT_EQ(RunCommand("sox " + wav_ + " -r 8000 " + wav8), 0);
  // The file holds 8 kHz audio while the configuration asks for 16 kHz.
  EXPECT_EQ(RunCommand(Dump(cfg_ + " " + wav8 + " " + dir_.File("x") + " 2>/dev/null")), 2);
  EXPECT_EQ(RunCommand(Dump(cfg_ + " " + dir_.File("missing.wav") + " " + dir_.File("x") + " 2>/dev/null")), 2);
  const std::string bad_cfg = dir_.File("bad.cfg");
  // The options are readable, but a decimation factor of 0 is refused when the pipeline is
  // initialised.
  ASSERT_TRUE(testing_support::WriteFile(bad_cfg, "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC+Dec0\n"));
  EXPECT_EQ(RunCommand(Dump(bad_cfg + " " + wav_ + " " + dir_.File("x") + " 2>/dev/null")), 2);
}

}  // namespace
