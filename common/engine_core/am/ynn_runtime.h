#ifndef COMMON_ENGINE_CORE_AM_YNN_RUNTIME_H_
#define COMMON_ENGINE_CORE_AM_YNN_RUNTIME_H_

// Runtime matrices of the network runtime: column-major float, 16-bit and 8-bit matrices
// (rows = a dimension, columns = frames or output units), non-owning views, the matrix blob
// of serialised nets, the quantisers and the products C += A^T * B, and the frame ring.
//
// Storage rules of the column matrices: element (r, c) lives at data_[c * stride_ + r]; the
// stride is the row count rounded up to whole 16 bytes (a one-row matrix has stride 1 but
// storage sized with the rounded stride); storage is 16-byte aligned, only grows, and keeps its
// bytes across a shape change (only bytes beyond the previous capacity are known to be zero).
// A matrix with zero rows or zero columns has rows, columns and stride 0.
//
// A matrix owns its storage exactly when capacity_ > 0; views (capacity 0) borrow theirs.
// Everything here is single-threaded and owned by its creator.

#include <cstddef>
#include <cstdint>

namespace quor {

class SerializeHelper;
class ynnFloatRuntimeMatrix;
class ynnFloat16RuntimeMatrix;
class ynnFloat8RuntimeMatrix;

class ynnRuntimeMatrixItf {
 public:
  virtual ~ynnRuntimeMatrixItf() = default;
  // Appends the matrix blob: u32 rows, u32 cols, the elements column after column without
  // the stride gap (and, for 16-bit matrices, f32 range and f32 scale).
  virtual void Serialize(SerializeHelper& out) const = 0;
  // Reads a blob. Every count is checked against the bytes left before anything is
  // allocated; on failure the matrix is unchanged and the result is false.
  virtual bool Deserialize(SerializeHelper& in) = 0;
};

// Dense storage without gaps between columns.
template <typename T>
class ynnRuntimeMatrixBase : public ynnRuntimeMatrixItf {
 public:
  ynnRuntimeMatrixBase() = default;
  ~ynnRuntimeMatrixBase() override;
  ynnRuntimeMatrixBase(const ynnRuntimeMatrixBase&) = delete;
  ynnRuntimeMatrixBase& operator=(const ynnRuntimeMatrixBase&) = delete;

  // (Re)allocates for num_rows_ x num_cols_ (set them first). Grows only; new bytes are zero.
  // Throws std::bad_alloc when storage cannot be had (counts stay as set).
  void alloc();
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  unsigned long NumRows() const { return num_rows_; }
  unsigned long NumCols() const { return num_cols_; }

  uint64_t num_rows_ = 0;
  uint64_t num_cols_ = 0;
  T* data_ = nullptr;      // owned when capacity_ > 0
  uint64_t capacity_ = 0;  // bytes
};

// Padded column storage, the form every runtime object uses.
template <typename T>
class ynnRuntimeColumnMatrix : public ynnRuntimeMatrixBase<T> {
 public:
  using ynnRuntimeMatrixBase<T>::num_rows_;
  using ynnRuntimeMatrixBase<T>::num_cols_;
  using ynnRuntimeMatrixBase<T>::data_;
  using ynnRuntimeMatrixBase<T>::capacity_;

  ynnRuntimeColumnMatrix() = default;
  // All elements zero.
  ynnRuntimeColumnMatrix(unsigned long rows, unsigned long cols);
  // Copies shape and elements (not the padding, not quantiser fields).
  ynnRuntimeColumnMatrix(const ynnRuntimeColumnMatrix& other);
  ynnRuntimeColumnMatrix& operator=(const ynnRuntimeColumnMatrix& other);
  ynnRuntimeColumnMatrix(ynnRuntimeColumnMatrix&& other) noexcept;
  ynnRuntimeColumnMatrix& operator=(ynnRuntimeColumnMatrix&& other) noexcept;
  ~ynnRuntimeColumnMatrix() override = default;

  void alloc();
  // Sets the shape and calls alloc() only when the shape differs.
  void Resize(unsigned long rows, unsigned long cols);
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  unsigned long Stride() const { return stride_; }
  T* Col(unsigned long c) { return data_ + c * stride_; }
  const T* Col(unsigned long c) const { return data_ + c * stride_; }
  T& operator()(unsigned long r, unsigned long c) { return data_[c * stride_ + r]; }
  const T& operator()(unsigned long r, unsigned long c) const { return data_[c * stride_ + r]; }
  // Zeroes rows x cols elements.
  void SetZero();

