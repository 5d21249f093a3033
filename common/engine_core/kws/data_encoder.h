#ifndef COMMON_ENGINE_CORE_KWS_DATA_ENCODER_H_
#define COMMON_ENGINE_CORE_KWS_DATA_ENCODER_H_

// Encoders that turn the keyword's 16-bit PCM into an Ogg-Opus stream or raw Opus packets
// for the listener. Single-threaded: the service's encode thread drives one at a time.

#include <memory>
#include <vector>

#include "convsdk/utils/profile.h"

struct OpusEncoder;

namespace convsdk {
class OggOpusDataEncoder;
}

namespace vkssdk {

// Encoder result codes.
constexpr int kEncoderCreateFailed = 705;
constexpr int kEncoderEncodeFailed = 706;
constexpr int kEncoderFinishWithoutStream = 708;
constexpr int kEncoderStopWithoutStream = 709;

enum DataEncoderType : int {
  kDataEncoderOggOpus = 0,
  kDataEncoderRawOpus = 1,
  kDataEncoderPcm = 2,
  kDataEncoderFeat = 3,
  kDataEncoderNone = 4,
};
constexpr int kDataEncoderTypes = 5;
// Names of the types: "opus", "opu", "pcm", "feat", "none".
extern const char* const kDataEncoderTypeNames[kDataEncoderTypes];
// The type named `name` (any letter case), or -1.
int GetEncoderType(const char* name);

// Receives encoded bytes; returns how many it took.
using DataEncoderOutput = unsigned long (*)(const unsigned char* data, int bytes, void* user);

class DataEncoder {
 public:
  // A new encoder of type 0 or 1; null for any other type.
  static DataEncoder* Create(DataEncoderType type);
  // Deletes *encoder when both are set; 0. The caller clears its pointer.
  static int Destroy(DataEncoder** encoder);

  virtual ~DataEncoder() = default;
  virtual int Type() = 0;
  virtual int Start(DataEncoderOutput output, void* user, int sample_rate) = 0;
  virtual int Encode(const char* data, int bytes) = 0;
  virtual int Finish() = 0;
  virtual int Stop() = 0;
  virtual void SetSampleRate(int rate) = 0;
  virtual void SetBitrate(int bitrate) = 0;
  virtual int GetBitrate() const = 0;
  virtual void SetComplexity(int complexity) = 0;
  virtual int GetComplexity() const = 0;
};

// Ogg-Opus stream of 20 ms packets: headers on the first 20 ms chunk, behind one chunk of
// silence; Encode with no data ends the stream.
class OggOpusDataEncoderImpl : public DataEncoder {
 public:
  OggOpusDataEncoderImpl();
  ~OggOpusDataEncoderImpl() override;
  int Type() override { return kDataEncoderOggOpus; }
  // 0, or 705 when the stream cannot be set up.
  int Start(DataEncoderOutput output, void* user, int sample_rate) override;
  // 0; 106 without a started stream; 706 when encoding or writing failed.
  int Encode(const char* data, int bytes) override;
  int Finish() override;
  int Stop() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() const override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() const override { return complexity_; }
  int ChunkBytes() const { return chunk_bytes_; }

 private:
  std::unique_ptr<convsdk::OggOpusDataEncoder> writer_;
  int sample_rate_ = 16000;
  int frame_samples_ = 320;
  int chunk_bytes_ = 640;
  int channels_ = 1;
  int bitrate_ = 16000;
  int complexity_ = 2;
  convsdk::Profile profile_;
};

// Raw Opus: each 20 ms frame becomes one length byte and that many payload bytes.
class VekOpusDataEncoderImpl : public DataEncoder {
 public:
  VekOpusDataEncoderImpl();
  ~VekOpusDataEncoderImpl() override;
  int Type() override { return kDataEncoderRawOpus; }
  int Start(DataEncoderOutput output, void* user, int sample_rate) override;
  // 706 without an encoder or when `bytes` is not one frame; a frame the encoder refuses
  // emits nothing.
  int Encode(const char* data, int bytes) override;
  int Finish() override { return 0; }
  int Stop() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() const override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() const override { return complexity_; }

 private:
  struct OpusEncoderDeleter {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder_;
  DataEncoderOutput output_ = nullptr;
  void* user_ = nullptr;
  std::vector<unsigned char> packet_;
  int sample_rate_ = 16000;
  int frame_samples_ = 320;
  int bitrate_ = 27800;
  int complexity_ = 4;
  convsdk::Profile profile_;
};

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_DATA_ENCODER_H_
