/*
 * Checks the WAV writer byte by byte: its 56-byte header, the stored samples and its behaviour on
 * errors. The constructor opens the file, Write appends samples, and the destructor fills in the
 * sizes, so tests that read a finished file first let the writer go out of scope. Errors take two
 * routes: a bad path or format throws WavFileError, while a failed disk write or a bad argument
 * makes Write return 0. After a failure the file is closed, and later calls must leave it alone.
 */
#include "convsdk/utils/wav_out_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::LittleEndian16;
using testing_support::LittleEndian32;


// A 440 Hz sine at 16 kHz with peak 12000. The cast drops the fraction (sample 1 is 2063.1, stored
// as 2063), and int() in the Python script below does the same; change the formula in both places
// or the comparison there fails.
std::vector<short> Tone(int count) {
  std::vector<short> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    v[static_cast<size_t>(i)] = static_cast<short>(12000 * std::sin(i * 2 * M_PI * 440 / 16000.0));
  }
  return v;
}

TEST(WavOutFileTest, OneSecondAt16kHasTheCompletedHeader) {
  testing_support::TempDir dir;
  const std::string path = dir.File("one_second.wav");
  const auto samples = Tone(16000);
  {
    WavOutFile wav(path.c_str(), 16000, 16, 1);
    // Written in uneven pieces, as the engine's frames arrive.
    int done = 0;
    // The pieces add up to 16000, and each Write must return the count it was given.
    for (int n : {1, 319, 320, 5000, 10360}) {
      ASSERT_EQ(wav.Write(samples.data() + done, n), n);
      done += n;
    }
    ASSERT_EQ(done, 16000);
    // Until completion the sizes stay 0.
    fflush(nullptr);
    // Flushing with a null argument covers every open output stream, including the one inside the
    // writer, so the provisional header can be read while the object still lives.
    const std::string early = testing_support::ReadFile(path);
    ASSERT_GE(early.size(), WavOutFile::kHeaderBytes);
    EXPECT_EQ(LittleEndian32(early, 4), 0u);
    EXPECT_EQ(LittleEndian32(early, 52), 0u);
  }
  const std::string s = testing_support::ReadFile(path);
  ASSERT_EQ(s.size(), 56u + 32000u);
  // Offset 4 holds the file size less 8: 32056 - 8 = 32048. Offset 28 is bytes per second, 16000 x
  // 2, and offset 44 is the sample count. The chunks follow each other without gaps: "fmt " ends
  // at 36, "fact" at 48, and the data header at 56, where the samples begin.
  struct Field {
    size_t at;
    int bytes;
    uint32_t value;
  } fields[] = {
      {4, 4, 32048}, {16, 4, 16},    {20, 2, 1},     {22, 2, 1}, {24, 4, 16000},
      {28, 4, 32000}, {32, 2, 2},    {34, 2, 16},    {40, 4, 4}, {44, 4, 16000},
      {52, 4, 32000},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(f.bytes == 4 ? LittleEndian32(s, f.at) : LittleEndian16(s, f.at), f.value)
        << "offset " << f.at;
  }
  EXPECT_EQ(s.substr(0, 4), "RIFF");
  EXPECT_EQ(s.substr(8, 4), "WAVE");
  EXPECT_EQ(s.substr(12, 4), "fmt ");
  EXPECT_EQ(s.substr(36, 4), "fact");
  EXPECT_EQ(s.substr(48, 4), "data");
  for (int i = 0; i < 16000; ++i) {
    // ASSERT stops at the first wrong sample instead of reporting up to 16000 of them.
    ASSERT_EQ(static_cast<short>(LittleEndian16(s, 56 + 2 * static_cast<size_t>(i))),
              samples[static_cast<size_t>(i)]);
  }

  // Python's wave module reads it back equal.
  const std::string script = dir.File("check.py");
  ASSERT_TRUE(testing_support::WriteFile(
      script,
      "import sys, wave, math\n"
      "w = wave.open(sys.argv[1], 'rb')\n"
      "assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == 16000\n"
      "assert w.getnframes() == 16000, w.getnframes()\n"
      "data = w.readframes(16000)\n"
      "expected = b''.join(int(12000 * math.sin(i * 2 * math.pi * 440 / 16000.0))"
      ".to_bytes(2, 'little', signed=True) for i in range(16000))\n"
      "assert data == expected\n"
      "print('WAV-OK')\n"));
  const std::string cmd = std::string(VERITALK_PYTHON) + " " + script + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Zeroed so that the comparison below sees an empty string if the script prints nothing.
  char line[64] = {};
  const bool got = fgets(line, sizeof(line), p) != nullptr;
  // pclose waits for Python to end and returns its status. A failed assert in the script gives a
  // nonzero status and no WAV-OK line.
  const int status = pclose(p);
  EXPECT_TRUE(got);
  EXPECT_STREQ(line, "WAV-OK\n");
  EXPECT_EQ(status, 0);
}

