/*
 * Encodes chunks of 16-bit PCM into raw Opus packets through libopus, or into an Ogg Opus stream
 * through OggOpusDataEncoder, and also writes and reads a small record header for encoded chunks.
 * Creation picks one back end from the format word and records it in type_, which AudioEncoding
 * follows. A raw chunk yields its packet in the same call, whereas the Ogg writer collects pages
 * in its own buffer and AudioEncoding drains what is there. Settings are stored in fields and take
 * effect at the next creation. Helpers ending in Locked rely on the caller holding encoder_mutex_;
 * the two header functions are static and touch no shared state.
 */
#include "convsdk/utils/audio_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioEncoder";
// Seven characters and a terminator; the header functions copy and compare just the seven.
constexpr char kRecordTag[] = "OggOpus";
// Longest raw frame accepted in one chunk: 120 ms at 16 kHz, stereo.
constexpr int kMaxRawFrameValues = 1920 * 2;

using logsdk::Log;

// The writer's page output goes into its own buffer, which AudioEncoding drains.
unsigned long AppendToWriterOutput(const unsigned char* data, int length, void* user) {
  // `user` is the pointer CreateLocked registers along with this function. A result of 0 reports
  // that the bytes were not stored.
  auto* writer = static_cast<OggOpusDataEncoder*>(user);
  if (writer == nullptr || writer->OggopusPushEncodedData(data, length) != 0) return 0;
  return static_cast<unsigned long>(length);
}

}  // namespace

void AudioEncoder::OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

// Defaulted here because the header only declares OggOpusDataEncoder, and the unique_ptr member
// needs the complete type to delete it.
AudioEncoder::AudioEncoder() = default;
AudioEncoder::~AudioEncoder() = default;

int AudioEncoder::TryCreateAudioEncoder(std::string format, int channels, int sample_rate,
                                        int* error) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return TryCreateLocked(format, channels, sample_rate, error);
}

int AudioEncoder::RecreateAudioEncoder(std::string format, int channels, int sample_rate,
                                       int* error) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  // Comes before the format check, so "pcm" also ends with no encoder.
  if (opus_encoder_ || ogg_encoder_) DestroyLocked();
  return TryCreateLocked(format, channels, sample_rate, error);
}

int AudioEncoder::TryCreateLocked(const std::string& format, int channels, int sample_rate,
                                  int* error) {
  const int type = AudioFormatToType(format);
  // Tested before the existing encoder is considered, which is why a word that needs no encoder
  // leaves the current one in place.
  if (type == kEncoderTypePcm) {
    if (format == "pcm") {
      Log::d(kTag, __LINE__, "The format of audio is pcm, donnot need AudioEncoder.");
    } else {
      Log::d(kTag, __LINE__, "The format of audio is %s, donnot need AudioEncoder.",
             format.c_str());
    }
    return 0;
  }
  // Matches on type alone: a different channel count or changed settings do not rebuild a live
  // encoder. Use RecreateAudioEncoder for that.
  if (type == type_ && (opus_encoder_ || ogg_encoder_)) return 0;
  if (opus_encoder_ || ogg_encoder_) DestroyLocked();
  return CreateLocked(type, channels, sample_rate, error);
}

int AudioEncoder::CreateLocked(int type, int channels, int sample_rate, int* error) {
  if (opus_encoder_ || ogg_encoder_) {
    Log::w(kTag, __LINE__, "audio_encoder_ is existent, pls destroy first");
    return kCodecEncoderExists;
  }
  // Defaults are filled in before the rate check below, so a rate of 0 becomes 16000 and passes,
  // while 8000 is refused.
  if (sample_rate < 1) sample_rate = 16000;
  // Counts above 2 are passed on; for the raw types opus_encoder_create refuses them.
  if (channels < 2) channels = 1;
  if (!IsOpusAudioType(type)) {
    Log::e(kTag, __LINE__, "Invalid encoder type:%d", type);
    return kCodecInvalidEncoderType;
  }
  // Chunk sizes and the Ogg stream's timing are fixed for 16 kHz input.
  if (sample_rate != kOpusUpstreamSampleRate) {
    Log::e(kTag, __LINE__, "cannot create %s encoder for sample_rate %d, upstream opus needs %d.",
           AudioTypeToFormat(type), sample_rate, kOpusUpstreamSampleRate);
    // On this path `error` is left unwritten for Ogg; the raw types store OPUS_BAD_ARG in it.
    if (type == kEncoderTypeOggOpus) return kCodecCreateFailed;
    if (error != nullptr) *error = OPUS_BAD_ARG;
    return kCodecEncoderCreateFailed;
  }

  if (type != kEncoderTypeOggOpus) {
    int err = OPUS_OK;
    // Kept in a local until creation has succeeded, so a failure leaves type_ and the members as
    // they were.
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> enc(
        opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !enc) {
      Log::e(kTag, __LINE__, "encoder create failed");
      if (error != nullptr) *error = err;
      return kCodecEncoderCreateFailed;
    }
    opus_encoder_ctl(enc.get(), OPUS_SET_VBR(enable_vbr_ ? 1 : 0));
    opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(bitrate_));
    opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(complexity_));
    opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ = std::move(enc);
    channels_ = channels;
    type_ = type;
    Log::d(kTag, __LINE__, "opus_encoder_create for OPU(%d) mode success", type);
    if (error != nullptr) *error = err;
    return 0;
  }

  std::unique_ptr<OggOpusDataEncoder> writer;
  try {
    writer = std::make_unique<OggOpusDataEncoder>();
  } catch (const std::bad_alloc&) {
    Log::e(kTag, __LINE__, "OggopusEncoderCreate failed, errorcode:%d", kCodecCreateFailed);
    return kCodecCreateFailed;
  }
  // The writer gets its settings before OggopusEncoderCreate runs. Setters called later change
  // this object's fields and do not reach it.
  writer->SetDebugMode(debug_mode_);
  writer->SetBitrate(bitrate_);
  writer->SetComplexity(complexity_);
  writer->SetEnableVbr(enable_vbr_);
  writer->SetEnableConstraintVbr(enable_constraint_vbr_);
  // The writer is registered as its own callback argument. The raw pointer stays valid when the
  // unique_ptr is moved into ogg_encoder_, since the object itself does not move.
  const int ret =
      writer->OggopusEncoderCreate(AppendToWriterOutput, writer.get(), sample_rate, channels);
  if (error != nullptr) *error = ret;
  if (ret != 0) {
    // Nothing is kept, so a later TryCreateAudioEncoder tries again.
    Log::e(kTag, __LINE__, "OggopusEncoderCreate failed, errorcode:%d", ret);
    return ret;
  }
  Log::d(kTag, __LINE__, "OggopusEncoderCreate for OGGOPUS mode success with sample rate(%d).",
         sample_rate);
  ogg_encoder_ = std::move(writer);
  channels_ = channels;
  type_ = kEncoderTypeOggOpus;
  return 0;
}

int AudioEncoder::AudioEncoding(const unsigned char* pcm, int pcm_bytes, unsigned char* out,
                                int out_capacity) {
  // Checked before the lock and before looking for an encoder, so bad arguments give 0 even when
  // none exists.
  if (pcm == nullptr || out == nullptr || pcm_bytes <= 0 || out_capacity <= 0) {
    Log::e(kTag, __LINE__, "invalid params");
    return 0;
  }
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  if (!opus_encoder_ && !ogg_encoder_) {
    Log::e(kTag, __LINE__, "audio_encoder_ is inexistent, pls create first");
    return kCodecNoEncoder;
  }
  if (type_ == kEncoderTypeOggOpus) {
    const int ret =
        ogg_encoder_->OggopusEncode(reinterpret_cast<const char*>(pcm), pcm_bytes, false);
    if (ret != 0) {
      Log::e(kTag, __LINE__, "OggopusEncode failed, ret %d", ret);
      return ret;
    }
    // The size covers output left by earlier calls too, so the bytes returned need not come from
    // this chunk. An empty buffer means the writer has taken the PCM but has no output to hand
    // over yet.
    if (ogg_encoder_->OggopusGetOuputSize() <= 0) return 0;
    return ogg_encoder_->OggopusGetOuput(out, out_capacity);
  }
  if (type_ == kEncoderTypeOpu || type_ == kEncoderTypeOpu2 || type_ == kEncoderTypeRawOpus) {
    return EncodeRawLocked(pcm, pcm_bytes, out, out_capacity);
  }
  Log::e(kTag, __LINE__, "Invalid encoder type:%d", type_);
  return kCodecInvalidEncoderType;
}

int AudioEncoder::EncodeRawLocked(const unsigned char* pcm, int pcm_bytes, unsigned char* out,
                                  int out_capacity) {
  // The whole chunk is one frame; samples per channel, whole sample frames only.
  const int frame_len = pcm_bytes / (2 * channels_);
  // 640 bytes of mono give 320 samples, 20 ms at 16 kHz. 643 bytes of stereo give 643 / 4 = 160
  // per channel and 320 values; the last 3 bytes are ignored.
  const int values = frame_len * channels_;
  // The upper bound protects the stack array below. Whether frame_len is a duration Opus accepts
  // is left to opus_encode, which answers OPUS_BAD_ARG if it is not.
  if (frame_len < 1 || values > kMaxRawFrameValues) {
    Log::e(kTag, __LINE__, "opus_encode failed with ret %d, frameLen %d.", OPUS_BAD_ARG, frame_len);
    return OPUS_BAD_ARG;
  }
  // Copy into aligned samples: the chunk may sit at any byte offset.
  opus_int16 samples[kMaxRawFrameValues];
  // Reads little-endian pairs whatever the host's byte order: 0x34 0x12 becomes 0x1234, and 0xFF
  // 0xFF becomes 65535 and then -1.
  for (int i = 0; i < values; ++i) {
    samples[i] = static_cast<opus_int16>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  }
  const int prefix = RawOpusPrefixLength(type_);
  const int capacity = out_capacity - prefix;
  // Refused before opus_encode runs, so the encoder's state has not advanced. With "opu2", an
  // `out` of 2 bytes leaves 2 - 2 = 0 for the packet.
  if (capacity < 1) {
    Log::e(kTag, __LINE__, "opus_encode failed with ret %d, frameLen %d.", OPUS_BUFFER_TOO_SMALL,
           frame_len);
    return OPUS_BUFFER_TOO_SMALL;
  }
  // The packet is written straight behind the prefix, whose bytes are filled in below once the
  // length is known.
  const int n = opus_encode(opus_encoder_.get(), samples, frame_len, out + prefix, capacity);
  if (n < 0) {
    Log::e(kTag, __LINE__, "opus_encode failed with ret %d, frameLen %d.", n, frame_len);
    return n;
  }
  if (type_ == kEncoderTypeOpu) {
    // A packet of 300 bytes stores 300 % 256 = 44.
    out[0] = static_cast<unsigned char>(n % 256);  // peers expect the length modulo 256
  } else if (type_ == kEncoderTypeOpu2) {
    // Low byte first: 300 is stored as 44, 1.
    out[0] = static_cast<unsigned char>(n & 0xFF);
    out[1] = static_cast<unsigned char>((n >> 8) & 0xFF);
  }
  // The result counts the prefix, so an 80-byte "opu2" packet returns 82.
  return n + prefix;
}

int AudioEncoder::AudioEncoderSoftRestart() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  Log::d(kTag, __LINE__, "Softrestart AudioEncoder ...");
  if (!opus_encoder_ && !ogg_encoder_) {
    // PCM upstream has no encoder: nothing to restart.
    Log::d(kTag, __LINE__, "audio_encoder is inexistent in AudioEncoderSoftRestart.");
    return kCodecNoEncoder;
  }
  if (type_ == kEncoderTypeOggOpus) {
    // Logged first, because the restart discards the pending bytes. Raw types skip this block and
    // keep their encoder state.
    Log::i(kTag, __LINE__, "remainder opus data %dbytes in AudioEncoder, will reset.",
           ogg_encoder_->OggopusGetOuputSize());
    ogg_encoder_->OggopusSoftRestart();
  }
  return 0;
}

int AudioEncoder::DestroyAudioEncoder() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  if (!opus_encoder_ && !ogg_encoder_) {
    Log::d(kTag, __LINE__, "audio_encoder is inexistent in DestroyAudioEncoder.");
    return kCodecNoEncoder;
  }
  return DestroyLocked();
}

int AudioEncoder::DestroyLocked() {
  // The address is saved for the log line only, and must be taken before the resets; it is not
  // dereferenced afterwards.
  void* freed = opus_encoder_ ? static_cast<void*>(opus_encoder_.get())
                              : static_cast<void*>(ogg_encoder_.get());
  const int old_type = type_;
  if (ogg_encoder_) {
    ogg_encoder_->OggopusDestroy();
    ogg_encoder_.reset();
  }
  opus_encoder_.reset();
  type_ = kEncoderTypePcm;
  Log::d(kTag, __LINE__, "%p destroy audio encoder(%d) done.", freed, old_type);
  return 0;
}

int AudioEncoder::type() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return type_;
}

int AudioEncoder::PendingOutputBytes() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  // Raw packets are returned whole by AudioEncoding, so without an Ogg writer nothing can be
  // pending.
  return ogg_encoder_ ? ogg_encoder_->OggopusGetOuputSize() : 0;
}

// Stores the value without a range check or a call to the live encoder; the other setters work the
// same way.
void AudioEncoder::SetBitrate(int bitrate) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  bitrate_ = bitrate;
}
void AudioEncoder::SetComplexity(int complexity) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  complexity_ = complexity;
}
void AudioEncoder::SetEnableVbr(bool enable) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  enable_vbr_ = enable;
}
void AudioEncoder::SetEnableConstraintVbr(bool enable) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  enable_constraint_vbr_ = enable;
}
void AudioEncoder::SetDebugMode(bool debug) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  debug_mode_ = debug;
}

bool AudioEncoder::FillOggOpusHeaderInfo(unsigned char* out, unsigned char out_length,
                                         unsigned short payload_length) {
  if (out == nullptr || out_length < kOggOpusRecordHeaderBytes || payload_length == 0) {
    Log::e(kTag, __LINE__, "invalid input in FillOggOpusHeaderInfo!");
    return false;
  }
  std::memcpy(out, kRecordTag, 7);
  // Two bytes hold the full unsigned short range, with the low byte first: 300 is stored as 0x2C,
  // 0x01.
  out[7] = static_cast<unsigned char>(payload_length & 0xFF);
  out[8] = static_cast<unsigned char>((payload_length >> 8) & 0xFF);
  return true;
}

bool AudioEncoder::GetBytesFromOggOpusHeaderInfo(unsigned char* in, unsigned char in_length,
                                                 unsigned short* payload_length) {
  if (in == nullptr || payload_length == nullptr || in_length < kOggOpusRecordHeaderBytes) {
    Log::e(kTag, __LINE__, "invalid input in GetBytesFromOggOpusHeaderInfo!");
    return false;
  }
  // On a mismatch `payload_length` keeps its old value. After a match the length is returned as
  // read, including 0, which FillOggOpusHeaderInfo refuses to write.
  if (std::memcmp(in, kRecordTag, 7) != 0) return false;
  *payload_length = static_cast<unsigned short>(in[7] | (in[8] << 8));
  return true;
}

}  // namespace convsdk
