/*
 * Encodes 16-bit PCM to Opus and hands the bytes to a callback, either as an Ogg stream or as
 * length-prefixed raw packets. An encoder obtained from Create is driven through Start, Encode for
 * each chunk, Finish and Stop. The Ogg variant delegates to a writer object that exists only
 * between Start and Stop, while the raw variant calls libopus itself and builds each packet in a
 * reused buffer.
 */
#include "common/engine_core/kws/data_encoder.h"

#include <opus/opus.h>
#include <strings.h>

#include <algorithm>

#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder.h"

namespace vkssdk {

// The order must follow the DataEncoderType values, since GetEncoderType returns the position:
// "OPU" gives 1.
const char* const kDataEncoderTypeNames[kDataEncoderTypes] = {"opus", "opu", "pcm", "feat",
                                                               "none"};

namespace {
constexpr const char* kOggTag = "VksSdk::OggOpus";
constexpr const char* kRawTag = "VksSdk::VekOpus";
// Raw packets carry their length in one byte.
constexpr int kRawPayloadMax = 255;
using convsdk::logsdk::Log;
}  // namespace

int GetEncoderType(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kDataEncoderTypes; ++i) {
    if (strcasecmp(name, kDataEncoderTypeNames[i]) == 0) return i;
  }
  return -1;
}

// The caller owns the result and releases it through Destroy.
DataEncoder* DataEncoder::Create(DataEncoderType type) {
  if (type == kDataEncoderOggOpus) return new OggOpusDataEncoderImpl();
  if (type == kDataEncoderRawOpus) return new VekOpusDataEncoderImpl();
  return nullptr;
}

int DataEncoder::Destroy(DataEncoder** encoder) {
  if (encoder != nullptr && *encoder != nullptr) delete *encoder;
  return 0;
}

// Constructor and destructor are defined here because the header only forward-declares the writer
// type, and unique_ptr needs the complete type to delete it.
OggOpusDataEncoderImpl::OggOpusDataEncoderImpl() = default;
OggOpusDataEncoderImpl::~OggOpusDataEncoderImpl() = default;

void OggOpusDataEncoderImpl::SetSampleRate(int rate) {
  // One 20 ms packet per chunk, the frames the encode thread hands in.
  sample_rate_ = rate;
  // A fiftieth of a second: 16000 Hz gives 320 samples, or 640 bytes in mono.
  frame_samples_ = rate / 50;
  chunk_bytes_ = frame_samples_ * channels_ * 2;
}

// Bitrate and complexity are handed over here, so a setter called later takes effect at the next
// Start.
int OggOpusDataEncoderImpl::Start(DataEncoderOutput output, void* user, int sample_rate) {
  profile_.StartRoundTiming();
  SetSampleRate(sample_rate);
  writer_ = std::make_unique<convsdk::OggOpusDataEncoder>();
  writer_->SetFrameMs(20);
  writer_->SetApplication(OPUS_APPLICATION_AUDIO);
  writer_->SetEncoderText("opusenc from opus-tools of Vekgroup Nqlab 1.3.2");
  writer_->SetBitrate(bitrate_);
  writer_->SetComplexity(complexity_);
  writer_->SetEnableVbr(true);
  writer_->SetEnableConstraintVbr(false);
  if (writer_->OggopusEncoderCreate(output, user, sample_rate, channels_) != 0) {
    Log::e(kOggTag, __LINE__, "error cannot create encoder: rate %d, channels %d", sample_rate,
           channels_);
    // Without a writer, Encode, Finish and Stop report a missing stream instead of using a
    // half-built one.
    writer_.reset();
    return kEncoderCreateFailed;
  }
  Log::d(kOggTag, __LINE__, "nb_streams %d, nb_coupled %d, bitrate %d, max frame bytes: %d", 1,
         0, bitrate_, 1280);
  return 0;
}

int OggOpusDataEncoderImpl::Encode(const char* data, int bytes) {
  if (!writer_) return 106;
  if (bytes < 0 || (data == nullptr && bytes > 0)) return kEncoderEncodeFailed;
  int ret = 0;
  if (bytes > 0) {
    ret = writer_->OggopusEncode(data, bytes, false);
  } else {
    ret = writer_->OggopusEncode(nullptr, 0, false);
  }
  // At 16 kHz mono, 32 bytes are one millisecond, so a 640-byte chunk counts as 20.
  profile_.AccumulateTime(bytes / 32.0);
  return ret == 0 ? 0 : kEncoderEncodeFailed;
}

int OggOpusDataEncoderImpl::Finish() {
  if (!writer_) return kEncoderFinishWithoutStream;
  // The call without data pads and ends the stream and flushes its last pages.
  (void)Encode(nullptr, 0);
  return 0;
}

int OggOpusDataEncoderImpl::Stop() {
  if (!writer_) return kEncoderStopWithoutStream;
  (void)writer_->OggopusDestroy();
  writer_.reset();
  profile_.StopRoundTiming(kOggTag);
  return 0;
}

// Memory from opus_encoder_create has to go back through libopus, not through delete.
void VekOpusDataEncoderImpl::OpusEncoderDeleter::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

VekOpusDataEncoderImpl::VekOpusDataEncoderImpl() = default;
VekOpusDataEncoderImpl::~VekOpusDataEncoderImpl() = default;

void VekOpusDataEncoderImpl::SetSampleRate(int rate) {
  sample_rate_ = rate;
  frame_samples_ = rate / 50;
}

int VekOpusDataEncoderImpl::Start(DataEncoderOutput output, void* user, int sample_rate) {
  profile_.StartRoundTiming();
  output_ = output;
  user_ = user;
  // An encoder left from an earlier Start is reused with the settings it was created with; call
  // Stop first to apply a new bitrate or complexity.
  if (!encoder_) {
    int err = OPUS_OK;
    OpusEncoder* e = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || e == nullptr) {
      Log::e(kRawTag, __LINE__, "error cannot create encoder: %s", opus_strerror(err));
      return kEncoderCreateFailed;
    }
    encoder_.reset(e);
    opus_encoder_ctl(e, OPUS_SET_VBR(1));
    opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate_));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity_));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  }
  frame_samples_ = sample_rate / 50;
  Log::d(kRawTag, __LINE__, "framesamplenum:%d", frame_samples_);
  if (packet_.empty()) packet_.assign(static_cast<size_t>(frame_samples_) + 1, 0);
  return 0;
}

int VekOpusDataEncoderImpl::Encode(const char* data, int bytes) {
  if (!encoder_ || data == nullptr) return kEncoderEncodeFailed;
  // The parity test is needed because the division rounds down: 641 / 2 is also 320.
  if (bytes / 2 != frame_samples_ || bytes % 2 != 0) return kEncoderEncodeFailed;
  // The length byte limits the payload; opus_encode keeps the packet within it.
  const int max_payload = std::min(frame_samples_, kRawPayloadMax);
  // At 16 kHz the payload limit is min(320, 255) = 255, so 256 bytes are needed with the length
  // byte.
  if (packet_.size() < static_cast<size_t>(max_payload) + 1) {
    packet_.assign(static_cast<size_t>(max_payload) + 1, 0);
  }
  std::vector<opus_int16> pcm(static_cast<size_t>(frame_samples_));
  for (int i = 0; i < frame_samples_; ++i) {
    const auto lo = static_cast<unsigned char>(data[2 * i]);
    const auto hi = static_cast<unsigned char>(data[2 * i + 1]);
    // Joins the bytes low first, whatever the host byte order or the alignment of data: 0x34, 0x12
    // becomes 0x1234.
    pcm[static_cast<size_t>(i)] = static_cast<opus_int16>(lo | (hi << 8));
  }
  // Writes from the second byte on, leaving the first free for the length, which is known only
  // afterwards.
  const int n = opus_encode(encoder_.get(), pcm.data(), frame_samples_, packet_.data() + 1,
                            max_payload);
  // A negative n is a libopus error and emits nothing, yet the call still returns 0. A 60-byte
  // payload goes out as 61 bytes.
  if (n > 0 && output_ != nullptr) {
    packet_[0] = static_cast<unsigned char>(n);
    output_(packet_.data(), n + 1, user_);
  }
  profile_.AccumulateTime(bytes / 32.0);
  return 0;
}

int VekOpusDataEncoderImpl::Stop() {
  encoder_.reset();
  // Swapping with an empty vector releases the memory, and the next Start sizes the buffer for its
  // own frame length.
  std::vector<unsigned char>().swap(packet_);
  profile_.StopRoundTiming(kRawTag);
  return 0;
}

}  // namespace vkssdk
