#ifndef COMMON_ENGINE_CORE_KWS_DATA_BASE_H_
#define COMMON_ENGINE_CORE_KWS_DATA_BASE_H_

// A thread-safe queue of byte pieces that a consumer reads across piece boundaries.

#include <deque>
#include <mutex>
#include <vector>

namespace quor {

class DataItf {
 public:
  virtual ~DataItf() = default;
  virtual void Clear() = 0;
  virtual int ArrayNum() = 0;
  virtual int ElementNum() = 0;
  virtual int ElementSize() = 0;
};

template <typename T>
class DataBase : public DataItf {
 public:
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  int ArrayNum() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
  }
  int ElementNum() override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += e.size();
    return static_cast<int>(n);
  }
  int ElementSize() override { return static_cast<int>(sizeof(T)); }

  // Appends a copy of `len` elements as one entry; -1 for null data or len < 1, else 0.
  int Pushback(const T* data, int len) {
    if (data == nullptr || len < 1) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back(data, data + len);
    return 0;
  }

  // Copies up to `len` elements from entry *index, element *offset on, across entries.
  // With `remove`, entries read to their end are dropped (*index stays); otherwise *index
  // moves past them. Returns the count copied; 0 for bad arguments.
  int Get(T* buf, int len, int* index, int* offset, bool remove) {
    std::lock_guard<std::mutex> lock(mutex_);
    return GetLocked(buf, len, index, offset, remove);
  }

  // Get without removal that succeeds only for exactly `len` elements (else 0 and the
  // positions restored); with `remove` the entries before the resulting *index are flushed.
  int TryGet(T* buf, int len, int* index, int* offset, bool remove) {
    if (index == nullptr || offset == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const int i0 = *index;
    const int o0 = *offset;
    const int got = GetLocked(buf, len, index, offset, false);
    if (got != len) {
      *index = i0;
      *offset = o0;
      if (remove) FlushLocked(index);
      return 0;
    }
    if (remove) FlushLocked(index);
    return len;
  }

  // Drops the first *index entries, counting *index down to 0.
  void Flush(int* index) {
    if (index == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(index);
  }

 private:
  int GetLocked(T* buf, int len, int* index, int* offset, bool remove) {
    if (buf == nullptr || len <= 0 || index == nullptr || offset == nullptr || *index < 0 ||
        *index >= static_cast<int>(entries_.size()) || *offset < 0) {
      return 0;
    }
    int copied = 0;
    while (copied < len && *index < static_cast<int>(entries_.size())) {
      std::vector<T>& e = entries_[static_cast<size_t>(*index)];
      const int rest = static_cast<int>(e.size()) - *offset;
      const int want = len - copied;
      if (rest > want) {
        std::copy(e.begin() + *offset, e.begin() + *offset + want, buf + copied);
        *offset += want;
        copied += want;
        break;
      }
      if (rest > 0) std::copy(e.begin() + *offset, e.end(), buf + copied);
      copied += rest > 0 ? rest : 0;
      *offset = 0;
      if (remove) {
        entries_.erase(entries_.begin() + *index);
      } else {
        ++*index;
      }
    }
    return copied;
  }

  void FlushLocked(int* index) {
    while (*index > 0 && !entries_.empty()) {
      entries_.pop_front();
      --*index;
    }
    *index = 0;
  }

  std::mutex mutex_;
  std::deque<std::vector<T>> entries_;  // guarded by mutex_
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWS_DATA_BASE_H_