  // Float only: natural log; max(x, f); min(x, f) (a NaN element becomes f in both).
  void Log();
  void ApplyFloor(float f);
  void ApplyCeiling(float f);

  uint64_t stride_ = 0;

 protected:
  // Copies the elements of `other`, whose shape this matrix already has.
  void CopyElements(const ynnRuntimeColumnMatrix& other);
};

// 16-bit quantiser: value = code * scale_.
template <typename T>
class Quantizer;

template <>
class Quantizer<short> {
 public:
  // range_ = largest magnitude of `src` times 2^shift; scale_ = range_ / (max_code_ + 0.5).
  void setQuantizer(const ynnFloatRuntimeMatrix& src, unsigned long shift);

  float range_ = 0.0f;
  float scale_ = 1.0f;
  short max_code_ = 32767;
};

// 8-bit quantiser: value = code * step_ + min_.
template <typename T>
class Quantizer8bitUnsignedNonSymmetric;

template <>
class Quantizer8bitUnsignedNonSymmetric<unsigned char> {
 public:
  // min_ and max_ = the true extremes of `src` (NaN ignored; 0 and 0 for no values);
  // step_ = (max_ - min_) * 2^shift / max_code_. The float argument has no effect.
  void setQuantizerNonSymmetric(const ynnFloatRuntimeMatrix& src, unsigned long shift, float);
  // Codes of n values, (x - min_) / step_ rounded half away from zero and clamped to
  // [0, max_code_] (NaN, or a step of 0, gives 0); `sum` receives the sum of the codes.
  void quantizeNonSymmetric(unsigned char* dst, const float* src, unsigned long n,
                            unsigned int& sum) const;

  float max_ = 0.0f;
  float min_ = 0.0f;
  float step_ = 1.0f;
  unsigned char max_code_ = 255;
};

class ynnFloatRuntimeMatrix : public ynnRuntimeColumnMatrix<float> {
 public:
  using ynnRuntimeColumnMatrix<float>::ynnRuntimeColumnMatrix;
  ynnFloatRuntimeMatrix() = default;

  // Takes the source's shape (resizing only when it differs) and its real values.
  void DeQuantize(const ynnFloat16RuntimeMatrix& src);
  void DeQuantize(const ynnFloat8RuntimeMatrix& src);

  // this += A^T * B. This matrix must already have A.cols rows and B.cols columns, and
  // A.rows must equal B.rows; a mismatch logs an Error and changes nothing. Blocked by 16
  // frames x 128 units with inner chunks of 512 (float) or 4096 (integer) elements; integer
  // sums are exact, the scales (and 8-bit offsets) are applied once per element. 8-bit
  // operands need their column sums (from quantize); without them an Error, nothing changes.
  void PlusMatTMat(const ynnFloatRuntimeMatrix& A, const ynnFloatRuntimeMatrix& B);
  void PlusMatTMat(const ynnFloat16RuntimeMatrix& A, const ynnFloat16RuntimeMatrix& B);
  void PlusMatTMat(const ynnFloat8RuntimeMatrix& A, const ynnFloat8RuntimeMatrix& B);
  // this = alpha * this + A^T * B; alpha 0 overwrites (old NaN or Inf do not survive).
  void ScalePlusMatTMat(float alpha, const ynnFloatRuntimeMatrix& A,
                        const ynnFloatRuntimeMatrix& B);
  // this += A^T * B, one dot product per element, no blocking.
  void PlusSmallMatTSmallMat(const ynnFloat16RuntimeMatrix& A, const ynnFloat16RuntimeMatrix& B);
  void PlusSmallMatTSmallMat(const ynnFloat8RuntimeMatrix& A, const ynnFloat8RuntimeMatrix& B);
  // Element-wise, over this matrix's shape (A and B at least as large, else an Error):
  // float this += A * B (fused); 16-bit this += float(a * b) of the codes, no scales;
  // 8-bit this += dequantised A * dequantised B (fused).
  void HadamardProduct(const ynnFloatRuntimeMatrix& A, const ynnFloatRuntimeMatrix& B);
  void HadamardProduct(const ynnFloat16RuntimeMatrix& A, const ynnFloat16RuntimeMatrix& B);
  void HadamardProduct(const ynnFloat8RuntimeMatrix& A, const ynnFloat8RuntimeMatrix& B);

