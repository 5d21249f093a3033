/*
 * Turns numbers into embedding vectors: the value in the first input row is rounded to a column
 * index, and that column of the table becomes the output column. Nothing is kept between calls and
 * columns do not affect each other, so a bad index costs one column rather than the whole call.
 * The table comes in through Deserialize, since the FILE-based read returns false.
 */
#include "common/engine_core/am/ynn_net/embedding_layer.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/am/ynn_net/embedding_layer";

// x + 0.5 truncated to an unsigned index; negative, NaN and huge values are mapped where the
// range check below sees them.
uint64_t IndexOf(float x) {
  // 2.4 becomes 2.9 and gives 2, while 2.5 becomes 3.0 and gives 3.
  const float v = x + 0.5f;
  // The comparison is negated because NaN compares false, so NaN leaves here too.
  if (!(v > 0.0f)) return 0;
  // The limit is 2^64; casting a float that large to uint64_t is undefined, so it becomes an index
  // that fails the vocabulary check.
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

template <class In, class Out>
void ynnEmbeddingLayer<In, Out>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out>
bool ynnEmbeddingLayer<In, Out>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out>
void ynnEmbeddingLayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  out.Resize(table_.num_rows_, in.num_cols_);
  const uint64_t vocabulary = table_.num_cols_;
  for (size_t c = 0; c < out.num_cols_; ++c) {
    const uint64_t idx = in.num_rows_ > 0 ? IndexOf(in(0, c)) : 0;
    // With an empty table even index 0 fails here, so Col is not called on a table without
    // columns.
    if (idx >= vocabulary) {
      std::ostringstream text;
      text << "embedding index out of range [" << idx << " >= " << vocabulary;
      YnnLayerError(kSource, __LINE__, "forwardProp", text.str().c_str());
      std::memset(out.Col(c), 0, out.num_rows_ * sizeof(float));
      continue;
    }
    std::memcpy(out.Col(c), table_.Col(idx), out.num_rows_ * sizeof(float));
  }
}

template <class In, class Out>
void ynnEmbeddingLayer<In, Out>::Serialize(SerializeHelper& out) const {
  ynnLayerBase<In, Out>::Serialize(out);
  table_.Serialize(out);
}

template <class In, class Out>
bool ynnEmbeddingLayer<In, Out>::Deserialize(SerializeHelper& in) {
  return ynnLayerBase<In, Out>::Deserialize(in) && table_.Deserialize(in);
}

template class ynnEmbeddingLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
