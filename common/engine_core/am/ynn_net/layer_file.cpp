/*
 * Reads and writes the stored form of single layers as raw values on a C file. The reader measures
 * the bytes left once, at construction, and its reads then pass through ReadBytes, which checks
 * and lowers that budget. The write helpers emit matrices in the order ReadMatrix expects, so both
 * sides must change together.
 */
#include "common/engine_core/am/ynn_net/layer_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quor {

namespace {

// Seeks to the end and back, so the position is unchanged on success; at offset 9 of a 109-byte
// file the result is 100.
int64_t BytesLeft(FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, here, SEEK_SET) != 0 || end < here) return -1;
  return end - here;
}

constexpr uint64_t kPieceBytes = 1u << 20;

}  // namespace

ynnLayerFileReader::ynnLayerFileReader(FILE* file) : file_(file), remaining_(BytesLeft(file)) {}

bool ynnLayerFileReader::ReadBytes(void* dst, uint64_t n) {
  if (!Fits(n)) return false;
  if (n > 0 && std::fread(dst, 1, n, file_) != n) return false;
  if (remaining_ >= 0) remaining_ -= static_cast<int64_t>(n);
  return true;
}

bool ynnLayerFileReader::ReadI32(int32_t* v) { return ReadBytes(v, 4); }

bool ynnLayerFileReader::ReadF32(float* v) { return ReadBytes(v, 4); }

template <typename M, typename T>
bool ynnLayerFileReader::ReadMatrix(M* m) {
  int32_t rows = 0, cols = 0;
  if (!ReadI32(&rows) || !ReadI32(&cols) || rows < 0 || cols < 0) return false;
  // Both counts are below 2^31, so the product stays below 2^62 and, times an element of at most 4
  // bytes, still fits in 64 bits.
  const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (!Fits(count * sizeof(T))) return false;
  // Read before sizing, in pieces, so a file that cannot tell its length costs at most what
  // it really holds.
  std::vector<T> values;
  uint64_t done = 0;
  while (done < count) {
    // For floats a full piece is 262144 values, so 300000 values take two rounds: 262144, then
    // 37856.
    const uint64_t piece = std::min<uint64_t>(count - done, kPieceBytes / sizeof(T));
    values.resize(done + piece);
    if (!ReadBytes(values.data() + done, piece * sizeof(T))) return false;
    done += piece;
  }
  m->Resize(rows, cols);
  for (uint64_t c = 0; c < m->num_cols_; ++c) {
    // The values vector is packed, so copying through Col avoids assuming how the matrix spaces
    // its columns.
    std::memcpy(m->Col(c), values.data() + c * m->num_rows_, m->num_rows_ * sizeof(T));
  }
  return true;
}

template bool ynnLayerFileReader::ReadMatrix<ynnFloatRuntimeMatrix, float>(ynnFloatRuntimeMatrix*);
template bool ynnLayerFileReader::ReadMatrix<ynnFloat16RuntimeMatrix, short>(
    ynnFloat16RuntimeMatrix*);

bool ynnLayerFileReader::ReadIntVector(std::vector<int32_t>* v) {
  int32_t n = 0;
  if (!ReadI32(&n) || n < 0 || !Fits(static_cast<uint64_t>(n) * 4)) return false;
  std::vector<int32_t> values;
  for (int32_t i = 0; i < n; ++i) {
    int32_t x = 0;
    if (!ReadI32(&x)) return false;
    values.push_back(x);
  }
  // Swapped in last, so a failed read leaves the caller's vector as it was.
  v->swap(values);
  return true;
}

bool WriteLayerMarker(FILE* file, int32_t form_code) {
  return std::fwrite("Layer", 1, 5, file) == 5 && WriteI32(file, form_code);
}

bool WriteI32(FILE* file, int32_t v) { return std::fwrite(&v, 4, 1, file) == 1; }

bool WriteF32(FILE* file, float v) { return std::fwrite(&v, 4, 1, file) == 1; }

namespace {
template <typename M>
bool WriteMatrix(FILE* file, const M& m) {
  using T = typename std::remove_pointer<decltype(m.data_)>::type;
  bool ok = WriteI32(file, static_cast<int32_t>(m.num_rows_)) &&
            WriteI32(file, static_cast<int32_t>(m.num_cols_));
  for (uint64_t c = 0; ok && c < m.num_cols_; ++c) {
    // With zero rows fwrite returns 0, which matches, so an empty matrix is written as just its
    // two counts.
    ok = std::fwrite(m.Col(c), sizeof(T), m.num_rows_, file) == m.num_rows_;
  }
  return ok;
}
}  // namespace

bool WriteFloatMatrix(FILE* file, const ynnFloatRuntimeMatrix& m) { return WriteMatrix(file, m); }

bool WriteShortMatrix(FILE* file, const ynnRuntimeColumnMatrix<short>& m) {
  return WriteMatrix(file, m);
}

}  // namespace quor