  // This matrix (already src.rows x (src.cols + left + right)) = `left` zero columns, src,
  // `right` zero columns. Negative counts or another shape log an Error and change nothing.
  void Padding(const ynnFloatRuntimeMatrix& src, int left, int right);
  // This column (already (x.cols - kernel.cols + 1) x 1): element t = sum over j of
  // kernel column j . x column t + j. Other shapes log an Error and change nothing.
  void Convolution1d(const ynnFloatRuntimeMatrix& x, const ynnFloatRuntimeMatrix& kernel);
};

class ynnShortRuntimeMatrix : public ynnRuntimeColumnMatrix<short> {
 public:
  using ynnRuntimeColumnMatrix<short>::ynnRuntimeColumnMatrix;
  ynnShortRuntimeMatrix() = default;
};

class ynnFloat16RuntimeMatrix : public ynnShortRuntimeMatrix, public Quantizer<short> {
 public:
  ynnFloat16RuntimeMatrix() = default;
  // Codes all zero, the construction quantiser.
  ynnFloat16RuntimeMatrix(unsigned long rows, unsigned long cols)
      : ynnShortRuntimeMatrix(rows, cols) {}
  // Copies codes and quantiser.
  ynnFloat16RuntimeMatrix(const ynnFloat16RuntimeMatrix& other);
  ynnFloat16RuntimeMatrix& operator=(const ynnFloat16RuntimeMatrix& other);

  // setQuantizer(src, shift), take src's shape, then each code = value / scale_ rounded half
  // away from zero and saturated (quantize_neon). A scale of 0 gives codes 0.
  void quantize(const ynnFloatRuntimeMatrix& src, int shift);
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;
};

class ynnUnsignedCharRuntimeMatrix : public ynnRuntimeColumnMatrix<unsigned char> {
 public:
  using ynnRuntimeColumnMatrix<unsigned char>::ynnRuntimeColumnMatrix;
  ynnUnsignedCharRuntimeMatrix() = default;
};

class ynnFloat8RuntimeMatrix : public ynnUnsignedCharRuntimeMatrix,
                               public Quantizer8bitUnsignedNonSymmetric<unsigned char> {
 public:
  ynnFloat8RuntimeMatrix() = default;
  // Codes all zero, the construction quantiser, no column sums.
  ynnFloat8RuntimeMatrix(unsigned long rows, unsigned long cols)
      : ynnUnsignedCharRuntimeMatrix(rows, cols) {}
  // Copies codes, quantiser and (into its own array) the column sums.
  ynnFloat8RuntimeMatrix(const ynnFloat8RuntimeMatrix& other);
  ynnFloat8RuntimeMatrix& operator=(const ynnFloat8RuntimeMatrix& other);
  ~ynnFloat8RuntimeMatrix() override;

  // setQuantizerNonSymmetric(src, shift), take src's shape, code every column and keep its
  // code sum in col_sums_. The float argument has no effect.
  void quantize(const ynnFloatRuntimeMatrix& src, int shift, float);
  // The blob holds rows, cols and codes only (no quantiser, no column sums): a matrix read
  // back from it has no column sums and cannot enter a product.

  // One entry per column: the sum of its codes; null until quantize (or borrowed by a view).
  unsigned int* col_sums_ = nullptr;

 protected:
  void CopyColSums(const ynnFloat8RuntimeMatrix& other);
  unsigned long col_sums_capacity_ = 0;  // entries owned; 0 when borrowed or absent
};

// Non-owning windows. A view copies its source's header and never frees storage; it must not
// outlive the source's storage (a later growth of the source moves it). A range that fails
// its check logs an Error and leaves the view empty (0 x 0).
class ynnFloatRuntimeMatrixView : public ynnFloatRuntimeMatrix {
 public:
  explicit ynnFloatRuntimeMatrixView(const ynnFloatRuntimeMatrix& source);
  ~ynnFloatRuntimeMatrixView() override;
  ynnFloatRuntimeMatrixView(const ynnFloatRuntimeMatrixView&) = delete;
  ynnFloatRuntimeMatrixView& operator=(const ynnFloatRuntimeMatrixView&) = delete;

