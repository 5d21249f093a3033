/*
 * Keeps the most recent PCM bytes in a fixed circular store and tracks the time they stand for.
 * Public calls take the mutex and hand over to helpers ending in Locked, which expect it to be
 * held already; the mutex is not recursive, so those helpers must not call the public functions. A
 * write makes room by discarding from the read end, then copies in at most two pieces. Reads copy
 * first and remove afterwards, so a refused read changes nothing. Two guard bytes behind the store
 * are compared after writes, reads and discards.
 */
#include "convsdk/utils/ring_buffer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "RingBuffer";
constexpr uint8_t kGuard0 = 'a';
constexpr uint8_t kGuard1 = 'b';

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Works in whole samples per millisecond: 32000 bytes at 16000 Hz are 16000 samples, divided by
// 16, so 1000 ms. Fractions are cut off, and a rate below 1000 gives 0 instead of a division by
// zero.
int64_t PcmBytesToMs(uint64_t bytes, int32_t sample_rate) {
  const int32_t per_ms = sample_rate / 1000;
  if (per_ms <= 0) return 0;
  return static_cast<int64_t>((bytes / 2) / static_cast<uint64_t>(per_ms));
}

RingBuffer::~RingBuffer() { ringbufferDeinit(); }

int RingBuffer::ringbufferInit(const char* name, int size, int sample_rate) {
  if (sample_rate < 1) sample_rate = 16000;
  const char* shown = name ? name : "";
  logsdk::Log::d(kTag, __LINE__, "%s ringbuffer init with size %dbytes, with sample_rate(%d).",
                 shown, size, sample_rate);
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = shown;
  // The old storage goes before the size is checked, so a failed init leaves an empty ring without
  // storage, not the previous one.
  ReleaseLocked();
  if (size < 1) {
    logsdk::Log::e(kTag, __LINE__, "%s invalide params!!", shown);
    return -53;
  }
  const size_t total = static_cast<size_t>(size) + (guard_ ? 2 : 0);
  buffer_.reset(new (std::nothrow) uint8_t[total]);
  if (!buffer_) return 11;
  memset(buffer_.get(), 0, static_cast<size_t>(size));
  // The guard bytes sit just past the usable area; size_ leaves them out, so copies and clearing
  // stay clear of them.
  if (guard_) {
    buffer_[size] = kGuard0;
    buffer_[size + 1] = kGuard1;
  }
  size_ = static_cast<uint32_t>(size);
  oldest_ts_ = 0;
  sample_rate_ = sample_rate;
  return 0;
}

void RingBuffer::ringbufferDeinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
}

// A size of 0 is what marks the ring as unusable: the length check in WriteLocked then refuses
// whatever is offered, and with nothing filled reads and discards stop before touching the null
// buffer. The written total is left alone.
void RingBuffer::ReleaseLocked() {
  buffer_.reset();
  size_ = 0;
  filled_ = 0;
  read_pos_ = write_pos_ = 0;
}

bool RingBuffer::IoArgsOk(const void* buf, uint32_t len) {
  if (len == 0) {
    logsdk::Log::e(kTag, __LINE__, "illegal input %d !!!", 0);
    return false;
  }
  if (buf == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "illegal input buf !!!");
    return false;
  }
  return true;
}

uint32_t RingBuffer::ringbufferWrite(const uint8_t* data, uint32_t len, bool calibrate) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(data, len, calibrate);
}

uint32_t RingBuffer::WriteLocked(const uint8_t* data, uint32_t len, bool calibrate) {
  if (!IoArgsOk(data, len)) return 0;
  // Equality is refused as well, because the ring keeps at least one byte free. The check also
  // catches a ring without storage, where size_ is 0.
  if (len >= size_) {
    logsdk::Log::e(kTag, __LINE__, "you are trying to write data larger than ring buffer.");
    return 0;
  }
  // With size 100, 90 held and 20 to write, 10 free is too little: 20 + 90 - 100 + 2 = 12 bytes
  // are dropped, leaving 78, and the write brings it to 98.
  if (size_ - filled_ <= len) {
    // Two bytes more than strictly needed keep 16-bit samples whole for even sizes; never
    // more than is held, so one discard always makes room.
    const uint32_t want = len + filled_ - size_ + 2;
    DiscardLocked(std::min(want, filled_));
  }
  // The first piece runs up to the end of the store and the rest goes to its start. With size 10,
  // position 8 and 5 bytes, 2 are copied, then 3, and the next write starts at 3.
  const uint32_t first = std::min(len, size_ - write_pos_);
  memcpy(buffer_.get() + write_pos_, data, first);
  if (first < len) {
    logsdk::Log::d(kTag, __LINE__, "ringbufferWriteLocked wrap around");
    memcpy(buffer_.get(), data + first, len - first);
    write_pos_ = len - first;
  } else {
    write_pos_ += len;
    // Keeps the index below size_ when the write ends exactly at the end of the store.
    if (write_pos_ == size_) write_pos_ = 0;
  }
  filled_ += len;
  // Must follow the update of filled_, so that the duration held includes the bytes just written.
  if (calibrate) CalibrateTsLocked(true);
  wrote_ts_ += DurationLocked(len);
  CheckPollutionLocked();
  return len;
}

