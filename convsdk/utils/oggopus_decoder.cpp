/*
 * Turns an Ogg Opus byte stream, fed in slices, into interleaved 16-bit PCM. DecodeSlice adds a
 * slice to libogg's sync layer and pulls out complete pages, TakePackets draws the packets from
 * each page, and DecodePacket decodes one into pcm_ and copies the trimmed result to the caller.
 * ReaderState lives across calls, so pages and packets may span slices; a Sink lasts for one call
 * and hides whether the target is a fixed buffer or a vector. OggopusDecoderCreate has to run
 * first, since without a reader decoding returns kOggOpusNoPage.
 */
#include "convsdk/utils/oggopus_decoder.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/opus_header.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "OGGOPUS_DECODER";

using logsdk::Log;

struct MsDecoderDeleter {
  void operator()(OpusMSDecoder* d) const { opus_multistream_decoder_destroy(d); }
};

// The stream layout a decoder was made for.
struct Layout {
  int nb_streams = 1;
  int nb_coupled = 0;
  std::vector<unsigned char> map;
  bool operator==(const Layout& o) const {
    return nb_streams == o.nb_streams && nb_coupled == o.nb_coupled && map == o.map;
  }
};

// Copies just the first `channels` map entries, so leftover bytes in the rest of channel_map
// cannot make two equal layouts compare unequal.
Layout LayoutOf(const OpusHeader& h) {
  Layout l;
  l.nb_streams = h.nb_streams;
  l.nb_coupled = h.nb_coupled;
  l.map.assign(h.channel_map, h.channel_map + h.channels);
  return l;
}

}  // namespace

// Everything that must survive between slices. `og` and `op` own no memory: they point into
// buffers held by `sync_state` and `os`, so a page or packet has to be used before the next libogg
// call on its owner.
struct OggOpusDataDecoder::ReaderState {
  ReaderState() { ogg_sync_init(&sync_state); }
  ~ReaderState() {
    if (stream_ready) ogg_stream_clear(&os);
    ogg_sync_clear(&sync_state);
  }
  // The libogg states hold raw heap buffers, and a memberwise copy would have them freed twice.
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;

  std::unique_ptr<OpusMSDecoder, MsDecoderDeleter> opus_decoder;
  Layout decoder_layout;  // layout of `opus_decoder`
  int decoder_rate = 0;
  int decoder_channels = 0;
  ogg_sync_state sync_state{};
  ogg_stream_state os{};
  // `os` is initialised only when the first page supplies a serial number, so the destructor
  // checks this before clearing it.
  bool stream_ready = false;
  ogg_page og{};
  ogg_packet op{};
  // True while `os` may still yield packets of the current page; clearing it ends the loop in
  // TakePackets.
  bool page_ready = false;
  bool opus_stream_found = false;
  int opus_stream_serial = 0;
  // Position in the current Opus stream: packet 0 is the OpusHead, 1 the comments, and audio
  // starts at 2.
  int64_t packets_taken = 0;
  OpusHeader header;  // the reader's own parameters, or the stream's layout
  int64_t granule = 0;
  // Trimming of the current stream (RFC 7845): output samples per channel still to drop
  // from its start (its pre-skip), the granule position of its last page that ended a
  // packet, and, on its final page, the output samples that page may still yield (-1: no
  // limit).
  int64_t preskip_left = 0;
  int64_t previous_granule = 0;
  int64_t page_allowed = -1;
};

struct OggOpusDataDecoder::Sink {
  unsigned char* out = nullptr;  // fixed buffer with `limit` bytes, or
  int limit = 0;
  std::vector<uint8_t>* vec = nullptr;  // a growing one
  int offset = 0;                       // bytes written by this call
};

OggOpusDataDecoder::OggOpusDataDecoder() = default;
OggOpusDataDecoder::~OggOpusDataDecoder() = default;

// Seeds the header with one uncoupled stream per channel in identity order, so that a decoder
// exists before an OpusHead has been read. Two channels give nb_streams 2, nb_coupled 0 and map
// {0, 1}. If the decoder cannot be made, the reader stays but has no decoder.
int OggOpusDataDecoder::OggopusDecoderCreate(int sample_rate, int channels) {
  sample_rate_ = sample_rate;
  channels_ = channels < 2 ? 1 : channels;
  reader_.reset();
  try {
    reader_ = std::make_unique<ReaderState>();
  } catch (const std::bad_alloc&) {
    Log::e(kTag, __LINE__, "error cannot create decoder: %s", "out of memory");
    return kCodecCreateFailed;
  }
  OpusHeader& h = reader_->header;
  // Keeps the map loop within one-byte indices. A larger request is still refused, because
  // OpusDecoderTryCreate checks the uncapped count.
  h.channels = std::min(channels_, 255);
  h.input_sample_rate = static_cast<uint32_t>(std::max(sample_rate, 0));
  h.channel_mapping = h.channels - 1;
  h.nb_streams = h.channels;
  h.nb_coupled = 0;
  for (int i = 0; i < h.channels; ++i) h.channel_map[i] = static_cast<unsigned char>(i);
  return OpusDecoderTryCreate(sample_rate, channels);
}

int OggOpusDataDecoder::OpusDecoderTryCreate(int sample_rate, int channels) {
  if (channels < 2) channels = 1;
  if (!reader_) return kCodecCreateFailed;
  ReaderState& r = *reader_;
  const Layout wanted = LayoutOf(r.header);
  // TakePackets calls this for each accepted OpusHead, so a header that changes nothing must not
  // cost a new decoder. One coupled stream in place of the initial two uncoupled ones does differ
  // and forces a rebuild.
  if (r.opus_decoder && sample_rate == r.decoder_rate && channels == r.decoder_channels &&
      wanted == r.decoder_layout) {
    return 0;
  }
  r.opus_decoder.reset();
  // Preset to an error so that skipping the create call below is reported as a failure too.
  int err = OPUS_BAD_ARG;
  if (channels <= 255 && static_cast<int>(wanted.map.size()) == channels) {
    r.opus_decoder.reset(opus_multistream_decoder_create(
        sample_rate, channels, wanted.nb_streams, wanted.nb_coupled, wanted.map.data(), &err));
  }
  if (err != OPUS_OK || !r.opus_decoder) {
    r.opus_decoder.reset();
    Log::e(kTag, __LINE__, "error cannot create decoder: %s", opus_strerror(err));
    return kCodecCreateFailed;
  }
  sample_rate_ = sample_rate;
  channels_ = channels;
  r.decoder_rate = sample_rate;
  r.decoder_channels = channels;
  r.decoder_layout = wanted;
  // 120 ms is the longest an Opus packet can last. At 16000 Hz that is 1920 samples per channel,
  // so stereo needs 3840 values.
  pcm_samples_ = sample_rate * 120 / 1000;
  pcm_.assign(static_cast<size_t>(pcm_samples_) * static_cast<size_t>(channels), 0);
  Log::d(kTag, __LINE__,
         "opus_multistream_decoder_create success. sample_rate:%d channels:%d and "
         "output_buf_samples:%d",
         sample_rate, channels, pcm_samples_);
  return 0;
}

int OggOpusDataDecoder::OggopusDecode(const unsigned char* data, int length, unsigned char* out,
                                      int limit) {
  if (data == nullptr || out == nullptr || length <= 0 || limit <= 0) {
    Log::e(kTag, __LINE__, "invalid params");
    return 0;
  }
  Sink sink;
  sink.out = out;
  sink.limit = limit;
  return DecodeSlice(data, length, &sink);
}

int OggOpusDataDecoder::OggopusDecode(const unsigned char* data, int length,
                                      std::vector<uint8_t>* out) {
  if (data == nullptr || out == nullptr || length <= 0) {
    Log::e(kTag, __LINE__, "invalid params");
    return 0;
  }
  // `limit` stays 0 here; DecodePacket does not apply it when `vec` is set.
  Sink sink;
  sink.vec = out;
  return DecodeSlice(data, length, &sink);
}

// Bytes of an unfinished page stay in the sync layer until a later slice completes it. A negative
// status replaces the byte count, even if earlier pages in the same call have already delivered
// PCM.
int OggOpusDataDecoder::DecodeSlice(const unsigned char* data, int length, Sink* sink) {
  if (!reader_) return kOggOpusNoPage;
  ReaderState& r = *reader_;

  int put = 0;
  char* buffer = ogg_sync_buffer(&r.sync_state, length);
  if (buffer == nullptr) {
    put = kOggOpusNoMemory;
  } else {
    std::memcpy(buffer, data, static_cast<size_t>(length));
    // The bytes copied into the sync buffer count as input only once this call commits them.
    if (ogg_sync_wrote(&r.sync_state, length) != 0) put = kOggOpusSyncRefused;
  }
  // What is already buffered can still be decoded.
  if (put != 0) Log::e(kTag, __LINE__, "Put data failed: ret=%d!", put);

  for (;;) {
    const int got = ogg_sync_pageout(&r.sync_state, &r.og);
    if (got == 0) {
      if (debug_) {
        Log::w(kTag, __LINE__, "ogg_sync_pageout failed, ret=%d.", got);
        Log::e(kTag, __LINE__, "All pages fetched");
      }
      break;
    }
    if (got < 0) continue;  // the sync layer skipped bytes that were not a page

    const int serial = ogg_page_serialno(&r.og);
    int status = 0;
    if (!r.stream_ready) {
      if (ogg_stream_init(&r.os, serial) != 0) {
        status = kOggOpusStreamInitFailed;
      } else {
        r.stream_ready = true;
      }
    } else if (r.os.serialno != serial) {
      // ogg_stream_pagein refuses a page whose serial differs from the stream's. Switching the
      // serial also discards any partly assembled packet of the previous stream.
      ogg_stream_reset_serialno(&r.os, serial);
    }
    if (status == 0 && ogg_stream_pagein(&r.os, &r.og) != 0) status = kOggOpusPageRefused;
    if (status != 0) {
      Log::e(kTag, __LINE__, "Get page failed: status=%d!", status);
      return status;
    }
    r.page_ready = true;
    // Ogg uses -1 for a page on which no packet ends, hence the `>= 0` tests on this value.
    r.granule = ogg_page_granulepos(&r.og);
    // End trimming: the final page yields only what its granule position adds to the one
    // of the page before; whatever its packets decode beyond that is encoder padding.
    r.page_allowed = -1;
    if (ogg_page_eos(&r.og) && r.granule >= 0 && r.opus_stream_found &&
        serial == r.opus_stream_serial) {
      // Granule positions count 48 kHz samples. Going from 96000 to 96960 adds 960, which is 320
      // output samples at 16000 Hz. A position that runs backwards gives 0, so the page yields
      // nothing.
      const int64_t added = std::max<int64_t>(0, r.granule - r.previous_granule);
      r.page_allowed = added * sample_rate_ / 48000;
    }
    if (debug_) {
      Log::d(kTag, __LINE__, "Got page done, serialno=%d, granule=%d", serial,
             static_cast<int>(r.granule));
    }
    status = TakePackets(sink);
    if (status < 0) return status;
    // Updated only after the packets are taken, because the limit above needs the position of the
    // page before.
    if (r.granule >= 0 && r.opus_stream_found && serial == r.opus_stream_serial) {
      r.previous_granule = r.granule;
    }
  }
  return sink->offset;
}

// Drains the current page. Only a failed decoder creation is returned; a packet that does not
// decode is logged and dropped, and the loop goes on with the next one.
int OggOpusDataDecoder::TakePackets(Sink* sink) {
  ReaderState& r = *reader_;
  const int serial = ogg_page_serialno(&r.og);
  while (r.page_ready) {
    const int got = ogg_stream_packetout(&r.os, &r.op);
    // No complete packet is left; one that continues on the next page waits in `os`.
    if (got == 0) {
      r.page_ready = false;
      if (debug_) {
        Log::w(kTag, __LINE__, "ogg_stream_packetout failed, ret=%d.", got);
        Log::d(kTag, __LINE__, "All packets fetched");
      }
      break;
    }
    if (got < 0) {
      // A gap in the stream (lost page): the packets after it still decode.
      Log::w(kTag, __LINE__, "ogg_stream_packetout failed, ret=%d.", got);
      continue;
    }
    const unsigned char* packet = r.op.packet;
    const int bytes = static_cast<int>(r.op.bytes);
    // The length test comes first so that the comparison stays inside the packet.
    if (r.op.b_o_s && bytes > 8 && std::memcmp(packet, "OpusHead", 8) == 0) {
      r.opus_stream_found = true;
      r.opus_stream_serial = serial;
      r.packets_taken = 0;  // a new (possibly chained) stream starts with its headers
      r.preskip_left = 0;
      r.previous_granule = std::max<int64_t>(0, r.granule);
      // DecodeSlice may have set a limit from the previous stream if that one used the same
      // serial; it does not apply to the new stream.
      r.page_allowed = -1;
    }
    if (!r.opus_stream_found || serial != r.opus_stream_serial) {
      Log::e(kTag, __LINE__, "Skipped page.");
      r.page_ready = false;
      break;
    }
    const int64_t index = r.packets_taken++;
    if (index == 0) {
      // A well-formed OpusHead is taken as it is (a stereo stream's family-0 header is
      // shorter than the reader's own); otherwise it must be at least as long as the
      // reader's own identification header would be.
      OpusHeader parsed;
      const bool well_formed = OpusHeaderParse(packet, bytes, &parsed);
      // An identification header has 19 fixed bytes. Other mapping families add a stream count, a
      // coupled count and one map byte per channel, so a two-channel reader expects 23.
      const int own_length = r.header.channel_mapping == 0 ? 19 : 21 + r.header.channels;
      if (!well_formed && bytes < own_length) {
        Log::e(kTag, __LINE__, "Parse header failed!");
        r.page_ready = false;
        break;
      }
      // The stream's own layout is used when it has our channel count; the rate stays ours.
      if (well_formed && parsed.channels == channels_) {
        r.header.nb_streams = parsed.nb_streams;
        r.header.nb_coupled = parsed.nb_coupled;
        std::memcpy(r.header.channel_map, parsed.channel_map, sizeof(parsed.channel_map));
      }
      // The pre-skip counts 48 kHz samples of the encoder's delay at the stream's start.
      if (well_formed) {
        r.header.preskip = parsed.preskip;
        // A pre-skip of 312 becomes 104 samples at 16000 Hz. The 64-bit product is needed because
        // 65535 * 48000 does not fit in 32 bits.
        r.preskip_left = static_cast<int64_t>(parsed.preskip) * sample_rate_ / 48000;
      }
      if (debug_) {
        const OpusHeader& h = r.header;
        Log::d(kTag, __LINE__,
               "Parse header finished: version=%x, channels=%u, preskip=%u, "
               "input_sample_rate=%d, gain=%u, channel_mapping=%u, nb_streams=%u, nb_coupled=%u",
               static_cast<unsigned>(h.version), static_cast<unsigned>(h.channels),
               static_cast<unsigned>(h.preskip), static_cast<int>(h.input_sample_rate),
               static_cast<unsigned>(h.gain), static_cast<unsigned>(h.channel_mapping),
               static_cast<unsigned>(h.nb_streams), static_cast<unsigned>(h.nb_coupled));
      }
      const int status = OpusDecoderTryCreate(sample_rate_, channels_);
      if (status != 0) {
        Log::e(kTag, __LINE__, "Create opus decoder failed: status=%d", status);
        return status;
      }
    } else if (index == 1) {
      Log::d(kTag, __LINE__, "Skipped comment packet.");
    } else {
      const int ret = DecodePacket(packet, bytes, sink);
      if (ret < 0) Log::e(kTag, __LINE__, "Decode packet failed: ret=%d!", ret);
    }
  }
  return 0;
}

