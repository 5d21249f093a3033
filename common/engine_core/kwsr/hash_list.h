#ifndef COMMON_ENGINE_CORE_KWSR_HASH_LIST_H_
#define COMMON_ENGINE_CORE_KWSR_HASH_LIST_H_

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "convsdk/utils/log.h"

namespace quor {

// The active set of a token-passing search: (key, value) elements on one singly linked list in
// insertion order, found by key through a bucket array (each bucket heads a chain of its own
// elements). Clear() hands the whole list to the caller, who walks it and gives every element
// back with Delete(); elements are allocated 1024 at a time and recycled, so a warm list
// allocates nothing. Keys are unsigned-convertible integers. Single-threaded.
template <typename I, typename T>
class HashList {
 public:
  struct Elem {
    I key;
    T val;
    Elem* tail;  // next in insertion order
    Elem* next_in_bucket;
  };

  HashList() = default;
  ~HashList() {
    size_t freed = 0;
    for (Elem* e = free_head_; e != nullptr; e = e->tail) ++freed;
    for (Elem* e = list_head_; e != nullptr; e = e->tail) ++freed;
    const size_t allocated = blocks_.size() * kAllocBlockSize;
    if (freed != allocated) {
      convsdk::logsdk::LogMessage("Warning", "~HashList", "common/engine_core/kwsr/hash_list",
                                  __LINE__)
          << "Possible memory leak: " << freed << " != " << allocated
          << ": you might have forgotten to call Delete on some Elems";
    }
  }
  HashList(const HashList&) = delete;
  HashList& operator=(const HashList&) = delete;

  // Sets the number of buckets; only while the list is empty.
  void SetSize(size_t size) {
    assert(list_head_ == nullptr);
    if (size < 1) size = 1;
    buckets_.assign(size, nullptr);
  }
  size_t Size() const { return buckets_.size(); }

  // Detaches every element, in insertion order; the list is empty afterwards.
  Elem* Clear() {
    for (Elem* e = list_head_; e != nullptr; e = e->tail) buckets_[Bucket(e->key)] = nullptr;
    Elem* head = list_head_;
    list_head_ = nullptr;
    list_tail_ = nullptr;
    return head;
  }
  const Elem* GetList() const { return list_head_; }

  // Gives a detached element back.
  void Delete(Elem* e) {
    e->tail = free_head_;
    free_head_ = e;
  }

  Elem* Find(I key) const {
    if (buckets_.empty()) return nullptr;
    for (Elem* e = buckets_[Bucket(key)]; e != nullptr; e = e->next_in_bucket) {
      if (e->key == key) return e;
    }
    return nullptr;
  }

  // Appends (key, val); the key must not be present. Null when memory runs out.
  Elem* Insert(I key, T val) {
    if (buckets_.empty()) SetSize(1);
    Elem* e = New();
    if (e == nullptr) return nullptr;
    e->key = key;
    e->val = val;
    e->tail = nullptr;
    Elem*& bucket = buckets_[Bucket(key)];
    e->next_in_bucket = bucket;
    bucket = e;
    if (list_tail_ != nullptr) {
      list_tail_->tail = e;
    } else {
      list_head_ = e;
    }
    list_tail_ = e;
    return e;
  }

 private:
  static constexpr size_t kAllocBlockSize = 1024;

  size_t Bucket(I key) const { return static_cast<size_t>(key) % buckets_.size(); }

  Elem* New() {
    if (free_head_ == nullptr) {
      std::unique_ptr<Elem[]> block(new (std::nothrow) Elem[kAllocBlockSize]);
      if (!block) return nullptr;
      for (size_t i = 0; i < kAllocBlockSize; ++i) {
        block[i].tail = free_head_;
        free_head_ = &block[i];
      }
      blocks_.push_back(std::move(block));
    }
    Elem* e = free_head_;
    free_head_ = e->tail;
    return e;
  }

  std::vector<Elem*> buckets_;
  Elem* list_head_ = nullptr;
  Elem* list_tail_ = nullptr;
  Elem* free_head_ = nullptr;
  std::vector<std::unique_ptr<Elem[]>> blocks_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_HASH_LIST_H_
