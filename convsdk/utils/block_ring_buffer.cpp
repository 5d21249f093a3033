/*
 * Queues audio bytes with timestamps in a list of blocks and drops the oldest data when a write
 * needs the room. In resident mode Init allocates equal blocks that are reused, with the used ones
 * kept at the front; otherwise a write allocates one block of its own size and reading frees it.
 * Writes append, reads take bytes from the front across block borders, and BlockRingbufferWaitRoom
 * lets a writer wait for a reader instead of losing data. filled_ counts unread bytes in both
 * modes, used_count_ the occupied blocks of a resident ring. All of this is guarded by mutex_, and
 * Init has to give the ring a size before it can store anything.
 */
#include "convsdk/utils/block_ring_buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/ring_buffer.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "BlockRingBuffer";

// Null buffer or length 0: false with an error line.
bool IoArgsOk(const void* buf, uint32_t len) {
  if (buf == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "illegal input buf !!!");
    return false;
  }
  if (len == 0) {
    logsdk::Log::e(kTag, __LINE__, "illegal input %d !!!", 0);
    return false;
  }
  return true;
}

}  // namespace

BlockRingBuffer::~BlockRingBuffer() { BlockRingbufferDeinit(); }

uint64_t BlockRingBuffer::DurationLocked(uint64_t bytes) const {
  return static_cast<uint64_t>(PcmBytesToMs(bytes, sample_rate_));
}

void BlockRingBuffer::FreeBlocksLocked() {
  // Swapping with an empty vector also releases the vector's own storage, which clear() would
  // keep.
  std::vector<AudioBlock>().swap(blocks_);
  used_count_ = 0;
}

void BlockRingBuffer::EmptyBlockLocked(AudioBlock& block) {
  // The test keeps both counters right when a block is already empty: it must not be subtracted
  // twice.
  if (block.length > 0) {
    filled_ -= static_cast<int32_t>(block.length);
    --used_count_;
  }
  block.offset = 0;
  block.length = 0;
  block.timestamp = 0;
}

int BlockRingBuffer::BlockRingbufferInit(const char* name, int limit_bytes, int sample_rate,
                                         bool resident_mem, int element_size, int element_count) {
  const char* shown = name ? name : "";
  // Multiplied in 64 bits, because 65536 * 65536 would wrap to 0 in 32. The bound lets the total
  // size fit filled_, which is a signed 32-bit count.
  const bool bad_resident =
      resident_mem && (element_size <= 0 || element_count <= 0 ||
                       static_cast<int64_t>(element_size) * element_count > INT32_MAX);
  if (bad_resident || limit_bytes < 0) {
    logsdk::Log::e(kTag, __LINE__, "%s invalide params!!", shown);
    return -53;
  }
  if (sample_rate < 1) sample_rate = 16000;
  // Said before the lock is taken: a log line may reach a host's callback.
  logsdk::Log::i(kTag, __LINE__,
                 "%s(%p) ringbuffer ready to init with resident memory(%s), limit size %dbytes, "
                 "element size %dbytes and count %d, with sample_rate(%d)",
                 shown, static_cast<void*>(this), resident_mem ? "true" : "false", limit_bytes,
                 element_size, element_count, sample_rate);

  std::lock_guard<std::mutex> lock(mutex_);
  // Initialising again discards the old blocks and their content. dropped_bytes_ is left alone, so
  // it counts on across initialisations.
  FreeBlocksLocked();
  limit_size_ = static_cast<uint32_t>(limit_bytes);
  filled_ = 0;
  sample_rate_ = sample_rate;
  resident_mem_ = resident_mem;
  element_size_ = element_size;
  element_count_ = element_count;
  used_count_ = 0;
  // Without resident memory nothing is allocated here; limit_size_ alone bounds what later writes
  // may hold.
  if (!resident_mem) return 0;

  for (int i = 0; i < element_count; ++i) {
    AudioBlock block;
    block.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(element_size)]());
    bool ok = block.data != nullptr;
    if (ok) {
      block.capacity = static_cast<uint32_t>(element_size);
      block.index = i;
      try {
        blocks_.push_back(std::move(block));
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
    if (!ok) {
      logsdk::Log::e(kTag, __LINE__, "new %dbytes failed(%s) in BlockRingbufferInit",
                     element_size, strerror(ENOMEM));
      // Blocks made so far are kept and Init still returns 0, so the size really obtained has to
      // be read from BlockRingbufferLimit.
      break;
    }
  }
  // Only the blocks that exist count, so the limit never promises memory the ring lacks.
  element_count_ = static_cast<int32_t>(blocks_.size());
  // Replaces `limit_bytes` in resident mode: 7 blocks of 640 bytes obtained out of 10 give 4480.
  limit_size_ = static_cast<uint32_t>(element_count_) * static_cast<uint32_t>(element_size_);
  return 0;
}

