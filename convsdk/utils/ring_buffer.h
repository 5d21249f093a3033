#ifndef CONVSDK_UTILS_RING_BUFFER_H_
#define CONVSDK_UTILS_RING_BUFFER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace convsdk {

// Duration in ms of `bytes` of 16-bit mono PCM at `sample_rate` Hz, in integer arithmetic:
// (bytes / 2) / (sample_rate / 1000), 0 when sample_rate / 1000 is 0.
int64_t PcmBytesToMs(uint64_t bytes, int32_t sample_rate);

// A named byte ring of fixed size for 16-bit mono PCM. When a write does not fit, the oldest
// bytes are dropped. It never holds more than size - 1 bytes and never allocates after
// ringbufferInit. Every public operation takes the ring's mutex for its whole duration, so
// one writer and one reader on different threads need no other lock.
//
// Time stamps are in ms: the oldest time stamp moves forward by the duration of every byte
// read or dropped; the written total grows by the duration of every byte written.
class RingBuffer {
 public:
  RingBuffer() = default;
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // (Re)allocates `size` bytes (plus two guard bytes) and empties the ring; the written
  // total is kept. A sample_rate below 1 becomes 16000. Returns 0, 11 when the memory cannot
  // be allocated, -53 for a size below 1.
  [[nodiscard]] int ringbufferInit(const char* name, int size, int sample_rate);
  // Frees the storage; the ring then refuses every write until the next init.
  void ringbufferDeinit();

  // Writes `len` bytes, first dropping the oldest bytes when they do not fit. Returns `len`,
  // or 0 for null data, len 0 or len >= size. With `calibrate` the oldest time stamp is set
  // from the wall clock (now minus the duration held).
  uint32_t ringbufferWrite(const uint8_t* data, uint32_t len, bool calibrate);
  // All or nothing: copies and removes the oldest `len` bytes. Returns `len`, or 0 (ring
  // unchanged) when fewer are held, `out` is null or len is 0.
  uint32_t ringbufferReadChar(uint8_t* out, uint32_t len);
  // ringbufferReadChar without removing anything or moving the time stamp.
  uint32_t ringbufferCopyChar(uint8_t* out, uint32_t len);
  // Drops the oldest `len` bytes. Returns `len`, or 0 (nothing dropped) when fewer are held
  // or len is 0.
  uint32_t ringbufferDiscard(uint32_t len);

  // Bytes held (takes the mutex despite its name).
  int ringbufferGetFilledLocked();
  bool ringbufferEmpty();
  // Bytes of `ms` milliseconds at the ring's rate: ms * (rate / 1000) * 2; 0 for ms <= 0.
  int ringbufferDurationToLen(int ms);
  // Duration in ms of everything written since the last reset.
  int64_t ringbufferGetWroteTs();
  // Ms written after `mark`, an earlier ringbufferGetWroteTs reading: 0 when there is no mark
  // (0 or less) or the ring was reset since (the total is below the mark again).
  static int64_t WrittenAfter(int64_t written_ms, int64_t mark) {
    return mark > 0 && written_ms > mark ? written_ms - mark : 0;
  }
  // Time stamp in ms of the oldest byte held.
  int64_t ringbufferGetOldestTs();
  // Empties the ring, zeroes both time values and the storage.
  void ringbufferReset();
  // Recalibrates the oldest time stamp to the wall clock when `calibrate` is set.
  void ringbufferCalibrateTs(bool calibrate);
  // 1 (with an error line) when the guard bytes were overwritten, else 0.
  int ringbufferCheckPollution();

 private:
  // Null buffer or length 0: false with an error line.
  static bool IoArgsOk(const void* buf, uint32_t len);
  void ReleaseLocked();
  uint32_t WriteLocked(const uint8_t* data, uint32_t len, bool calibrate);
  uint32_t DiscardLocked(uint32_t len);
  // Copies the oldest `len` bytes without removing them: `len`, or 0 when the arguments are
  // bad or fewer bytes are held.
  uint32_t CopyOutLocked(uint8_t* out, uint32_t len) const;
  // Removes the oldest `len` (<= filled) bytes and moves the oldest time stamp on.
  void DropOldestLocked(uint32_t len);
  void CalibrateTsLocked(bool calibrate);
  int CheckPollutionLocked() const;
  int64_t DurationLocked(uint64_t bytes) const { return PcmBytesToMs(bytes, sample_rate_); }

  std::string name_;                  // guarded by mutex_
  std::unique_ptr<uint8_t[]> buffer_;  // size_ bytes (+2 guard bytes); guarded by mutex_
  uint32_t size_ = 0;                 // guarded by mutex_
  uint32_t filled_ = 0;               // guarded by mutex_; always < size_
  uint32_t read_pos_ = 0;             // guarded by mutex_; index of the oldest byte
  uint32_t write_pos_ = 0;            // guarded by mutex_; index of the next free byte
  std::mutex mutex_;
  int64_t oldest_ts_ = 0;             // ms; guarded by mutex_
  int64_t wrote_ts_ = 0;              // ms; guarded by mutex_
  const bool guard_ = true;
  int32_t sample_rate_ = 16000;       // guarded by mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_RING_BUFFER_H_
