#ifndef COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H_
#define COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H_

// The most recent audio in fixed-size numbered blocks, taken from one preallocated ring.

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/engine_core/base/block_mem_pool.h"

namespace vkssdk {

constexpr int kAudioBlockChannels = 16;

// One block of audio; its buffer lives in the list's pool.
class AudioBlock {
 public:
  AudioBlock();
  void SetBuffer(void* buffer) { buffer_ = static_cast<char*>(buffer); }
  // Copies `bytes` into the buffer; without a buffer logs an error and copies nothing.
  void LoadBuffer(const char* data, int bytes);
  void SetSampleNum(int n) { sample_num_ = n; }
  // Logs an error and changes nothing for a channel of 16 or more.
  void SetVadProb(float prob, int channel);
  void SetIndex(int index) { index_ = index; }

  const char* buffer() const { return buffer_; }
  char* buffer() { return buffer_; }
  int sample_num() const { return sample_num_; }
  int index() const { return index_; }
  int bytes_per_sample() const { return bytes_per_sample_; }
  float vad_prob(int channel) const { return vad_prob_[channel]; }

 private:
  char* buffer_ = nullptr;
  int sample_num_ = 320;
  float vad_prob_[kAudioBlockChannels];
  int index_ = -1;
  int bytes_per_sample_ = 2;
};

class AudioList {
 public:
  // `capacity` blocks of `block_bytes` each.
  AudioList(int block_bytes, int capacity);
  virtual ~AudioList();
  AudioList(const AudioList&) = delete;
  AudioList& operator=(const AudioList&) = delete;

  // Stages and pushes `bytes` as whole blocks; a remainder waits for the next call.
  void CacheAudio(const char* data, int bytes, float vad_prob);
  // One block; the oldest makes room when the pool is full; dropped when it cannot.
  void PushOne(const char* data, int bytes, float vad_prob);
  void FlushOne();
  // Every block dropped; the block index starts again at 0.
  void ClearList();
  // Drops the staged bytes (not a whole block yet).
  void ClearStaged() { staged_ = 0; }
  void ResetPool();

  // Visits the blocks, oldest first, under the list mutex.
  template <typename F>
  void ForEachBlock(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& b : blocks_) f(*b);
  }
  int BlockNum();
  int NextIndex();
  int block_bytes() const { return block_bytes_; }
  int capacity() const { return capacity_; }
  int staged() const { return staged_; }

 private:
  void FlushOneLocked();

  std::unique_ptr<quor::CircularMemPool> pool_;
  std::list<std::unique_ptr<AudioBlock>> blocks_;  // guarded by mutex_
  int block_num_ = 0;                              // guarded by mutex_
  int next_index_ = 0;                             // guarded by mutex_
  int block_bytes_;
  int capacity_;
  std::vector<char> staging_;
  int staged_ = 0;
  std::mutex mutex_;
};

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H_