uint32_t BlockRingBuffer::BlockRingbufferWrite(const uint8_t* data, uint32_t len,
                                               uint64_t timestamp) {
  if (!IoArgsOk(data, len)) return 0;
  uint32_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A chunk larger than the whole ring is refused outright, without dropping older data. Both
    // write helpers depend on this bound.
    if (len <= limit_size_) {
      return resident_mem_ ? WriteResidentLocked(data, len, timestamp)
                           : BlockRingbufferWriteLocked(data, len, timestamp);
    }
    // Copied so that the warning below can be logged after the lock is released.
    limit = limit_size_;
  }
  logsdk::Log::w(kTag, __LINE__, "ring buffer limit size(%ubytes) less than buf_in(%ubytes).",
                 limit, len);
  return 0;
}

uint32_t BlockRingBuffer::WriteResidentLocked(const uint8_t* data, uint32_t len,
                                              uint64_t timestamp) {
  const uint32_t block_size = static_cast<uint32_t>(element_size_);
  // Rounds up to whole blocks: 1000 bytes in blocks of 640 need (1000 + 639) / 640 = 2. As len is
  // within the limit, this is at most element_count_.
  const int32_t need = static_cast<int32_t>((static_cast<uint64_t>(len) + block_size - 1) /
                                            block_size);
  if (need + used_count_ > element_count_) {
    // Whole oldest blocks go, even when fewer bytes would have made room.
    const int32_t excess = need + used_count_ - element_count_;
    for (int32_t i = 0; i < excess; ++i) {
      AudioBlock& oldest = blocks_[static_cast<size_t>(i)];
      // Counts only what was still unread in the block, and has to come before EmptyBlockLocked
      // sets the length to 0.
      dropped_bytes_ += oldest.length;
      EmptyBlockLocked(oldest);
    }
    // Moves the remaining used blocks to the front, because the loop below takes used_count_ as
    // the index of the first free block.
    BlockRingbufferTidyLocked();
  }
  uint32_t left = len;
  uint64_t stamp = timestamp;
  const uint64_t block_ms = DurationLocked(block_size);
  for (int32_t k = 0; k < need; ++k) {
    AudioBlock& block = blocks_[static_cast<size_t>(used_count_)];
    // The last block may be partly filled, and a later write does not top it up: 1000 bytes become
    // 640 and 360. A resident ring can therefore drop data before filled_ reaches the limit.
    const uint32_t n = std::min(block.capacity, left);
    memcpy(block.data.get(), data + (len - left), n);
    block.offset = 0;
    block.length = n;
    block.timestamp = stamp;
    ++used_count_;
    // Each block is stamped with the time of its own first byte: stamp 1000 and a block span of 20
    // ms give 1000, 1020 and so on.
    stamp += block_ms;
    left -= n;
  }
  filled_ += static_cast<int32_t>(len);
  return len;
}

