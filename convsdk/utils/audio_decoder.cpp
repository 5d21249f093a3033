/*
 * Decodes chunks of Opus audio into 16-bit PCM through one of two back ends: a libopus decoder for
 * raw packets, or an OggOpusDataDecoder for an Ogg stream. Creation turns a format word into a
 * type and builds the matching back end, and type_ then decides which path AudioDecoding takes. At
 * most one back end exists at a time, because creation destroys or refuses an existing one.
 * Helpers ending in Locked expect decoder_mutex_ to be held; it is not recursive, so they must not
 * call a public method that locks it.
 */
#include "convsdk/utils/audio_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_decoder.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioDecoder";
// Differs from PrecheckLocked's other results, 0 and a negative code, so a caller can return
// anything else unchanged.
constexpr int kContinue = 1;

using logsdk::Log;

// Samples per channel of the longest Opus packet (120 ms).
int MaxPacketSamples(int sample_rate) { return sample_rate * 120 / 1000; }

bool IsRawOpus(int type) {
  return type == kDecoderTypeOpu || type == kDecoderTypeOpu2 || type == kDecoderTypeRawOpus;
}

// The Ogg reader's result, logged: negative a failure, 0 not enough data yet.
int LoggedOggResult(int ret) {
  if (ret < 0) {
    Log::e(kTag, __LINE__, "OggopusDecode failed, ret %d", ret);
  } else if (ret == 0) {
    Log::w(kTag, __LINE__, "OggopusDecode fetch, ret %d", ret);
  }
  return ret;
}

}  // namespace

void AudioDecoder::OpusDecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

// Defaulted here rather than in the header, where OggOpusDataDecoder is only declared: destroying
// the unique_ptr needs the complete type.
AudioDecoder::AudioDecoder() = default;
AudioDecoder::~AudioDecoder() = default;

int AudioDecoder::TryCreateAudioDecoder(std::string format, int channels, int sample_rate,
                                        int* error) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return TryCreateLocked(format, channels, sample_rate, error);
}

int AudioDecoder::RecreateAudioDecoder(std::string format, int channels, int sample_rate,
                                       int* error) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  // Runs before the format is looked at, so asking for "pcm" here leaves no decoder, while
  // TryCreateAudioDecoder would keep the old one.
  if (opus_decoder_ || ogg_decoder_) DestroyLocked();
  return TryCreateLocked(format, channels, sample_rate, error);
}

int AudioDecoder::TryCreateLocked(const std::string& format, int channels, int sample_rate,
                                  int* error) {
  const int type = AudioFormatToType(format);
  if (type == kDecoderTypePcm) return 0;
  // Only the type is compared. A call with the same format but another rate or channel count keeps
  // the decoder as it is; RecreateAudioDecoder applies the new values.
  if (type == type_ && (opus_decoder_ || ogg_decoder_)) return 0;
  if (opus_decoder_ || ogg_decoder_) DestroyLocked();
  return CreateLocked(type, channels, sample_rate, error);
}

int AudioDecoder::CreateLocked(int type, int channels, int sample_rate, int* error) {
  // 0 is not replaced; on the raw path opus_decoder_create refuses it with OPUS_BAD_ARG.
  if (channels < 0) channels = 1;
  if (sample_rate < 1) {
    Log::e(kTag, __LINE__, "decoder create failed with invalid sample_rate %d", sample_rate);
    return kCodecCreateFailed;
  }
  if (opus_decoder_ || ogg_decoder_) {
    Log::w(kTag, __LINE__, "audio_decoder_ is existent, pls destroy first");
    return kCodecDecoderExists;
  }

  if (type == kDecoderTypeOggOpus) {
    std::unique_ptr<OggOpusDataDecoder> reader;
    // Preset to a failure, so an allocation that throws below is reported through the same path as
    // a refused creation.
    int ret = kCodecCreateFailed;
    try {
      reader = std::make_unique<OggOpusDataDecoder>();
      ret = reader->OggopusDecoderCreate(sample_rate, channels);
    } catch (const std::bad_alloc&) {
    }
    if (error != nullptr) *error = ret;
    if (ret != 0) {
      Log::e(kTag, __LINE__, "OggopusDecoderCreate failed, errorcode:%d", ret);
      return ret;
    }
    Log::d(kTag, __LINE__,
           "OggopusDecoderCreate for OGGOPUS mode success, sample_rate(%d), channels(%d).",
           sample_rate, channels);
    // Taken from the reader, not from the argument, and before the move on the next line leaves
    // `reader` null.
    channels_ = reader->channels();
    ogg_decoder_ = std::move(reader);
    sample_rate_ = sample_rate;
    type_ = kDecoderTypeOggOpus;
    return 0;
  }

  int err = OPUS_OK;
  // Held locally until every step that can fail is over: an early return frees it and leaves the
  // members untouched.
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(
      opus_decoder_create(sample_rate, channels, &err));
  if (error != nullptr) *error = err;
  if (err != OPUS_OK || !dec) {
    // No type is recorded either, so the next TryCreateAudioDecoder tries again.
    Log::e(kTag, __LINE__, "decoder create failed, %s", opus_strerror(err));
    return err != OPUS_OK ? err : OPUS_ALLOC_FAIL;
  }
  opus_decoder_ctl(dec.get(), OPUS_SET_LSB_DEPTH(16));
  try {
    // Room for the longest packet, so decoding needs no further allocation here: 16000 Hz mono
    // gives 1920 values, 48000 Hz stereo 5760 * 2 = 11520.
    scratch_.assign(static_cast<size_t>(MaxPacketSamples(sample_rate)) * channels, 0);
  } catch (const std::bad_alloc&) {
    Log::e(kTag, __LINE__, "decoder create failed, %s", opus_strerror(OPUS_ALLOC_FAIL));
    return OPUS_ALLOC_FAIL;
  }
  Log::d(kTag, __LINE__, "opus_decoder_create for OPU mode success, sample_rate(%d), channels(%d).",
         sample_rate, channels);
  opus_decoder_ = std::move(dec);
  channels_ = channels;
  sample_rate_ = sample_rate;
  type_ = type;
  return 0;
}

int AudioDecoder::PrecheckLocked(const unsigned char* data, int length, bool have_out) {
  if (data == nullptr || !have_out || length <= 0) {
    Log::e(kTag, __LINE__, "invalid params");
    return 0;
  }
  if (!opus_decoder_ && !ogg_decoder_) {
    Log::w(kTag, __LINE__, "audio_decoder is inexistent in AudioDecoding.");
    return kCodecNoDecoder;
  }
  return kContinue;
}

int AudioDecoder::DecodeRawLocked(const unsigned char* data, int length, int16_t* pcm,
                                  int max_samples) {
  // The prefix is skipped without reading its value; the packet length comes from the chunk. An
  // "opu" chunk of 81 bytes holds an 80-byte packet.
  const int prefix = RawOpusPrefixLength(type_);
  // A chunk holding only its prefix carries no packet; decoding "nothing" would conceal loss.
  const int ret = length > prefix ? opus_decode(opus_decoder_.get(), data + prefix, length - prefix,
                                                pcm, max_samples, 0)
                                  : OPUS_INVALID_PACKET;
  if (ret < 1) Log::e(kTag, __LINE__, "opus_decode failed, ret %d", ret);
  return ret;
}

int AudioDecoder::AudioDecoding(const unsigned char* data, int length, unsigned char* out,
                                int out_capacity) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  // A capacity of 0 is valid and selects the derived limit below; a negative one counts as an
  // invalid argument.
  const int check = PrecheckLocked(data, length, out != nullptr && out_capacity >= 0);
  if (check != kContinue) return check;
  // Computed in 64 bits and clamped: a 100-byte chunk gives 10000, while 30000000 bytes would give
  // 3000000000, which does not fit an int.
  const long long limit_ll =
      out_capacity > 0 ? out_capacity : std::min<long long>(100LL * length, INT_MAX);
  const int limit = static_cast<int>(limit_ll);

  if (type_ == kDecoderTypeOggOpus) {
    return LoggedOggResult(ogg_decoder_->OggopusDecode(data, length, out, limit));
  }
  if (IsRawOpus(type_)) {
    // Converts the byte limit to samples per channel, the unit opus_decode takes: 1000 bytes of
    // stereo allow 1000 / 4 = 250. The second bound keeps the decoder inside scratch_.
    const int max_samples = std::min(limit / (2 * channels_), MaxPacketSamples(sample_rate_));
    // Decoding goes through scratch_ because `out` is a byte pointer and need not be aligned for
    // int16_t.
    const int samples = DecodeRawLocked(data, length, scratch_.data(), max_samples);
    if (samples < 1) return samples;
    const int bytes = samples * channels_ * 2;
    std::memcpy(out, scratch_.data(), static_cast<size_t>(bytes));
    return bytes;
  }
  Log::e(kTag, __LINE__, "Invalid decoder type:%d", type_);
  return -1;
}

int AudioDecoder::AudioDecoding(const unsigned char* data, int length, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  const int check = PrecheckLocked(data, length, out != nullptr);
  if (check != kContinue) return check;

  if (type_ == kDecoderTypeOggOpus) {
    return LoggedOggResult(ogg_decoder_->OggopusDecode(data, length, out));
  }
  if (IsRawOpus(type_)) {
    const int samples =
        DecodeRawLocked(data, length, scratch_.data(), MaxPacketSamples(sample_rate_));
    if (samples < 1) return samples;
    // Samples are counted per channel: 320 samples of mono make 640 bytes.
    const int bytes = samples * channels_ * 2;
    const auto* src = reinterpret_cast<const uint8_t*>(scratch_.data());
    try {
      // Existing content of `out` stays in front. If growing it fails, the decoder has already
      // advanced past this packet, so sending the chunk again would decode it as the next one.
      out->insert(out->end(), src, src + bytes);
    } catch (const std::bad_alloc&) {
      Log::e(kTag, __LINE__, "opus_decode failed, ret %d", OPUS_ALLOC_FAIL);
      return OPUS_ALLOC_FAIL;
    }
    return bytes;
  }
  Log::e(kTag, __LINE__, "Invalid decoder type:%d", type_);
  return -1;
}

int AudioDecoder::DestroyAudioDecoder() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (!opus_decoder_ && !ogg_decoder_) {
    Log::d(kTag, __LINE__, "audio_decoder is inexistent in DestroyAudioDecoder.");
    return kCodecNoDecoder;
  }
  return DestroyLocked();
}

// Leaves channels_, sample_rate_ and scratch_ as they were, so the getters still report the last
// decoder's values. Resetting type_ makes type() report that none exists.
int AudioDecoder::DestroyLocked() {
  const int old_type = type_;
  if (ogg_decoder_) {
    ogg_decoder_->OggopusDestroy();
    ogg_decoder_.reset();
  }
  opus_decoder_.reset();
  type_ = kDecoderTypePcm;
  Log::d(kTag, __LINE__, "destroy audio decoder(%d) done.", old_type);
  return 0;
}

int AudioDecoder::type() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return type_;
}

int AudioDecoder::channels() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return channels_;
}

int AudioDecoder::sample_rate() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return sample_rate_;
}

}  // namespace convsdk
