/*
 * Supports tests that compare container code with a Python reference. Inputs are randomized in
 * place, copied by the From functions into unpadded Array records, and passed through
 * RunReference, which writes them to a binary file, runs the script and reads its results back in
 * the same format. MaxAbsDiff then measures how far two records lie apart. The Make functions wrap
 * the containers' init and free calls, and PadsZero checks the padding that the From functions
 * leave out.
 */
#include "dsp_test_arrays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/python_process.h"
#include "support/temp_dir.h"

namespace dsp_test {

// An empty shape counts as one element and a zero dimension gives 0. Widening each factor to
// size_t keeps the product from overflowing int.
size_t Array::Count() const {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

namespace {

// Writes the integer in the machine's own byte order, which GetU32 relies on when reading it back.
void PutU32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }

// Returns false on a short read, in which case the value must not be used.
bool GetU32(std::ifstream& f, uint32_t* v) {
  return static_cast<bool>(f.read(reinterpret_cast<char*>(v), 4));
}

}  // namespace

// After the tag and the array count, each array is stored as name length, name, kind byte, number
// of dimensions, dimensions and raw floats. ReadArrays must follow the same order. A failed write
// leaves the stream in a failed state, so later writes do nothing and the test at the end reports
// it.
bool WriteArrays(const std::string& path, const ArraySet& arrays) {
  std::ofstream f(path, std::ios::binary);
  f.write("DSPA", 4);
  PutU32(f, static_cast<uint32_t>(arrays.size()));
  for (const auto& [name, a] : arrays) {
    PutU32(f, static_cast<uint32_t>(name.size()));
    f.write(name.data(), static_cast<std::streamsize>(name.size()));
    f.put(a.kind);
    PutU32(f, static_cast<uint32_t>(a.shape.size()));
    for (int d : a.shape) PutU32(f, static_cast<uint32_t>(d));
    // The number of floats is not stored. The reader derives it from shape and kind, so data must
    // hold Count() floats, or twice that for kind 'c'.
    f.write(reinterpret_cast<const char*>(a.data.data()),
            static_cast<std::streamsize>(a.data.size() * sizeof(float)));
  }
  return static_cast<bool>(f);
}

// Arrays are added to the output as they are read, so after a false return it may already hold the
// earlier ones. An entry with the same name is replaced.
bool ReadArrays(const std::string& path, ArraySet* arrays) {
  std::ifstream f(path, std::ios::binary);
  char magic[4];
  uint32_t count = 0;
  if (!f.read(magic, 4) || std::string(magic, 4) != "DSPA" || !GetU32(f, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0, ndim = 0;
    // Bounds the length before it is used to allocate the name.
    if (!GetU32(f, &len) || len > 4096) return false;
    std::string name(len, '\0');
    Array a;
    if (!f.read(name.data(), len) || !f.get(a.kind) || !GetU32(f, &ndim) || ndim > 4) return false;
    for (uint32_t d = 0; d < ndim; ++d) {
      uint32_t v = 0;
      if (!GetU32(f, &v)) return false;
      a.shape.push_back(static_cast<int>(v));
    }
    // Complex elements take two floats each, so shape {2, 3} needs 12 floats for kind 'c' and 6
    // for 'f'.
    a.data.resize(a.Count() * (a.kind == 'c' ? 2 : 1));
    if (!f.read(reinterpret_cast<char*>(a.data.data()),
                static_cast<std::streamsize>(a.data.size() * sizeof(float))))
      return false;
    (*arrays)[name] = std::move(a);
  }
  return true;
}

// Each failure is recorded with ADD_FAILURE, which marks the test failed but does not stop it, so
// callers must check the result before using outputs.
bool RunReference(const ArraySet& inputs, ArraySet* outputs) {
  testing_support::TempDir dir;
  const std::string in = dir.path() + "/in.bin";
  const std::string out = dir.path() + "/out.bin";
  // The stream inside WriteArrays is closed when that call returns, so the file is complete before
  // the script opens it.
  if (!WriteArrays(in, inputs)) {
    ADD_FAILURE() << "cannot write " << in;
    return false;
  }
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("tests/frontend_dsp/dsp_reference.py") +
                          " " + in + " " + out;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "reference failed: " << cmd;
    return false;
  }
  if (!ReadArrays(out, outputs)) {
    ADD_FAILURE() << "cannot read " << out;
    return false;
  }
  return true;
}

// Copies size elements rather than the padded length, so records compare by content alone.
Array FromVector(const Vector* v) {
  Array a{'f', {v->size}, std::vector<float>(v->data, v->data + v->size)};
  return a;
}

// Stores real and imaginary parts alternately: (1, 2), (3, 4) becomes 1, 2, 3, 4.
Array FromComplexVector(const ComplexVector* v) {
  Array a{'c', {v->size}, {}};
  for (int k = 0; k < v->size; ++k) {
    a.data.push_back(v->data[k].re);
    a.data.push_back(v->data[k].im);
  }
  return a;
}

// Goes through the row pointers because rows are padded apart: a 3 x 5 matrix yields 15 contiguous
// floats, not 24.
Array FromMatrix(const Matrix* m) {
  Array a{'f', {m->numrows, m->numcols}, {}};
  for (int i = 0; i < m->numrows; ++i)
    a.data.insert(a.data.end(), m->rows[i], m->rows[i] + m->numcols);
  return a;
}

Array FromComplexMatrix(const ComplexMatrix* m) {
  Array a{'c', {m->numrows, m->numcols}, {}};
  for (int i = 0; i < m->numrows; ++i)
    for (int k = 0; k < m->numcols; ++k) {
      a.data.push_back(m->rows[i][k].re);
      a.data.push_back(m->rows[i][k].im);
    }
  return a;
}

// Depth varies fastest, so element (i, j, k) starts at float 2 * ((i * numcols + j) * depth + k).
Array FromTensor(const ComplexTensor3* t) {
  Array a{'c', {t->numrows, t->numcols, t->depth}, {}};
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      for (int k = 0; k < t->depth; ++k) {
        a.data.push_back(t->fibres[i][j][k].re);
        a.data.push_back(t->fibres[i][j][k].im);
      }
  return a;
}

Array Scalar(float value) { return Array{'f', {1}, {value}}; }

namespace {

// Draws from [-1, 1). The state lives in the caller's generator, so the order of the Randomize
// calls decides which values each container gets.
float Uniform(std::mt19937* rng) {
  return std::uniform_real_distribution<float>(-1.0f, 1.0f)(*rng);
}

}  // namespace

void Randomize(Vector* v, std::mt19937* rng) {
  for (int n = 0; n < v->size; ++n) v->data[n] = Uniform(rng);
}

void Randomize(ComplexVector* v, std::mt19937* rng) {
  // Braced initialization evaluates left to right, so the real part is always drawn before the
  // imaginary part.
  for (int n = 0; n < v->size; ++n) v->data[n] = {Uniform(rng), Uniform(rng)};
}

void Randomize(Matrix* m, std::mt19937* rng) {
  for (int i = 0; i < m->numrows; ++i)
    for (int n = 0; n < m->numcols; ++n) m->rows[i][n] = Uniform(rng);
}

void Randomize(ComplexMatrix* m, std::mt19937* rng) {
  for (int i = 0; i < m->numrows; ++i)
    for (int n = 0; n < m->numcols; ++n) m->rows[i][n] = {Uniform(rng), Uniform(rng)};
}

void Randomize(ComplexTensor3* t, std::mt19937* rng) {
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      for (int k = 0; k < t->depth; ++k) t->fibres[i][j][k] = {Uniform(rng), Uniform(rng)};
}

void RandomHermitian(ComplexTensor3* t, std::mt19937* rng) {
  const int n = t->numrows;
  for (int k = 0; k < t->depth; ++k) {
    // A A^H + n I with a random A.
    std::vector<std::complex<float>> a(static_cast<size_t>(n * n));
    for (auto& x : a) x = {Uniform(rng), Uniform(rng)};
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        std::complex<float> s = i == j ? std::complex<float>(static_cast<float>(n), 0.0f) : 0.0f;
        for (int l = 0; l < n; ++l) s += a[i * n + l] * std::conj(a[j * n + l]);
        // The diagonal of a Hermitian matrix is real, so any rounding residue in its imaginary
        // part is cleared.
        if (i == j) s.imag(0.0f);
        t->fibres[i][j][k] = {s.real(), s.imag()};
      }
  }
}

