/*
 * Computes an affine step followed by a softmax taken separately over each block of output rows,
 * so each non-empty block sums to one by itself. ReadData and ReadLayer fill the block sizes and
 * their running offsets; forwardProp checks them with BlocksFit and then calls forwardPropRange
 * once per block. forwardPropRange can also be called alone on a range of rows, provided the
 * output already has its full row count. The file form exists for 16-bit weights only.
 */
#include "common/engine_core/am/ynn_net/block_softmax_layer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/block_softmax_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
bool ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::BlocksFit(const char* function) const {
  // The size test comes first so that an empty offset list is not indexed, and the 64-bit sums
  // below cannot overflow on bad values. Sizes 3 and 2 need offsets 0, 3, 5 and at least 5
  // outputs.
  bool ok = block_offsets_.size() == block_dims_.size() + 1 && block_offsets_[0] == 0;
  for (size_t i = 0; ok && i < block_dims_.size(); ++i) {
    ok = block_dims_[i] >= 0 && static_cast<int64_t>(block_offsets_[i + 1]) ==
                                    static_cast<int64_t>(block_offsets_[i]) + block_dims_[i];
  }
  if (ok && static_cast<size_t>(block_offsets_.back()) <= this->uDim()) return true;
  std::ostringstream text;
  text << "layer type " << kYnnBlockSoftmaxLayer << " matrix type " << this->getMatrixType() << ": "
       << block_dims_.size() << " blocks, offsets "
       << (block_offsets_.empty() ? 0 : block_offsets_.back()) << " do not fit " << this->uDim()
       << " outputs";
  YnnLayerError(kSource, __LINE__, function, text.str().c_str());
  return false;
}

template <class In, class Out, class Weight, class Bias>
void ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::ReadData(std::istream& is, bool binary) {
  std::vector<int32_t> dims;
  kaldi::ReadIntegerVector(is, binary, &dims);
  std::vector<int32_t> offsets(1, 0);
  int64_t sum = 0;
  for (int32_t d : dims) {
    sum += d;
    // A bad size drops the old blocks as well, which makes forwardProp return without computing a
    // block.
    if (d < 0 || sum > INT32_MAX) {
      YnnLayerError(kSource, __LINE__, "ReadData",
                    "block dims must be non-negative and add up within range");
      block_dims_.clear();
      block_offsets_.clear();
      return;
    }
    offsets.push_back(static_cast<int32_t>(sum));
  }
  block_dims_.swap(dims);
  block_offsets_.swap(offsets);
  // A mismatch does not undo the swap: a sum below uDim is still evaluated, while a larger one is
  // refused by BlocksFit at evaluation.
  if (static_cast<size_t>(block_offsets_.back()) != this->uDim()) {
    YnnLayerError(kSource, __LINE__, "ReadData",
                  "sum of each block dim is not equal to output dim");
  }
}

template <class In, class Out, class Weight, class Bias>
void ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                              std::vector<void*>&) const {
  if (!this->PrepareOutput(in, out, "forwardProp")) return;
  // A layer without blocks stops here quietly; BlocksFit would log an Error for an empty offset
  // list.
  if (block_dims_.empty()) return;
  if (!BlocksFit("forwardProp")) return;
  for (size_t i = 0; i < block_dims_.size(); ++i) {
    forwardPropRange(in, out, block_offsets_[i], block_dims_[i], 0);
  }
}

template <class In, class Out, class Weight, class Bias>
void ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::forwardPropRange(const In& in, Out& out,
                                                                   size_t first, size_t count,
                                                                   size_t) const {
  if (!this->CheckAffineShapes("forwardPropRange")) return;
  // Testing first before subtracting keeps the unsigned difference from wrapping. With 5 rows,
  // first 3 and count 3, only 2 rows are left and the call is refused.
  if (out.num_rows_ != this->uDim() || first > out.num_rows_ || count > out.num_rows_ - first) {
    YnnLayerError(kSource, __LINE__, "forwardPropRange", "requested units out of range");
    return;
  }
  if (count == 0) return;
  ynnFloatRuntimeMatrixView rows(out);
  rows.RowView(first, count);
  const float* bias = this->bias_.Col(0) + first;
  // The bias goes in first because PlusMatTMat adds the product onto what the rows hold.
  for (size_t c = 0; c < rows.num_cols_; ++c) std::memcpy(rows.Col(c), bias, count * sizeof(float));
  typename ynnViewOf<Weight>::type weights(this->weights_);
  // Output units are rows in out but columns in the weights, so the same range is a row view there
  // and a column view here.
  weights.ColView(first, count);
  rows.PlusMatTMat(weights, in);
  for (size_t c = 0; c < rows.num_cols_; ++c) {
    float* col = rows.Col(c);
    // Subtracting the log of the sum before exp keeps large scores finite: for 1000 and 1000, s is
    // about 1000.69 and both become 0.5, whereas exp(1000) overflows a float.
    const float s = ColumnLogSum(col, count);
    for (size_t r = 0; r < count; ++r) col[r] = std::exp(col[r] - s);
  }
}

template <class In, class Out, class Weight, class Bias>
void ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    this->WriteAffineForm(file, 7);
    if (file == nullptr) return;
    // Each list follows its own length. Offsets are stored although the sizes imply them, and
    // ReadLayer compares the two through BlocksFit.
    bool ok = WriteI32(file, static_cast<int32_t>(block_dims_.size()));
    for (int32_t d : block_dims_) ok = ok && WriteI32(file, d);
    ok = ok && WriteI32(file, static_cast<int32_t>(block_offsets_.size()));
    for (int32_t o : block_offsets_) ok = ok && WriteI32(file, o);
    if (!ok) YnnLayerError(kSource, __LINE__, "WriteLayer", "write failed");
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
  }
}

template <class In, class Out, class Weight, class Bias>
bool ynnBlockSoftmaxLayer<In, Out, Weight, Bias>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    if (!this->ReadAffineForm(file)) return false;
    // The sizes replace any held before (appending to them could only break the offsets).
    ynnLayerFileReader reader(file);
    // The lists are read straight into the layer, so a false result can leave it partly replaced.
    if (!reader.ReadIntVector(&block_dims_) || !reader.ReadIntVector(&block_offsets_)) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    return BlocksFit("ReadLayer");
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
    return false;
  }
}

template class ynnBlockSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class ynnBlockSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class ynnBlockSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
