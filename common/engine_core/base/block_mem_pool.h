#ifndef COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H_
#define COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H_

#include <memory>
#include <vector>

namespace quor {

// Fixed-size elements carved from blocks allocated on demand. Elements are handed out
// uninitialised, most recently returned first; nothing is constructed or destroyed in them.
// Blocks are only freed by PurgeMemory or the destructor. No locking: one owner thread, or
// the owner's own lock around every call.
class BlockMemPool {
 public:
  enum CachMethod {
    kCachArray = 0,  // free elements on a stack of pointers
    kCachList = 1,   // free elements threaded through their own first 8 bytes
  };

  // Allocates nothing. In list mode an element size below 8 is raised to 8 (the stride must
  // hold the link). A size or block count below 1 gives a pool that hands out nothing.
  BlockMemPool(int elem_size, int elems_per_block, CachMethod method);
  virtual ~BlockMemPool();
  BlockMemPool(const BlockMemPool&) = delete;
  BlockMemPool& operator=(const BlockMemPool&) = delete;

  // One element of ElemSize() bytes, growing by a block when none is cached. Null when the
  // sizes are unusable or a block cannot be allocated. Throws std::runtime_error("") when
  // the free array of array mode cannot grow.
  void* GetElem();
  // Gives an element of this pool back; it is the next one handed out. Null is ignored.
  void ReturnElem(void* elem);
  // Frees every block (elements handed out become invalid) and both tables; the counters go
  // back to zero and the pool can be used again.
  void PurgeMemory();

  int RequestedElemSize() const { return requested_elem_size_; }
  int ElemSize() const { return elem_size_; }
  int ElemsPerBlock() const { return elems_per_block_; }
  int NumBlocks() const { return num_blocks_; }
  int NumCached() const { return num_cached_; }
  int NumInUse() const { return num_in_use_; }
  int NumGets() const { return num_gets_; }
  int NumReturns() const { return num_returns_; }

 private:
  bool Grow();

  int requested_elem_size_;
  int elem_size_;  // stride of elements in a block
  int elems_per_block_;
  int block_size_;  // bytes; 0 when the sizes are unusable
  int total_elems_ = 0;
  int num_cached_ = 0;
  int num_in_use_ = 0;
  int num_blocks_ = 0;
  int num_gets_ = 0;
  int num_returns_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  CachMethod method_;
  std::vector<void*> free_array_;  // array mode: the first num_cached_ entries are free
  void* free_head_ = nullptr;      // list mode
};

// A ring allocator over one buffer: contiguous blocks handed out in order and released
// oldest first, each with the length it was asked for. A block never wraps the end of the
// buffer: when it does not fit before the end it goes to the start and the bytes skipped
// are remembered, so releasing blocks in allocation order always recovers the whole
// capacity. Nothing is constructed in the blocks. No locking.
class CircularMemPool {
 public:
  // A size below 1 gives a pool whose Malloc always answers null.
  explicit CircularMemPool(int size);
  virtual ~CircularMemPool();
  CircularMemPool(const CircularMemPool&) = delete;
  CircularMemPool& operator=(const CircularMemPool&) = delete;

  // `len` contiguous bytes, or null (nothing changes) when they do not fit or len < 1.
  char* Malloc(int len);
  // Releases the oldest block. A `block` that is not the oldest logs a Warning and the
  // oldest is released instead; a `len` beyond the bytes held empties the pool. len < 1 is
  // ignored.
  void Free(char* block, int len);
  // Empties the pool; every block handed out becomes invalid.
  void Clear();

  int Size() const { return size_; }
  // Bytes a caller may still obtain in total (not necessarily in one block).
  int FreeBytes() const;
  // Bytes between the read and the write position, skipped bytes not counted.
  int HeldBytes() const;
  bool Empty() const { return empty_; }

 private:
  int size_;
  std::unique_ptr<char[]> buffer_;
  char* start_ = nullptr;
  char* end_ = nullptr;
  char* write_ = nullptr;  // where the next block goes
  char* read_ = nullptr;   // start of the oldest block held
  // Where the data before a skip to the start ends; end_ when nothing is skipped.
  char* data_end_ = nullptr;
  bool empty_ = true;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H_
