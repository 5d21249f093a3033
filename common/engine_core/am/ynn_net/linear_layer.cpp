/*
 * Implements the affine layer: each output frame is the bias plus the transposed weights times the
 * input frame. forwardProp sizes the output and checks the shapes, fills the leading columns from
 * the ring of earlier output frames, then computes the remaining columns. The same template serves
 * float, 16-bit and 8-bit weights, with the bias kept in float throughout. Loading, from a net
 * record or from a layer file, ends in the shape check that evaluation repeats.
 */
#include "common/engine_core/am/ynn_net/linear_layer.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/am/ynn_net/linear_layer";

void ConvertWeights(ynnF32& dst, const ynnF32& src, int) { dst = src; }
void ConvertWeights(ynnF16& dst, const ynnF32& src, int shift) { dst.quantize(src, shift); }
// The 8-bit form takes a fixed shift of 0 and ignores the caller's value; the 16-bit overload
// alone uses it.
void ConvertWeights(ynnF8& dst, const ynnF32& src, int) { dst.quantize(src, 0, 0.0f); }

}  // namespace

void YnnLayerError(const char* source, int line, const char* function, const char* text) {
  convsdk::logsdk::LogMessage("Error", function, source, line) << text;
}

template <class In, class Out, class Weight, class Bias>
YnnLinearLayer<In, Out, Weight, Bias>::YnnLinearLayer(const ynnFloatLinearLayer& source,
                                                      int shift16, ConvertTag) {
  this->batch_flag_ = source.batch_flag_;
  ConvertWeights(weights_, source.weights_, shift16);
  bias_ = source.bias_;
}

template <class In, class Out, class Weight, class Bias>
bool YnnLinearLayer<In, Out, Weight, Bias>::CheckAffineShapes(const char* function) const {
  // Weights hold one column per output unit, so 40x10 weights need a 10x1 bias. With no output
  // units the bias column count does not matter, which lets an empty layer pass.
  if (weights_.num_cols_ == bias_.num_rows_ && (bias_.num_rows_ == 0 || bias_.num_cols_ == 1)) {
    return true;
  }
  std::ostringstream text;
  text << "layer type " << this->getLayerType() << " matrix type " << this->getMatrixType()
       << ": weights " << weights_.num_rows_ << "x" << weights_.num_cols_ << " do not fit bias "
       << bias_.num_rows_ << "x" << bias_.num_cols_;
  YnnLayerError(kSource, __LINE__, function, text.str().c_str());
  return false;
}

template <class In, class Out, class Weight, class Bias>
bool YnnLinearLayer<In, Out, Weight, Bias>::PrepareOutput(const In& in, Out& out,
                                                          const char* function) const {
  // Sized before the check so that a mismatch still hands the caller an output of the expected
  // column count, zeroed, rather than stale values.
  out.Resize(uDim(), in.num_cols_);
  if (CheckAffineShapes(function)) return true;
  out.SetZero();
  return false;
}

template <class In, class Out, class Weight, class Bias>
size_t YnnLinearLayer<In, Out, Weight, Bias>::TakeRingFrames(
    Out& out, const std::vector<void*>& states) const {
  const ynnFloatRuntimeMatrixCircularBuffer* ring = OutputRing(states);
  // The row comparison guards the memcpy below: a ring whose frames have another height would be
  // read with the wrong length. Returning 0 makes the caller compute every column.
  if (ring == nullptr || ring->count_ == 0 || ring->Rows() != out.num_rows_) return 0;
  const size_t n = std::min<size_t>(out.num_cols_, ring->count_);
  for (size_t i = 0; i < n; ++i) {
    // Copies the frames at the last n ring indices, in order. With 5 frames in the ring and 3
    // output columns, n is 3 and frames 2, 3 and 4 land in columns 0, 1 and 2; with 2 frames and 8
    // columns, columns 2 to 7 are left for AffineColumns.
    std::memcpy(out.Col(i), ring->Frame(ring->count_ - n + i), out.num_rows_ * sizeof(float));
  }
  return n;
}

template <class In, class Out, class Weight, class Bias>
void YnnLinearLayer<In, Out, Weight, Bias>::AffineColumns(const In& in, Out& out,
                                                          size_t first) const {
  const size_t cols = out.num_cols_;
  // Reached with first equal to cols when the ring supplied the whole window, leaving nothing to
  // compute.
  if (first >= cols) return;
  for (size_t c = first; c < cols; ++c) {
    // The bias goes in first because PlusMatTMat adds its product to what the column already
    // holds.
    std::memcpy(out.Col(c), bias_.Col(0), out.num_rows_ * sizeof(float));
  }
  if (first == 0) {
    out.PlusMatTMat(weights_, in);
    return;
  }
  // Both views must select the same columns, so that frame c of the input still feeds column c of
  // the output. With 8 columns and first at 5, each covers columns 5 to 7, and the ring frames
  // before them stay untouched.
  typename ynnViewOf<In>::type in_view(in);
  in_view.ColView(first, cols - first);
  ynnFloatRuntimeMatrixView out_view(out);
  out_view.ColView(first, cols - first);
  out_view.PlusMatTMat(weights_, in_view);
}

