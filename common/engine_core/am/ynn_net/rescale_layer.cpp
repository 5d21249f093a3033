/*
 * Multiplies each input column element by element with a stored column of factors, working in
 * place on a copy of the input. Deserialize refuses factors that are not a column; forwardProp
 * tests the shape again, since scale_ is public and can be set without Deserialize.
 */
#include "common/engine_core/am/ynn_net/rescale_layer.h"

#include <algorithm>
#include <sstream>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/rescale_layer";
}  // namespace

template <class In, class Out>
void ynnRescaleLayer<In, Out>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out>
bool ynnRescaleLayer<In, Out>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out>
void ynnRescaleLayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  out = in;
  // With another shape the output stays a plain copy of the input.
  if (!YnnIsColumnVector(scale_)) return;
  // 40 factors on 43 rows scale rows 0 to 39; with more factors than rows the surplus is unused.
  const size_t rows = std::min<size_t>(scale_.num_rows_, out.num_rows_);
  // An empty scale_ also makes `rows` 0, so the null pointer is never read.
  const float* p = scale_.num_rows_ > 0 ? scale_.Col(0) : nullptr;
  for (size_t c = 0; c < out.num_cols_; ++c) {
    float* col = out.Col(c);
    for (size_t j = 0; j < rows; ++j) col[j] = p[j] * col[j];
  }
}

template <class In, class Out>
void ynnRescaleLayer<In, Out>::Serialize(SerializeHelper& out) const {
  ynnLayerBase<In, Out>::Serialize(out);
  scale_.Serialize(out);
}

template <class In, class Out>
bool ynnRescaleLayer<In, Out>::Deserialize(SerializeHelper& in) {
  if (!ynnLayerBase<In, Out>::Deserialize(in) || !scale_.Deserialize(in)) return false;
  // The shape is tested after loading, so a refused matrix is already in scale_ when false is
  // returned.
  if (YnnIsColumnVector(scale_)) return true;
  std::ostringstream text;
  text << "layer type " << kYnnRescaleLayer << ": scale_ " << scale_.num_rows_ << "x"
       << scale_.num_cols_ << " is not a column";
  YnnLayerError(kSource, __LINE__, "Deserialize", text.str().c_str());
  return false;
}

template class ynnRescaleLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