// EXPECT_EQ records a failed init without stopping, and p starts as null, so the wrapper may then
// hold a null pointer. The matching free function goes in as deleter, as in the other Make
// functions.
VectorPtr MakeVector(int size, bool view) {
  Vector* p = nullptr;
  EXPECT_EQ(Vector_init(size, view ? 1 : 0, &p), 0);
  return VectorPtr(p, Vector_free);
}

ComplexVectorPtr MakeComplexVector(int size, bool view) {
  ComplexVector* p = nullptr;
  EXPECT_EQ(ComplexVector_init(size, view ? 1 : 0, &p), 0);
  return ComplexVectorPtr(p, ComplexVector_free);
}

MatrixPtr MakeMatrix(int rows, int cols, bool view) {
  Matrix* p = nullptr;
  EXPECT_EQ(Matrix_init(rows, cols, view ? 1 : 0, &p), 0);
  return MatrixPtr(p, Matrix_free);
}

ComplexMatrixPtr MakeComplexMatrix(int rows, int cols, bool view) {
  ComplexMatrix* p = nullptr;
  EXPECT_EQ(ComplexMatrix_init(rows, cols, view ? 1 : 0, &p), 0);
  return ComplexMatrixPtr(p, ComplexMatrix_free);
}

TensorPtr MakeTensor(int rows, int cols, int depth, bool view) {
  ComplexTensor3* p = nullptr;
  EXPECT_EQ(ComplexTensor3_init(rows, cols, depth, view ? 1 : 0, &p), 0);
  return TensorPtr(p, ComplexTensor3_free);
}

