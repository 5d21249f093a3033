#ifndef CONVSDK_UTILS_OGGOPUS_DECODER_H_
#define CONVSDK_UTILS_OGGOPUS_DECODER_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace convsdk {

// Ogg Opus stream reader: takes a stream in slices of any size (a page may span several),
// takes out every complete page and decodes its audio packets to interleaved 16-bit PCM at
// the rate and channel count it was created with. Trims as RFC 7845 asks: the OpusHead's
// pre-skip is dropped from the start of each stream, and the final (end-of-stream) page
// yields only as many samples as its granule position adds to the page before, so the
// encoder's padding is dropped from the end. A new OpusHead (beginning of stream) starts
// the header count and the trimming again, so chained streams decode too.
//
// Not thread-safe; the audio decoder serialises calls.
class OggOpusDataDecoder {
 public:
  OggOpusDataDecoder();
  ~OggOpusDataDecoder();
  OggOpusDataDecoder(const OggOpusDataDecoder&) = delete;
  OggOpusDataDecoder& operator=(const OggOpusDataDecoder&) = delete;

  // Fresh reader state for `sample_rate` (8000, 12000, 16000, 24000 or 48000) and `channels`
  // (below 2 means 1; at most 255). Returns 0, or -405 when the Opus decoder cannot be made.
  [[nodiscard]] int OggopusDecoderCreate(int sample_rate, int channels);

  // Makes the Opus decoder unless one exists for the same rate, channels and stream layout.
  // Returns 0 or -405.
  [[nodiscard]] int OpusDecoderTryCreate(int sample_rate, int channels);

  // Feeds one slice and decodes every audio packet it completes into `out`, writing at most
  // `limit` bytes (the rest of the PCM is cut with a warning). Returns the PCM bytes written,
  // 0 when nothing was decoded, or a negative code (-428 stream set-up, -431 page refused,
  // -405 decoder re-creation). Null data or out, a length or limit below 1: "invalid params",
  // 0, nothing fed.
  [[nodiscard]] int OggopusDecode(const unsigned char* data, int length, unsigned char* out,
                                  int limit);

  // As above, appending all decoded PCM to `out` (at most 120 ms per packet).
  [[nodiscard]] int OggopusDecode(const unsigned char* data, int length, std::vector<uint8_t>* out);

  // Frees the decoder and the reader state; returns 0 (also without a reader).
  int OggopusDestroy();

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }

 private:
  struct ReaderState;
  struct Sink;

  int DecodeSlice(const unsigned char* data, int length, Sink* sink);
  int TakePackets(Sink* sink);
  int DecodePacket(const unsigned char* packet, int length, Sink* sink);

  std::unique_ptr<ReaderState> reader_;
  int channels_ = 1;
  int sample_rate_ = 16000;
  bool debug_ = false;        // enables the trace lines
  std::vector<int16_t> pcm_;  // one decoded packet: pcm_samples_ x channels_ values
  int pcm_samples_ = 0;       // longest Opus packet (120 ms) per channel
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OGGOPUS_DECODER_H_
