#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

class SerializeHelper;

// A feed-forward stack of layers in evaluation order; the net owns them. The first layer's
// vDim() is the input (feature) dimension, the last layer's uDim() the output (pdf) dimension.
//
// Binary form (little-endian): u32 layer count N, then N records of i32 layer type
// (ynnLayerType), i32 matrix type (ynnMatrixType, the weight kind) and the layer's own record.
class ynnNet {
 public:
  ynnNet() = default;
  ~ynnNet();
  ynnNet(const ynnNet&) = delete;
  ynnNet& operator=(const ynnNet&) = delete;

  // Deletes every layer, in order, and empties the list.
  void ClearLayers();

  // Replaces the layers with those of a binary net read at the cursor of `in`. N and every
  // count inside the records are checked against the bytes left. Reading stops at the first
  // record whose pair of codes this runtime does not accept (8-bit records included: their
  // blob carries no quantiser) or whose body is short or inconsistent; then one Error is
  // logged, the layers read so far are deleted and the result is false.
  bool Deserialize(SerializeHelper& in);
  // Appends the binary form of the net.
  void Serialize(SerializeHelper& out) const;

  std::vector<ynnLayerItf*> layers_;
};

// A new, empty layer of the class a binary net record names, or null when the pair of codes
// is not accepted (after logging why). The caller owns the layer.
ynnLayerItf* CreateLayerForRecord(int32_t layer_type, int32_t matrix_type);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_H_
