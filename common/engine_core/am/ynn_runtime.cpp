/*
 * Stores matrices of float, short and unsigned char elements, either densely packed or in padded
 * columns, and builds borrowed views and a ring of float frames on top. Shape changes go through
 * alloc, which grows the block when needed and does not shrink it. Ownership hangs on capacity_:
 * above zero the object frees data_ itself, at zero the block is borrowed or absent. Views point
 * into a source matrix that must outlive them and keep its block while they are in use. Blobs hold
 * two 32-bit counts followed by the elements without padding, and reading checks the length before
 * the matrix is changed.
 */
#include "common/engine_core/am/ynn_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_runtime";

// rows * cols * elem (+ extra) in bytes, or false when it overflows 64 bits.
bool BlobBytes(uint64_t rows, uint64_t cols, uint64_t elem, uint64_t extra, uint64_t* bytes) {
  // Dividing the limit keeps the test itself from overflowing; cols is checked first because it is
  // a divisor, and elem must not be 0. With 3 rows, 5 columns, 2-byte elements and 8 extra bytes
  // the result is 30 + 8 = 38.
  if (cols != 0 && rows > std::numeric_limits<uint64_t>::max() / elem / cols) return false;
  const uint64_t body = rows * cols * elem;
  if (body > std::numeric_limits<uint64_t>::max() - extra) return false;
  *bytes = body + extra;
  return true;
}

// Reads the two counts of a blob and checks that its body (and `extra` bytes after it) are
// all there. Nothing is consumed when the check fails.
bool PeekBlobShape(SerializeHelper& in, uint64_t elem, uint64_t extra, uint32_t* rows,
                   uint32_t* cols) {
  // The two counts take 8 bytes. They are copied in the machine's own byte order without moving
  // the read position, so callers read them again through Deserialize.
  if (in.Remaining() < 8) return false;
  std::memcpy(rows, in.Data() + in.ReadPosition(), 4);
  std::memcpy(cols, in.Data() + in.ReadPosition() + 4, 4);
  uint64_t bytes = 0;
  if (!BlobBytes(*rows, *cols, elem, extra, &bytes)) return false;
  // The subtraction cannot wrap, as at least 8 bytes remain here. Surplus bytes are accepted, so
  // other data may follow the blob.
  return bytes <= in.Remaining() - 8;
}

// Rounds a column up to whole 16-byte units, counted in elements. Five floats give per16 = 4 and a
// stride of 8; five shorts give per16 = 8 and also 8.
unsigned long RoundedStride(unsigned long rows, size_t elem) {
  const unsigned long per16 = 16 / elem;
  return (rows + per16 - 1) / per16 * per16;
}

}  // namespace

// ---- dense base ------------------------------------------------------------------------------

template <typename T>
ynnRuntimeMatrixBase<T>::~ynnRuntimeMatrixBase() {
  // A capacity of 0 means the block belongs to someone else or does not exist, so it must not be
  // freed here.
  if (capacity_ > 0) std::free(data_);
  data_ = nullptr;
}

template <typename T>
void ynnRuntimeMatrixBase<T>::alloc() {
  uint64_t needed = 0;
  if (!BlobBytes(num_rows_, num_cols_, sizeof(T), 0, &needed)) throw std::bad_alloc();
  // If either count is 0, both become 0, so 0 x 5 turns into 0 x 0. An existing block is kept for
  // later use.
  if (needed == 0) {
    num_rows_ = 0;
    num_cols_ = 0;
    return;
  }
  if (needed <= capacity_) return;
  // The old block is passed to realloc only if it is owned. When realloc fails the old block stays
  // valid, and data_ and capacity_ still describe it.
  void* block = capacity_ > 0 ? std::realloc(data_, needed) : std::malloc(needed);
  if (block == nullptr) throw std::bad_alloc();
  // Only the bytes gained are cleared. Older ones keep their byte offset, not their row and
  // column, when the row count changes.
  std::memset(static_cast<char*>(block) + capacity_, 0, needed - capacity_);
  data_ = static_cast<T*>(block);
  capacity_ = needed;
}

template <typename T>
void ynnRuntimeMatrixBase<T>::Serialize(SerializeHelper& out) const {
  out.Serialize(static_cast<uint32_t>(num_rows_));
  out.Serialize(static_cast<uint32_t>(num_cols_));
  out.Serialize(data_, num_rows_ * num_cols_ * sizeof(T));
}

