/*
 * Holds the option parsing, cache lookup and per-stream state handling that an FSMN layer needs
 * around its arithmetic. The state is a vector of owned raw pointers to ring buffers: it is
 * created by the init function, used across windows, and released by the delete function, which
 * relies on the pointers having exactly that ring type.
 */
#include "common/engine_core/am/ynn_net/fsmn_common.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace ynn_layers {

void ReadFsmnOptions(std::istream& is, bool deep, FsmnOptions* options) {
  while (is.peek() == '<') {
    std::string token;
    kaldi::utility::ReadToken(is, true, &token);
    uint64_t* target = nullptr;
    if (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>" || token == "<MaxNorm>" ||
        token == "<clip_gradient>") {
      float ignored = 0.0f;
      kaldi::ReadBasicType(is, true, &ignored);
      continue;
    }
    if (token == "<LOrder>") target = &options->l_order;
    if (token == "<ROrder>") target = &options->r_order;
    if (token == "<LStride>") target = &options->l_stride;
    if (token == "<RStride>") target = &options->r_stride;
    if (deep && token == "<HidSize>") target = &options->hid_size;
    // Without deep, <HidSize> ends the list as well. The value after an unknown token stays in the
    // stream.
    if (target == nullptr) return;
    // A value of -1 ends up as 2^64 - 1, so later limit checks see a huge number instead of a
    // negative one.
    int value = 0;
    kaldi::ReadBasicType(is, true, &value);
    *target = static_cast<uint64_t>(static_cast<int64_t>(value));
  }
}

size_t TakeCachedFrames(const ynnFloatRuntimeMatrixCircularBuffer& cache,
                        ynnFloatRuntimeMatrix& out) {
  if (cache.Rows() != out.num_rows_) return 0;
  // With 24 output columns and 4 cached frames, columns 0 to 3 are filled and the caller computes
  // from column 4 on.
  const size_t k = std::min<uint64_t>(out.num_cols_, cache.count_);
  for (size_t i = 0; i < k; ++i) {
    std::memcpy(out.Col(i), cache.Frame(i), out.num_rows_ * sizeof(float));
  }
  return k;
}

std::string FsmnSizesText(uint64_t dim, uint64_t hid, uint64_t l_order, uint64_t r_order,
                          uint64_t l_stride, uint64_t r_stride) {
  std::ostringstream text;
  text << "dim " << dim << ", hid " << hid << ", l_order " << l_order << ", r_order " << r_order
       << ", l_stride " << l_stride << ", r_stride " << r_stride;
  return text.str();
}

void FsmnInitStates(std::vector<void*>& states, size_t width, uint64_t capacity) {
  // Overwrites the old pointers without freeing them, so a vector already in use must go through
  // FsmnDeleteStates first.
  states.assign(2, nullptr);
  states[0] = new ynnFloatRuntimeMatrixCircularBuffer(width, capacity);
  states[1] = new ynnFloatRuntimeMatrixCircularBuffer();
}

void FsmnDeleteStates(std::vector<void*>& states) {
  // The cast is needed because deleting a void pointer would not run the ring's destructor. Null
  // entries are harmless.
  for (void* ring : states) delete static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(ring);
  states.clear();
}

void FsmnResetStates(const std::vector<void*>& states) {
  if (!states.empty()) static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(states[0])->Reset();
}

}  // namespace ynn_layers
}  // namespace quor
