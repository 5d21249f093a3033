/*
 * Evaluates three acoustic-model layers on matrices that hold one frame per column: a patch
 * convolution with float, 16-bit or 8-bit weights, a max pooling over patch positions, and groups
 * of 1-D convolutions pooled over time into a single column. Layers are filled from a Kaldi nnet1
 * stream, from a serialized record or, for the quantised convolutions, from the float layer. The
 * stream readers check little about how sizes fit together, so CheckShapes has to pass before the
 * patch convolution or the pooling is evaluated; Deserialize runs it for those two. The pooling
 * expects the patch-by-patch row order that the convolution writes, with pool_stride_ equal to the
 * filter count.
 */
#include "common/engine_core/am/ynn_net/convolutional_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

using ynn_layers::LayerError;
using F32 = ynnFloatRuntimeMatrix;

const char kSource[] = "common/engine_core/am/ynn_net/convolutional_layer";

// The lowest value a pool starts from.
constexpr float kPoolFloor = -1.0e20f;
// Exponent bound of the clamped tanh (just below ln of the largest float).
constexpr float kExpBound = 88.7220078f;

// "<Name>" and its int when the next byte opens a token; false (nothing read) otherwise.
bool ReadOptionalInt(std::istream& is, const char* token, int* value) {
  // peek leaves the byte in the stream, so an absent item costs nothing and *value keeps the
  // caller's initial value. Only the '<' is tested before the token is demanded, so optional items
  // must come in the order the caller asks for them.
  if (is.peek() != '<') return false;
  kaldi::utility::ExpectToken(is, true, token);
  kaldi::ReadBasicType(is, true, value);
  return true;
}

// Widening through int64_t keeps the sign bits, so -1 becomes 2^64 - 1 and compares as a huge size
// in the range tests instead of passing for a small one.
uint64_t FromInt(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// max that ignores a NaN candidate.
inline float MaxIgnoringNaN(float a, float b) { return b > a ? b : a; }

}  // namespace

// ------------------------------------------------------------------ convolutional layer

template <class W, class B, class In, class Out>
void ynnConvolutionalLayer<W, B, In, Out>::ConvertFrom(const ynnFloatConvolutionalLayer& source) {
  // Only the weights change kind, with shift 0. The bias stays float because forwardProp adds the
  // product onto a float matrix that starts as the bias.
  ynn_layers::ConvertWeights(weights_, source.weights_, 0);
  bias_ = source.bias_;
  input_dim_ = source.input_dim_;
  output_dim_ = source.output_dim_;
  patch_dim_ = source.patch_dim_;
  patch_step_ = source.patch_step_;
  patch_stride_ = source.patch_stride_;
  this->batch_flag_ = source.batch_flag_;
  // Set to 0 whatever the source holds, unlike the batch flag, which is taken over.
  this->right_context_after_ = 0;
}

// Number of patch positions inside one stride. With patch_stride_ 40, patch_dim_ 8 and patch_step_
// 4 it is 1 + 32 / 4 = 9. Returning 0 for a zero step or an oversized patch avoids a division by
// zero and an unsigned wrap, so callers must test for 0 before dividing by the result.
template <class W, class B, class In, class Out>
uint64_t ynnConvolutionalLayer<W, B, In, Out>::NumPatches() const {
  if (patch_step_ == 0 || patch_dim_ > patch_stride_) return 0;
  return 1 + (patch_stride_ - patch_dim_) / patch_step_;
}

