#ifndef TESTS_SUPPORT_CODEC_TEST_AUDIO_H_
#define TESTS_SUPPORT_CODEC_TEST_AUDIO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Test signals, WAV files, Ogg page parsing, tool runs and log capture for the audio codec
// tests.

// `samples` samples of a sine at `freq_hz`, peak `amplitude` (0..32767).
std::vector<int16_t> MakeSine(double freq_hz, int sample_rate, int samples, double amplitude,
                              double phase = 0.0);
// Speech-like test signal: a gliding harmonic voice with syllable envelope and a little noise.
std::vector<int16_t> MakeSpeechLike(int sample_rate, int samples, unsigned seed);
// Samples as little-endian bytes, and back.
std::string SamplesToBytes(const std::vector<int16_t>& samples);
std::vector<int16_t> BytesToSamples(const uint8_t* data, size_t size);
std::vector<int16_t> BytesToSamples(const std::string& bytes);
// Little-endian 16- and 32-bit values at byte `at` of `bytes` (at + 2 or 4 <= size).
uint16_t LittleEndian16(const std::string& bytes, size_t at);
uint32_t LittleEndian32(const std::string& bytes, size_t at);

// An Ogg writer's output function (OggOpusWriteFunc) that appends every piece to the
// std::string `user` points to; returns the length taken.
unsigned long AppendToString(const unsigned char* data, int length, void* user);

// Frequency of a tone from its zero crossings (interpolated), in Hz; 0 with fewer than 3.
double EstimateFrequency(const int16_t* samples, size_t count, int sample_rate);
double Rms(const int16_t* samples, size_t count);
// Where the cross-correlation of `test` against `reference` peaks, in samples (positive:
// `reference` lags `test`), searched over -max_lag..max_lag and refined between samples by
// a parabola through the best lag and its neighbours.
double AlignmentOffset(const std::vector<int16_t>& test, const std::vector<int16_t>& reference,
                       int max_lag);
// 10 log10 of the reference's energy over that of the difference, over the common length.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test);

// 16-bit PCM WAV files.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int sample_rate,
              int channels);
// The samples of the "data" chunk; false when the file is not a 16-bit PCM WAV.
bool ReadWav(const std::string& path, std::vector<int16_t>* samples, int* sample_rate,
             int* channels);

// One Ogg page as seen in a byte stream.
struct OggPage {
  uint8_t header_type = 0;  // 1 continued, 2 first (BOS), 4 last (EOS)
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::vector<int> lacing;           // segment table
  std::vector<std::string> packets;  // packets completed on this page (whole pages only)
  std::string body;
};
// Splits a byte stream into pages; false at a malformed or truncated page.
bool ParseOggPages(const std::string& bytes, std::vector<OggPage>* pages);
// The pre-skip of the first OpusHead in `bytes` (48 kHz samples, read from bytes 10-11 of
// the packet as RFC 7845 places it), or -1 when there is none.
int OpusPreskip(const std::string& bytes);

// Runs a shell command, collecting standard output and error; returns the exit status
// (-1 when it could not run).
int RunCommand(const std::string& command, std::string* output);
// True when the file exists and is executable.
bool ToolPresent(const std::string& path);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CODEC_TEST_AUDIO_H_