template <typename T>
bool ynnRuntimeMatrixBase<T>::Deserialize(SerializeHelper& in) {
  uint32_t rows = 0, cols = 0;
  // Must come before the header is touched: a short or oversized blob leaves both the matrix and
  // the read position as they were.
  if (!PeekBlobShape(in, sizeof(T), 0, &rows, &cols)) return false;
  in.Deserialize(rows);
  in.Deserialize(cols);
  num_rows_ = rows;
  num_cols_ = cols;
  alloc();
  return in.Deserialize(data_, num_rows_ * num_cols_ * sizeof(T));
}

// ---- column matrix ---------------------------------------------------------------------------

template <typename T>
ynnRuntimeColumnMatrix<T>::ynnRuntimeColumnMatrix(unsigned long rows, unsigned long cols) {
  num_rows_ = rows;
  num_cols_ = cols;
  alloc();
}

// Starts from an empty base instead of taking over the other header, so even a copy of a view gets
// its own block and a freshly computed stride.
template <typename T>
ynnRuntimeColumnMatrix<T>::ynnRuntimeColumnMatrix(const ynnRuntimeColumnMatrix& other)
    : ynnRuntimeMatrixBase<T>() {
  num_rows_ = other.num_rows_;
  num_cols_ = other.num_cols_;
  alloc();
  CopyElements(other);
}

template <typename T>
ynnRuntimeColumnMatrix<T>& ynnRuntimeColumnMatrix<T>::operator=(
    const ynnRuntimeColumnMatrix& other) {
  if (this == &other) return *this;
  num_rows_ = other.num_rows_;
  num_cols_ = other.num_cols_;
  // Reuses the current block if it is large enough. A borrowed block has capacity 0, so a new one
  // is allocated rather than writing into the source.
  alloc();
  CopyElements(other);
  return *this;
}

template <typename T>
ynnRuntimeColumnMatrix<T>::ynnRuntimeColumnMatrix(ynnRuntimeColumnMatrix&& other) noexcept
    : ynnRuntimeMatrixBase<T>() {
  *this = std::move(other);
}

template <typename T>
ynnRuntimeColumnMatrix<T>& ynnRuntimeColumnMatrix<T>::operator=(
    ynnRuntimeColumnMatrix&& other) noexcept {
  if (this == &other) return *this;
  // Pointer, capacity and stride have to travel together, since capacity_ decides who frees data_.
  // The other object receives what this one held and releases it in its own destructor.
  std::swap(num_rows_, other.num_rows_);
  std::swap(num_cols_, other.num_cols_);
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  std::swap(stride_, other.stride_);
  return *this;
}

// Expects the shape to be set and alloc to have run. Going column by column is needed because the
// strides can differ: a 2-row float view may step by 8 while its copy steps by 4.
template <typename T>
void ynnRuntimeColumnMatrix<T>::CopyElements(const ynnRuntimeColumnMatrix& other) {
  for (uint64_t c = 0; c < num_cols_; ++c) {
    std::memcpy(Col(c), other.Col(c), num_rows_ * sizeof(T));
  }
}

template <typename T>
void ynnRuntimeColumnMatrix<T>::alloc() {
  if (num_rows_ == 0 || num_cols_ == 0) {
    num_rows_ = 0;
    num_cols_ = 0;
    stride_ = 0;
    return;
  }
  // With the block aligned to 16 bytes, a padded stride makes each column start on a 16-byte
  // boundary as well.
  const unsigned long stride = RoundedStride(num_rows_, sizeof(T));
  uint64_t needed = 0;
  if (!BlobBytes(stride, num_cols_, sizeof(T), 0, &needed)) throw std::bad_alloc();
  if (needed > capacity_) {
    void* block = nullptr;
    if (posix_memalign(&block, 16, needed) != 0) throw std::bad_alloc();
    // There is no aligned realloc, so owned bytes are moved by hand. Borrowed data is neither
    // copied nor freed; the object then starts from a zeroed block of its own.
    if (capacity_ > 0) {
      std::memcpy(block, data_, capacity_);
      std::free(data_);
    }
    std::memset(static_cast<char*>(block) + capacity_, 0, needed - capacity_);
    data_ = static_cast<T*>(block);
    capacity_ = needed;
  }
  // A single row is packed so that its elements are contiguous. The block is still sized for the
  // padded stride: 10 floats reserve 160 bytes and use 40.
  stride_ = num_rows_ == 1 ? 1 : stride;
}