// The tests build on each other: the first branch makes the later divisions valid, and
// NumPatches() is at least 1 once it has passed. Example: input 120, stride 40, patch 8, step 4
// and output 576 give 9 patches, 576 / 9 = 64 filters and a filter length of 8 * (120 / 40) = 24,
// so the weights must be 24 x 64 and the bias 64 x 1.
template <class W, class B, class In, class Out>
bool ynnConvolutionalLayer<W, B, In, Out>::CheckShapes(const char* function) const {
  std::ostringstream text;
  if (patch_dim_ == 0 || patch_step_ == 0 || patch_stride_ == 0 || patch_dim_ > patch_stride_ ||
      patch_stride_ > kYnnConvMaxDim || input_dim_ > kYnnConvMaxDim ||
      output_dim_ > kYnnConvMaxDim) {
    text << "patch sizes out of range: patch_dim_ " << patch_dim_ << " patch_step_ "
         << patch_step_ << " patch_stride_ " << patch_stride_;
  } else if ((patch_stride_ - patch_dim_) % patch_step_ != 0) {
    text << ": (patch_stride_ - patch_dim_) % patch_step_ != 0 "
         << ": patch_stride_ " << patch_stride_ << "patch_dim_ " << patch_dim_ << "patch_step_ "
         << patch_step_;
  } else if (input_dim_ == 0 || input_dim_ % patch_stride_ != 0) {
    text << ": input_dim_ % patch_stride_ !=0    "
         << "input_dim_ " << input_dim_ << "patch_stride_ " << patch_stride_;
  } else if (output_dim_ % NumPatches() != 0) {
    text << ": output_dim_ % num_patches !=0    "
         << "output_dim_ " << output_dim_ << "num_patches " << NumPatches();
  } else {
    const uint64_t filters = output_dim_ / NumPatches();
    const uint64_t filter_dim = patch_dim_ * (input_dim_ / patch_stride_);
    // An output_dim_ of 0 gets this far and gives 0 filters. The bias column count is then
    // compared with itself, so an empty bias of any column count is accepted.
    if (filters != weights_.num_cols_) {
      text << ": num_filters != weights_.NumCols()    "
           << "num_filters " << filters << "weights_.NumCols() " << weights_.num_cols_;
    } else if (filters != bias_.num_rows_ || bias_.num_cols_ != (filters > 0 ? 1u : bias_.num_cols_)) {
      text << ": num_filters != bias_.Dim()    "
           << "num_filters " << filters << "bias_.Dim() " << bias_.num_rows_;
    } else if (filter_dim != weights_.num_rows_) {
      text << "filter_dim " << filter_dim << " weights_.NumRows() " << weights_.num_rows_;
    } else {
      return true;
    }
  }
  LayerError(kSource, __LINE__, function, text.str());
  return false;
}

template <class W, class B, class In, class Out>
int32_t ynnConvolutionalLayer<W, B, In, Out>::getWeightMatrixType() const {
  if (std::is_same<W, ynnFloat16RuntimeMatrix>::value) return kYnnFloat16Matrix;
  if (std::is_same<W, ynnFloat8RuntimeMatrix>::value) return kYnnFloat8Matrix;
  return kYnnFloatMatrix;
}

template <class W, class B, class In, class Out>
bool ynnConvolutionalLayer<W, B, In, Out>::readKaldiLayerNnet1(std::istream& is) {
  // Quantised instances do not parse a stream; they get their values from ConvertFrom or
  // Deserialize.
  if constexpr (!std::is_same<W, F32>::value) {
    (void)is;
    LayerError(kSource, __LINE__, "readKaldiLayerNnet1", "unsupported layer type");
    return false;
  } else {
    const char* f = "readKaldiLayerNnet1";
    int dim = 0, step = 0, stride = 0;
    // The three sizes are read first, and whether each was present is remembered, because a
    // missing one is reported only after the filters and bias have been read.
    const bool have_dim = ReadOptionalInt(is, "<PatchDim>", &dim);
    const bool have_step = ReadOptionalInt(is, "<PatchStep>", &step);
    const bool have_stride = ReadOptionalInt(is, "<PatchStride>", &stride);
    patch_dim_ = FromInt(dim);
    patch_step_ = FromInt(step);
    patch_stride_ = FromInt(stride);
    // These values are read only to move the stream on to the filters. Kaldi's binary form puts
    // the size byte 4 before both a 32-bit int and a float, so an int read consumes the right
    // bytes for either.
    int ignored = 0;
    ReadOptionalInt(is, "<LearnRateCoef>", &ignored);
    ReadOptionalInt(is, "<BiasLearnRateCoef>", &ignored);
    ReadOptionalInt(is, "<MaxNorm>", &ignored);
    if (is.peek() == '<') kaldi::utility::ExpectToken(is, true, "<Filters>");
    // Kaldi starts an uncompressed float matrix with "FM", so any other first letter means a
    // compressed or double matrix. The letter is only peeked at, leaving the header for
    // ReadMatrix.
    if (is.peek() != 'F') {
      LayerError(kSource, __LINE__, f, "Only uncompressed matrix supported");
      return false;
    }
    if (!kaldi::utility::ReadMatrix(is, &weights_)) {
      LayerError(kSource, __LINE__, f, "read filters weights");
      return false;
    }
    if (is.peek() == '<') kaldi::utility::ExpectToken(is, true, "<Bias>");
    // Same test for the vector header, "FV" in Kaldi's binary form.
    if (is.peek() != 'F') {
      LayerError(kSource, __LINE__, f, "Only uncompressed vector supported");
      return false;
    }
    if (!kaldi::utility::ReadVector(is, &bias_)) {
      LayerError(kSource, __LINE__, f, "read bias error");
      return false;
    }
    // A true result means the record was read, not that its sizes agree. input_dim_ and
    // output_dim_ are not set here and must be in place before CheckShapes is called.
    if (!have_dim || !have_step || !have_stride) {
      LayerError(kSource, __LINE__, f, "convolution without <PatchDim>, <PatchStep> or <PatchStride>");
      return false;
    }
    return true;
  }
}

