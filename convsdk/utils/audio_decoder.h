#ifndef CONVSDK_UTILS_AUDIO_DECODER_H_
#define CONVSDK_UTILS_AUDIO_DECODER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/audio_codec_types.h"

struct OpusDecoder;  // libopus

namespace convsdk {

class OggOpusDataDecoder;

// Turns downstream audio into interleaved 16-bit PCM: Ogg Opus ("opus", slices of a stream)
// or one raw Opus packet per chunk after the type's prefix ("opu" skips 1 byte, "opu2" 2,
// "raw-opus" none). "pcm" and unknown words need no decoder. Every public operation takes
// the object's mutex; thread-safe.
class AudioDecoder {
 public:
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Makes the decoder for `format` unless one of that type exists; "pcm" and unknown words
  // keep whatever exists and return 0. `channels` below 0 means 1; `sample_rate` must be one
  // Opus supports (8000, 12000, 16000, 24000, 48000). Returns 0, -405 (rate below 1, or the
  // Ogg reader not made), -401, or the Opus library's negative error when the raw decoder
  // cannot be made (also stored in `error`, which may be null). A failed creation keeps no
  // decoder and no type, so the next call tries again.
  [[nodiscard]] int TryCreateAudioDecoder(std::string format, int channels, int sample_rate,
                                          int* error);
  // Destroys the current decoder first, then as TryCreateAudioDecoder.
  [[nodiscard]] int RecreateAudioDecoder(std::string format, int channels, int sample_rate,
                                         int* error);

  // Decodes one downstream chunk into `out`, never writing more than the limit: `out_capacity`
  // bytes, or 100 x `length` when `out_capacity` is 0 (the caller's buffer must then hold
  // that much). A raw packet longer than the limit fails with the library's buffer error;
  // Ogg output is cut at the limit. Returns PCM bytes, 0 when nothing was decoded (or for
  // null/empty arguments, with "invalid params"), or a negative code (-403 without a
  // decoder, the reader's codes, the Opus library's error).
  [[nodiscard]] int AudioDecoding(const unsigned char* data, int length, unsigned char* out,
                                  int out_capacity);

  // As above, appending the PCM to `out`, which grows as the codec needs (up to 120 ms per
  // packet); short DTX/silence packets decode to their full frame.
  [[nodiscard]] int AudioDecoding(const unsigned char* data, int length, std::vector<uint8_t>* out);

  // Frees the decoder: 0, or -403 without one.
  int DestroyAudioDecoder();

  int type();         // DecoderType value; 0 without a decoder
  int channels();     // output channels
  int sample_rate();  // output rate in Hz

 private:
  struct OpusDecoderDeleter {
    void operator()(OpusDecoder* d) const;
  };

  int TryCreateLocked(const std::string& format, int channels, int sample_rate, int* error);
  int CreateLocked(int type, int channels, int sample_rate, int* error);
  int DestroyLocked();
  // Checks arguments and the decoder; returns 1 to go on, else the result to return.
  int PrecheckLocked(const unsigned char* data, int length, bool have_out);
  int DecodeRawLocked(const unsigned char* data, int length, int16_t* pcm, int max_samples);

  std::mutex decoder_mutex_;
  // Guarded by decoder_mutex_:
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> opus_decoder_;  // types 3-5
  std::unique_ptr<OggOpusDataDecoder> ogg_decoder_;                // type 1
  int channels_ = 1;
  int sample_rate_ = 16000;
  int type_ = kDecoderTypePcm;
  std::vector<int16_t> scratch_;  // one raw packet, 120 ms
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_AUDIO_DECODER_H_