uint32_t RingBuffer::CopyOutLocked(uint8_t* out, uint32_t len) const {
  if (!IoArgsOk(out, len) || filled_ < len) return 0;
  const uint32_t first = std::min(len, size_ - read_pos_);
  memcpy(out, buffer_.get() + read_pos_, first);
  if (first < len) memcpy(out + first, buffer_.get(), len - first);
  return len;
}

// Callers have checked that 0 < len <= filled_, which keeps the subtraction from wrapping and
// means size_ is not 0 in the modulo.
void RingBuffer::DropOldestLocked(uint32_t len) {
  read_pos_ = static_cast<uint32_t>((static_cast<uint64_t>(read_pos_) + len) % size_);
  filled_ -= len;
  oldest_ts_ += DurationLocked(len);
}

uint32_t RingBuffer::ringbufferReadChar(uint8_t* out, uint32_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CopyOutLocked(out, len) == 0) return 0;
  DropOldestLocked(len);
  CheckPollutionLocked();
  return len;
}

uint32_t RingBuffer::ringbufferCopyChar(uint8_t* out, uint32_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CopyOutLocked(out, len);
}

uint32_t RingBuffer::ringbufferDiscard(uint32_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  return DiscardLocked(len);
}

// Shared by the public discard and by WriteLocked, which already holds the mutex.
uint32_t RingBuffer::DiscardLocked(uint32_t len) {
  if (len == 0) {
    logsdk::Log::e(kTag, __LINE__, "illegal input %d !!!", 0);
    return 0;
  }
  if (filled_ < len) return 0;
  DropOldestLocked(len);
  logsdk::Log::v(kTag, __LINE__, "%s discard len %u, filled %u", name_.c_str(), len, filled_);
  CheckPollutionLocked();
  return len;
}

int RingBuffer::ringbufferGetFilledLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(filled_);
}

bool RingBuffer::ringbufferEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ == 0;
}

int RingBuffer::ringbufferDurationToLen(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ms <= 0) return 0;
  // Computed in 64 bits and capped at INT_MAX, so a long duration cannot overflow the int result.
  // 20 ms at 16000 Hz is 20 * 16 * 2 = 640 bytes.
  const int64_t bytes = static_cast<int64_t>(ms) * (sample_rate_ / 1000) * 2;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

int64_t RingBuffer::ringbufferGetWroteTs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wrote_ts_;
}

int64_t RingBuffer::ringbufferGetOldestTs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return oldest_ts_;
}

// Size, sample rate, name and storage survive, so the ring can be written again without another
// init.
void RingBuffer::ringbufferReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  logsdk::Log::d(kTag, __LINE__, "reset %s ringbuffer with fill size %ubytes.", name_.c_str(),
                 filled_);
  filled_ = 0;
  read_pos_ = write_pos_ = 0;
  oldest_ts_ = 0;
  wrote_ts_ = 0;
  if (buffer_) memset(buffer_.get(), 0, size_);
}

void RingBuffer::ringbufferCalibrateTs(bool calibrate) {
  std::lock_guard<std::mutex> lock(mutex_);
  CalibrateTsLocked(calibrate);
}

void RingBuffer::CalibrateTsLocked(bool calibrate) {
  if (!calibrate) return;
  // A capture stamp, not a due time: it uses the wall clock like the hosts' stamps.
  const int64_t now = WallClockMs();
  const int64_t held = DurationLocked(filled_);
  logsdk::Log::i(kTag, __LINE__, "calibrate_ts old ts %lld filled duration %lld",
                 static_cast<long long>(oldest_ts_), static_cast<long long>(held));
  // Takes the newest byte as captured now, so the oldest one lies the held duration earlier: with
  // 200 ms held the stamp is now - 200.
  oldest_ts_ = now - held;
  logsdk::Log::i(kTag, __LINE__, "calibrate_ts new ts %lld", static_cast<long long>(oldest_ts_));
}

int RingBuffer::ringbufferCheckPollution() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckPollutionLocked();
}

// Only reports: the result is logged and returned, the guard bytes are not restored, and so each
// later check reports the damage again until the next init.
int RingBuffer::CheckPollutionLocked() const {
  if (!guard_ || !buffer_) return 0;
  if (buffer_[size_] != kGuard0 || buffer_[size_ + 1] != kGuard1) {
    logsdk::Log::e(kTag, __LINE__, "mem pollution happened");
    return 1;
  }
  return 0;
}

}  // namespace convsdk
