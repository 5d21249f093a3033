/*
 * Implements the call journal and the PCM helpers used by the fake audio components. Threads
 * append entries under one mutex, and each addition wakes the waiters, which count matching
 * entries again. The PCM functions are pure and treat strings as 16-bit little-endian samples.
 */
#include "support/audio_doubles.h"

namespace testing_support {

void CallJournal::Add(const std::string& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  cond_.notify_all();
}

std::vector<std::string> CallJournal::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

int CallJournal::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& entry : entries_) {
    if (entry.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

bool CallJournal::WaitCount(const std::string& prefix, int count,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts inline because Count would lock the mutex this thread already holds, and std::mutex is
  // not recursive.
  return cond_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const std::string& entry : entries_) {
      if (entry.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n >= count;
  });
}

void CallJournal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::string MakePcm(int samples, int16_t start, int16_t step) {
  std::string bytes(static_cast<size_t>(samples) * 2, '\0');
  int16_t value = start;
  for (int i = 0; i < samples; ++i) {
    // Going through unsigned keeps the byte split well defined for negative samples: -2 becomes FE
    // FF.
    const uint16_t u = static_cast<uint16_t>(value);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
    value = static_cast<int16_t>(value + step);
  }
  return bytes;
}

std::string HalveSamples(const std::string& pcm) {
  std::string out = pcm;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    const int16_t s = static_cast<int16_t>(static_cast<uint8_t>(out[i]) |
                                           (static_cast<uint8_t>(out[i + 1]) << 8));
    // Division rounds toward zero, so -3 becomes -1, where a right shift would give -2. An odd
    // last byte stays unchanged.
    const uint16_t h = static_cast<uint16_t>(static_cast<int16_t>(s / 2));
    out[i] = static_cast<char>(h & 0xff);
    out[i + 1] = static_cast<char>(h >> 8);
  }
  return out;
}

std::string Interleave(const std::string& first, const std::string& second) {
  // The shorter input sets the length: 6 and 5 bytes give 2 samples each, 8 bytes out.
  const size_t samples = std::min(first.size(), second.size()) / 2;
  std::string out(samples * 4, '\0');
  for (size_t i = 0; i < samples; ++i) {
    out[4 * i] = first[2 * i];
    out[4 * i + 1] = first[2 * i + 1];
    out[4 * i + 2] = second[2 * i];
    out[4 * i + 3] = second[2 * i + 1];
  }
  return out;
}

}  // namespace testing_support