// Decodes one packet into pcm_, trims it and delivers the rest. Returns the bytes delivered, which
// may be 0 when trimming or a full buffer leaves nothing, or a negative code.
int OggOpusDataDecoder::DecodePacket(const unsigned char* packet, int length, Sink* sink) {
  if (packet == nullptr || length <= 0 || (sink->out == nullptr && sink->vec == nullptr)) {
    return kOggOpusEmptyPacket;
  }
  ReaderState& r = *reader_;
  if (!r.opus_decoder) return kCodecCreateFailed;
  if (debug_) {
    Log::v(kTag, __LINE__, " ==> Decoding packet ...");
    Log::v(kTag, __LINE__,
           "  Try to decoding %dbytes data, output_buf is %d samples, now decoded_bytes is %d, "
           "out offset is %d and output_buf limits %dbytes.",
           length, pcm_samples_, sink->offset, sink->offset, sink->limit);
  }
  // Both the capacity passed in and the result count samples per channel; the final 0 asks for
  // normal decoding without error correction data.
  const int samples =
      opus_multistream_decode(r.opus_decoder.get(), packet, length, pcm_.data(), pcm_samples_, 0);
  if (samples < 0) return samples;
  if (debug_) Log::v(kTag, __LINE__, "  Decoded %dbytes.", samples * channels_ * 2);

  // The final page's padding comes off the end, the stream's pre-skip off the front.
  int64_t keep = samples;
  // The end limit is applied before the pre-skip because granule positions include the pre-skipped
  // samples; those use up the page's allowance as well.
  if (r.page_allowed >= 0) {
    keep = std::min(keep, r.page_allowed);
    r.page_allowed -= keep;
  }
  // With 320 samples decoded and 104 still to skip, output starts at sample 104 and 216 samples
  // remain, 432 bytes in mono. A pre-skip longer than the packet carries over to the next one.
  const int64_t skip = std::min(keep, r.preskip_left);
  r.preskip_left -= skip;
  const int first = static_cast<int>(skip);
  int bytes = static_cast<int>(keep - skip) * channels_ * 2;
  const auto* src =
      reinterpret_cast<const uint8_t*>(pcm_.data() + static_cast<size_t>(first) * channels_);

  if (sink->vec != nullptr) {
    try {
      sink->vec->insert(sink->vec->end(), src, src + bytes);
    } catch (const std::bad_alloc&) {
      return kOggOpusNoMemory;
    }
  } else {
    // With 800 of 1000 bytes used, a 640-byte packet is cut to 200 and the other 440 bytes are
    // lost. Later packets still pass through the decoder, which keeps its state in step with the
    // stream.
    if (sink->offset + bytes > sink->limit) {
      const int room = sink->limit - sink->offset;
      if (room <= 0) {
        Log::w(kTag, __LINE__, "  Out buffer is overflow!! Offset is %d and limited buffer %d.",
               sink->offset, sink->limit);
        bytes = 0;
      } else {
        Log::w(
            kTag, __LINE__,
            "  Offset %d + decoded_bytes %d > limited buffer %d. Now modify decoded bytes to %d.",
            sink->offset, bytes, sink->limit, room);
        bytes = room;
      }
    }
    if (bytes > 0) std::memcpy(sink->out + sink->offset, src, static_cast<size_t>(bytes));
  }
  sink->offset += bytes;
  if (debug_) Log::v(kTag, __LINE__, " <== Decoded %dbytes from %dbytes opus data.", bytes, length);
  return bytes;
}

// Swapping with an empty vector gives the memory back, which clear() would not do. Decoding needs
// a new OggopusDecoderCreate afterwards.
int OggOpusDataDecoder::OggopusDestroy() {
  reader_.reset();
  std::vector<int16_t>().swap(pcm_);
  pcm_samples_ = 0;
  return 0;
}

}  // namespace convsdk
