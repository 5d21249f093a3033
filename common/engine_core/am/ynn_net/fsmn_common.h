#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_COMMON_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_COMMON_H_

// Helpers shared by the two FSMN layers (internal to the layer sources).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {
namespace ynn_layers {

// The options of a Kaldi nnet1 FSMN body; absent ones stay 0, integers are sign-extended.
struct FsmnOptions {
  uint64_t l_order = 0;
  uint64_t r_order = 0;
  uint64_t l_stride = 0;
  uint64_t r_stride = 0;
  uint64_t hid_size = 0;
};

// Reads "<Token> value" pairs while the next byte is '<': <LearnRateCoef>, <BiasLearnRateCoef>,
// <MaxNorm>, <clip_gradient> (floats, ignored), <LOrder>, <ROrder>, <LStride>, <RStride> and,
// for the deep layer, <HidSize> (ints). Any other token ends the list (it is consumed).
void ReadFsmnOptions(std::istream& is, bool deep, FsmnOptions* options);

// Copies the oldest cached output frames into the first columns of `out` (as many as the cache
// holds, at most out's columns; none when the row counts differ) and returns how many.
size_t TakeCachedFrames(const ynnFloatRuntimeMatrixCircularBuffer& cache,
                        ynnFloatRuntimeMatrix& out);

// "dim D, hid H, l_order L, r_order R, l_stride S, r_stride T" for shape errors.
std::string FsmnSizesText(uint64_t dim, uint64_t hid, uint64_t l_order, uint64_t r_order,
                          uint64_t l_stride, uint64_t r_stride);

// An FSMN layer's per-stream state: [0] the history ring of `width` rows holding `capacity`
// frames, [1] the cache of output frames computed ahead.
void FsmnInitStates(std::vector<void*>& states, size_t width, uint64_t capacity);
void FsmnDeleteStates(std::vector<void*>& states);
// Forgets the history (the output cache is refilled by the next window).
void FsmnResetStates(const std::vector<void*>& states);

}  // namespace ynn_layers
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_COMMON_H_
