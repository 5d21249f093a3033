/*
 * Applies the encoder settings for one stream and carries out the parts of the stream state that
 * need code: building the comment packet, handing finished pages to the write function and tracing
 * their headers. The vendor and encoder texts must be set before the comment packet is built, and
 * InitComment must run before AddComment, which edits the packet in place. Page output takes
 * whatever page is held in og, so that has to be filled first. Failures are logged here and
 * returned as codes, and running out of memory while building comments is turned into such a code
 * as well.
 */
#include "convsdk/utils/oggopus_encoder_para.h"

#include <opus/opus.h>

#include <new>

#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "OGGOPUS_ENCODER";

using logsdk::Log;

}  // namespace

// Stops at the first required setting that fails, leaving the earlier ones applied and
// `*lookahead` unwritten, so after an error the encoder is only partly configured.
int ConfigureOggOpusEncoder(OpusMSEncoder* encoder, const OggOpusEncoderSettings& settings,
                            int* lookahead) {
  int err = opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(settings.bitrate));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_SET_BITRATE returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  // Read back for the log only; the outcome does not affect the result.
  opus_int32 current_bitrate = 0;
  opus_multistream_encoder_ctl(encoder, OPUS_GET_BITRATE(&current_bitrate));
  Log::d(kTag, __LINE__, "current BITRATE %d", static_cast<int>(current_bitrate));
  err = opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(settings.vbr ? 1 : 0));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_SET_VBR returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  Log::d(kTag, __LINE__, "OPUS_SET_VBR %d", settings.vbr ? 1 : 0);
  // Opus ignores the constraint while VBR is off, so the order relative to OPUS_SET_VBR does not
  // matter.
  err = opus_multistream_encoder_ctl(encoder,
                                     OPUS_SET_VBR_CONSTRAINT(settings.constraint_vbr ? 1 : 0));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_SET_VBR_CONSTRAINT returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  Log::d(kTag, __LINE__, "OPUS_SET_VBR_CONSTRAINT %d", settings.constraint_vbr ? 1 : 0);
  err = opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(settings.complexity));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_SET_COMPLEXITY returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  Log::d(kTag, __LINE__, "OPUS_SET_COMPLEXITY %d", settings.complexity);
  err = opus_multistream_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(0));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_SET_PACKET_LOSS_PERC returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  // The float input comes from 16-bit PCM, so this tells Opus how many bits are significant. It is
  // only a hint, which is why a failure does not stop the set-up.
  err = opus_multistream_encoder_ctl(encoder, OPUS_SET_LSB_DEPTH(16));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "warning OPUS_SET_LSB_DEPTH returned: %s", opus_strerror(err));
  }
  opus_int32 value = 0;
  err = opus_multistream_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&value));
  if (err != OPUS_OK) {
    Log::e(kTag, __LINE__, "error OPUS_GET_LOOKAHEAD returned: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  *lookahead = static_cast<int>(value);
  return 0;
}

// Only a stream marked ready is cleared; the Opus encoder and the buffers are released by their
// own members' destructors.
OggOpusDataEncoderPara::~OggOpusDataEncoderPara() {
  if (os_ready) ogg_stream_clear(&os);
}

int OggOpusDataEncoderPara::InitComment() {
  try {
    OpusTagsInit(&comments, vendor_text);
  } catch (const std::bad_alloc&) {
    Log::e(kTag, __LINE__, "malloc failed in CommentInit()");
    return -11;
  }
  return 0;
}

// A packet that InitComment did not start and a failed allocation both end in the same log line
// and -11.
int OggOpusDataEncoderPara::AddComment() {
  try {
    if (OpusTagsAdd(&comments, "ENCODE=", encoder_text)) return 0;
  } catch (const std::bad_alloc&) {
  }
  Log::e(kTag, __LINE__, "realloc failed in CommentAdd()");
  // Swapping with an empty vector gives the memory back, which clear() would not; InitComment has
  // to run again before another comment can be added.
  std::vector<unsigned char>().swap(comments);
  return -11;
}

// The body is offered even when the header was cut short; the caller sees only the sum. A 28-byte
// header and a 40-byte body must add up to 68.
long OggOpusDataEncoderPara::WritePage() {
  if (debug) {
    PrintOggPageHeader(og.header, static_cast<int>(og.header_len));
    Log::v(kTag, __LINE__, "Write header %dbytes and body %dbytes.",
           static_cast<int>(og.header_len), static_cast<int>(og.body_len));
  }
  const unsigned long head = write(og.header, static_cast<int>(og.header_len), user);
  const unsigned long body = write(og.body, static_cast<int>(og.body_len), user);
  return static_cast<long>(head + body);
}

bool OggOpusDataEncoderPara::PageWritten() {
  return WritePage() == static_cast<long>(og.header_len + og.body_len);
}

void OggOpusDataEncoderPara::PrintOggPageHeader(const unsigned char* page, int length) {
  // The lacing table follows the 27 fixed bytes and has page[26] entries, so a page with one
  // segment needs at least 28 bytes.
  if (page == nullptr || length < 27 || 27 + page[26] > length) return;
  const uint32_t page_no = static_cast<uint32_t>(page[18]) | (page[19] << 8) | (page[20] << 16) |
                           (static_cast<uint32_t>(page[21]) << 24);
  unsigned long long granule = 0;
  // Bytes 6 to 13 hold the granule position, low byte first, so the loop starts at the highest: 80
  // 07 followed by zeros gives 0x0780, or 1920.
  for (int i = 7; i >= 0; --i) granule = (granule << 8) | page[6 + i];
  Log::v(kTag, __LINE__, "Page num: %03u", page_no);
  Log::v(kTag, __LINE__, "  Ogg capture pattern: %c %c %c %c", page[0], page[1], page[2], page[3]);
  Log::v(kTag, __LINE__, "  Type: %d(0:Continue, 2:First, 4:Last), granule_position: %08llu",
         page[5], granule);
  Log::v(kTag, __LINE__, "  Seg_num: %d", page[26]);
  for (int i = 0; i < page[26]; ++i) Log::v(kTag, __LINE__, "  Seg_table: %d", page[27 + i]);
}

}  // namespace convsdk
