/*
 * Writes PCM bytes to disk behind a fixed 44-byte WAV header. The header is built in memory first,
 * as all sizes are known beforehand. `error` must not be null.
 */
#include "host/wav_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace example {

namespace {

void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, which gives little-endian order.
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool WriteWavFile(const std::string& path, const std::vector<uint8_t>& pcm, int sample_rate_hz,
                  int channels, std::string* error) {
  // Clears the lowest bit: 7 bytes become 6.
  const uint64_t data_bytes = pcm.size() & ~static_cast<uint64_t>(1);
  // The RIFF size field counts 36 header bytes plus the data and must fit in 32 bits.
  if (sample_rate_hz <= 0 || channels <= 0 || channels > 255 || data_bytes + 36 > 0xFFFFFFFFull) {
    *error = "cannot write " + path + ": unsupported format or size";
    return false;
  }
  const uint32_t block_align = static_cast<uint32_t>(channels) * 2;
  std::string header;
  header += "RIFF";
  Put32(&header, static_cast<uint32_t>(36 + data_bytes));
  header += "WAVEfmt ";
  Put32(&header, 16);
  Put16(&header, 1);  // PCM
  Put16(&header, static_cast<uint32_t>(channels));
  Put32(&header, static_cast<uint32_t>(sample_rate_hz));
  // Bytes per second: 16000 Hz mono gives 16000 * 2 = 32000.
  Put32(&header, static_cast<uint32_t>(sample_rate_hz) * block_align);
  Put16(&header, block_align);
  Put16(&header, 16);
  header += "data";
  Put32(&header, static_cast<uint32_t>(data_bytes));

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok =
      std::fwrite(header.data(), 1, header.size(), file.get()) == header.size() &&
      (data_bytes == 0 ||
       std::fwrite(pcm.data(), 1, static_cast<size_t>(data_bytes), file.get()) == data_bytes);
  // fclose() flushes, so a full disk may show only here. release() keeps the deleter from closing
  // twice; after a failed write the deleter closes the file.
  if (!ok || std::fclose(file.release()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace example
