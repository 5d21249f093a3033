#ifndef CONVSDK_UTILS_OGGOPUS_ENCODER_PARA_H_
#define CONVSDK_UTILS_OGGOPUS_ENCODER_PARA_H_

// Internal to the Ogg Opus writer: the state of one created stream.

#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/utils/oggopus_encoder.h"
#include "convsdk/utils/oggopus_pcm_reader.h"
#include "convsdk/utils/opus_header.h"

namespace convsdk {

struct MsEncoderDeleter {
  void operator()(OpusMSEncoder* e) const { opus_multistream_encoder_destroy(e); }
};

// Settings applied to a new multistream encoder, in this order.
struct OggOpusEncoderSettings {
  int bitrate = 16000;  // bits per second
  bool vbr = false;
  bool constraint_vbr = false;
  int complexity = 8;  // 0..10
};

// Applies `settings`, packet loss 0 and LSB depth 16 (whose failure only logs), then reads
// the lookahead in input samples. 0, or -405 with the failing setting's error logged.
int ConfigureOggOpusEncoder(OpusMSEncoder* encoder, const OggOpusEncoderSettings& settings,
                            int* lookahead);

// State of one created stream. Single-threaded: used under the audio encoder's lock.
struct OggOpusDataEncoderPara {
  OggOpusDataEncoderPara() = default;
  OggOpusDataEncoderPara(const OggOpusDataEncoderPara&) = delete;
  OggOpusDataEncoderPara& operator=(const OggOpusDataEncoderPara&) = delete;
  ~OggOpusDataEncoderPara();

  // Starts the OpusTags packet: vendor string, no comments. 0, or -11 out of memory.
  int InitComment();
  // Appends "ENCODE=<encoder_text>". 0, or -11 with the comments freed.
  int AddComment();
  // Writes `og` as header then body; returns the byte counts the write function accepted.
  long WritePage();
  // WritePage, true when the whole page was accepted.
  bool PageWritten();
  // Verbose trace of a page header (number, capture pattern, type, granule, lacing).
  static void PrintOggPageHeader(const unsigned char* page, int length);

  std::unique_ptr<OpusMSEncoder, MsEncoderDeleter> opus_encoder;
  std::string vendor_text;
  std::vector<unsigned char> packet;
  std::vector<float> input;
  OggOpusReaderState reader;  // raw reader behind the padder; holds padding_samples
  int delay_samples = 0;
  std::vector<unsigned char> comments;
  ogg_stream_state os{};
  bool os_ready = false;
  ogg_page og{};
  ogg_packet op{};
  OggOpusWriteFunc write = nullptr;
  void* user = nullptr;
  int64_t last_page_granule = 0;
  int64_t encoder_granule = 0;
  int64_t input_samples = 0;
  int64_t packet_counter = -1;
  int pending_segments = 0;
  OpusHeader header;
  std::string encoder_text;
  int nbBytes = 0;
  int nb_samples = -1;
  int max_frame_bytes = 6400;
  int bitrate = 16000;
  int complexity = 8;
  int max_ogg_delay = 200;  // 48 kHz units
  int serialno = 0;
  int encoder_lookahead = 0;
  bool debug = false;
  std::vector<unsigned char> pending_input;  // input not read yet (less than one frame)
  bool ended = false;                        // the end-of-stream packet is out
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OGGOPUS_ENCODER_PARA_H_
