/*
 * Writes integer PCM behind a fixed 56-byte header whose sizes are filled in at the end. The
 * constructor writes the header with zero sizes, each successful Write adds to data_bytes_, and
 * the destructor rebuilds the header from that total and writes it over the first one. A null
 * fp_wav_ marks a closed file, and writing, header rewriting and destruction all test it first.
 */
#include "convsdk/utils/wav_out_file.h"

#include <cstring>

namespace convsdk {

namespace {

// Taking 64 bits lets sums such as data + 48 arrive whole, so they saturate here and do not wrap
// on the way. The shifts give little-endian bytes on any host.
void PutU32(uint8_t* p, uint64_t value) {
  // Sizes beyond 4 GiB cannot be expressed; saturate rather than wrap.
  const uint32_t v = value > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void PutU16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint8_t* WavFileBase::GetConvBuffer(size_t bytes) {
  // Rounds up to a multiple of 8 with at least 8 bytes to spare: 100 becomes 112.
  if (bytes > conv_buffer_.size()) conv_buffer_.resize((bytes + 15) & ~static_cast<size_t>(7));
  return conv_buffer_.data();
}

WavOutFile::WavOutFile(const char* path, int sample_rate, int bits, int channels)
    : sample_rate_(sample_rate), bits_(bits), channels_(channels) {
  const std::string shown = path ? path : "";
  // Checked before fopen, because a constructor that throws does not run its own destructor and an
  // open FILE* would leak.
  if (sample_rate < 1 || bits < 1 || bits > 32 || channels < 1 || channels > 0xFFFF) {
    throw WavFileError("Error : Invalid WAV format for \"" + shown + "\": rate " +
                       std::to_string(sample_rate) + ", bits " + std::to_string(bits) +
                       ", channels " + std::to_string(channels) + ".");
  }
  if (path != nullptr) fp_wav_ = fopen(path, "wb");
  if (fp_wav_ == nullptr) {
    throw WavFileError("Error : Unable to open file \"" + shown + "\" for writing.");
  }
  FillHeader(false);
  // A failed header write does not throw; the object then exists with a closed file, which IsOpen
  // reports.
  if (fwrite(header_, 1, kHeaderBytes, fp_wav_) != kHeaderBytes) CloseWithoutHeader();
}

WavOutFile::~WavOutFile() {
  if (fp_wav_ == nullptr) return;
  FillHeader(true);
  WriteHeader();
  // Tested again because WriteHeader closes the file itself when it fails.
  if (fp_wav_ != nullptr) fclose(fp_wav_);
  fp_wav_ = nullptr;
}

void WavOutFile::FillHeader(bool completed) {
  // The sizes are only known once the file is completed.
  const uint64_t data = completed ? data_bytes_ : 0;
  // Bytes per sample frame: 16 bits and 2 channels give 4. Fewer than 8 bits in one channel give
  // 0, hence the test before the division below.
  const uint32_t block_align = static_cast<uint32_t>(bits_) * static_cast<uint32_t>(channels_) / 8;
  uint8_t* h = header_;
  memcpy(h + 0, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so 56 - 8 = 48 header bytes count: 32000 data
  // bytes give 32048.
  PutU32(h + 4, completed ? data + 48 : 0);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  PutU32(h + 16, 16);
  PutU16(h + 20, 1);  // PCM
  PutU16(h + 22, static_cast<uint32_t>(channels_));
  PutU32(h + 24, static_cast<uint32_t>(sample_rate_));
  PutU32(h + 28, static_cast<uint64_t>(sample_rate_) * block_align);
  PutU16(h + 32, block_align);
  PutU16(h + 34, static_cast<uint32_t>(bits_));
  memcpy(h + 36, "fact", 4);
  PutU32(h + 40, 4);
  PutU32(h + 44, block_align == 0 ? 0 : data / block_align);
  memcpy(h + 48, "data", 4);
  PutU32(h + 52, data);
}

void WavOutFile::WriteHeader() {
  if (fp_wav_ == nullptr) return;
  if (fseek(fp_wav_, 0, SEEK_SET) != 0 ||
      fwrite(header_, 1, kHeaderBytes, fp_wav_) != kHeaderBytes) {
    CloseWithoutHeader();
    return;
  }
  // Without this, the next Write would land right behind the header and overwrite samples.
  fseek(fp_wav_, 0, SEEK_END);
}

void WavOutFile::CloseWithoutHeader() {
  if (fp_wav_ != nullptr) fclose(fp_wav_);
  fp_wav_ = nullptr;
}

int WavOutFile::Write(const short* samples, int count) {
  if (count < 1 || samples == nullptr || fp_wav_ == nullptr) return 0;
  if (bits_ == 16) {
    const size_t bytes = static_cast<size_t>(count) * 2;
    uint8_t* buf = GetConvBuffer(bytes);
    for (int i = 0; i < count; ++i) {
      PutU16(buf + 2 * i, static_cast<uint16_t>(samples[i]));
    }
    if (fwrite(buf, 2, static_cast<size_t>(count), fp_wav_) != static_cast<size_t>(count)) {
      CloseWithoutHeader();
      return 0;
    }
    data_bytes_ += bytes;
    return count;
  }
  if (bits_ == 8) {
    uint8_t* buf = GetConvBuffer(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Scales to -128..127, then flips the top bit for the unsigned form: -32768 gives 0, 0 gives
      // 128 and 32767 gives 255.
      buf[i] = static_cast<uint8_t>((samples[i] / 256) ^ 0x80);
    }
    // The byte overload does the counting in data_bytes_, and one byte per sample makes its result
    // the sample count.
    return Write(buf, count);
  }
  // As the file is closed before the throw, a second call returns 0 and does not throw again.
  CloseWithoutHeader();
  throw WavFileError(
      "\nOnly 8/16 bit sample WAV files supported in integer compilation. Can't open WAV file "
      "with " +
      std::to_string(bits_) + " bit sample format.");
}

int WavOutFile::Write(const uint8_t* bytes, int len) {
  if (len < 1 || bytes == nullptr || fp_wav_ == nullptr) return 0;
  if (fwrite(bytes, 1, static_cast<size_t>(len), fp_wav_) != static_cast<size_t>(len)) {
    CloseWithoutHeader();
    return 0;
  }
  data_bytes_ += static_cast<uint64_t>(len);
  return len;
}

}  // namespace convsdk
