#ifndef CONVSDK_UTILS_BLOCK_RING_BUFFER_H_
#define CONVSDK_UTILS_BLOCK_RING_BUFFER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace convsdk {

// One element of a BlockRingBuffer.
struct AudioBlock {
  std::unique_ptr<uint8_t[]> data;  // the block's bytes
  uint32_t capacity = 0;            // bytes allocated; 0 for blocks of a non-resident ring
  uint32_t offset = 0;              // read position inside `data`
  uint32_t length = 0;              // bytes not yet read
  uint64_t timestamp = 0;           // ms, time of the byte at `offset`
  int32_t index = 0;                // position given at preallocation
};

// 16-bit mono PCM held as a sequence of time-stamped blocks, oldest first; a read hands back
// the time stamp of its first byte.
//
// Resident mode preallocates `element_count` blocks of `element_size` bytes once (so writes
// and reads never allocate); each write starts in a fresh block and, when the free blocks do
// not suffice, the oldest blocks are dropped whole. Non-resident mode allocates one block
// per write, of exactly the written size, and drops the oldest bytes when the limit is
// exceeded.
//
// Every operation takes the ring's mutex for its whole work (init's and write's log lines,
// which may reach a host's callback, are written outside it): one writer and one reader on
// different threads need no other lock.
class BlockRingBuffer {
 public:
  BlockRingBuffer() = default;
  ~BlockRingBuffer();
  BlockRingBuffer(const BlockRingBuffer&) = delete;
  BlockRingBuffer& operator=(const BlockRingBuffer&) = delete;

  // (Re)initialises the ring. A sample_rate below 1 becomes 16000. Returns 0, or -53 for a
  // resident ring without element size or count, negative sizes, or a resident total above
  // INT32_MAX bytes. A resident ring whose blocks cannot all be allocated keeps (and counts)
  // the ones it got. `name` is used only in log lines.
  [[nodiscard]] int BlockRingbufferInit(const char* name, int limit_bytes, int sample_rate,
                                        bool resident_mem, int element_size, int element_count);
  // Stores `len` bytes captured at `timestamp` (ms). Returns `len`, or 0 for null data,
  // len 0, len above the limit or a failed allocation.
  uint32_t BlockRingbufferWrite(const uint8_t* data, uint32_t len, uint64_t timestamp);
  // Waits until a write of `len` bytes would push nothing out, or until `deadline`; true when
  // it would (also when the write would be refused anyway). Reads, resets and deinit wake it.
  bool BlockRingbufferWaitRoom(uint32_t len, std::chrono::steady_clock::time_point deadline);
  // Reads up to `len` bytes, oldest first; `*timestamp` (when given) becomes the stamp of
  // the first byte read (0 when none was stamped) and is left alone when nothing is held.
  // Returns the bytes read.
  uint32_t BlockRingbufferReadChar(uint8_t* out, uint32_t len, uint64_t* timestamp);
  // Empties the ring; a resident ring keeps (and zeroes) its blocks.
  void BlockRingbufferReset();
  // Most bytes one write may store; 0 before init and after deinit.
  uint32_t BlockRingbufferLimit();
  // Bytes held (takes the mutex despite its name).
  int BlockRingbufferGetFilledLocked();
  bool BlockRingbufferEmpty();
  // Frees every block; the ring then refuses writes until the next init.
  void BlockRingbufferDeinit();
  // Bytes that writes have pushed out unread (the oldest audio of a full ring), counted over
  // the ring's whole life: init, reset and deinit leave the count alone.
  uint64_t BlockRingbufferDroppedBytes();

  // Snapshot of every block for tests and diagnostics: {length, timestamp} in ring order
  // (a resident ring's empty blocks included, with length 0).
  std::vector<std::pair<uint32_t, uint64_t>> GetBlockInfo();

 private:
  uint32_t WriteResidentLocked(const uint8_t* data, uint32_t len, uint64_t timestamp);
  uint32_t BlockRingbufferWriteLocked(const uint8_t* data, uint32_t len, uint64_t timestamp);
  void BlockRingbufferTidyLocked();
  bool RoomLocked(uint32_t len) const;
  void EmptyBlockLocked(AudioBlock& block);
  void FreeBlocksLocked();
  uint64_t DurationLocked(uint64_t bytes) const;

  std::mutex mutex_;
  std::condition_variable room_;    // with mutex_: bytes were read or the ring emptied
  std::vector<AudioBlock> blocks_;  // guarded by mutex_; oldest first
  uint32_t limit_size_ = 0;         // guarded by mutex_; most bytes held
  int32_t filled_ = 0;              // guarded by mutex_; bytes held
  int32_t sample_rate_ = 16000;     // guarded by mutex_
  bool resident_mem_ = false;       // guarded by mutex_
  int32_t element_size_ = 0;        // guarded by mutex_; bytes per preallocated block
  int32_t element_count_ = 0;       // guarded by mutex_; preallocated blocks
  int32_t used_count_ = 0;          // guarded by mutex_; preallocated blocks holding data
  uint64_t dropped_bytes_ = 0;      // guarded by mutex_; unread bytes lost to overflow
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_BLOCK_RING_BUFFER_H_
