/*
 * Implements a float or double vector: element access, arithmetic, memory management and stream
 * input and output. The base class works on a pointer and a size, and the derived class owns the
 * block behind them. Resizing is the one place that allocates, and reading, copying and assignment
 * all go through it. Reading accepts either stored precision and converts when it differs from the
 * element type. Stream failures raise errors that can be caught, whereas a bad index or unequal
 * dimensions end the process.
 */
#include "common/engine_core/kaldi/kaldi_vector.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/kaldi-vector";

// Ties each element type to its binary token and to the first letter of the other type's token,
// which is enough to tell the two stored forms apart.
template <typename Real>
struct VectorForm;
template <>
struct VectorForm<float> {
  static constexpr const char* kToken = "FV";
  static constexpr char kOtherStart = 'D';
  typedef double Other;
};
template <>
struct VectorForm<double> {
  static constexpr const char* kToken = "DV";
  static constexpr char kOtherStart = 'F';
  typedef float Other;
};

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

template <typename Real>
Real VectorBase<Real>::operator()(int i) const {
  // One unsigned comparison covers both ends of the range: -1 becomes 4294967295, which is not
  // below any dimension.
  QUOR_KALDI_ASSERT(static_cast<unsigned>(i) < static_cast<unsigned>(dim_), kSource);
  return data_[i];
}

template <typename Real>
Real& VectorBase<Real>::operator()(int i) {
  QUOR_KALDI_ASSERT(static_cast<unsigned>(i) < static_cast<unsigned>(dim_), kSource);
  return data_[i];
}

template <typename Real>
void VectorBase<Real>::SetZero() {
  // An empty vector has a null block, so the size test keeps memset away from it.
  if (dim_ > 0) std::memset(data_, 0, sizeof(Real) * dim_);
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromVec(const VectorBase<OtherReal>& other) {
  QUOR_KALDI_ASSERT(dim_ == other.Dim(), kSource);
  const OtherReal* src = other.Data();
  for (int i = 0; i < dim_; ++i) data_[i] = static_cast<Real>(src[i]);
}

template <typename Real>
void VectorBase<Real>::AddVec(Real alpha, const VectorBase<Real>& v) {
  QUOR_KALDI_ASSERT(dim_ == v.dim_, kSource);
  if (alpha == 1) {
    for (int i = 0; i < dim_; ++i) data_[i] += v.data_[i];
  } else {
    for (int i = 0; i < dim_; ++i) data_[i] += alpha * v.data_[i];
  }
}

template <typename Real>
void VectorBase<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) {
    QUOR_KALDI_ERR("Write", kSource) << "Failed to write vector to stream: stream not good";
  }
  // Three floats take 20 bytes: three for the token and its space, five for the marked dimension
  // and twelve for the elements. The text form uses the precision set on the stream, so it may
  // drop digits.
  if (binary) {
    WriteToken(os, binary, VectorForm<Real>::kToken);
    WriteBasicType<int>(os, binary, dim_);
    if (dim_ > 0) os.write(reinterpret_cast<const char*>(data_), sizeof(Real) * dim_);
  } else {
    os << " [ ";
    for (int i = 0; i < dim_; ++i) os << data_[i] << " ";
    os << "]\n";
  }
  if (!os.good()) QUOR_KALDI_ERR("Write", kSource) << "Failed to write vector to stream";
}

template <typename Real>
Vector<Real>::Vector(const Vector& other) : VectorBase<Real>() {
  // The elements can stay uninitialised because the copy below overwrites all of them.
  Resize(other.dim_, kNoInit);
  if (this->dim_ > 0) std::memcpy(this->data_, other.data_, sizeof(Real) * this->dim_);
}

template <typename Real>
Vector<Real>& Vector<Real>::operator=(const Vector& other) {
  if (this != &other) {
    // The copy is made first, so a failed allocation leaves this vector unchanged. After the swap,
    // the temporary frees the old block, and pointers taken from Data() earlier are no longer
    // valid, even if the size is the same.
    Vector<Real> copy(other);
    Swap(&copy);
  }
  return *this;
}

