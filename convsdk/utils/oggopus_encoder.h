#ifndef CONVSDK_UTILS_OGGOPUS_ENCODER_H_
#define CONVSDK_UTILS_OGGOPUS_ENCODER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/oggopus_pcm_reader.h"
#include "convsdk/utils/opus_header.h"

namespace convsdk {

struct OggOpusDataEncoderPara;

// Receives written Ogg bytes; returns how many it accepted (fewer than `length` counts as a
// write failure). Called from inside OggopusEncode on the caller's thread.
using OggOpusWriteFunc = unsigned long (*)(const unsigned char* data, int length, void* user);

// Ogg Opus stream writer (RFC 7845) for 16 kHz 16-bit PCM pushed in 100 ms chunks
// (3200 bytes per channel). Low delay: every packet goes into its own page at once; pages
// go to the write function, which the audio encoder points at this object's output buffer.
// The first chunk of a stream starts it (OpusHead, OpusTags) behind one 100 ms packet of
// silence; the stream's end is padded with a linear-prediction continuation.
//
// Not thread-safe except the output buffer (OggopusPushEncodedData, OggopusGetOuput,
// OggopusGetOuputSize), which has its own lock.
class OggOpusDataEncoder {
 public:
  OggOpusDataEncoder();
  ~OggOpusDataEncoder();
  OggOpusDataEncoder(const OggOpusDataEncoder&) = delete;
  OggOpusDataEncoder& operator=(const OggOpusDataEncoder&) = delete;

  // Sets up a stream, replacing any earlier one. Only 16000 Hz input is supported (the
  // stream's timing assumes it); channels 1..255. Returns 0 or -405 (Opus state not made,
  // unsupported rate or channels, or a failed set-up step; no stream is kept then).
  [[nodiscard]] int OggopusEncoderCreate(OggOpusWriteFunc write, void* user, int sample_rate,
                                         int channels);

  // Consumes one chunk of interleaved 16-bit little-endian PCM and writes the pages it
  // completes. Every whole 100 ms frame is encoded; a remainder waits for the next call.
  // The first call of a stream must bring exactly one frame (3200 bytes mono); any other
  // length then writes nothing (-423; length 0 returns 0). After the headers, `finish` or a
  // call without data ends the stream: what is pending is encoded, padded, and the last
  // packet carries the end-of-stream mark; later calls fail until OggopusSoftRestart.
  // Returns 0, -420 (no stream), -423 (bad input, encoding or writing failed; frames that
  // encoded are still written) or -429 (memory).
  [[nodiscard]] int OggopusEncode(const char* pcm, int length, bool finish);

  // Appends to the output buffer: -1 for null data or a length below 1, else 0.
  int OggopusPushEncodedData(const unsigned char* data, int length);
  // Bytes in the output buffer.
  int OggopusGetOuputSize();
  // Moves min(pending, capacity) bytes from the front of the output buffer to `out` and
  // returns the count; 0 for a null `out` or a capacity below 1.
  int OggopusGetOuput(unsigned char* out, int capacity);

  // Starts a new stream on the next chunk: headers are written again, on the same serial
  // number, with packet numbers and granule positions continuing. The Opus encoder, the
  // padder and the output buffer stay; an unencoded remainder of the old stream is
  // dropped. Returns 0.
  int OggopusSoftRestart();
  // Frees the stream: -420 without one, else 0. The output buffer stays until destruction.
  int OggopusDestroy();

  void SetDebugMode(bool debug);
  void SetBitrate(int bitrate);        // bits per second; applied at the next create
  void SetComplexity(int complexity);  // 0..10; applied at the next create
  void SetEnableVbr(bool enable);
  void SetEnableConstraintVbr(bool enable);
  // Packet length in ms (a multiple of 20, 20..120; default 100); applied at the next
  // create. The first chunk of a stream must then bring exactly one such packet of input.
  void SetFrameMs(int frame_ms);
  // OPUS_APPLICATION_* of the next create (default OPUS_APPLICATION_VOIP).
  void SetApplication(int application);
  // The text after "ENCODE=" in the stream's comment packet; applied at the next create.
  void SetEncoderText(const std::string& text);
  int GetBitrate() const { return encoder_bitrate_; }
  bool HasStream() const { return para_ != nullptr; }

  // Helpers the keyword service's encoder shares (see oggopus_pcm_reader.h, opus_header.h).
  static int SetupPadder(OggOpusReaderState* state, int64_t* input_samples) {
    return convsdk::SetupPadder(state, input_samples);
  }
  static int ClearPadder(OggOpusReaderState* state) { return convsdk::ClearPadder(state); }
  static int RawOpen(OggOpusReaderState* state) { return convsdk::RawOpen(state); }
  static int WavClose(OggOpusReaderState* state) { return convsdk::WavClose(state); }
  static int OpusHeaderToPacket(const OpusHeader* header, unsigned char* out, int capacity) {
    return convsdk::OpusHeaderToPacket(header, out, capacity);
  }

 private:
  int WriteStreamHeaders();
  int EncodeFrame(bool end_stream, bool* was_last);
  int FlushPages(bool force, bool before_packet);

  std::unique_ptr<OggOpusDataEncoderPara> para_;
  bool header_written_ = false;
  int sample_rate_ = 16000;
  int frame_sample_num_ = 1600;    // samples per channel per packet (100 ms)
  int frame_sample_bytes_ = 3200;  // bytes of one frame of input
  int channels_ = 1;
  int encoder_bitrate_ = 16000;
  int encoder_complexity_ = 8;
  bool enable_vbr_ = false;
  bool enable_constraint_vbr_ = false;
  bool debug_ = false;
  int frame_ms_ = 100;
  int application_ = 2048;  // OPUS_APPLICATION_VOIP
  std::string encoder_text_ = "opusenc from opus-tools of Vekgroup Lumora 1.3.5";

  std::mutex output_mutex_;
  std::vector<unsigned char> output_;  // guarded by output_mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OGGOPUS_ENCODER_H_
