/*
 * Rectifies by copying the whole input matrix into the output and running the vector kernel over
 * that copy column by column. The two stored dimensions travel by separate routes: a binary FILE
 * form narrowed to 32 bits, and a serialized form that follows the base layer's fields.
 */
#include "common/engine_core/am/ynn_net/pure_relu.h"

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/pure_relu";
}  // namespace

template <class In, class Out>
void ynnPureReLULayer<In, Out>::WriteLayer(FILE* file) {
  if (file == nullptr) {
    YnnLayerError(kSource, __LINE__, "WriteLayer", "NULL Pointer\n");
    return;
  }
  // The low 32 bits of each dimension are stored, so 2147483648 would come out negative and
  // ReadLayer would refuse it. The chain stops at the first failed write, which can leave a
  // partial record.
  const bool ok = WriteLayerMarker(file, 3) &&
                  WriteI32(file, static_cast<int32_t>(static_cast<uint32_t>(input_dim_))) &&
                  WriteI32(file, static_cast<int32_t>(static_cast<uint32_t>(output_dim_)));
  if (!ok) YnnLayerError(kSource, __LINE__, "WriteLayer", "write failed");
}

template <class In, class Out>
bool ynnPureReLULayer<In, Out>::ReadLayer(FILE* file) {
  if (file == nullptr) return false;
  ynnLayerFileReader reader(file);
  int32_t in_dim = 0, out_dim = 0;
  // Both values land in locals first, so a failed read leaves the layer's dimensions as they were.
  if (!reader.ReadI32(&in_dim) || !reader.ReadI32(&out_dim) || in_dim < 0 || out_dim < 0) {
    YnnLayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
    return false;
  }
  input_dim_ = static_cast<uint64_t>(in_dim);
  output_dim_ = static_cast<uint64_t>(out_dim);
  return true;
}

template <class In, class Out>
void ynnPureReLULayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  out = in;
  for (size_t c = 0; c < out.num_cols_; ++c) relu_neon(out.Col(c), out.num_rows_);
}

template <class In, class Out>
void ynnPureReLULayer<In, Out>::Serialize(SerializeHelper& out) const {
  // The base fields go first because Deserialize reads them in that order.
  ynnLayerBase<In, Out>::Serialize(out);
  out.Serialize(static_cast<unsigned long>(input_dim_));
  out.Serialize(static_cast<unsigned long>(output_dim_));
}

template <class In, class Out>
bool ynnPureReLULayer<In, Out>::Deserialize(SerializeHelper& in) {
  return ynnLayerBase<In, Out>::Deserialize(in) && in.Deserialize(input_dim_) &&
         in.Deserialize(output_dim_);
}

template class ynnPureReLULayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
