/*
 * Turns lent 16-bit PCM into float samples and can extend the end of the signal by prediction.
 * Reads go through the state's source, which is either the raw reader or a padder wrapped around
 * it, while the raw pointer keeps reaching the inner reader so that input can be lent in both
 * cases. RawOpen has to come before SetInput and SetupPadder. The padder shares padding_samples
 * with the state and lowers it as padding is handed out.
 */
#include "convsdk/utils/oggopus_pcm_reader.h"

#include <algorithm>
#include <cstring>

#include "convsdk/utils/opus_lpc.h"

namespace convsdk {

// A negative channel count becomes 0, which keeps the size conversions from wrapping and makes
// ReadSamples return 0.
RawPcmReader::RawPcmReader(int channels, std::vector<int> channel_map)
    : channels_(std::max(channels, 0)), channel_map_(std::move(channel_map)) {
  // A map that does not name each input channel once falls back to the identity order.
  bool valid = channel_map_.size() == static_cast<size_t>(channels_);
  std::vector<bool> seen(static_cast<size_t>(channels_), false);
  for (size_t i = 0; valid && i < channel_map_.size(); ++i) {
    const int c = channel_map_[i];
    // Range and repetition are both checked: for two channels, {0, 0} fails at the second entry
    // and is replaced by {0, 1}.
    valid = c >= 0 && c < channels_ && !seen[static_cast<size_t>(c)];
    if (valid) seen[static_cast<size_t>(c)] = true;
  }
  if (!valid) {
    channel_map_.resize(static_cast<size_t>(channels_));
    for (int i = 0; i < channels_; ++i) channel_map_[static_cast<size_t>(i)] = i;
  }
}

void RawPcmReader::SetInput(const unsigned char* data, size_t size) {
  data_ = data;
  // Null data counts as empty, so reads return 0 without touching the pointer.
  size_ = data != nullptr ? size : 0;
  offset_ = 0;
}

int RawPcmReader::ReadSamples(float* buffer, int samples) {
  if (buffer == nullptr || samples < 1 || channels_ < 1) return 0;
  const size_t frame_bytes = static_cast<size_t>(channels_) * 2;
  // Only whole sample frames count: 7 stereo bytes give one 4-byte frame, and the other 3 stay in
  // remaining().
  const size_t available = remaining() / frame_bytes;
  const size_t count = std::min(available, static_cast<size_t>(samples));
  const unsigned char* in = data_ + offset_;
  for (size_t s = 0; s < count; ++s) {
    const unsigned char* frame = in + s * frame_bytes;
    for (int c = 0; c < channels_; ++c) {
      const unsigned char* p = frame + 2 * channel_map_[static_cast<size_t>(c)];
      // The bytes are joined unsigned and then reinterpreted to recover the sign: 00 80 becomes
      // 0x8000, then -32768, then -1.0.
      const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      buffer[s * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
          static_cast<float>(v) * (1.0f / 32768.0f);
    }
  }
  offset_ += count * frame_bytes;
  return static_cast<int>(count);
}

LpcPadder::LpcPadder(std::unique_ptr<PcmSampleSource> inner, int channels, int* padding_samples,
                     int64_t* input_samples)
    : inner_(std::move(inner)),
      channels_(channels),
      padding_samples_(padding_samples),
      input_samples_(input_samples) {}

// A short read from the inner source is taken as the end of the signal, so until then the caller
// must lend enough input to fill each request, or padding lands in the middle of the audio.
int LpcPadder::ReadSamples(float* buffer, int samples) {
  if (buffer == nullptr || samples < 1) return 0;
  const int real = inner_ ? inner_->ReadSamples(buffer, samples) : 0;
  if (input_samples_ != nullptr) *input_samples_ += real;
  if (real >= samples) return real;

  // Built once, with the size padding_samples has at this moment; raising that value later cannot
  // lengthen it.
  if (continuation_used_ < 0) {
    const int pad = padding_samples_ != nullptr ? std::max(0, *padding_samples_) : 0;
    continuation_.assign(static_cast<size_t>(pad) * static_cast<size_t>(channels_), 0.0f);
    // Too few samples for a stable fit: the continuation stays silent.
    if (real > 2 * kLpcOrder && pad > 0) {
      float lpc[kLpcOrder];
      for (int c = 0; c < channels_; ++c) {
        // The fit sees only the samples of this read. Prediction is primed with the last kLpcOrder
        // of them, so that it carries on directly from the final real sample.
        LpcFromData(buffer + c, real, channels_, kLpcOrder, lpc);
        LpcPredict(lpc, kLpcOrder, buffer + c + static_cast<size_t>(real - kLpcOrder) * channels_,
                   channels_, continuation_.data() + c, pad);
      }
    }
    continuation_used_ = 0;
  }
  const int left_in_continuation =
      static_cast<int>(continuation_.size() / static_cast<size_t>(channels_)) - continuation_used_;
  // What is appended is limited by the room left, the padding budget and the unused continuation.
  // With 1600 requested, 1000 real and a budget of 800, this read adds 600 and the next one can
  // add 200.
  int extra = samples - real;
  if (padding_samples_ != nullptr)
    extra = std::min(extra, std::max(0, *padding_samples_));
  else
    extra = 0;
  extra = std::min(extra, left_in_continuation);
  if (extra <= 0) return real;
  *padding_samples_ -= extra;
  std::memcpy(buffer + static_cast<size_t>(real) * channels_,
              continuation_.data() + static_cast<size_t>(continuation_used_) * channels_,
              static_cast<size_t>(extra) * channels_ * sizeof(float));
  continuation_used_ += extra;
  return real + extra;
}

void OggOpusReaderState::SetInput(const unsigned char* data, size_t size) {
  if (raw != nullptr) raw->SetInput(data, size);
}

int OggOpusReaderState::ReadSamples(float* buffer, int samples) {
  return source ? source->ReadSamples(buffer, samples) : 0;
}

int RawOpen(OggOpusReaderState* state) {
  if (state == nullptr || state->channels < 1 || state->channels > 255) return -1;
  state->channel_map.resize(static_cast<size_t>(state->channels));
  for (int i = 0; i < state->channels; ++i) state->channel_map[static_cast<size_t>(i)] = i;
  auto raw = std::make_unique<RawPcmReader>(state->channels, state->channel_map);
  // Taken before the move empties the local pointer; the reader itself stays at the same address,
  // even when a padder later takes it over.
  state->raw = raw.get();
  state->source = std::move(raw);
  return 0;
}

int WavClose(OggOpusReaderState* state) {
  if (state == nullptr) return -1;
  state->source.reset();
  // Without this, SetInput would follow a pointer to the destroyed reader.
  state->raw = nullptr;
  return 0;
}

int SetupPadder(OggOpusReaderState* state, int64_t* input_samples) {
  if (state == nullptr || !state->source) return -1;
  // A second padder would count the same real samples twice and draw on the same padding budget.
  if (dynamic_cast<LpcPadder*>(state->source.get()) != nullptr) return -1;
  state->source = std::make_unique<LpcPadder>(std::move(state->source), state->channels,
                                              &state->padding_samples, input_samples);
  return 0;
}

int ClearPadder(OggOpusReaderState* state) {
  if (state == nullptr) return -1;
  auto* padder = dynamic_cast<LpcPadder*>(state->source.get());
  if (padder == nullptr) return -1;
  // The inner reader must leave the padder before the assignment destroys it, otherwise state->raw
  // would dangle. A padder installed later starts with a new continuation, but padding_samples is
  // not restored.
  std::unique_ptr<PcmSampleSource> inner = padder->ReleaseInner();
  state->source = std::move(inner);
  return 0;
}

}  // namespace convsdk