template <class W, class B, class In, class Out>
void ynnConvolutionalLayer<W, B, In, Out>::WriteLayer(FILE*) {
  LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class W, class B, class In, class Out>
bool ynnConvolutionalLayer<W, B, In, Out>::ReadLayer(FILE*) {
  LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

// Turns all patches of all frames into columns of one matrix, so a single product evaluates every
// filter everywhere. Patch p of frame t is column p * frames + t in both v and y; the last loop
// puts the results back into one column per frame.
template <class W, class B, class In, class Out>
void ynnConvolutionalLayer<W, B, In, Out>::forwardProp(const In& in, Out& out,
                                                       std::vector<void*>&) const {
  const uint64_t frames = in.num_cols_;
  if (out.num_rows_ != output_dim_ || out.num_cols_ != frames) out.Resize(output_dim_, frames);
  const uint64_t patches = NumPatches();
  const uint64_t filters = patches > 0 ? output_dim_ / patches : 0;
  if (frames == 0 || filters == 0) return;
  // The copy below takes `filters` floats from the bias column, so a shorter bias would be read
  // past its end.
  if (filters != bias_.num_rows_ || filters != weights_.num_cols_) {
    LayerError(kSource, __LINE__, "forwardProp", "filter count does not match the weights");
    out.SetZero();
    return;
  }
  // Y starts as the bias of every filter for every (patch, frame).
  F32 y(filters, patches * frames);
  // Filled before the product because PlusMatTMat adds onto y. The 4 is the size of a float in
  // bytes.
  for (uint64_t c = 0; c < y.num_cols_; ++c) std::memcpy(y.Col(c), bias_.Col(0), filters * 4);
  if (in.num_rows_ == input_dim_) {
    // The input column consists of blocks of patch_stride_ rows, and a patch takes the same
    // patch_dim_ rows from each block. With stride 40, patch 8 and step 4, patch 2 of block 1
    // copies input rows 48 to 55 into rows 8 to 15 of v. CheckShapes ensures that a column of v
    // holds exactly blocks * patch_dim_ rows; without that the copies would run over.
    const uint64_t blocks = input_dim_ / patch_stride_;
    F32 v(weights_.num_rows_, patches * frames);
    for (uint64_t p = 0; p < patches; ++p) {
      for (uint64_t b = 0; b < blocks; ++b) {
        for (uint64_t t = 0; t < frames; ++t) {
          std::memcpy(v.Col(p * frames + t) + b * patch_dim_,
                      in.Col(t) + p * patch_step_ + b * patch_stride_, patch_dim_ * sizeof(float));
        }
      }
    }
    if constexpr (std::is_same<W, F32>::value) {
      y.PlusMatTMat(weights_, v);
    } else {
      // The gathered patches are quantised to the weight kind with shift 3, whereas ConvertFrom
      // uses shift 0 for the weights. scratch is declared outside the call so that its storage
      // lasts through the product.
      W scratch;
      y.PlusMatTMat(weights_, ynn_layers::QuantiseLike(v, &scratch, 3));
    }
  } else {
    // y still holds only the biases here, and the copy loop below still runs, so the output keeps
    // its normal shape.
    std::ostringstream text;
    text << "input of " << in.num_rows_ << " rows for " << input_dim_
         << "; outputs are the filter biases";
    LayerError(kSource, __LINE__, "forwardProp", text.str());
  }
  // Rows [p * filters, (p + 1) * filters) of a frame belong to patch p; with 64 filters, patch 2
  // fills rows 128 to 191.
  for (uint64_t p = 0; p < patches; ++p) {
    for (uint64_t t = 0; t < frames; ++t) {
      std::memcpy(out.Col(t) + p * filters, y.Col(p * frames + t), filters * sizeof(float));
    }
  }
}

// The order of fields is the record format: base, weights, bias, then the five sizes. Deserialize
// must read them in the same order.
template <class W, class B, class In, class Out>
void ynnConvolutionalLayer<W, B, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  weights_.Serialize(out);
  bias_.Serialize(out);
  for (uint64_t v : {input_dim_, output_dim_, patch_dim_, patch_step_, patch_stride_}) {
    out.Serialize(v);
  }
}

template <class W, class B, class In, class Out>
bool ynnConvolutionalLayer<W, B, In, Out>::Deserialize(SerializeHelper& in) {
  if (!Base::Deserialize(in) || !weights_.Deserialize(in) || !bias_.Deserialize(in)) {
    LayerError(kSource, __LINE__, "Deserialize", "convolution record truncated");
    return false;
  }
  // Same order as the list in Serialize. A failure part way leaves the fields already read in
  // place, so the layer must not be used after false.
  for (uint64_t* v : {&input_dim_, &output_dim_, &patch_dim_, &patch_step_, &patch_stride_}) {
    if (!in.Deserialize(*v)) {
      LayerError(kSource, __LINE__, "Deserialize", "convolution record truncated");
      return false;
    }
  }
  // Checked last because the test compares the sizes with the weights and bias, which must all
  // have been read.
  return CheckShapes("Deserialize");
}

// The member bodies are in this source file, so the usable instances have to be listed here. All
// three take float input, which is why forwardProp quantises the patches itself.
template class ynnConvolutionalLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                     ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
template class ynnConvolutionalLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                     ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
template class ynnConvolutionalLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                     ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

// ------------------------------------------------------------------ max pooling

template <class In, class Out>
bool ynnMaxpoolingLayer<In, Out>::readKaldiLayerNnet1(std::istream& is) {
  // A missing token leaves its size at 0. The read still succeeds, and CheckShapes then refuses
  // the zero.
  int size = 0, step = 0, stride = 0;
  ReadOptionalInt(is, "<PoolSize>", &size);
  ReadOptionalInt(is, "<PoolStep>", &step);
  ReadOptionalInt(is, "<PoolStride>", &stride);
  pool_size_ = FromInt(size);
  pool_step_ = FromInt(step);
  pool_stride_ = FromInt(stride);
  return true;
}

template <class In, class Out>
bool ynnMaxpoolingLayer<In, Out>::CheckShapes(const char* function) const {
  std::ostringstream text;
  // A position is one group of pool_stride_ rows. With input 576 and stride 64 there are 9
  // positions; size 3 and step 3 give (9 - 3) / 3 + 1 = 3 pools, so output_dim_ must be 3 * 64 =
  // 192. The pool size is compared with the positions before the subtraction, which would
  // otherwise wrap.
  const uint64_t positions = pool_stride_ > 0 ? input_dim_ / pool_stride_ : 0;
  // An empty pool would let a stride wider than the input pass with one pool of that stride's
  // rows: an output sized by the file alone.
  if (pool_stride_ == 0 || pool_step_ == 0 || pool_size_ == 0 || input_dim_ > kYnnConvMaxDim ||
      pool_size_ > positions) {
    text << "pooling sizes out of range: input_dim_ " << input_dim_ << " pool_size_ "
         << pool_size_ << " pool_step_ " << pool_step_ << " pool_stride_ " << pool_stride_;
  } else if (output_dim_ != ((positions - pool_size_) / pool_step_ + 1) * pool_stride_) {
    text << "output_dim_ " << output_dim_ << " is not pools x pool_stride_ ("
         << (positions - pool_size_) / pool_step_ + 1 << " x " << pool_stride_ << ")";
  } else {
    return true;
  }
  LayerError(kSource, __LINE__, function, text.str());
  return false;
}

template <class In, class Out>
void ynnMaxpoolingLayer<In, Out>::WriteLayer(FILE*) {
  LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class In, class Out>
bool ynnMaxpoolingLayer<In, Out>::ReadLayer(FILE*) {
  LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

template <class In, class Out>
void ynnMaxpoolingLayer<In, Out>::forwardProp(const In& in, Out& out, std::vector<void*>&) const {
  const uint64_t frames = in.num_cols_;
  if (out.num_rows_ != output_dim_ || out.num_cols_ != frames) out.Resize(output_dim_, frames);
  // Zero stride and step are refused here because both are divisors below.
  if (in.num_rows_ != input_dim_ || pool_stride_ == 0 || pool_step_ == 0) {
    std::ostringstream text;
    text << "input of " << in.num_rows_ << " rows for " << input_dim_;
    LayerError(kSource, __LINE__, "forwardProp", text.str());
    out.SetZero();
    return;
  }
  const uint64_t positions = input_dim_ / pool_stride_;
  if (pool_size_ > positions) return;
  // Capped by the pools that fit in output_dim_, so the writes to y stay inside the column even
  // when the sizes disagree.
  const uint64_t pools = std::min<uint64_t>((positions - pool_size_) / pool_step_ + 1,
                                            output_dim_ / pool_stride_);
  for (uint64_t t = 0; t < frames; ++t) {
    const float* x = in.Col(t);
    float* y = out.Col(t);
    for (uint64_t q = 0; q < pools; ++q) {
      for (uint64_t k = 0; k < pool_stride_; ++k) {
        // Starting from the floor means a pool whose inputs are all NaN, or all below it, gives
        // -1.0e20.
        float m = kPoolFloor;
        for (uint64_t s = 0; s < pool_size_; ++s) {
          // Each of the pool_stride_ rows is pooled separately across positions. With step 3 and
          // stride 64, pool 1, offset 2 and row 5 read x[(3 + 2) * 64 + 5] = x[325], and the
          // maximum goes to y[69].
          m = MaxIgnoringNaN(m, x[(q * pool_step_ + s) * pool_stride_ + k]);
        }
        y[q * pool_stride_ + k] = m;
      }
    }
  }
}

template <class In, class Out>
void ynnMaxpoolingLayer<In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  for (uint64_t v : {input_dim_, output_dim_, pool_size_, pool_step_, pool_stride_}) {
    out.Serialize(v);
  }
}

template <class In, class Out>
bool ynnMaxpoolingLayer<In, Out>::Deserialize(SerializeHelper& in) {
  if (!Base::Deserialize(in)) return false;
  // Must match the order in the pooling Serialize.
  for (uint64_t* v : {&input_dim_, &output_dim_, &pool_size_, &pool_step_, &pool_stride_}) {
    if (!in.Deserialize(*v)) {
      LayerError(kSource, __LINE__, "Deserialize", "max-pooling record truncated");
      return false;
    }
  }
  return CheckShapes("Deserialize");
}

template class ynnMaxpoolingLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

// ------------------------------------------------------------------ multi-convolution

template <class W, class B, class In, class Out>
bool ynnMultiConvolutional1DLayer<W, B, In, Out>::readKaldiLayerNnet1(std::istream& is) {
  const char* f = "readKaldiLayerNnet1";
  kaldi::utility::ExpectToken(is, true, "<BatchNum>");
  int groups = 0;
  kaldi::ReadBasicType(is, true, &groups);
  batch_num_ = groups;
  // Cleared before any check, so a refused read leaves no kernels from an earlier load, only the
  // groups completed before the failure.
  kernels_.clear();
  biases_.clear();
  if (groups < 0 || static_cast<uint64_t>(groups) > kYnnConvMaxDim) {
    LayerError(kSource, __LINE__, f, "kernel group count out of range");
    return false;
  }
  // Row count shared by all groups, taken from the first. vDim() looks at the first kernel only,
  // so a group of another height has to be refused.
  uint64_t height = 0;
  for (int g = 0; g < groups; ++g) {
    int k = 0, c = 0;
    kaldi::utility::ExpectToken(is, true, "<KernelSize>");
    kaldi::ReadBasicType(is, true, &k);
    kaldi::utility::ExpectToken(is, true, "<ConstSize>");
    kaldi::ReadBasicType(is, true, &c);
    if (is.peek() != 'F') {
      LayerError(kSource, __LINE__, f, "Only uncompressed matrix supported");
      return false;
    }
    // The matrix header is read by hand because every matrix row becomes a separate kernel.
    std::string token;
    kaldi::utility::ReadToken(is, true, &token);
    if (token != "FM") {
      LayerError(kSource, __LINE__, f, ": Expected token FM, got " + kaldi::TokenToString(token));
      return false;
    }
    int rows = 0, cols = 0;
    kaldi::ReadBasicType(is, true, &rows);
    kaldi::ReadBasicType(is, true, &cols);
    // Tested before anything is allocated from these numbers. The products are formed in 64 bits
    // so that two large ints cannot overflow. A kernel of size 3 over 40 rows needs 3 * 40 = 120
    // columns.
    if (k <= 0 || c <= 0 || rows <= 0 ||
        static_cast<uint64_t>(k) * static_cast<uint64_t>(c) > kYnnConvMaxKernelValues ||
        static_cast<uint64_t>(rows) > kYnnConvMaxDim ||
        static_cast<int64_t>(cols) != static_cast<int64_t>(k) * c ||
        (g > 0 && static_cast<uint64_t>(c) != height)) {
      std::ostringstream text;
      text << "kernel group " << g << " of " << rows << " kernels, size " << k << " x " << c
           << " (" << cols << " columns) is not usable";
      LayerError(kSource, __LINE__, f, text.str());
      return false;
    }
    height = static_cast<uint64_t>(c);
    std::vector<ynnFloatRuntimeMatrix> group;
    std::vector<float> taps(static_cast<size_t>(c));
    for (int r = 0; r < rows; ++r) {
      ynnFloatRuntimeMatrix kernel(static_cast<unsigned long>(c), static_cast<unsigned long>(k));
      for (int j = 0; j < k; ++j) {
        // One matrix row is k consecutive runs of c floats, each run being one kernel column.
        is.read(reinterpret_cast<char*>(taps.data()),
                static_cast<std::streamsize>(taps.size() * sizeof(float)));
        if (!is) {
          LayerError(kSource, __LINE__, f, "read matrix error");
          return false;
        }
        // Columns are stored in reverse time order: for k = 3, file columns 0, 1, 2 become kernel
        // columns 2, 1, 0. Code that fills kernels_ another way must keep this order to get the
        // same output.
        std::memcpy(kernel.Col(static_cast<unsigned long>(k - 1 - j)), taps.data(),
                    taps.size() * sizeof(float));
      }
      group.push_back(std::move(kernel));
    }
    ynnFloatRuntimeMatrix bias;
    if (is.peek() != 'F') {
      LayerError(kSource, __LINE__, f, "Only uncompressed vector supported");
      return false;
    }
    // One bias per kernel; forwardProp indexes the bias by the kernel's place in its group.
    if (!kaldi::utility::ReadVector(is, &bias) || bias.num_rows_ != group.size()) {
      LayerError(kSource, __LINE__, f, "read bias error");
      return false;
    }
    // Group and bias are added together, once both are complete, so kernels_[g] and biases_[g]
    // always belong together after a read.
    kernels_.push_back(std::move(group));
    biases_.push_back(std::move(bias));
  }
  return true;
}

template <class W, class B, class In, class Out>
size_t ynnMultiConvolutional1DLayer<W, B, In, Out>::vDim() const {
  if (kernels_.empty() || kernels_[0].empty()) return 0;
  return kernels_[0][0].num_rows_;
}

template <class W, class B, class In, class Out>
size_t ynnMultiConvolutional1DLayer<W, B, In, Out>::uDim() const {
  size_t n = 0;
  for (const auto& group : kernels_) n += group.size();
  return n;
}

template <class W, class B, class In, class Out>
void ynnMultiConvolutional1DLayer<W, B, In, Out>::WriteLayer(FILE*) {
  LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class W, class B, class In, class Out>
bool ynnMultiConvolutional1DLayer<W, B, In, Out>::ReadLayer(FILE*) {
  LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

// Reduces the whole input to one column with one value per kernel: the maximum response over time
// plus the bias, passed through tanh. The output has a single column however many frames come in.
template <class W, class B, class In, class Out>
void ynnMultiConvolutional1DLayer<W, B, In, Out>::forwardProp(const In& in, Out& out,
                                                              std::vector<void*>&) const {
  const size_t units = uDim();
  if (out.num_rows_ != units || out.num_cols_ != 1) out.Resize(units, 1);
  if (units == 0) return;
  if (in.num_rows_ != vDim() || in.num_cols_ == 0) {
    std::ostringstream text;
    text << "input of " << in.num_rows_ << " rows x " << in.num_cols_ << " frames for "
         << vDim() << " rows";
    LayerError(kSource, __LINE__, "forwardProp", text.str());
    out.SetZero();
    return;
  }
  const uint64_t frames = in.num_cols_;
  // Output row, counted on across groups, so the rows follow the order in which the kernels were
  // read.
  size_t i = 0;
  F32 padded;
  F32 conv;
  for (size_t g = 0; g < kernels_.size(); ++g) {
    if (kernels_[g].empty()) continue;
    const uint64_t k = kernels_[g][0].num_cols_;
    // Adding k - 1 columns at each end lets a kernel overlap the input by as little as one frame,
    // so inputs shorter than the kernel still work. For 10 frames and k = 3 that is 14 columns and
    // 14 - 3 + 1 = 12 positions, the size given to conv.
    padded.Resize(in.num_rows_, frames + 2 * k - 2);
    padded.Padding(in, static_cast<int>(k - 1), static_cast<int>(k - 1));
    for (size_t n = 0; n < kernels_[g].size(); ++n) {
      conv.Resize(frames + k - 1, 1);
      conv.Convolution1d(padded, kernels_[g][n]);
      float m = -std::numeric_limits<float>::infinity();
      for (uint64_t t = 0; t < conv.num_rows_; ++t) m = MaxIgnoringNaN(m, conv(t, 0));
      // The bias is the same at every position, so adding it once after the maximum gives the same
      // result as adding it before.
      out(i, 0) = biases_[g](n, 0) + m;
      ++i;
    }
  }
  // Uses tanh(x) = 2 / (exp(-2x) + 1) - 1; x = 1 gives 2 / 1.1353 - 1, about 0.7616. The bound
  // keeps exp finite for very negative x, where the result is -1. NaN needs its own test because
  // std::min(a, kExpBound) would return the NaN; it also ends at -1.
  for (size_t r = 0; r < units; ++r) {
    const float x = out(r, 0);
    const float a = -2.0f * x;
    const float e = std::isnan(a) ? kExpBound : std::min(a, kExpBound);
    out(r, 0) = 2.0f / (std::exp(e) + 1.0f) - 1.0f;
  }
}

template <class W, class B, class In, class Out>
void ynnMultiConvolutional1DLayer<W, B, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  out.Serialize(batch_num_);
}

template <class W, class B, class In, class Out>
bool ynnMultiConvolutional1DLayer<W, B, In, Out>::Deserialize(SerializeHelper& in) {
  if (!Base::Deserialize(in) || !in.Deserialize(batch_num_)) {
    LayerError(kSource, __LINE__, "Deserialize", "multi-convolution record truncated");
    return false;
  }
  // Emptied so that the refused layer reports uDim() 0 and keeps no kernels from before. Both ways
  // out of this method return false.
  kernels_.clear();
  biases_.clear();
  LayerError(kSource, __LINE__, "Deserialize",
             "multi-convolution record carries no kernels; layer refused");
  return false;
}

template class ynnMultiConvolutional1DLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                            ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