template <class In, class Out, class Weight, class Bias>
void YnnLinearLayer<In, Out, Weight, Bias>::forwardProp(const In& in, Out& out,
                                                        std::vector<void*>& states) const {
  if (!PrepareOutput(in, out, "forwardProp")) return;
  AffineColumns(in, out, TakeRingFrames(out, states));
}

template <class In, class Out, class Weight, class Bias>
void YnnLinearLayer<In, Out, Weight, Bias>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  weights_.Serialize(out);
  bias_.Serialize(out);
}

template <class In, class Out, class Weight, class Bias>
bool YnnLinearLayer<In, Out, Weight, Bias>::Deserialize(SerializeHelper& in) {
  // The reads follow the order in Serialize and stop at the first failure; shapes are compared
  // once both matrices are loaded.
  return Base::Deserialize(in) && weights_.Deserialize(in) && bias_.Deserialize(in) &&
         CheckAffineShapes("Deserialize");
}

template <class In, class Out, class Weight, class Bias>
void YnnLinearLayer<In, Out, Weight, Bias>::WriteAffineForm(FILE* file, int32_t code) const {
  // The branch is discarded at compile time for other weight kinds, which cannot be passed to
  // WriteShortMatrix.
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    if (file == nullptr) {
      YnnLayerError(kSource, __LINE__, "WriteLayer", "NULL Pointer\n");
      return;
    }
    // After the marker and code, the order is flag, range, scale, weights, bias, exactly as
    // ReadAffineForm consumes it. The chain stops at the first failed write, which can leave a
    // partial record in the file.
    const bool ok = WriteLayerMarker(file, code) && WriteI32(file, this->batch_flag_ ? 1 : 0) &&
                    WriteF32(file, weights_.range_) && WriteF32(file, weights_.scale_) &&
                    WriteShortMatrix(file, weights_) && WriteFloatMatrix(file, bias_);
    if (!ok) YnnLayerError(kSource, __LINE__, "WriteLayer", "write failed");
  } else {
    (void)file;
    (void)code;
    YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
  }
}

template <class In, class Out, class Weight, class Bias>
bool YnnLinearLayer<In, Out, Weight, Bias>::ReadAffineForm(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    if (file == nullptr) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "NULL Pointer\n");
      return false;
    }
    ynnLayerFileReader reader(file);
    int32_t flag = 0;
    float range = 0.0f, scale = 0.0f;
    // The matrices are read straight into the layer, so a failure at the bias leaves the weights
    // already replaced; after false the layer must not be evaluated.
    if (!reader.ReadI32(&flag) || !reader.ReadF32(&range) || !reader.ReadF32(&scale) ||
        !reader.ReadMatrix<ynnF16, short>(&weights_) || !reader.ReadMatrix<ynnF32, float>(&bias_)) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    // Any stored value other than 1 reads as false.
    this->batch_flag_ = flag == 1;
    // ReadMatrix restores sizes and elements, so the quantisation values that belong to these
    // weights are set separately.
    weights_.range_ = range;
    weights_.scale_ = scale;
    return CheckAffineShapes("ReadLayer");
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
    return false;
  }
}

template <class In, class Out, class Weight, class Bias>
void YnnLinearLayer<In, Out, Weight, Bias>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    // Form code 1 is passed in because WriteAffineForm leaves the choice of code to its caller.
    WriteAffineForm(file, 1);
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "WriteLayer", "unsupport type\n");
  }
}

template <class In, class Out, class Weight, class Bias>
bool YnnLinearLayer<In, Out, Weight, Bias>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<Weight, ynnF16>::value) {
    return ReadAffineForm(file);
  } else if constexpr (std::is_same<Weight, ynnF32>::value) {
    // The TF form: weights, bias, then the end tag.
    if (file == nullptr) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "NULL Pointer\n");
      return false;
    }
    ynnLayerFileReader reader(file);
    if (!reader.ReadMatrix<ynnF32, float>(&weights_) || !reader.ReadMatrix<ynnF32, float>(&bias_)) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    // Exactly ten characters with no terminator, hence memcmp over 10 bytes. This form carries no
    // batch flag, so batch_flag_ keeps its current value.
    char tag[10] = {};
    if (!reader.ReadBytes(tag, sizeof(tag)) || std::memcmp(tag, "TFLayerEnd", 10) != 0) {
      YnnLayerError(kSource, __LINE__, "ReadLayer", "Unmatched Token\n");
      return false;
    }
    return CheckAffineShapes("ReadLayer");
  } else {
    (void)file;
    YnnLayerError(kSource, __LINE__, "ReadLayer", "unsupport type\n");
    return false;
  }
}

// The member bodies live in this source file, so a further matrix combination needs its own
// instantiation here to link.
template class YnnLinearLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
template class YnnLinearLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
template class YnnLinearLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor
