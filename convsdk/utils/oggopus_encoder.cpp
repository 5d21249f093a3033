/*
 * Encodes 16 kHz 16-bit PCM into an Ogg Opus stream and hands finished pages to a write callback.
 * OggopusEncoderCreate gathers the encoder, sample reader and Ogg state in para_; OggopusEncode
 * queues PCM, cuts it into frames and runs each through EncodeFrame, while FlushPages decides when
 * a page leaves. The headers go out with the first chunk, which must be exactly one frame long.
 * After the end of a stream, OggopusSoftRestart is needed before more can be encoded. A separate
 * mutex-guarded byte queue holds encoded data for collection.
 */
#include "convsdk/utils/oggopus_encoder.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <new>
#include <string>

#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder_para.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "OGGOPUS_ENCODER";
constexpr int kSupportedRate = 16000;
// The largest body an Ogg page can carry: 255 segments of 255 bytes, 65025 in all. With this fill
// size, a page closes because of its segment count or a flush and not because a smaller byte
// target was reached.
constexpr int kPageFillBytes = 255 * 255;
constexpr int kOpusHeadBufferBytes = kOpusHeadMaxBytes;

using logsdk::Log;

const char* TrueFalse(bool v) { return v ? "true" : "false"; }

// Mapping family for `channels` uncoupled streams in identity order: 0 for mono, 1 while the
// Vorbis layouts cover the count, 255 (no defined layout) beyond.
int MappingFamily(int channels) {
  if (channels == 1) return 0;
  return channels <= 8 ? 1 : 255;
}

}  // namespace

OggOpusDataEncoder::OggOpusDataEncoder() = default;
OggOpusDataEncoder::~OggOpusDataEncoder() = default;

void OggOpusDataEncoder::SetDebugMode(bool debug) {
  debug_ = debug;
  // Reaches a stream that is already open. The other setters only store a value that the next
  // OggopusEncoderCreate picks up.
  if (para_) para_->debug = debug;
}

void OggOpusDataEncoder::SetBitrate(int bitrate) {
  encoder_bitrate_ = bitrate;
  if (debug_) Log::d(kTag, __LINE__, "SetBitrate %d", bitrate);
}
void OggOpusDataEncoder::SetComplexity(int complexity) { encoder_complexity_ = complexity; }
void OggOpusDataEncoder::SetEnableVbr(bool enable) { enable_vbr_ = enable; }
void OggOpusDataEncoder::SetEnableConstraintVbr(bool enable) { enable_constraint_vbr_ = enable; }
void OggOpusDataEncoder::SetFrameMs(int frame_ms) {
  // Accepts 20, 40, 60, 80, 100 and 120; other values leave the previous setting in place.
  // EncodeFrame relies on whole 20 ms steps when it shortens a frame.
  if (frame_ms >= 20 && frame_ms <= 120 && frame_ms % 20 == 0) frame_ms_ = frame_ms;
}
void OggOpusDataEncoder::SetApplication(int application) { application_ = application; }
void OggOpusDataEncoder::SetEncoderText(const std::string& text) { encoder_text_ = text; }

// Opens a new stream, dropping the previous one first. Everything is built in a local object that
// moves into para_ only at the very end, so a failure at any step leaves no half-made stream
// behind and OggopusEncode then returns kOggOpusNoStream.
int OggOpusDataEncoder::OggopusEncoderCreate(OggOpusWriteFunc write, void* user, int sample_rate,
                                             int channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  para_.reset();
  header_written_ = false;
  if (write == nullptr || sample_rate != kSupportedRate || channels < 1 || channels > 255) {
    Log::e(kTag, __LINE__,
           "cannot create oggopus stream: write function %s, sample_rate %d (only %d), "
           "channels %d (1..255).",
           write != nullptr ? "set" : "missing", sample_rate, kSupportedRate, channels);
    return kCodecCreateFailed;
  }
  // At 16000 Hz a 20 ms frame is 320 samples per channel, or 640 bytes in mono.
  frame_sample_num_ = sample_rate * frame_ms_ / 1000;
  frame_sample_bytes_ = frame_sample_num_ * 2 * channels;
  try {
    auto p = std::make_unique<OggOpusDataEncoderPara>();
    p->debug = debug_;
    p->encoder_text = encoder_text_;
    Log::d(kTag, __LINE__, "sample_rate: %d", sample_rate_);
    Log::d(kTag, __LINE__, "frame_sample_num: %d", frame_sample_num_);
    Log::d(kTag, __LINE__, "frame_sample_bytes: %d", frame_sample_bytes_);
    Log::d(kTag, __LINE__, "encoder_bitrate: %d", encoder_bitrate_);
    Log::d(kTag, __LINE__, "encoder_complexity: %d", encoder_complexity_);
    Log::d(kTag, __LINE__, "enable_vbr: %s", TrueFalse(enable_vbr_));
    Log::d(kTag, __LINE__, "enable_constraint_vbr: %s", TrueFalse(enable_constraint_vbr_));

    p->write = write;
    p->user = user;
    // Upper bound for one encoded packet; the packet buffer gets this size and EncodeFrame passes
    // the same number to the encoder.
    p->max_frame_bytes = 6400 * channels;
    p->bitrate = encoder_bitrate_;
    p->complexity = encoder_complexity_;
    p->vendor_text = opus_get_version_string();
    Log::d(kTag, __LINE__, "opus_version: %s", p->vendor_text.c_str());
    Log::d(kTag, __LINE__, "max_frame_bytes: %d", p->max_frame_bytes);
    Log::d(kTag, __LINE__, "bitrate: %d", p->bitrate);
    Log::d(kTag, __LINE__, "complexity: %d", p->complexity);
    Log::d(kTag, __LINE__, "max_ogg_delay: %d", p->max_ogg_delay);

    if (p->InitComment() != 0 || p->AddComment() != 0) return kCodecCreateFailed;

    p->reader.channels = channels;
    // The address of input_samples stays valid after the move into para_, since only the pointer
    // moves and not the object.
    if (RawOpen(&p->reader) != 0 || convsdk::SetupPadder(&p->reader, &p->input_samples) != 0) {
      Log::e(kTag, __LINE__, "error: cannot open the sample reader.");
      return kCodecCreateFailed;
    }

    // The layout written here has to match the arguments of the encoder creation below, because
    // readers build their decoder from this header: one uncoupled stream per channel, in identity
    // order.
    OpusHeader& h = p->header;
    h.channels = channels;
    h.input_sample_rate = static_cast<uint32_t>(sample_rate);
    h.gain = 0;
    h.channel_mapping = MappingFamily(channels);
    h.nb_streams = channels;
    h.nb_coupled = 0;
    for (int i = 0; i < channels; ++i) h.channel_map[i] = static_cast<unsigned char>(i);

    int err = OPUS_OK;
    p->opus_encoder.reset(opus_multistream_encoder_create(
        sample_rate, channels, channels, 0, h.channel_map, application_, &err));
    if (err != OPUS_OK || !p->opus_encoder) {
      Log::e(kTag, __LINE__, "error cannot create encoder: %s", opus_strerror(err));
      return kCodecCreateFailed;
    }
    Log::d(kTag, __LINE__, "opus_multistream_encoder_create success. sample_rate:%d channel_num:%d",
           sample_rate, channels);

    p->packet.assign(static_cast<size_t>(p->max_frame_bytes), 0);
    Log::d(kTag, __LINE__, "nb_streams %d, nb_coupled %d, bitrate %d, max frame bytes: %d",
           h.nb_streams, h.nb_coupled, p->bitrate, p->max_frame_bytes);

    OggOpusEncoderSettings settings;
    settings.bitrate = p->bitrate;
    settings.vbr = enable_vbr_;
    settings.constraint_vbr = enable_constraint_vbr_;
    settings.complexity = p->complexity;
    // Also fetches the encoder's lookahead, so it has to come before the pre-skip is worked out.
    if (ConfigureOggOpusEncoder(p->opus_encoder.get(), settings, &p->encoder_lookahead) != 0) {
      return kCodecCreateFailed;
    }

    // The pre-skip counts 48 kHz samples: three per input sample at 16 kHz.
    p->delay_samples += p->encoder_lookahead;
    // A delay of 104 samples gives a pre-skip of 312. The same 104 samples are then set as padding
    // for the reader, so that the last real samples get through the encoder's delay.
    h.preskip = 3 * p->delay_samples;
    p->reader.padding_samples = h.preskip / 3;

    if (ogg_stream_init(&p->os, p->serialno) != 0) {
      Log::e(kTag, __LINE__, "error: stream init failed");
      return kCodecCreateFailed;
    }
    // Set only once the stream state is initialised; OggopusDestroy clears the state only when
    // this is true.
    p->os_ready = true;
    p->input.assign(static_cast<size_t>(frame_sample_num_) * channels, 0.0f);
    // A negative count means that no frame has been read yet, and makes EncodeFrame fetch one.
    p->nb_samples = -1;
    para_ = std::move(p);
  } catch (const std::bad_alloc&) {
    Log::e(kTag, __LINE__, "error: couldn't allocate sample buffer.");
    para_.reset();
    return kCodecCreateFailed;
  }
  header_written_ = false;
  return 0;
}

// Submits the identification header and then the comments, flushing after each one because Ogg
// Opus wants the OpusHead alone on the first page and audio to begin on a fresh page after the
// comments.
int OggOpusDataEncoder::WriteStreamHeaders() {
  OggOpusDataEncoderPara& p = *para_;
  unsigned char head[kOpusHeadBufferBytes];
  const int head_len = convsdk::OpusHeaderToPacket(&p.header, head, sizeof(head));
  ogg_packet* headers[2] = {nullptr, nullptr};
  ogg_packet head_packet{};
  // ogg_stream_packetin copies the bytes, so a buffer on the stack is enough.
  head_packet.packet = head;
  head_packet.bytes = head_len;
  head_packet.b_o_s = 1;
  head_packet.granulepos = 0;
  head_packet.packetno = 0;
  ogg_packet tags_packet{};
  tags_packet.packet = p.comments.data();
  tags_packet.bytes = static_cast<long>(p.comments.size());
  tags_packet.granulepos = 0;
  tags_packet.packetno = 1;
  headers[0] = &head_packet;
  headers[1] = &tags_packet;
  for (ogg_packet* packet : headers) {
    // A header that could not be serialised shows up here as a length of 0 or less.
    if (packet->bytes <= 0 || ogg_stream_packetin(&p.os, packet) != 0) {
      Log::e(kTag, __LINE__, "error: failed writing header to output stream");
      ogg_stream_reset(&p.os);
      return kOggOpusEncodeFailed;
    }
    // Loops because a long comment packet can fill more than one page.
    while (ogg_stream_flush(&p.os, &p.og) != 0) {
      if (!p.PageWritten()) {
        Log::e(kTag, __LINE__, "error: failed writing header to output stream");
        // A later first chunk starts the stream again from a clean page sequence.
        ogg_stream_reset(&p.os);
        return kOggOpusEncodeFailed;
      }
    }
  }
  return 0;
}

// Runs twice per frame. Before a packet is added it closes the current page if the packet would
// not fit or the page is already late; afterwards it sends whatever is due, or everything when
// `force` is set.
int OggOpusDataEncoder::FlushPages(bool force, bool before_packet) {
  OggOpusDataEncoderPara& p = *para_;
  // 48 kHz samples per full frame: 320 at 16000 Hz become 960.
  const int granule_per_packet = frame_sample_num_ * 48000 / sample_rate_;
  for (;;) {
    int got = 0;
    if (before_packet) {
      // Ogg needs a closing segment shorter than 255 bytes, so 100 bytes take 1 segment, 255 take
      // 2 and 510 take 3.
      const int segments = (p.nbBytes + 255) / 255;
      // A packet of more than 255 segments spans pages in any case, so flushing ahead of it would
      // gain nothing.
      const bool overflow = segments <= 255 && p.pending_segments + segments > 255;
      const bool late = p.encoder_granule - p.last_page_granule > p.max_ogg_delay;
      if (!overflow && !late) break;
      got = ogg_stream_flush_fill(&p.os, &p.og, kPageFillBytes);
    } else {
      // Looks one packet ahead: if waiting for the next frame would exceed the delay, the page
      // goes now. With a limit of 48000, a granule of 48000 and a last page at 0, the sum of 48960
      // triggers the flush.
      const bool flush =
          force || p.encoder_granule + granule_per_packet - p.last_page_granule > p.max_ogg_delay ||
          p.pending_segments >= 255;
      got = flush ? ogg_stream_flush_fill(&p.os, &p.og, kPageFillBytes)
                  : ogg_stream_pageout_fill(&p.os, &p.og, kPageFillBytes);
    }
    // Nothing is left to send. This also ends the loop when the delay test still holds but the
    // stream is empty.
    if (got == 0) break;
    // A page on which no packet ends has no usable granule position, so the previous one is kept.
    if (ogg_page_packets(&p.og) != 0) p.last_page_granule = ogg_page_granulepos(&p.og);
    // Byte 26 of an Ogg page header is its segment count, so this takes off exactly what the page
    // carried.
    p.pending_segments -= p.og.header[26];
    if (debug_) {
      Log::v(kTag, __LINE__, "og.header_len:%d, body_len:%d", static_cast<int>(p.og.header_len),
             static_cast<int>(p.og.body_len));
    }
    if (!p.PageWritten()) {
      Log::e(kTag, __LINE__, "error: failed writing data to output stream");
      return kOggOpusEncodeFailed;
    }
  }
  return 0;
}

// Reads, encodes and submits one frame. The reader must be attached to the input first, which
// OggopusEncode does.
int OggOpusDataEncoder::EncodeFrame(bool end_stream, bool* was_last) {
  OggOpusDataEncoderPara& p = *para_;
  *was_last = false;
  p.packet_counter += 1;
  if (p.nb_samples < 0) p.nb_samples = p.reader.ReadSamples(p.input.data(), frame_sample_num_);
  // Only a short read proves that the input is exhausted. Samples that end exactly on a frame
  // boundary therefore lead to one more frame, holding no samples, that carries the end mark.
  const bool last = end_stream && p.nb_samples < frame_sample_num_;

  int frame_size = frame_sample_num_;
  if (p.nb_samples < frame_sample_num_) {
    // Shorten by whole 20 ms steps while the samples still fit.
    const int step = sample_rate_ / 50;
    // With 960-sample frames and 500 samples left, one step of 320 brings the size to 640; another
    // would cut into the samples. The minimum of 1 keeps an empty read at one whole 20 ms step.
    const int needed = std::max(p.nb_samples, 1);
    while (frame_size - step >= needed) frame_size -= step;
    // The buffer is reused between frames, so the part beyond the samples read has to be silenced.
    std::fill(p.input.begin() + static_cast<long>(std::max(p.nb_samples, 0)) * channels_,
              p.input.end(), 0.0f);
  }
  if (frame_size < 1) {
    Log::w(kTag, __LINE__, "cur_frame_size = %d, nb_samples = %d", frame_size, p.nb_samples);
    p.nb_samples = -1;
    return kOggOpusEncodeFailed;
  }

  p.nbBytes = opus_multistream_encode_float(p.opus_encoder.get(), p.input.data(), frame_size,
                                            p.packet.data(), p.max_frame_bytes);
  // A frame that failed is dropped, so it can never hold back the chunks after it.
  p.nb_samples = -1;
  if (p.nbBytes < 0) {
    Log::e(kTag, __LINE__, "encoding failed: %d %s. aborting ...", p.nbBytes,
           opus_strerror(p.nbBytes));
    Log::i(kTag, __LINE__, "cur_frame_size = %d", frame_size);
    Log::i(kTag, __LINE__, "ogg_opus_para_->nbBytes = %d", p.nbBytes);
    return kOggOpusEncodeFailed;
  }
  // Advanced before the flush below, whose delay test is meant to count the packet about to be
  // added.
  p.encoder_granule += frame_sample_num_ * 48000 / sample_rate_;

  int ret = FlushPages(false, true);
  if (ret != 0) return ret;

  p.op.packet = p.packet.data();
  p.op.bytes = p.nbBytes;
  p.op.b_o_s = 0;
  p.op.e_o_s = last ? 1 : 0;
  if (last) {
    // The final position comes from the real input length and not from whole frames, so a reader
    // can cut the padding: 500 samples give 1500, plus the pre-skip. The pre-skip is added because
    // granule positions include it.
    p.op.granulepos =
        (p.input_samples * 48000 + sample_rate_ - 1) / sample_rate_ + p.header.preskip;
  } else {
    p.op.granulepos = p.encoder_granule;
  }
  // Numbers 0 and 1 belong to the two header packets.
  p.op.packetno = p.packet_counter + 2;
  if (debug_) {
    Log::v(kTag, __LINE__, "ogg_packet granulepos:%lld", static_cast<long long>(p.op.granulepos));
  }
  if (ogg_stream_packetin(&p.os, &p.op) != 0) {
    Log::e(kTag, __LINE__, "error: failed writing data to output stream");
    return kOggOpusEncodeFailed;
  }
  p.pending_segments += (p.nbBytes + 255) / 255;
  // Set before the final flush, so the stream counts as ended even if writing its last page fails.
  if (last) p.ended = true;
  *was_last = last;
  return FlushPages(last, false);
}

