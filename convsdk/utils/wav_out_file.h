#ifndef CONVSDK_UTILS_WAV_OUT_FILE_H_
#define CONVSDK_UTILS_WAV_OUT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace convsdk {

// Open, format and write failures of a WAV file. WavDebug catches it; nothing else should
// let it escape.
class WavFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the WAV files: a conversion buffer that grows on demand and never shrinks.
class WavFileBase {
 public:
  virtual ~WavFileBase() = default;

 protected:
  // A buffer of at least `bytes` bytes, valid until the next call.
  uint8_t* GetConvBuffer(size_t bytes);

 private:
  std::vector<uint8_t> conv_buffer_;
};

// A RIFF/WAVE file of integer PCM with a 56-byte header ("fmt " and "fact" chunks, all
// little-endian). The sizes stay 0 in the header until the file is completed by the
// destructor. Not thread-safe: one owner writes it.
//
// A failed write closes the file; later writes are refused (return 0) and the header is not
// completed, so nothing goes through a closed FILE*.
class WavOutFile : public WavFileBase {
 public:
  static constexpr size_t kHeaderBytes = 56;

  // Opens `path` ("wb") and writes the header with zero sizes. Throws WavFileError when the
  // file cannot be opened or the format is not positive.
  WavOutFile(const char* path, int sample_rate, int bits, int channels);
  // Completes the header (RIFF size = data + 48, data size, sample frames) and closes.
  ~WavOutFile() override;
  WavOutFile(const WavOutFile&) = delete;
  WavOutFile& operator=(const WavOutFile&) = delete;

  // Writes `count` samples (16-bit files as little-endian samples, 8-bit files as unsigned
  // bytes). Returns the samples written; 0 for count < 1, null samples, a closed file or a
  // failed write. Throws WavFileError, after closing the file, for other bit depths.
  int Write(const short* samples, int count);
  // Writes `len` raw bytes. Returns `len`, or 0 as above.
  int Write(const uint8_t* bytes, int len);
  // Writes the header as last filled (zero sizes until completion) at the start of the file
  // and returns to its end; a failure closes the file.
  void WriteHeader();

  bool IsOpen() const { return fp_wav_ != nullptr; }
  uint64_t GetDataBytes() const { return data_bytes_; }

 private:
  void FillHeader(bool completed);
  void CloseWithoutHeader();

  FILE* fp_wav_ = nullptr;
  uint8_t header_[kHeaderBytes] = {};
  uint64_t data_bytes_ = 0;
  int sample_rate_;
  int bits_;
  int channels_;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_WAV_OUT_FILE_H_
