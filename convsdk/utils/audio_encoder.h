#ifndef CONVSDK_UTILS_AUDIO_ENCODER_H_
#define CONVSDK_UTILS_AUDIO_ENCODER_H_

#include <memory>
#include <mutex>
#include <string>

#include "convsdk/utils/audio_codec_types.h"

struct OpusEncoder;  // libopus

namespace convsdk {

class OggOpusDataEncoder;

// Size of the record header that frames each encoded chunk in the engine's encoded-audio
// ring: "OggOpus" then the payload length as unsigned 16-bit little-endian.
inline constexpr int kOggOpusRecordHeaderBytes = 9;

// Turns 16-bit PCM into the upstream format: Ogg Opus ("opus", 3200-byte chunks), or one
// raw Opus packet per chunk ("opu", "opu2", "raw-opus"; 640-byte chunks = 20 ms) with the
// type's length prefix. "pcm" and unknown words need no encoder. Opus upstream is 16 kHz
// only. Every public operation takes the object's mutex; thread-safe.
class AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Makes the encoder for `format` unless one of that type exists. "pcm" and unknown words
  // keep whatever exists and return 0. `channels` below 2 means 1; `sample_rate` below 1
  // means 16000. Returns 0, -404 (raw encoder not made, or an Opus format at a rate other
  // than 16000), -405 (Ogg writer not started), -407. `error` (may be null) receives the
  // Opus library's code for the raw types. A failed creation keeps no encoder and no type.
  [[nodiscard]] int TryCreateAudioEncoder(std::string format, int channels, int sample_rate,
                                          int* error);
  // Destroys the current encoder first, then as TryCreateAudioEncoder ("pcm" leaves none).
  [[nodiscard]] int RecreateAudioEncoder(std::string format, int channels, int sample_rate,
                                         int* error);

  // Encodes one chunk into `out`. Returns the bytes written, 0 when nothing is ready (or
  // for null/empty arguments, with the error "invalid params"), or a negative code: -402
  // without an encoder, the writer's -420/-423/-429, or the Opus library's error. For
  // "opus", output that does not fit stays pending for the next call.
  [[nodiscard]] int AudioEncoding(const unsigned char* pcm, int pcm_bytes, unsigned char* out,
                                  int out_capacity);

  // Starts a new Ogg stream at the next chunk (raw types need nothing). 0, or -402.
  int AudioEncoderSoftRestart();
  // Frees the encoder: 0, or -402 without one.
  int DestroyAudioEncoder();

  // Current type (EncoderType value; 0 without an encoder).
  int type();
  // Bytes the Ogg writer holds that no AudioEncoding call has taken yet.
  int PendingOutputBytes();

  // Settings for encoders made later; defaults 27800 bit/s, complexity 8, VBR on,
  // constrained VBR off (Ogg only), debug tracing off.
  void SetBitrate(int bitrate);
  void SetComplexity(int complexity);
  void SetEnableVbr(bool enable);
  void SetEnableConstraintVbr(bool enable);
  void SetDebugMode(bool debug);

  // Writes the 9-byte record header for `payload_length` bytes. False (error logged) for a
  // null `out`, `out_length` below 9 or a payload length of 0.
  static bool FillOggOpusHeaderInfo(unsigned char* out, unsigned char out_length,
                                    unsigned short payload_length);
  // Reads a record header. False with the error "invalid input ..." for null pointers or
  // `in_length` below 9; false without a log when the tag is not "OggOpus" (exact case).
  static bool GetBytesFromOggOpusHeaderInfo(unsigned char* in, unsigned char in_length,
                                            unsigned short* payload_length);

 private:
  struct OpusEncoderDeleter {
    void operator()(OpusEncoder* e) const;
  };

  int TryCreateLocked(const std::string& format, int channels, int sample_rate, int* error);
  int CreateLocked(int type, int channels, int sample_rate, int* error);
  int DestroyLocked();
  int EncodeRawLocked(const unsigned char* pcm, int pcm_bytes, unsigned char* out,
                      int out_capacity);

  std::mutex encoder_mutex_;
  // Guarded by encoder_mutex_:
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> opus_encoder_;  // types 3-5
  std::unique_ptr<OggOpusDataEncoder> ogg_encoder_;                // type 1
  int type_ = kEncoderTypePcm;
  int channels_ = 1;
  int bitrate_ = 27800;
  int complexity_ = 8;
  bool enable_vbr_ = true;
  bool enable_constraint_vbr_ = false;
  bool debug_mode_ = false;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_AUDIO_ENCODER_H_