// Takes PCM in chunks of any length once the headers are out. Bytes that do not fill a frame wait
// in pending_input for the next call or for the end of the stream. Returns 0 or a negative code.
int OggOpusDataEncoder::OggopusEncode(const char* pcm, int length, bool finish) {
  if (!para_) return kOggOpusNoStream;
  OggOpusDataEncoderPara& p = *para_;
  if (length < 0 || (pcm == nullptr && length > 0)) {
    Log::e(kTag, __LINE__, "oggopus invalid input %p with %dbytes.", static_cast<const void*>(pcm),
           length);
    return kOggOpusEncodeFailed;
  }
  if (p.ended) {
    Log::e(kTag, __LINE__, "oggopus stream has ended, soft restart before encoding %dbytes.",
           length);
    return kOggOpusEncodeFailed;
  }

  bool end_stream = false;
  // There are three cases: more data for a running stream, a call without data that ends it
  // whatever `finish` says, and the opening chunk that triggers the headers.
  if (header_written_ && length > 0) {
    try {
      p.pending_input.insert(p.pending_input.end(), pcm, pcm + length);
    } catch (const std::bad_alloc&) {
      Log::e(kTag, __LINE__, "malloc failed!");
      return kOggOpusNoMemory;
    }
    if (finish) {
      Log::i(kTag, __LINE__, "oggopus encoding finish, set e_o_s 1.");
      end_stream = true;
    }
  } else {
    if (debug_) {
      Log::v(kTag, __LINE__, "oggopus first frame %dbytes and needed frame sample bytes is %d.",
             length, frame_sample_bytes_);
    }
    if (header_written_) {
      // A call without data ends the stream with a padded final frame.
      if (debug_)
        Log::w(kTag, __LINE__, "oggopus input invalid frame %dbytes, set e_o_s 1.", length);
      end_stream = true;
    } else if (length == frame_sample_bytes_) {
      int ret = WriteStreamHeaders();
      if (ret != 0) return ret;
      try {
        // A stream opens with one frame of silence ahead of the first chunk.
        p.pending_input.assign(static_cast<size_t>(length), 0);
        p.pending_input.insert(p.pending_input.end(), pcm, pcm + length);
      } catch (const std::bad_alloc&) {
        Log::e(kTag, __LINE__, "malloc failed!");
        return kOggOpusNoMemory;
      }
      if (debug_) {
        Log::v(kTag, __LINE__,
               "malloc tmp_buf:%p with %dbytes, will copy audio data(%dbytes) to %p",
               static_cast<void*>(p.pending_input.data()), 2 * length, length,
               static_cast<void*>(p.pending_input.data() + length));
      }
      header_written_ = true;
      if (finish) {
        Log::i(kTag, __LINE__, "oggopus encoding finish, set e_o_s 1.");
        end_stream = true;
      }
    } else if (length == 0) {
      return 0;  // no stream to end yet
    } else {
      // Without the headers a packet would make a stream no reader accepts.
      Log::w(kTag, __LINE__,
             "oggopus first frame %dbytes but a stream starts with %d bytes; not encoded.", length,
             frame_sample_bytes_);
      return kOggOpusEncodeFailed;
    }
  }

  int result = 0;
  bool last = false;
  // The reader works directly on this vector's memory, so pending_input must not change until the
  // reader is detached below.
  p.reader.SetInput(p.pending_input.data(), p.pending_input.size());
  // With 640-byte frames and 1000 bytes queued, one frame is encoded and 360 bytes stay behind.
  while (p.reader.raw->remaining() >= static_cast<size_t>(frame_sample_bytes_)) {
    const int ret = EncodeFrame(false, &last);
    // The failed frame's samples are already consumed, so the loop can go on; the last error is
    // what the caller sees.
    if (ret != 0) result = ret;
  }
  // The end frames drain the remainder and the padding until a read comes up short.
  while (end_stream && !p.ended) {
    const int ret = EncodeFrame(true, &last);
    if (ret != 0) {
      result = ret;
      break;
    }
  }
  const size_t consumed = p.pending_input.size() - p.reader.raw->remaining();
  // Detached before the erase, which moves the bytes the reader was pointing at.
  p.reader.SetInput(nullptr, 0);
  p.pending_input.erase(p.pending_input.begin(),
                        p.pending_input.begin() + static_cast<long>(consumed));
  return result;
}

// Appends to the output queue. Empty or null data is refused with -1.
int OggOpusDataEncoder::OggopusPushEncodedData(const unsigned char* data, int length) {
  if (data == nullptr || length < 1) return -1;
  std::lock_guard<std::mutex> lock(output_mutex_);
  output_.insert(output_.end(), data, data + length);
  return 0;
}

int OggOpusDataEncoder::OggopusGetOuputSize() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  return static_cast<int>(output_.size());
}

// Hands out bytes in the order they were pushed and removes them: with 500 queued and a capacity
// of 200 it returns 200 and leaves 300. Without a usable buffer nothing is taken.
int OggOpusDataEncoder::OggopusGetOuput(unsigned char* out, int capacity) {
  if (out == nullptr || capacity < 1) return 0;
  std::lock_guard<std::mutex> lock(output_mutex_);
  const size_t n = std::min(output_.size(), static_cast<size_t>(capacity));
  std::copy(output_.begin(), output_.begin() + static_cast<long>(n), out);
  output_.erase(output_.begin(), output_.begin() + static_cast<long>(n));
  return static_cast<int>(n);
}

// Prepares for a new stream on the same encoder, so the next chunk must again be exactly one frame
// and brings new headers. PCM that was not yet encoded is dropped; the output queue is left alone.
int OggOpusDataEncoder::OggopusSoftRestart() {
  header_written_ = false;
  if (!para_) return 0;
  OggOpusDataEncoderPara& p = *para_;
  ogg_stream_reset(&p.os);
  // The reset dropped any unpaged packets with their segments.
  p.pending_segments = 0;
  p.pending_input.clear();
  // Forces a fresh read for the first frame after the restart.
  p.nb_samples = -1;
  p.ended = false;
  return 0;
}

// Releases the stream and everything it holds. A second call finds nothing and returns
// kOggOpusNoStream. Bytes already in the output queue can still be collected.
int OggOpusDataEncoder::OggopusDestroy() {
  if (!para_) return kOggOpusNoStream;
  header_written_ = false;
  OggOpusDataEncoderPara& p = *para_;
  std::vector<unsigned char>().swap(p.comments);
  p.opus_encoder.reset();
  if (p.os_ready) {
    ogg_stream_clear(&p.os);
    p.os_ready = false;
  }
  std::vector<unsigned char>().swap(p.packet);
  std::vector<float>().swap(p.input);
  convsdk::ClearPadder(&p.reader);
  convsdk::WavClose(&p.reader);
  para_.reset();
  return 0;
}

}  // namespace convsdk
