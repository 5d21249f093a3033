// Named float32 / complex64 arrays exchanged with the numpy reference script
// (dsp_reference.py), and conversions from and to the DSP containers.
#ifndef TESTS_FRONTEND_DSP_DSP_TEST_ARRAYS_H_
#define TESTS_FRONTEND_DSP_DSP_TEST_ARRAYS_H_

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "frontend_dsp/DspContainers.h"
}

namespace dsp_test {

struct Array {
  char kind = 'f';          // 'f' float32, 'c' complex64
  std::vector<int> shape;
  std::vector<float> data;  // complex values interleaved (re, im)

  size_t Count() const;
  float Real(size_t i) const { return kind == 'c' ? data[2 * i] : data[i]; }
  std::complex<float> At(size_t i) const {
    return kind == 'c' ? std::complex<float>(data[2 * i], data[2 * i + 1])
                       : std::complex<float>(data[i], 0.0f);
  }
};

using ArraySet = std::map<std::string, Array>;

bool WriteArrays(const std::string& path, const ArraySet& arrays);
bool ReadArrays(const std::string& path, ArraySet* arrays);
// Runs dsp_reference.py over the inputs; false (with a test failure) when it fails.
bool RunReference(const ArraySet& inputs, ArraySet* outputs);

Array FromVector(const Vector* v);
Array FromComplexVector(const ComplexVector* v);
Array FromMatrix(const Matrix* m);
Array FromComplexMatrix(const ComplexMatrix* m);
Array FromTensor(const ComplexTensor3* t);
Array Scalar(float value);

// Fill with uniform values in [-1, 1) from the generator.
void Randomize(Vector* v, std::mt19937* rng);
void Randomize(ComplexVector* v, std::mt19937* rng);
void Randomize(Matrix* m, std::mt19937* rng);
void Randomize(ComplexMatrix* m, std::mt19937* rng);
void Randomize(ComplexTensor3* t, std::mt19937* rng);
// A Hermitian positive definite matrix per bin (numrows == numcols).
void RandomHermitian(ComplexTensor3* t, std::mt19937* rng);

// Owning handles of the containers (the library's free functions as deleters).
using VectorPtr = std::unique_ptr<Vector, void (*)(Vector*)>;
using ComplexVectorPtr = std::unique_ptr<ComplexVector, void (*)(ComplexVector*)>;
using MatrixPtr = std::unique_ptr<Matrix, void (*)(Matrix*)>;
using ComplexMatrixPtr = std::unique_ptr<ComplexMatrix, void (*)(ComplexMatrix*)>;
using TensorPtr = std::unique_ptr<ComplexTensor3, void (*)(ComplexTensor3*)>;
VectorPtr MakeVector(int size, bool view = false);
ComplexVectorPtr MakeComplexVector(int size, bool view = false);
MatrixPtr MakeMatrix(int rows, int cols, bool view = false);
ComplexMatrixPtr MakeComplexMatrix(int rows, int cols, bool view = false);
TensorPtr MakeTensor(int rows, int cols, int depth, bool view = false);

// True when every pad lane (entries past the size of each row or fibre) is exactly zero.
bool PadsZero(const Vector* v);
bool PadsZero(const ComplexVector* v);
bool PadsZero(const Matrix* m);
bool PadsZero(const ComplexMatrix* m);
bool PadsZero(const ComplexTensor3* t);

// Largest |a - b| over all entries, and whether shapes and kinds match.
double MaxAbsDiff(const Array& a, const Array& b, bool* same_shape);

}  // namespace dsp_test

#endif  // TESTS_FRONTEND_DSP_DSP_TEST_ARRAYS_H_
