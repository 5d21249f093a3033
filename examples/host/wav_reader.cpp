/*
 * Turns a WAV file into 16-bit samples with their rate and channel count. The file is first loaded
 * whole into memory; the parser then walks the chunks of that image, takes the format from "fmt "
 * and the samples from the first "data" chunk, and stops there. Each failure returns false, with
 * the reason stored if the caller passed a string for it.
 */
#include "host/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace example {

namespace {

// Bounds the buffer, since the file is held in memory whole.
constexpr uint64_t kMaxFileBytes = 1ull << 30;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The casts
// keep the top byte from being shifted into an int's sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool ParseWav(const std::vector<uint8_t>& bytes, WavAudio* out, std::string* error) {
  if (out == nullptr) return Fail(error, "no output");
  const size_t size = bytes.size();
  if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return Fail(error, "not a RIFF/WAVE file");
  }
  bool have_fmt = false;
  int format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t pos = 12;
  // Every pass needs a full 8-byte chunk header. In a plain 44-byte header, "fmt " is at 12 and
  // "data" at 12 + 8 + 16 = 36.
  while (pos + 8 <= size) {
    const uint8_t* head = bytes.data() + pos;
    const uint64_t declared = Le32(head + 4);
    const size_t body = pos + 8;
    const size_t available = size - body;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 16 of the body.
      if (declared < 16 || declared > available) return Fail(error, "broken fmt chunk");
      const uint8_t* f = bytes.data() + body;
      format = Le16(f);
      channels = Le16(f + 2);
      rate = Le32(f + 4);
      bits = Le16(f + 14);
      // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the real format tag.
      if (format == 0xFFFE && declared >= 40) format = Le16(f + 24);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return Fail(error, "data chunk before the fmt chunk");
      if (format != 1 || bits != 16) return Fail(error, "not 16-bit integer PCM");
      if (channels < 1 || rate == 0 || rate > 384000) return Fail(error, "bad channel count or rate");
      // A declared 0xFFFFFFFF with 1000 bytes left gives 1000.
      const size_t len = static_cast<size_t>(declared < available ? declared : available);
      const size_t frame_bytes = static_cast<size_t>(channels) * 2;
      // Drops a partial last frame: 1001 bytes of stereo, at 4 bytes a frame, give 1000 bytes or
      // 500 samples.
      const size_t usable = len - len % frame_bytes;
      out->sample_rate_hz = static_cast<int>(rate);
      out->channels = channels;
      out->samples.resize(usable / 2);
      const uint8_t* d = bytes.data() + body;
      for (size_t i = 0; i < out->samples.size(); ++i) {
        out->samples[i] = static_cast<int16_t>(Le16(d + 2 * i));
      }
      return true;
    }
    // Nothing can follow a chunk that runs past the end. The check also keeps `pos` from
    // overflowing.
    if (declared > available) break;
    // Chunks are padded to an even length.
    pos = body + static_cast<size_t>(declared) + static_cast<size_t>(declared & 1);
  }
  return Fail(error, have_fmt ? "no data chunk" : "no fmt chunk");
}

bool ReadWavFile(const std::string& path, WavAudio* out, std::string* error) {
  // The system's own reason goes with every failure: a user needs to know whether the file
  // is missing, unreadable or a folder.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail(error, "cannot open " + path + ": " + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(error, "cannot open " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return Fail(error, "file too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    // One read may deliver less than asked for, so the loop goes on from `got`.
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;  // shrank while being read: parse what is there
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return ParseWav(bytes, out, error);
}

}  // namespace example
