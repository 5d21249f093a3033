#ifndef EXAMPLES_HOST_WAV_WRITER_H_
#define EXAMPLES_HOST_WAV_WRITER_H_

// Writes the example host's output: a RIFF/WAVE file of 16-bit PCM.

#include <cstdint>
#include <string>
#include <vector>

namespace example {

// `pcm` holds interleaved 16-bit little-endian samples (an odd trailing byte is dropped).
// False with a reason in `error` (the system's, when it gave one) when the file cannot be
// written or would pass 4 GiB.
bool WriteWavFile(const std::string& path, const std::vector<uint8_t>& pcm, int sample_rate_hz,
                  int channels, std::string* error);

}  // namespace example

#endif  // EXAMPLES_HOST_WAV_WRITER_H_