  // Columns start .. start+n-1 of the source (rows as the view has them).
  ynnFloatRuntimeMatrixView& ColView(unsigned long start, unsigned long n);
  // Rows start .. start+n-1 of the source's first columns (column count as the view has it).
  ynnFloatRuntimeMatrixView& RowView(unsigned long start, unsigned long n);
  ynnFloatRuntimeMatrixView& ColRowView(unsigned long col_start, unsigned long ncols,
                                        unsigned long row_start, unsigned long nrows);

  const ynnFloatRuntimeMatrix* source_;
};

class ynnFloat16RuntimeMatrixView : public ynnFloat16RuntimeMatrix {
 public:
  explicit ynnFloat16RuntimeMatrixView(const ynnFloat16RuntimeMatrix& source);
  ~ynnFloat16RuntimeMatrixView() override;
  ynnFloat16RuntimeMatrixView(const ynnFloat16RuntimeMatrixView&) = delete;
  ynnFloat16RuntimeMatrixView& operator=(const ynnFloat16RuntimeMatrixView&) = delete;
  ynnFloat16RuntimeMatrixView& ColView(unsigned long start, unsigned long n);

  const ynnFloat16RuntimeMatrix* source_;
};

// Column i of the view carries the source's column sum of column start + i.
class ynnFloat8RuntimeMatrixView : public ynnFloat8RuntimeMatrix {
 public:
  explicit ynnFloat8RuntimeMatrixView(const ynnFloat8RuntimeMatrix& source);
  ~ynnFloat8RuntimeMatrixView() override;
  ynnFloat8RuntimeMatrixView(const ynnFloat8RuntimeMatrixView&) = delete;
  ynnFloat8RuntimeMatrixView& operator=(const ynnFloat8RuntimeMatrixView&) = delete;
  ynnFloat8RuntimeMatrixView& ColView(unsigned long start, unsigned long n);

  const ynnFloat8RuntimeMatrix* source_;
};

// A ring of float frames (columns). While count_ > 0 the frames, oldest first, are the
// columns (start_ + i) mod capacity, and end_ = (start_ + count_) mod capacity. The fields are
// public: a caller may drop the oldest frames by advancing start_ (mod capacity) and lowering
// count_. Columns never move while the ring grows with an unchanged row count.
class ynnFloatRuntimeMatrixCircularBuffer {
 public:
  static constexpr uint64_t kNoFrame = ~static_cast<uint64_t>(0);

  // No rows, capacity 0: refuses every push until reserved.
  ynnFloatRuntimeMatrixCircularBuffer() = default;
  ynnFloatRuntimeMatrixCircularBuffer(unsigned long rows, unsigned long capacity);

  // Empty ring: takes the new shape. Ring holding frames: a different row count logs an Error
  // and changes nothing; a larger capacity grows the ring keeping the frames in order (when
  // they wrap, by max(end_, capacity - old capacity) columns, so it can exceed the request);
  // a smaller one changes nothing.
  void Reserve(unsigned long rows, unsigned long capacity);
  // Copies `dim` floats into a new newest frame; false (nothing changes) when the ring is full
  // or `dim` differs from the row count.
  bool PushbackOneColumn(const float* frame, unsigned long dim);
  // Copies the min(n, count_) oldest frames into `out` (resized to rows x that many when its
  // shape differs), oldest first; returns how many.
  unsigned long GetNFrames(unsigned long n, ynnFloatRuntimeMatrix& out) const;
  // As GetNFrames, then removes the frames copied.
  unsigned long PopNFrames(unsigned long n, ynnFloatRuntimeMatrix& out);
  // Drops every frame: count 0, start and end kNoFrame.
  void Reset();

  unsigned long Rows() const { return buffer_.num_rows_; }
  unsigned long Capacity() const { return buffer_.num_cols_; }
  unsigned long Count() const { return count_; }
  // Frame i, 0 the oldest (i < count_).
  const float* Frame(unsigned long i) const {
    return buffer_.Col((start_ + i) % buffer_.num_cols_);
  }

  ynnFloatRuntimeMatrix buffer_;
  uint64_t start_ = kNoFrame;
  uint64_t end_ = kNoFrame;
  uint64_t count_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_RUNTIME_H_
