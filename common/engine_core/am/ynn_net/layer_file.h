#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_FILE_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_FILE_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

// Reading and writing the single-layer file forms (native little-endian values on a C file).
// The reader knows how many bytes a seekable file has left and refuses counts that cannot fit
// before anything is allocated; on a file that cannot seek it reads in bounded pieces.
class ynnLayerFileReader {
 public:
  explicit ynnLayerFileReader(FILE* file);

  bool ReadI32(int32_t* v);
  bool ReadF32(float* v);
  bool ReadBytes(void* dst, uint64_t n);
  // i32 rows, i32 cols, then rows x cols values of type T column by column, into `m`.
  template <typename M, typename T>
  bool ReadMatrix(M* m);
  // i32 count, then count i32 values.
  bool ReadIntVector(std::vector<int32_t>* v);

 private:
  // False when n bytes are known not to be there.
  bool Fits(uint64_t n) const { return remaining_ < 0 || static_cast<uint64_t>(remaining_) >= n; }

  FILE* file_;
  int64_t remaining_;  // -1 when the file cannot tell
};

// Writers; false once a write fails.
bool WriteLayerMarker(FILE* file, int32_t form_code);
bool WriteI32(FILE* file, int32_t v);
bool WriteF32(FILE* file, float v);
// i32 rows, i32 cols, the elements column by column.
bool WriteFloatMatrix(FILE* file, const ynnFloatRuntimeMatrix& m);
bool WriteShortMatrix(FILE* file, const ynnRuntimeColumnMatrix<short>& m);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_FILE_H_