uint32_t BlockRingBuffer::BlockRingbufferWriteLocked(const uint8_t* data, uint32_t len,
                                                     uint64_t timestamp) {
  // Allocate first: a failed write must not have dropped anything.
  AudioBlock block;
  block.data.reset(new (std::nothrow) uint8_t[len]);
  if (!block.data) {
    logsdk::Log::e(kTag, __LINE__, "new %ubytes failed(%s) in BlockRingbufferWriteLocked", len,
                   strerror(ENOMEM));
    return 0;
  }
  memcpy(block.data.get(), data, len);
  block.length = len;
  block.timestamp = timestamp;
  try {
    // The other step that can fail, also done before old data is touched.
    blocks_.reserve(blocks_.size() + 1);
  } catch (const std::bad_alloc&) {
    logsdk::Log::e(kTag, __LINE__, "new %ubytes failed(%s) in BlockRingbufferWriteLocked", len,
                   strerror(ENOMEM));
    return 0;
  }

  const uint64_t total = static_cast<uint64_t>(filled_) + len;
  if (total > limit_size_) {
    // Example: limit 1000, 900 filled, 300 new, so 200 must go. Front blocks of 150 and 400 lose
    // 150 (whole block) and 50 (cut), which leaves 700 before the new block. Since len is within
    // the limit, the excess is at most filled_.
    uint64_t excess = total - limit_size_;
    size_t dropped = 0;
    while (excess > 0 && dropped < blocks_.size()) {
      AudioBlock& front = blocks_[dropped];
      if (front.length <= excess) {
        excess -= front.length;
        ++dropped;
      } else {
        const uint32_t cut = static_cast<uint32_t>(excess);
        // Cuts the block without copying: the offset skips the lost bytes, and the timestamp moves
        // on to match the first byte that remains.
        front.offset += cut;
        front.length -= cut;
        front.timestamp += DurationLocked(cut);
        excess = 0;
      }
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(dropped));
    dropped_bytes_ += total - limit_size_;
    filled_ = static_cast<int32_t>(limit_size_ - len);
  }
  blocks_.push_back(std::move(block));  // capacity reserved above: cannot throw
  filled_ += static_cast<int32_t>(len);
  return len;
}

// Tells whether a write of `len` would fit without dropping data. The rounding must match
// WriteResidentLocked, or a waiting writer could still lose old blocks.
bool BlockRingBuffer::RoomLocked(uint32_t len) const {
  if (len == 0 || len > limit_size_) return true;  // nothing to store, or refused whole
  if (resident_mem_) {
    const uint64_t block = static_cast<uint64_t>(element_size_);
    const uint64_t need = (len + block - 1) / block;
    return static_cast<uint64_t>(used_count_) + need <= static_cast<uint64_t>(element_count_);
  }
  return static_cast<uint64_t>(filled_) + len <= limit_size_;
}

bool BlockRingBuffer::BlockRingbufferWaitRoom(uint32_t len,
                                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The lock is released while waiting, so readers can get in, and the condition is tested again
  // after each wakeup. At the deadline the result is the condition's value then. Room is not
  // reserved: another writer may take it before the caller writes.
  return room_.wait_until(lock, deadline, [&] { return RoomLocked(len); });
}