template <typename Real>
void Vector<Real>::Swap(Vector* other) {
  std::swap(this->data_, other->data_);
  std::swap(this->dim_, other->dim_);
}

template <typename Real>
void Vector<Real>::Destroy() {
  // The block comes from posix_memalign, which pairs with free. Resetting both fields makes a
  // second call harmless, as happens when the destructor follows an explicit call.
  std::free(this->data_);
  this->data_ = nullptr;
  this->dim_ = 0;
}

// A block of the right size is reused; otherwise the old one is freed before the new one is
// requested, so a failure leaves the vector empty. Keeping data takes a separate path that builds
// the new block first.
template <typename Real>
void Vector<Real>::Resize(int dim, MatrixResizeType type) {
  if (type == kKeepData) {
    if (this->data_ != nullptr && dim != 0) {
      if (dim == this->dim_) return;
      Vector<Real> bigger(dim, kNoInit);  // throws before this vector changes
      // Growing from 3 to 5 copies three elements and zeroes two; shrinking from 5 to 3 copies
      // three and zeroes none.
      const int keep = dim < this->dim_ ? dim : this->dim_;
      std::memcpy(bigger.data_, this->data_, sizeof(Real) * keep);
      if (dim > keep) std::memset(bigger.data_ + keep, 0, sizeof(Real) * (dim - keep));
      Swap(&bigger);
      return;
    }
    // With no old contents, or a new size of 0, there is nothing to keep, so the plain path below
    // does the work.
    type = kZeroFill;
  }
  if (this->data_ != nullptr) {
    if (dim == this->dim_) {
      if (type != kNoInit) this->SetZero();
      return;
    }
    Destroy();
  }
  if (dim == 0) return;
  // The byte size must fit in a signed 32-bit number.
  if (dim < 0 || static_cast<size_t>(dim) >
                     static_cast<size_t>(std::numeric_limits<int32>::max()) / sizeof(Real)) {
    throw std::bad_alloc();
  }
  void* block = nullptr;
  if (posix_memalign(&block, 16, sizeof(Real) * static_cast<size_t>(dim)) != 0) {
    throw std::bad_alloc();
  }
  this->data_ = static_cast<Real*>(block);
  this->dim_ = dim;
  if (type != kNoInit) this->SetZero();
}

template <typename Real>
void Vector<Real>::Read(std::istream& is, bool binary, bool add) {
  if (!add) {
    ReadNew(is, binary);
    return;
  }
  Vector<Real> tmp;
  tmp.ReadNew(is, binary);
  // An empty target takes the size of the input; the default zero fill matters here, because the
  // addition below then yields exactly the values read.
  if (this->dim_ == 0) Resize(tmp.dim_);
  if (this->dim_ != tmp.dim_) {
    QUOR_KALDI_ERR("Read", kSource) << "Vector<Real>::Read, adding but dimensions mismatch "
                                    << this->dim_ << " vs. " << tmp.dim_;
  }
  this->AddVec(1, tmp);
}