TEST(WavOutFileTest, EmptyFileCompletesWithZeroData) {
  testing_support::TempDir dir;
  const std::string path = dir.File("empty.wav");
  { WavOutFile wav(path.c_str(), 8000, 16, 2); }
  const std::string s = testing_support::ReadFile(path);
  ASSERT_EQ(s.size(), 56u);
  // Only the header counts here: 56 - 8 = 48.
  EXPECT_EQ(LittleEndian32(s, 4), 48u);
  EXPECT_EQ(LittleEndian32(s, 28), 32000u);  // 8000 x block align 4
  EXPECT_EQ(LittleEndian16(s, 32), 4u);
  EXPECT_EQ(LittleEndian32(s, 44), 0u);
  EXPECT_EQ(LittleEndian32(s, 52), 0u);
}

TEST(WavOutFileTest, EightBitSamplesAreOffsetBinary) {
  testing_support::TempDir dir;
  const std::string path = dir.File("eight.wav");
  // The values lie around the steps of 256. 255 / 256 is 0 and gives 0x80; -257 / 256 is -1, or
  // 0xFF, and gives 0x7F. An arithmetic right shift would round -1 down to -1 instead of 0, and
  // the fourth value would then fail.
  const short in[] = {0, 255, 256, -1, -256, -257, 32767, -32768};
  {
    WavOutFile wav(path.c_str(), 16000, 8, 1);
    EXPECT_EQ(wav.Write(in, 8), 8);
  }
  const std::string s = testing_support::ReadFile(path);
  ASSERT_EQ(s.size(), 64u);
  // (sample / 256, truncating toward zero) XOR 0x80
  const uint8_t expected[] = {0x80, 0x80, 0x81, 0x80, 0x7F, 0x7F, 0xFF, 0x00};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t>(s[56 + i]), expected[i]) << i;
  // With one byte per sample, the sample count equals the data size.
  EXPECT_EQ(LittleEndian32(s, 44), 8u);
  EXPECT_EQ(LittleEndian32(s, 4), 56u);
}

TEST(WavOutFileTest, BadOpenAndFormatThrow) {
  testing_support::TempDir dir;
  try {
    WavOutFile wav(dir.File("missing/sub/x.wav").c_str(), 16000, 16, 1);
    FAIL() << "no exception";
  } catch (const WavFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error : Unable to open file \"" + dir.File("missing/sub/x.wav") + "\" for writing.");
  }
  EXPECT_THROW(WavOutFile(nullptr, 16000, 16, 1), WavFileError);
  // The path is good in this line and the next, so the refusal comes from the zero rate or the
  // zero channel count.
  EXPECT_THROW(WavOutFile(dir.File("a.wav").c_str(), 0, 16, 1), WavFileError);
  EXPECT_THROW(WavOutFile(dir.File("b.wav").c_str(), 16000, 16, 0), WavFileError);
}

TEST(WavOutFileTest, UnsupportedBitDepthClosesAndRefusesLaterWrites) {
  testing_support::TempDir dir;
  const std::string path = dir.File("deep.wav");
  // The constructor accepts 24 bits; the depth is refused only at the first Write.
  WavOutFile wav(path.c_str(), 16000, 24, 1);
  const short s[4] = {1, 2, 3, 4};
  try {
    wav.Write(s, 4);
    FAIL() << "no exception";
  } catch (const WavFileError& e) {
    EXPECT_NE(std::string(e.what()).find("Can't open WAV file with 24 bit sample format."),
              std::string::npos);
  }
  EXPECT_FALSE(wav.IsOpen());
  EXPECT_EQ(wav.Write(s, 4), 0);
  const uint8_t b[2] = {1, 2};
  // The byte overload must respect the closed state as well.
  EXPECT_EQ(wav.Write(b, 2), 0);
  wav.WriteHeader();  // no-op on a closed file
}

TEST(WavOutFileTest, FailedWriteClosesWithoutTouchingTheFileAgain) {
  // /dev/full accepts the open but fails every flushed write.
  WavOutFile* wav = nullptr;
  try {
    wav = new WavOutFile("/dev/full", 16000, 16, 1);
  } catch (const WavFileError&) {
    // GTEST_SKIP returns from the test, so the pointer is set whenever the code below runs.
    GTEST_SKIP() << "/dev/full not available";
  }
  std::vector<short> big(1 << 16, 7);  // larger than stdio's buffer, so the write fails now
  // 65536 samples are 131072 bytes. A failed disk write returns 0 and closes the file but does not
  // throw, unlike the unsupported depth above.
  EXPECT_EQ(wav->Write(big.data(), static_cast<int>(big.size())), 0);
  EXPECT_FALSE(wav->IsOpen());
  EXPECT_EQ(wav->Write(big.data(), 10), 0);
  delete wav;  // must not write through the closed FILE*
}

TEST(WavOutFileTest, BadArgumentsWriteNothing) {
  testing_support::TempDir dir;
  WavOutFile wav(dir.File("x.wav").c_str(), 16000, 16, 1);
  const short s[2] = {1, 2};
  EXPECT_EQ(wav.Write(s, 0), 0);
  EXPECT_EQ(wav.Write(s, -3), 0);
  // The cast picks the overload for samples; a bare nullptr would fit the byte overload equally
  // well.
  EXPECT_EQ(wav.Write(static_cast<const short*>(nullptr), 2), 0);
  // The count covers audio data only, so refused calls leave it at 0 although the file is open.
  EXPECT_EQ(wav.GetDataBytes(), 0u);
}

}  // namespace
}  // namespace convsdk
