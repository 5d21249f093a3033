#include "common/engine_core/base/block_mem_pool.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "convsdk/utils/log.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/base/block_mem_pool";

// The free list's link lives in an element's first bytes, which need not be aligned for a
// pointer when the stride is not a multiple of 8.
void* LoadLink(const void* elem) {
  void* next = nullptr;
  memcpy(&next, elem, sizeof(next));
  return next;
}

void StoreLink(void* elem, void* next) { memcpy(elem, &next, sizeof(next)); }

}  // namespace

BlockMemPool::BlockMemPool(int elem_size, int elems_per_block, CachMethod method)
    : requested_elem_size_(elem_size),
      elem_size_(elem_size),
      elems_per_block_(elems_per_block),
      block_size_(0),
      method_(method) {
  if (method_ == kCachList && elem_size_ > 0 && elem_size_ < static_cast<int>(sizeof(void*))) {
    elem_size_ = static_cast<int>(sizeof(void*));
  }
  if (elem_size_ > 0 && elems_per_block_ > 0 && elem_size_ <= INT_MAX / elems_per_block_) {
    block_size_ = elem_size_ * elems_per_block_;
  }
}

BlockMemPool::~BlockMemPool() { PurgeMemory(); }

bool BlockMemPool::Grow() {
  if (block_size_ <= 0 || total_elems_ > INT_MAX - elems_per_block_) return false;
  std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<size_t>(block_size_)]);
  if (!block) return false;
  char* base = block.get();
  if (method_ == kCachList) {
    // Element i links to element i - 1, the first to the old head: the block's last element
    // becomes the head.
    void* prev = free_head_;
    for (int i = 0; i < elems_per_block_; ++i) {
      char* elem = base + static_cast<size_t>(i) * static_cast<size_t>(elem_size_);
      StoreLink(elem, prev);
      prev = elem;
    }
    blocks_.push_back(std::move(block));
    free_head_ = prev;
  } else {
    try {
      free_array_.resize(static_cast<size_t>(total_elems_) + elems_per_block_);
      blocks_.reserve(blocks_.size() + 1);
    } catch (const std::exception&) {
      throw std::runtime_error("");
    }
    // Only reached with nothing cached, so the new elements fill the bottom of the stack in
    // address order and the last one is on top.
    for (int i = 0; i < elems_per_block_; ++i) {
      free_array_[static_cast<size_t>(i)] =
          base + static_cast<size_t>(i) * static_cast<size_t>(elem_size_);
    }
    blocks_.push_back(std::move(block));
  }
  total_elems_ += elems_per_block_;
  num_cached_ += elems_per_block_;
  ++num_blocks_;
  return true;
}

void* BlockMemPool::GetElem() {
  void* elem = nullptr;
  if (method_ == kCachList) {
    if (free_head_ == nullptr && !Grow()) return nullptr;
    elem = free_head_;
    free_head_ = LoadLink(elem);
  } else {
    if (num_cached_ == 0 && !Grow()) return nullptr;
    elem = free_array_[static_cast<size_t>(num_cached_ - 1)];
  }
  --num_cached_;
  ++num_in_use_;
  ++num_gets_;
  return elem;
}

void BlockMemPool::ReturnElem(void* elem) {
  if (elem == nullptr) return;
  if (method_ == kCachList) {
    StoreLink(elem, free_head_);
    free_head_ = elem;
  } else {
    // The array has room for every element carved, so an element of this pool always fits.
    if (static_cast<size_t>(num_cached_) >= free_array_.size()) return;
    free_array_[static_cast<size_t>(num_cached_)] = elem;
  }
  ++num_cached_;
  --num_in_use_;
  ++num_returns_;
}

void BlockMemPool::PurgeMemory() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  free_array_.clear();
  free_array_.shrink_to_fit();
  free_head_ = nullptr;
  total_elems_ = 0;
  num_cached_ = 0;
  num_in_use_ = 0;
  num_blocks_ = 0;
  num_gets_ = 0;
  num_returns_ = 0;
}

CircularMemPool::CircularMemPool(int size) : size_(size > 0 ? size : 0) {
  if (size_ > 0) buffer_.reset(new char[static_cast<size_t>(size_)]);
  start_ = buffer_.get();
  end_ = start_ + size_;
  Clear();
}

CircularMemPool::~CircularMemPool() = default;

void CircularMemPool::Clear() {
  write_ = start_;
  read_ = start_;
  data_end_ = end_;
  empty_ = true;
}

int CircularMemPool::FreeBytes() const {
  if (write_ > read_) return size_ - static_cast<int>(write_ - read_);
  if (write_ < read_) return static_cast<int>(read_ - write_);
  return empty_ ? size_ : 0;
}

int CircularMemPool::HeldBytes() const {
  if (write_ > read_) return static_cast<int>(write_ - read_);
  if (write_ == read_ && empty_) return 0;
  // The data runs from the read position to its end mark, then from the start.
  return static_cast<int>((data_end_ - read_) + (write_ - start_));
}

char* CircularMemPool::Malloc(int len) {
  if (len < 1 || size_ < 1 || len > FreeBytes()) return nullptr;
  if (len > end_ - write_) {
    if (empty_) {
      // Nothing held: start over at the beginning.
      write_ = start_;
      read_ = start_;
    } else {
      // Here the write position is ahead of the read position; the block must go to the
      // start, before the oldest block.
      if (len > read_ - start_) return nullptr;
      data_end_ = write_;
      write_ = start_;
    }
  }
  char* block = write_;
  write_ += len;
  if (write_ == end_) write_ = start_;
  empty_ = false;
  return block;
}

void CircularMemPool::Free(char* block, int len) {
  if (size_ < 1 || len < 1) return;
  if (block != read_) {
    convsdk::logsdk::LogMessage("Warning", "Free", kSource, __LINE__)
        << "free ptr " << static_cast<const void*>(block) << " not equal with current read ptr "
        << static_cast<const void*>(read_);
  }
  if (HeldBytes() < len) {
    read_ = write_;
    data_end_ = end_;
    empty_ = true;
    return;
  }
  if (len > data_end_ - read_) {
    // A block reaching over the end of the data: only a wrong length can do this.
    convsdk::logsdk::LogMessage("Warning", "Free", kSource, __LINE__)
        << "actually free buffer should be continus";
    read_ = start_ + (len - (data_end_ - read_));
    data_end_ = end_;
  } else {
    read_ += len;
    if (read_ == data_end_) {
      read_ = start_;
      data_end_ = end_;
    }
  }
  empty_ = read_ == write_;
}

}  // namespace quor
