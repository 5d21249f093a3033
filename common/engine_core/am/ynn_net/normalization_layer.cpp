/*
 * Applies a stored per-dimension shift and scale to every column of a block. The two vectors come
 * either from a raw float record through ReadMvnDirect or from the layer's own record through
 * Deserialize. CheckShapes guards the forward pass and ends Deserialize, since the element loop
 * indexes both vectors with one row count.
 */
#include "common/engine_core/am/ynn_net/normalization_layer.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/normalization_layer";
}  // namespace

void YnnNoFileForm(const char* source, int line, const char* function) {
  YnnLayerError(source, line, function, "unsupported layer type");
}

// A matrix without rows passes whatever its column count, so an unset parameter counts as a valid
// empty vector.
bool YnnIsColumnVector(const ynnFloatRuntimeMatrix& m) {
  return m.num_rows_ == 0 || m.num_cols_ == 1;
}

template <class In, class Out>
void ynnNormalizationLayer<In, Out>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out>
bool ynnNormalizationLayer<In, Out>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out>
bool ynnNormalizationLayer<In, Out>::CheckShapes(const char* function) const {
  if (shift_.num_rows_ == scale_.num_rows_ && YnnIsColumnVector(shift_) &&
      YnnIsColumnVector(scale_)) {
    return true;
  }
  std::ostringstream text;
  text << "layer type " << kYnnNormalizationLayer << ": shift " << shift_.num_rows_ << "x"
       << shift_.num_cols_ << " and scale " << scale_.num_rows_ << "x" << scale_.num_cols_
       << " disagree";
  YnnLayerError(kSource, __LINE__, function, text.str().c_str());
  return false;
}

template <class In, class Out>
void ynnNormalizationLayer<In, Out>::forwardProp(const In& in, Out& out,
                                                 std::vector<void*>&) const {
  out = in;
  // The copy above comes first, so after a shape error the output is the unnormalised input.
  if (!CheckShapes("forwardProp")) return;
  // The smaller count keeps the loop inside both the parameters and the output when the input has
  // fewer rows than shift_.
  const size_t rows = std::min<size_t>(shift_.num_rows_, out.num_rows_);
  const float* shift = shift_.Col(0);
  const float* scale = scale_.Col(0);
  for (size_t c = 0; c < out.num_cols_; ++c) {
    float* col = out.Col(c);
    for (size_t j = 0; j < rows; ++j) col[j] = (col[j] - shift[j]) / scale[j];
  }
}

template <class In, class Out>
void ynnNormalizationLayer<In, Out>::ReadMvnDirect(const char* data, int len) {
  // Eight bytes make one dimension: len = 20 gives d = 2, with add-shifts at bytes 0 and 4,
  // rescales at 8 and 12, and the last 4 bytes left over.
  const size_t d = (data == nullptr || len < 0) ? 0 : static_cast<size_t>(len) / 8;
  shift_.Resize(d, 1);
  scale_.Resize(d, 1);
  for (size_t i = 0; i < d; ++i) {
    float add = 0.0f, rescale = 0.0f;
    // memcpy reads the floats without requiring data to be aligned.
    std::memcpy(&add, data + 4 * i, 4);
    std::memcpy(&rescale, data + 4 * (d + i), 4);
    // For a = -3 and r = 0.5 this stores shift 3 and scale 2, so an input of 7 gives (7 - 3) / 2 =
    // 2.
    shift_(i, 0) = -add;
    scale_(i, 0) = 1.0f / rescale;
  }
}

template <class In, class Out>
void ynnNormalizationLayer<In, Out>::Serialize(SerializeHelper& out) const {
  ynnLayerBase<In, Out>::Serialize(out);
  shift_.Serialize(out);
  scale_.Serialize(out);
  out.Serialize(splice_offsets_);
}

template <class In, class Out>
bool ynnNormalizationLayer<In, Out>::Deserialize(SerializeHelper& in) {
  // The reads follow the write order and stop at the first failure; the shapes are compared only
  // once both vectors are in.
  return ynnLayerBase<In, Out>::Deserialize(in) && shift_.Deserialize(in) &&
         scale_.Deserialize(in) && in.Deserialize(splice_offsets_) && CheckShapes("Deserialize");
}

template class ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
