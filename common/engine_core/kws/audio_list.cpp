/*
 * Cuts incoming audio into fixed-size blocks and keeps the newest ones in a preallocated pool.
 * CacheAudio gathers bytes in a staging buffer until a block is whole, then PushOne copies it into
 * pool memory and appends it, evicting the oldest block if needed. The mutex covers the list, the
 * counters and the pool, but not the staging state, so calls that touch staged bytes must not
 * overlap.
 */
#include "common/engine_core/kws/audio_list.h"

#include <algorithm>
#include <cstring>

#include "convsdk/utils/log.h"

namespace vkssdk {
namespace {
constexpr const char* kTag = "VksSdk::SdkCommon";
using convsdk::logsdk::Log;
}  // namespace

// Every channel starts at 1; PushOne later sets channel 0 only.
AudioBlock::AudioBlock() { std::fill(vad_prob_, vad_prob_ + kAudioBlockChannels, 1.0f); }

void AudioBlock::LoadBuffer(const char* data, int bytes) {
  if (buffer_ == nullptr) {
    Log::e(kTag, __LINE__, "try load sample to empty buffer pointer");
    return;
  }
  if (data != nullptr && bytes > 0) std::memcpy(buffer_, data, static_cast<size_t>(bytes));
}

void AudioBlock::SetVadProb(float prob, int channel) {
  if (channel < 0 || channel >= kAudioBlockChannels) {
    Log::e(kTag, __LINE__, "try set vad prob to illegal channel id %d", channel);
    return;
  }
  vad_prob_[channel] = prob;
}

AudioList::AudioList(int block_bytes, int capacity)
    : pool_(std::make_unique<quor::CircularMemPool>(
          block_bytes > 0 && capacity > 0 ? block_bytes * capacity : 0)),
      block_bytes_(std::max(block_bytes, 0)),
      capacity_(std::max(capacity, 0)),
      staging_(static_cast<size_t>(std::max(block_bytes, 0))) {}

AudioList::~AudioList() { ClearList(); }

// With 640-byte blocks, 200 bytes staged and 1500 arriving, 440 complete the first block, 640 form
// a second and 420 stay staged. The probability of the current call also labels bytes staged
// earlier.
void AudioList::CacheAudio(const char* data, int bytes, float vad_prob) {
  if (data == nullptr || bytes < 1 || block_bytes_ < 1) return;
  int pos = 0;
  if (staged_ > 0) {
    if (staged_ + bytes < block_bytes_) {
      std::memcpy(staging_.data() + staged_, data, static_cast<size_t>(bytes));
      staged_ += bytes;
      return;
    }
    pos = block_bytes_ - staged_;
    std::memcpy(staging_.data() + staged_, data, static_cast<size_t>(pos));
    PushOne(staging_.data(), block_bytes_, vad_prob);
    staged_ = 0;
  }
  while (bytes - pos >= block_bytes_) {
    PushOne(data + pos, block_bytes_, vad_prob);
    pos += block_bytes_;
  }
  if (bytes > pos) {
    std::memcpy(staging_.data(), data + pos, static_cast<size_t>(bytes - pos));
    staged_ = bytes - pos;
  }
}

void AudioList::PushOne(const char* data, int bytes, float vad_prob) {
  if (data == nullptr || bytes < 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  char* buf = pool_->Malloc(bytes);
  // Evicts one block and tries once more. If that fails too, the new block is dropped before
  // next_index_ moves, so the numbering has no gap.
  if (buf == nullptr) {
    FlushOneLocked();
    buf = pool_->Malloc(bytes);
    if (buf == nullptr) return;
  }
  auto block = std::make_unique<AudioBlock>();
  block->SetBuffer(buf);
  block->LoadBuffer(data, bytes);
  block->SetSampleNum(bytes / block->bytes_per_sample());
  block->SetVadProb(vad_prob, 0);
  block->SetIndex(next_index_++);
  blocks_.push_back(std::move(block));
  ++block_num_;
}

void AudioList::FlushOneLocked() {
  if (blocks_.empty()) return;
  AudioBlock& b = *blocks_.front();
  // Free comes before pop_front, which destroys the block that b refers to.
  pool_->Free(b.buffer(), b.bytes_per_sample() * b.sample_num());
  blocks_.pop_front();
  --block_num_;
}

void AudioList::FlushOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushOneLocked();
}

// Staged bytes survive this call; ClearStaged drops them.
void AudioList::ClearList() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!blocks_.empty()) FlushOneLocked();
  block_num_ = 0;
  next_index_ = 0;
}

void AudioList::ResetPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_->Clear();
}

int AudioList::BlockNum() {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_num_;
}

int AudioList::NextIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_index_;
}

}  // namespace vkssdk