// Does not clear or rearrange elements. Columns keep their values only while the stride stays the
// same, as from 5 to 6 float rows (stride 8 both times); otherwise the old bytes show up at other
// positions.
template <typename T>
void ynnRuntimeColumnMatrix<T>::Resize(unsigned long rows, unsigned long cols) {
  if (rows == num_rows_ && cols == num_cols_) return;
  num_rows_ = rows;
  num_cols_ = cols;
  alloc();
}

template <typename T>
void ynnRuntimeColumnMatrix<T>::SetZero() {
  // Clears only the rows inside the shape, so on a view the source's neighbouring rows survive.
  for (uint64_t c = 0; c < num_cols_; ++c) std::memset(Col(c), 0, num_rows_ * sizeof(T));
}

// Leaves the padding out, which gives the same layout as the dense base. A 5 x 2 float matrix
// writes 8 + 40 bytes although it occupies 64 in memory.
template <typename T>
void ynnRuntimeColumnMatrix<T>::Serialize(SerializeHelper& out) const {
  out.Serialize(static_cast<uint32_t>(num_rows_));
  out.Serialize(static_cast<uint32_t>(num_cols_));
  for (uint64_t c = 0; c < num_cols_; ++c) out.Serialize(Col(c), num_rows_ * sizeof(T));
}

template <typename T>
bool ynnRuntimeColumnMatrix<T>::Deserialize(SerializeHelper& in) {
  uint32_t rows = 0, cols = 0;
  if (!PeekBlobShape(in, sizeof(T), 0, &rows, &cols)) return false;
  in.Deserialize(rows);
  in.Deserialize(cols);
  Resize(rows, cols);
  bool ok = true;
  // The read stands before "&& ok" so that later columns are still consumed after one has failed.
  for (uint64_t c = 0; c < num_cols_; ++c) ok = in.Deserialize(Col(c), num_rows_ * sizeof(T)) && ok;
  return ok;
}

// The element-wise members exist for float only.
template <>
void ynnRuntimeColumnMatrix<float>::Log() {
  for (uint64_t c = 0; c < num_cols_; ++c) {
    float* col = Col(c);
    // Zero becomes minus infinity and negative values become NaN; a following ApplyFloor turns
    // both into the floor value.
    for (uint64_t r = 0; r < num_rows_; ++r) col[r] = std::log(col[r]);
  }
}

template <>
void ynnRuntimeColumnMatrix<float>::ApplyFloor(float f) {
  for (uint64_t c = 0; c < num_cols_; ++c) {
    float* col = Col(c);
    // Written so that NaN, which fails the comparison, is replaced by f; ApplyCeiling treats it
    // the same way.
    for (uint64_t r = 0; r < num_rows_; ++r) col[r] = col[r] >= f ? col[r] : f;
  }
}

template <>
void ynnRuntimeColumnMatrix<float>::ApplyCeiling(float f) {
  for (uint64_t c = 0; c < num_cols_; ++c) {
    float* col = Col(c);
    for (uint64_t r = 0; r < num_rows_; ++r) col[r] = col[r] <= f ? col[r] : f;
  }
}

// The template bodies are defined in this .cpp, so another element type needs its own lines here.
// The float specialisations have to stay above these instantiations.
template class ynnRuntimeMatrixBase<float>;
template class ynnRuntimeMatrixBase<short>;
template class ynnRuntimeMatrixBase<unsigned char>;
template class ynnRuntimeColumnMatrix<float>;
template class ynnRuntimeColumnMatrix<short>;
template class ynnRuntimeColumnMatrix<unsigned char>;

// ---- quantised matrices: copies and blobs ---------------------------------------------------

ynnFloat16RuntimeMatrix::ynnFloat16RuntimeMatrix(const ynnFloat16RuntimeMatrix& other)
    : ynnShortRuntimeMatrix(other), Quantizer<short>(other) {}

ynnFloat16RuntimeMatrix& ynnFloat16RuntimeMatrix::operator=(const ynnFloat16RuntimeMatrix& other) {
  ynnShortRuntimeMatrix::operator=(other);
  Quantizer<short>::operator=(other);
  return *this;
}

void ynnFloat16RuntimeMatrix::Serialize(SerializeHelper& out) const {
  ynnRuntimeColumnMatrix<short>::Serialize(out);
  out.Serialize(range_);
  out.Serialize(scale_);
}

