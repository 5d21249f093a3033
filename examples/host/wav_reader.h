#ifndef EXAMPLES_HOST_WAV_READER_H_
#define EXAMPLES_HOST_WAV_READER_H_

// Reads the example host's input: a RIFF/WAVE file of 16-bit integer PCM (format 1, or
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format). Chunks are walked with every length
// checked against the file; a data chunk that claims more than the file holds (as streamed
// writers leave it) is cut to what is there.

#include <cstdint>
#include <string>
#include <vector>

namespace example {

struct WavAudio {
  int sample_rate_hz = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved when channels > 1
};

// Parses a whole file image. False with a reason in `error` for anything else than 16-bit
// PCM, a missing "fmt " or "data" chunk, or a broken chunk structure.
bool ParseWav(const std::vector<uint8_t>& bytes, WavAudio* out, std::string* error);

// Reads and parses `path` (a regular file of at most 1 GiB). A file that cannot be opened or
// read gives the system's reason in `error` ("cannot open F: No such file or directory").
bool ReadWavFile(const std::string& path, WavAudio* out, std::string* error);

}  // namespace example

#endif  // EXAMPLES_HOST_WAV_READER_H_