uint32_t BlockRingBuffer::BlockRingbufferReadChar(uint8_t* out, uint32_t len,
                                                  uint64_t* timestamp) {
  if (!IoArgsOk(out, len)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty ring returns here with `timestamp` unchanged; once there is data it is set, to 0 if
  // no block read carries a stamp.
  if (filled_ <= 0) return 0;
  if (timestamp) *timestamp = 0;
  bool stamped = false;
  const uint32_t want = std::min(len, static_cast<uint32_t>(filled_));
  uint32_t given = 0;
  size_t consumed = 0;  // non-resident: fully read blocks at the front
  for (size_t i = 0; given < want && i < blocks_.size(); ++i) {
    AudioBlock& block = blocks_[i];
    if (block.length == 0) break;  // a resident ring's data ends at its first empty block
    // Reports the first non-zero stamp among the blocks read, taken before a partial read below
    // moves it on.
    if (!stamped && block.timestamp != 0) {
      if (timestamp) *timestamp = block.timestamp;
      stamped = true;
    }
    const uint32_t take = want - given;
    // A partial read leaves the rest at the front: taking 200 of 640 bytes gives offset 200 and
    // length 440. In a resident ring the block still counts as used.
    if (block.length > take) {
      memcpy(out + given, block.data.get() + block.offset, take);
      block.offset += take;
      block.length -= take;
      block.timestamp += DurationLocked(take);
      given += take;
      break;
    }
    memcpy(out + given, block.data.get() + block.offset, block.length);
    given += block.length;
    if (resident_mem_) {
      block.offset = 0;
      block.length = 0;
      block.timestamp = 0;
      --used_count_;
    } else {
      // Erased together after the loop, since erasing here would shift the blocks the index still
      // has to visit.
      ++consumed;
    }
  }
  if (consumed > 0) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  filled_ -= static_cast<int32_t>(given);
  if (resident_mem_) BlockRingbufferTidyLocked();
  // Waiters check the room again themselves. In a resident ring a read that empties no block wakes
  // them, but they may go on waiting.
  if (given > 0) room_.notify_all();
  return given;
}

// Closes the gap of emptied blocks at the front of a resident ring. It expects the used blocks to
// follow that gap without holes. With none used there is nothing to move, and the next write
// starts at block 0.
void BlockRingBuffer::BlockRingbufferTidyLocked() {
  if (used_count_ <= 0) return;
  size_t first = 0;
  while (first < blocks_.size() && blocks_[first].length == 0) ++first;
  if (first == 0 || first == blocks_.size()) return;
  const size_t used = static_cast<size_t>(used_count_);
  // Ascending order matters when the ranges overlap. With one empty block before three used ones,
  // step 0 empties block 1, which step 1 then fills from block 2.
  for (size_t k = 0; k < used && first + k < blocks_.size(); ++k) {
    AudioBlock& dst = blocks_[k];
    AudioBlock& src = blocks_[first + k];
    // Swapping the storage moves the block's bytes without copying them.
    std::swap(dst.data, src.data);
    // Capacity travels with its storage, while `index` stays with the slot.
    std::swap(dst.capacity, src.capacity);
    dst.length = src.length;
    dst.timestamp = src.timestamp;
    dst.offset = src.offset;
    src.offset = 0;
    src.length = 0;
    src.timestamp = 0;
  }
}

// Discards the content but keeps the mode and the limit, so the ring can be written again at once.
// The discarded bytes are not added to dropped_bytes_.
void BlockRingBuffer::BlockRingbufferReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  logsdk::Log::d(kTag, __LINE__,
                 "ringbuffer(%p) reset with buffer size(%d) capacity(%d), resident_mem: %s, "
                 "fill_size(%d), element used(%d/%d).",
                 static_cast<void*>(this), static_cast<int>(blocks_.size()),
                 static_cast<int>(blocks_.capacity()), resident_mem_ ? "true" : "false", filled_,
                 used_count_, element_count_);
  if (resident_mem_) {
    for (AudioBlock& block : blocks_) {
      // Resident storage is kept for reuse, so its old audio is overwritten with zeros instead of
      // being freed.
      if (block.data) memset(block.data.get(), 0, block.capacity);
      block.offset = 0;
      block.length = 0;
      block.timestamp = 0;
    }
  } else {
    FreeBlocksLocked();
  }
  filled_ = 0;
  used_count_ = 0;
  room_.notify_all();
}

// Despite its name it takes mutex_ itself, so it must not be called with the lock held.
int BlockRingBuffer::BlockRingbufferGetFilledLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_;
}

bool BlockRingBuffer::BlockRingbufferEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ == 0;
}

uint32_t BlockRingBuffer::BlockRingbufferLimit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_size_;
}

void BlockRingBuffer::BlockRingbufferDeinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeBlocksLocked();
  // With a limit of 0 later writes are refused until the next Init, and RoomLocked is true for any
  // length, so a waiting writer returns at once instead of sitting out its deadline.
  limit_size_ = 0;
  filled_ = 0;
  room_.notify_all();
}

std::vector<std::pair<uint32_t, uint64_t>> BlockRingBuffer::GetBlockInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint32_t, uint64_t>> info;
  // A resident ring also lists its free blocks, as length 0 with timestamp 0. Lengths are the
  // unread bytes, not the sizes first written.
  for (const AudioBlock& block : blocks_) {
    info.emplace_back(block.length, block.timestamp);
  }
  return info;
}

// Covers only bytes that writes pushed out to make room, not chunks refused whole.
uint64_t BlockRingBuffer::BlockRingbufferDroppedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_bytes_;
}

}  // namespace convsdk