bool ynnFloat16RuntimeMatrix::Deserialize(SerializeHelper& in) {
  uint32_t rows = 0, cols = 0;
  // Asks for 8 bytes beyond the elements, for the range_ and scale_ that Serialize appends. A 3 x
  // 2 matrix thus needs 8 + 12 + 8 = 28 bytes, or nothing is read.
  if (!PeekBlobShape(in, sizeof(short), 8, &rows, &cols)) return false;
  const bool ok = ynnRuntimeColumnMatrix<short>::Deserialize(in);
  return in.Deserialize(range_) && in.Deserialize(scale_) && ok;
}

ynnFloat8RuntimeMatrix::ynnFloat8RuntimeMatrix(const ynnFloat8RuntimeMatrix& other)
    : ynnUnsignedCharRuntimeMatrix(other), Quantizer8bitUnsignedNonSymmetric<unsigned char>(other) {
  // The copy must not share the other's array, because each owner deletes its own.
  col_sums_ = nullptr;
  CopyColSums(other);
}

ynnFloat8RuntimeMatrix& ynnFloat8RuntimeMatrix::operator=(const ynnFloat8RuntimeMatrix& other) {
  if (this == &other) return *this;
  ynnUnsignedCharRuntimeMatrix::operator=(other);
  Quantizer8bitUnsignedNonSymmetric<unsigned char>::operator=(other);
  CopyColSums(other);
  return *this;
}

ynnFloat8RuntimeMatrix::~ynnFloat8RuntimeMatrix() {
  if (col_sums_capacity_ > 0) delete[] col_sums_;
  col_sums_ = nullptr;
}

// Makes an owned copy of the sums, one per column, even when the other object only borrows them. A
// null source array drops the current one.
void ynnFloat8RuntimeMatrix::CopyColSums(const ynnFloat8RuntimeMatrix& other) {
  if (other.col_sums_ == nullptr) {
    if (col_sums_capacity_ > 0) delete[] col_sums_;
    col_sums_ = nullptr;
    col_sums_capacity_ = 0;
    return;
  }
  const unsigned long n = other.num_cols_;
  // Capacity 0 forces an allocation even for n = 0, because col_sums_ may then be borrowed and
  // must not be written through. At least one slot is allocated, so the capacity is above 0 and
  // the array gets deleted later.
  if (col_sums_capacity_ < n || col_sums_capacity_ == 0) {
    // Allocated before the old array is deleted, so a throwing new leaves the old sums intact.
    unsigned int* sums = new unsigned int[std::max(n, 1ul)];
    if (col_sums_capacity_ > 0) delete[] col_sums_;
    col_sums_ = sums;
    col_sums_capacity_ = std::max(n, 1ul);
  }
  std::copy(other.col_sums_, other.col_sums_ + n, col_sums_);
}

// ---- views -----------------------------------------------------------------------------------

namespace {

void RangeError(const char* function, bool columns) {
  LogMessage("Error", function, kSource, __LINE__)
      << (columns ? "requested column out of range" : "requested row out of range");
}

// True when [start, start + n) lies within `size` (overflow-safe).
bool InRange(uint64_t start, uint64_t n, uint64_t size) {
  return start <= size && n <= size - start;
}

// Borrows the header of `source` (shape, data, stride); the view owns nothing.
template <typename M>
void BorrowHeader(M& view, const M& source) {
  view.num_rows_ = source.num_rows_;
  view.num_cols_ = source.num_cols_;
  view.data_ = source.data_;
  view.stride_ = source.stride_;
  view.capacity_ = 0;
}

template <typename M>
void MakeEmpty(M& view) {
  view.num_rows_ = 0;
  view.num_cols_ = 0;
  view.stride_ = 0;
}

// Lets go of the view's storage before it borrows anew: a borrowed block is left alone, a
// block the view grew into itself (alloc on a view) is freed.
template <typename M>
void ReleaseBorrowed(M& view) {
  if (view.capacity_ > 0) std::free(view.data_);
  view.data_ = nullptr;
  view.capacity_ = 0;
}

}  // namespace

ynnFloatRuntimeMatrixView::ynnFloatRuntimeMatrixView(const ynnFloatRuntimeMatrix& source)
    : source_(&source) {
  // The base type is spelled out because view and source have different classes, from which M
  // could not be deduced.
  BorrowHeader<ynnRuntimeColumnMatrix<float>>(*this, source);
}

// Frees a block the view allocated for itself and sets capacity_ to 0, so the base destructor has
// nothing left to free.
ynnFloatRuntimeMatrixView::~ynnFloatRuntimeMatrixView() { ReleaseBorrowed(*this); }

ynnFloatRuntimeMatrixView& ynnFloatRuntimeMatrixView::ColView(unsigned long start,
                                                              unsigned long n) {
  ReleaseBorrowed(*this);
  if (!InRange(start, n, source_->num_cols_)) {
    RangeError("ColView", true);
    MakeEmpty(*this);
    return *this;
  }
  // Column start lies start strides in: column 2 at stride 8 begins at element 16. No elements are
  // copied, so writing through the view changes the source.
  data_ = source_->data_ + start * source_->stride_;
  num_cols_ = n;
  capacity_ = 0;
  return *this;
}

ynnFloatRuntimeMatrixView& ynnFloatRuntimeMatrixView::RowView(unsigned long start,
                                                              unsigned long n) {
  ReleaseBorrowed(*this);
  if (!InRange(start, n, source_->num_rows_)) {
    RangeError("RowView", false);
    MakeEmpty(*this);
    return *this;
  }
  // Skips rows within each column while the stride stays that of the source. Starting at row 2 of
  // a float matrix puts the columns 8 bytes past a 16-byte boundary.
  data_ = source_->data_ + start;
  num_rows_ = n;
  capacity_ = 0;
  return *this;
}

ynnFloatRuntimeMatrixView& ynnFloatRuntimeMatrixView::ColRowView(unsigned long col_start,
                                                                 unsigned long ncols,
                                                                 unsigned long row_start,
                                                                 unsigned long nrows) {
  ReleaseBorrowed(*this);
  if (!InRange(col_start, ncols, source_->num_cols_)) {
    RangeError("ColRowView", true);
    MakeEmpty(*this);
    return *this;
  }
  if (!InRange(row_start, nrows, source_->num_rows_)) {
    RangeError("ColRowView", false);
    MakeEmpty(*this);
    return *this;
  }
  // Sets the whole header from the source, stride included, so the result does not depend on the
  // view requested before.
  data_ = source_->data_ + col_start * source_->stride_ + row_start;
  num_cols_ = ncols;
  num_rows_ = nrows;
  stride_ = source_->stride_;
  capacity_ = 0;
  return *this;
}

ynnFloat16RuntimeMatrixView::ynnFloat16RuntimeMatrixView(const ynnFloat16RuntimeMatrix& source)
    : source_(&source) {
  BorrowHeader<ynnRuntimeColumnMatrix<short>>(*this, source);
  Quantizer<short>::operator=(source);
}

ynnFloat16RuntimeMatrixView::~ynnFloat16RuntimeMatrixView() { ReleaseBorrowed(*this); }

ynnFloat16RuntimeMatrixView& ynnFloat16RuntimeMatrixView::ColView(unsigned long start,
                                                                  unsigned long n) {
  ReleaseBorrowed(*this);
  if (!InRange(start, n, source_->num_cols_)) {
    RangeError("ColView", true);
    MakeEmpty(*this);
    return *this;
  }
  data_ = source_->data_ + start * source_->stride_;
  num_cols_ = n;
  capacity_ = 0;
  return *this;
}

ynnFloat8RuntimeMatrixView::ynnFloat8RuntimeMatrixView(const ynnFloat8RuntimeMatrix& source)
    : source_(&source) {
  BorrowHeader<ynnRuntimeColumnMatrix<unsigned char>>(*this, source);
  Quantizer8bitUnsignedNonSymmetric<unsigned char>::operator=(source);
  // Borrowed like the elements; the capacity of 0 keeps the destructors from deleting the source's
  // sums.
  col_sums_ = source.col_sums_;
  col_sums_capacity_ = 0;
}

ynnFloat8RuntimeMatrixView::~ynnFloat8RuntimeMatrixView() {
  ReleaseBorrowed(*this);
  // Sums the view owns, for instance after an assignment through the base class, are left for the
  // base destructor to delete.
  if (col_sums_capacity_ == 0) col_sums_ = nullptr;
}

ynnFloat8RuntimeMatrixView& ynnFloat8RuntimeMatrixView::ColView(unsigned long start,
                                                                unsigned long n) {
  ReleaseBorrowed(*this);
  if (!InRange(start, n, source_->num_cols_)) {
    RangeError("ColView", true);
    MakeEmpty(*this);
    col_sums_ = nullptr;
    return *this;
  }
  data_ = source_->data_ + start * source_->stride_;
  num_cols_ = n;
  capacity_ = 0;
  if (col_sums_capacity_ > 0) delete[] col_sums_;
  col_sums_capacity_ = 0;
  // Shifted by the same start as the data, so entry 0 belongs to the view's first column.
  col_sums_ = source_->col_sums_ != nullptr ? source_->col_sums_ + start : nullptr;
  return *this;
}

// ---- frame ring ------------------------------------------------------------------------------

ynnFloatRuntimeMatrixCircularBuffer::ynnFloatRuntimeMatrixCircularBuffer(unsigned long rows,
                                                                         unsigned long capacity) {
  Reserve(rows, capacity);
}

// An empty ring takes on any shape, smaller ones included. Once frames are held, the row count is
// fixed and the capacity can only grow.
void ynnFloatRuntimeMatrixCircularBuffer::Reserve(unsigned long rows, unsigned long capacity) {
  const uint64_t old_capacity = buffer_.num_cols_;
  if (count_ == 0) {
    if (rows == buffer_.num_rows_ && capacity == old_capacity) return;
    buffer_.num_rows_ = rows;
    buffer_.num_cols_ = capacity;
    buffer_.alloc();
    return;
  }
  if (rows != buffer_.num_rows_) {
    LogMessage("Error", "Reserve", kSource, __LINE__)
        << "#rows are mismatch, " << rows << " vs. " << buffer_.num_rows_;
    return;
  }
  if (capacity <= old_capacity) return;
  // The frames lie in one run, so columns added behind them are enough: with the row count
  // unchanged, alloc keeps each column in place.
  if (end_ > start_) {
    buffer_.num_cols_ = capacity;
    buffer_.alloc();
    return;
  }
  // The held frames wrap: the part at the front moves behind the old end.
  const uint64_t growth = std::max<uint64_t>(end_, capacity - old_capacity);
  buffer_.num_cols_ = old_capacity + growth;
  buffer_.alloc();
  for (uint64_t c = 0; c < end_; ++c) {
    std::memcpy(buffer_.Col(old_capacity + c), buffer_.Col(c), rows * sizeof(float));
  }
  end_ = (end_ + old_capacity) % buffer_.num_cols_;
}

bool ynnFloatRuntimeMatrixCircularBuffer::PushbackOneColumn(const float* frame, unsigned long dim) {
  const uint64_t capacity = buffer_.num_cols_;
  // A full ring refuses the frame instead of overwriting the oldest. This also rejects capacity 0,
  // which would break the modulo below.
  if (count_ >= capacity || dim != buffer_.num_rows_) return false;
  // Restarts at column 0 and replaces the kNoFrame marks left by Reset.
  if (count_ == 0) start_ = end_ = 0;
  std::memcpy(buffer_.Col(end_), frame, dim * sizeof(float));
  end_ = (end_ + 1) % capacity;
  ++count_;
  return true;
}

// Copies up to n frames without removing them and returns how many there were; with none held, out
// becomes 0 x 0.
unsigned long ynnFloatRuntimeMatrixCircularBuffer::GetNFrames(unsigned long n,
                                                              ynnFloatRuntimeMatrix& out) const {
  const uint64_t m = std::min<uint64_t>(count_, n);
  out.Resize(buffer_.num_rows_, m);
  for (uint64_t i = 0; i < m && out.num_cols_ > 0; ++i) {
    std::memcpy(out.Col(i), Frame(i), buffer_.num_rows_ * sizeof(float));
  }
  return m;
}

unsigned long ynnFloatRuntimeMatrixCircularBuffer::PopNFrames(unsigned long n,
                                                              ynnFloatRuntimeMatrix& out) {
  const uint64_t m = GetNFrames(n, out);
  // Returning early also avoids a modulo by 0 on a ring without columns.
  if (m == 0) return 0;
  // With 8 columns and start_ 6, popping 4 moves start_ to 2. If that empties the ring, start_
  // equals end_, just as when it is full, so count_ has to tell the two apart.
  start_ = (start_ + m) % buffer_.num_cols_;
  count_ -= m;
  return m;
}

// Keeps the buffer's shape and memory, so pushing can resume without another Reserve.
void ynnFloatRuntimeMatrixCircularBuffer::Reset() {
  start_ = kNoFrame;
  end_ = kNoFrame;
  count_ = 0;
}

}  // namespace quor