// Success returns from inside a branch. A failure noted in the reason text falls through to the
// single error at the end, while the token and size readers raise their own errors directly.
template <typename Real>
void Vector<Real>::ReadNew(std::istream& is, bool binary) {
  const int pos_at_start = static_cast<int>(StreamPosition(is));
  std::ostringstream reason;
  if (binary) {
    // The token is only peeked at, so the vector of the other type can read it whole. That type
    // sees its own letter, so the recursion stops after one level.
    if (Peek(is, binary) == VectorForm<Real>::kOtherStart) {
      Vector<typename VectorForm<Real>::Other> other;
      other.Read(is, binary, false);
      // The copy asserts equal dimensions, so the resize has to come first.
      if (this->dim_ != other.Dim()) Resize(other.Dim());
      this->CopyFromVec(other);
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != VectorForm<Real>::kToken) {
      reason << ": Expected token " << VectorForm<Real>::kToken << ", got " << TokenToString(token);
    } else {
      int size = 0;
      ReadBasicType<int>(is, binary, &size);
      // A size the stream cannot hold is refused before anything is allocated.
      if (size < 0 || !StreamHasBytes(is, static_cast<uint64_t>(size) * sizeof(Real))) {
        reason << "Error reading vector data (binary mode); truncated stream? (size = " << size
               << ")";
      } else {
        if (size != this->dim_) Resize(size);
        if (size > 0) is.read(reinterpret_cast<char*>(this->data_), sizeof(Real) * size);
        if (is.fail()) {
          reason << "Error reading vector data (binary mode); truncated stream? (size = " << size
                 << ")";
        } else {
          return;
        }
      }
    }
  } else {
    std::string word;
    is >> word;
    if (is.fail()) {
      reason << "EOF while trying to read vector.";
    } else if (word == "[]") {
      // An empty vector may be written as one word. Otherwise the bracket must stand alone: in "[1
      // 2 ]" the first word is "[1", which is refused.
      Resize(0);
      return;
    } else if (word != "[") {
      reason << "Expected \"[\" but got " << TokenToString(word);
    } else {
      std::vector<Real> data;
      for (;;) {
        const int c = is.peek();
        // Only a digit or a minus sign starts a number; something like .5 goes to the word branch
        // at the end and is refused.
        if (c == '-' || (c >= '0' && c <= '9')) {
          Real r;
          is >> r;
          if (is.fail()) {
            reason << "Failed to read number.";
            break;
          }
          const int next = is.peek();
          // Accepts "2]" as well as "2 ]", but rejects "2x" and a number cut off by the end of the
          // stream.
          if (!IsBlank(next) && next != ']') {
            reason << "Expected whitespace after number.";
            break;
          }
          data.push_back(r);
        } else if (c == ' ' || c == '\t') {
          is.get();
        } else if (c == ']') {
          is.get();
          Resize(static_cast<int>(data.size()));
          if (!data.empty()) std::memcpy(this->data_, data.data(), sizeof(Real) * data.size());
          const int after = is.peek();
          // Consumes the line ending, one character for \n or two for \r\n, so that the next read
          // starts on a new line.
          if (after == '\r') {
            is.get();
            is.get();
          } else if (after == '\n') {
            is.get();
          }
          // The elements are already stored by now, so trouble in the line ending gives a warning
          // and not an error.
          if (is.fail()) {
            QUOR_KALDI_WARN("Read", kSource) << "After end of vector data, read error.";
          }
          return;
        } else if (c == '\n' || c == '\r') {
          reason << "Newline found while reading vector (maybe it's a matrix?)";
          break;
        } else if (c == EOF) {
          reason << "EOF while reading vector data.";
          break;
        } else {
          // A word runs up to the next white space, so "inf ]" is accepted, but "inf]" is taken as
          // one word and refused.
          std::string s;
          is >> s;
          const std::string lower = Lower(s);
          if (lower == "inf" || lower == "infinity") {
            data.push_back(std::numeric_limits<Real>::infinity());
            QUOR_KALDI_WARN("Read", kSource) << "Reading infinite value into vector.";
          } else if (lower == "nan") {
            data.push_back(std::numeric_limits<Real>::quiet_NaN());
            QUOR_KALDI_WARN("Read", kSource) << "Reading NaN value into vector.";
          } else {
            reason << "Expecting numeric vector data, got " << TokenToString(s);
            break;
          }
        }
      }
    }
  }
  QUOR_KALDI_ERR("Read", kSource) << "Failed to read vector from stream.  " << reason.str()
                                  << " File position at start is " << pos_at_start << ", currently "
                                  << StreamPosition(is);
}

// The member definitions live in this source file, so other sources can link only to the types
// instantiated here. The converting copy is a template of its own and needs a line for each pair
// of types.
template class VectorBase<float>;
template class VectorBase<double>;
template class Vector<float>;
template class Vector<double>;
template void VectorBase<float>::CopyFromVec<double>(const VectorBase<double>&);
template void VectorBase<double>::CopyFromVec<float>(const VectorBase<float>&);
template void VectorBase<float>::CopyFromVec<float>(const VectorBase<float>&);
template void VectorBase<double>::CopyFromVec<double>(const VectorBase<double>&);

}  // namespace kaldi
}  // namespace quor