namespace {

// Checks from size up to the padded length: size 5 in 2 groups looks at elements 5, 6 and 7, while
// size 4 in 1 group has nothing to check.
bool RealPadsZero(const float* row, int size, int groups) {
  for (int n = size; n < 4 * groups; ++n)
    if (row[n] != 0.0f) return false;
  return true;
}

bool ComplexPadsZero(const DspComplex* row, int size, int groups) {
  for (int n = size; n < 4 * groups; ++n)
    if (row[n].re != 0.0f || row[n].im != 0.0f) return false;
  return true;
}

}  // namespace

bool PadsZero(const Vector* v) { return RealPadsZero(v->data, v->size, v->groups); }
bool PadsZero(const ComplexVector* v) { return ComplexPadsZero(v->data, v->size, v->groups); }

// Every row carries its own padding at its end, so each is checked separately.
bool PadsZero(const Matrix* m) {
  for (int i = 0; i < m->numrows; ++i)
    if (!RealPadsZero(m->rows[i], m->numcols, m->groups)) return false;
  return true;
}

bool PadsZero(const ComplexMatrix* m) {
  for (int i = 0; i < m->numrows; ++i)
    if (!ComplexPadsZero(m->rows[i], m->numcols, m->groups)) return false;
  return true;
}

bool PadsZero(const ComplexTensor3* t) {
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      if (!ComplexPadsZero(t->fibres[i][j], t->depth, t->groups)) return false;
  return true;
}

// Two records of different kind, shape or length give infinity, which exceeds any finite tolerance
// even if the caller ignores same_shape. Two empty records of the same shape give 0.
double MaxAbsDiff(const Array& a, const Array& b, bool* same_shape) {
  *same_shape = a.kind == b.kind && a.shape == b.shape && a.data.size() == b.data.size();
  if (!*same_shape) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < a.data.size(); ++i)
    m = std::max(m, std::fabs(static_cast<double>(a.data[i]) - b.data[i]));
  return m;
}

}  // namespace dsp_test
