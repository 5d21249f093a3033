#ifndef COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H_
#define COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H_

#include <istream>
#include <ostream>

#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace kaldi {

// How Resize treats the contents.
enum MatrixResizeType {
  kZeroFill = 0,  // all elements 0
  kNoInit = 1,    // unspecified; the caller overwrites them
  kKeepData = 2,  // the first min(old, new) elements kept, the rest 0
};

// A view of `dim_` elements of float or double; the element operations work on it.
template <typename Real>
class VectorBase {
 public:
  int Dim() const { return dim_; }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  // Invariant: 0 <= i < Dim().
  Real operator()(int i) const;
  Real& operator()(int i);
  void SetZero();
  // Element-by-element conversion; invariant: equal dimensions.
  template <typename OtherReal>
  void CopyFromVec(const VectorBase<OtherReal>& other);
  // this += alpha * v; invariant: equal dimensions.
  void AddVec(Real alpha, const VectorBase<Real>& v);
  // Binary: "FV ", the dimension as a binary int, the raw elements. Text: " [ 1 2 ]\n".
  // Raises an error when the stream is not good before or after. Only the float writer exists.
  void Write(std::ostream& os, bool binary) const;

 protected:
  VectorBase() = default;
  ~VectorBase() = default;
  Real* data_ = nullptr;
  int dim_ = 0;
};

// A vector that owns its elements (one block aligned to 16 bytes; null when empty).
template <typename Real>
class Vector : public VectorBase<Real> {
 public:
  Vector() = default;
  explicit Vector(int dim, MatrixResizeType type = kZeroFill) { Resize(dim, type); }
  Vector(const Vector& other);
  Vector& operator=(const Vector& other);
  ~Vector() { Destroy(); }

  // std::bad_alloc for a negative size, a byte size beyond 2^31 - 1 or a failed allocation;
  // the vector is then empty (unchanged under kKeepData).
  void Resize(int dim, MatrixResizeType type = kZeroFill);
  void Destroy();
  void Swap(Vector* other);

  // Reads the binary ("FV" / "DV", either accepted) or the text form; with `add` the vector
  // read is added to the current contents. Raises an error on failure; the text form leaves
  // the contents unchanged then, the binary form may have resized them.
  void Read(std::istream& is, bool binary, bool add = false);

 private:
  void ReadNew(std::istream& is, bool binary);
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H_
