/*
 * Checks the debug dump that writes audio to WAV files, from the choice of file name to the
 * finished header. SetDebugMode gives the switch, folder and base name, Start picks the path and
 * opens the file, Write adds samples, and Stop or the destructor completes it. Failures never
 * reach the caller as exceptions here: Write returns 0 and the reason appears in the captured log.
 * Expected sizes rest on a 56-byte header followed by 16-bit samples.
 */
#include "convsdk/utils/wav_debug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/runtime_log_capture.h"
#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::LittleEndian32;


bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(WavDebugTest, RepeatedStartsAreNumberedAndADifferentStartRestarts) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("S").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("T").c_str(), 0755), 0);
  WavDebug dump;
  dump.SetDebugMode(true, dir.path(), "mic");
  const std::vector<short> frame(320, 100);
  // The number grows only while the start equals the one just before it. S, S, S gives 0, 1, 2, T
  // begins at 0, and the last S begins at 0 again because T came between, so it reuses the path of
  // the first file.
  const char* starts[] = {"S", "S", "S", "T", "S"};
  const char* expected[] = {"S/mic_0.wav", "S/mic_1.wav", "S/mic_2.wav", "T/mic_0.wav",
                            "S/mic_0.wav"};
  for (int i = 0; i < 5; ++i) {
    dump.Start(starts[i], 16000, 16, 1);
    EXPECT_EQ(dump.GetDebugWavPath(), dir.File(expected[i]));
    EXPECT_EQ(dump.Write(frame.data(), 320), 320);
  }
  // Stop is called once, yet the earlier files must be complete too: each new Start has to finish
  // the file before it.
  dump.Stop();
  for (const char* f : {"S/mic_1.wav", "S/mic_2.wav", "T/mic_0.wav", "S/mic_0.wav"}) {
    const std::string s = testing_support::ReadFile(dir.File(f));
    // 320 samples of 2 bytes make 640 bytes of data; offset 52 holds that byte count and offset 44
    // the sample count.
    ASSERT_EQ(s.size(), 56u + 640u) << f;
    EXPECT_EQ(LittleEndian32(s, 52), 640u) << f;
    EXPECT_EQ(LittleEndian32(s, 44), 320u) << f;
  }
}

TEST(WavDebugTest, ByteWritesMayBeUnalignedAndOddLengthsDropTheLastByte) {
  testing_support::TempDir dir;
  WavDebug dump;
  dump.SetDebugMode(true, dir.path(), "bytes");
  dump.Start("", 16000, 16, 1);
  // An empty start adds neither a folder nor a number to the name.
  EXPECT_EQ(dump.GetDebugWavPath(), dir.File("bytes.wav"));
  std::vector<char> raw(11);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i + 1);
  // The byte form still returns samples: 9 / 2 = 4, so 8 bytes are stored and the file has 56 + 8
  // = 64.
  EXPECT_EQ(dump.Write(raw.data() + 1, 9), 4);  // unaligned start, 4 whole samples
  dump.Stop();
  const std::string s = testing_support::ReadFile(dir.File("bytes.wav"));
  ASSERT_EQ(s.size(), 64u);
  EXPECT_EQ(s.substr(56), std::string(raw.data() + 1, 8));
}

TEST(WavDebugTest, DisabledOrFailedDumpsWriteNothing) {
  testing_support::TempDir dir;
  testing_support::RuntimeLogCapture logs;
  const short frame[4] = {1, 2, 3, 4};

  WavDebug off;
  off.SetDebugMode(false, dir.path(), "mic");
  off.Start("", 16000, 16, 1);
  EXPECT_EQ(off.Write(frame, 4), 0);
  EXPECT_FALSE(Exists(dir.File("mic.wav")));

  WavDebug on;
  on.SetDebugMode(true, dir.path(), "mic");
  // A null start is refused and logged, unlike the empty one, which is valid.
  on.Start(nullptr, 16000, 16, 1);
  EXPECT_TRUE(logs.Contains("debug start time is null"));
  EXPECT_EQ(on.Write(frame, 4), 0);
  on.Start("no_such_dir", 16000, 16, 1);  // WavDebug does not create directories
  EXPECT_TRUE(logs.Contains("create wavout file"));
  EXPECT_TRUE(logs.Contains("Unable to open file"));
  EXPECT_EQ(on.Write(frame, 4), 0);
  on.Start("", 16000, 24, 1);  // opens, but writes of 24-bit samples fail
  EXPECT_EQ(on.Write(frame, 4), 0);
  EXPECT_TRUE(logs.Contains("write wavout file"));
  EXPECT_EQ(on.Write(frame, 4), 0);  // the closed file is refused quietly
  on.Stop();
}

TEST(WavDebugTest, DestructorCompletesAnOpenFile) {
  testing_support::TempDir dir;
  {
    WavDebug dump;
    dump.SetDebugMode(true, dir.path(), "late");
    dump.Start("", 16000, 16, 1);
    const std::vector<short> frame(160, 5);
    ASSERT_EQ(dump.Write(frame.data(), 160), 160);
  }
  const std::string s = testing_support::ReadFile(dir.File("late.wav"));
  ASSERT_EQ(s.size(), 56u + 320u);
  // The size at offset 4 leaves out the first 8 bytes of the file: 376 - 8 = 368.
  EXPECT_EQ(LittleEndian32(s, 4), 320u + 48u);
}

}  // namespace
}  // namespace convsdk
