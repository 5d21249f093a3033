// Kaldi nnet1 and nnet2 network loading, the quantised-net block, and net quantisation.

#include <cfloat>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/add_shift_layer.h"
#include "common/engine_core/am/ynn_net/block_softmax_layer.h"
#include "common/engine_core/am/ynn_net/blstm_layer.h"
#include "common/engine_core/am/ynn_net/convolutional_layer.h"
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"
#include "common/engine_core/am/ynn_net/fsmn_layer.h"
#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/lm_affine_exp_output_layer.h"
#include "common/engine_core/am/ynn_net/lm_recurrent_input_layer.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/norm_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/pnorm_layer.h"
#include "common/engine_core/am/ynn_net/project_blstm_layer.h"
#include "common/engine_core/am/ynn_net/pure_relu.h"
#include "common/engine_core/am/ynn_net/relu_layer.h"
#include "common/engine_core/am/ynn_net/rescale_layer.h"
#include "common/engine_core/am/ynn_net/sigmoid_layer.h"
#include "common/engine_core/am/ynn_net/softmax_layer.h"
#include "common/engine_core/base/failure_note.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;
using kaldi::utility::ExpectToken;
using kaldi::utility::ReadToken;
using F32 = ynnFloatRuntimeMatrix;

// The source name handed to the logger with each message; it names the layer directory, so the
// function name and line number are what locate a message.
const char kSource[] = "common/engine_core/am/ynn_net";

// The log prior of a pdf whose count or prior is not positive: its scores sit near -1.8e19,
// so it never wins a frame, and no infinity or NaN enters the scores.
const float kNoPriorLog = std::sqrt(FLT_MAX);

// A bound on values of a list read from text (transform, prior): far beyond any real model.
constexpr size_t kMaxListValues = 1u << 22;

// A macro and not a function, so that __LINE__ is the line of the call. It only opens a log
// message: control goes on afterwards, and a caller that must stop has to return by itself.
#define YNN_ERROR(function) LogMessage("Error", function, kSource, __LINE__)

// The value is read in Kaldi's binary form. Callers that are only skipping a field ignore the
// result, but the call still has to happen to move the stream past it.
int ReadInt(std::istream& is) {
  int v = 0;
  kaldi::ReadBasicType(is, true, &v);
  return v;
}

float ReadFloat(std::istream& is) {
  float v = 0.0f;
  kaldi::ReadBasicType(is, true, &v);
  return v;
}

// Reports a mismatch as false instead of leaving it to ExpectToken, so the caller can turn a wrong
// closing token into an ordinary load failure. A failed read counts as a mismatch even if some
// text arrived.
bool SameToken(std::istream& is, const char* expected) {
  std::string token;
  ReadToken(is, true, &token);
  return !is.fail() && token == expected;
}

// The float affine layer a replace-last-layer step starts from, or null.
ynnFloatLinearLayer* LastFloatAffine(std::vector<ynnLayerItf*>& layers, size_t first) {
  // `first` is the layer count before the current load. Layers at or below it, such as a feature
  // transform loaded earlier, are therefore not mistaken for this net's affine layer.
  if (layers.size() <= first) return nullptr;
  ynnLayerItf* last = layers.back();
  // The exact type is compared because activation and output layers are built on the linear layer.
  // A dynamic_cast would also accept an affine layer that has already been turned into a ReLU or
  // softmax, and would convert it twice.
  if (typeid(*last) != typeid(ynnFloatLinearLayer)) return nullptr;
  return static_cast<ynnFloatLinearLayer*>(last);
}

// In the runtime orientation a column of the weights is one output unit, and the bias is a single
// column with one row per unit. Weights of 440 rows and 1024 columns thus need a 1024 x 1 bias. A
// layer without units is refused.
bool AffineShapeOk(const ynnFloatLinearLayer& layer) {
  return layer.bias_.num_cols_ == 1 && layer.bias_.num_rows_ == layer.weights_.num_cols_ &&
         layer.weights_.num_cols_ > 0;
}

// Uncompressed float matrix (F check included); false after its Error.
bool ReadFloatMatrix(std::istream& is, F32* m, const char* function) {
  // Kaldi writes a binary float matrix with a tag that starts with F. The peek leaves the tag in
  // place for ReadMatrix, and turns away double and compressed matrices, whose tags start with
  // other letters.
  if (is.peek() != 'F') {
    YNN_ERROR(function) << "Only uncompressed matrix supported";
    return false;
  }
  if (!kaldi::utility::ReadMatrix(is, m)) {
    YNN_ERROR(function) << "read matrix error";
    return false;
  }
  return true;
}

// The caller supplies the error text, so the log says which vector of the component could not be
// read.
bool ReadFloatVector(std::istream& is, F32* v, const char* function, const char* error) {
  if (is.peek() != 'F') {
    YNN_ERROR(function) << "Only uncompressed vector supported";
    return false;
  }
  if (!kaldi::utility::ReadVector(is, v)) {
    YNN_ERROR(function) << error;
    return false;
  }
  return true;
}

// ---- nnet1 component bodies ------------------------------------------------------------

bool ReadAffineNnet1(std::istream& is, ynnFloatLinearLayer* layer, bool with_bias) {
  // Training settings ahead of the weights are read and dropped. What stays is the weight matrix
  // and a bias, which is read for AffineTransform and filled with zeros for LinearTransform, so
  // both end up as the same layer type.
  const char* f = "ReadKaldiLayerNnet1";
  // This pair is optional, but when a tag comes first here it has to be the two learn rates in
  // this order. Other optional tags may follow and are handled by the loop.
  if (with_bias && is.peek() == '<') {
    ExpectToken(is, true, "<LearnRateCoef>");
    ReadFloat(is);
    ExpectToken(is, true, "<BiasLearnRateCoef>");
    ReadFloat(is);
  }
  // Runs until something other than a tag is next, which should be the matrix. A tag that is not
  // listed is dropped without reading a value, so if it did carry one, the F check on the matrix
  // refuses the component.
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, &token);
    if (is.fail()) return false;
    if (token == "<MaxNorm>" || token == "<clip_gradient>" ||
        (!with_bias && (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>"))) {
      ReadFloat(is);
    }
  }
  if (!ReadFloatMatrix(is, &layer->weights_, f)) return false;
  if (with_bias) {
    if (!ReadFloatVector(is, &layer->bias_, f, "read bias error")) return false;
  } else {
    // One zero per output unit, so that the shape check below and later code that expects a bias
    // hold for a transform stored without one.
    layer->bias_.Resize(layer->weights_.num_cols_, 1);
    layer->bias_.SetZero();
  }
  if (!AffineShapeOk(*layer)) {
    YNN_ERROR(f) << "weights of " << layer->weights_.num_cols_ << " units with a bias of "
                 << layer->bias_.num_rows_;
    return false;
  }
  return true;
}

// Shared by the Rescale and AddShift components, which have the same layout: an optional learn
// rate, then one vector. An empty vector counts as a failure.
bool ReadScaleVector(std::istream& is, F32* v) {
  if (is.peek() == '<') {
    ExpectToken(is, true, "<LearnRateCoef>");
    ReadFloat(is);
  }
  return ReadFloatVector(is, v, "readKaldiLayerNnet1", "read scale_data_ error") &&
         v->num_rows_ > 0;
}

// Skips "<Name> value" pairs; float values except the int of <Activation>.
void SkipLmOptions(std::istream& is, bool output) {
  // Ends at the first byte that is not the start of a tag, leaving the stream at the weight
  // matrix. A failed token read also ends it, and the matrix read that follows then reports the
  // problem.
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, &token);
    if (is.fail()) return;
    if (token == "<Activation>") {
      ReadInt(is);
    } else if (token == "<MaxNorm>" || token == "<ClipGradient>" || token == "<LearnRateCoef>" ||
               (output && (token == "<VrNorm>" || token == "<BiasLearnRateCoef>"))) {
      ReadFloat(is);
    }
  }
}

// Runtime orientation turned back into the file's (R rows, C columns).
void Transpose(const F32& runtime, F32* file) {
  // Sizes are swapped before copying: a runtime matrix of 2 rows and 3 columns becomes 3 x 2, and
  // the element at (0, 2) moves to (2, 0).
  file->Resize(runtime.num_cols_, runtime.num_rows_);
  for (uint64_t c = 0; c < runtime.num_cols_; ++c)
    for (uint64_t r = 0; r < runtime.num_rows_; ++r) (*file)(c, r) = runtime(r, c);
}

using LmInput = YnnLmRecurrentInputLayer<F32, F32, F32, F32>;
using LmOutput = YnnLmAffineExpOutputLayer<F32, F32, F32, F32>;
using Normalization = ynnNormalizationLayer<F32, F32>;

// Both matrices go through temporaries because the reader delivers them in the runtime orientation
// while this layer stores them the other way round.
bool ReadLmRecurrentInput(std::istream& is, LmInput* layer) {
  SkipLmOptions(is, false);
  F32 input, recurrent;
  const char* f = "ReadKaldiLayerNnet1";
  // The short-circuit order is the order in the file: input weights, recurrent weights, bias.
  // Swapping the calls would put each matrix in the wrong place.
  if (!ReadFloatMatrix(is, &input, f) || !ReadFloatMatrix(is, &recurrent, f) ||
      !ReadFloatVector(is, &layer->bias_, f, "read bias error")) {
    return false;
  }
  // These two keep the file's orientation.
  Transpose(input, &layer->input_weights_);
  Transpose(recurrent, &layer->recurrent_weights_);
  return true;
}

// Unlike the recurrent input layer, the weights stay in the runtime orientation as read, so no
// transpose follows.
bool ReadLmAffineExpOutput(std::istream& is, LmOutput* layer) {
  SkipLmOptions(is, true);
  const char* f = "ReadKaldiLayerNnet1";
  return ReadFloatMatrix(is, &layer->weights_, f) &&
         ReadFloatVector(is, &layer->bias_, f, "read bias error");
}

// ---- nnet2 component bodies ------------------------------------------------------------

bool ReadAffineNnet2(std::istream& is, ynnFloatLinearLayer* layer) {
  const char* f = "ReadKaldiLayerNnet2";
  if (!ReadFloatMatrix(is, &layer->weights_, f)) return false;
  ExpectToken(is, true, "<BiasParams>");
  if (!ReadFloatVector(is, &layer->bias_, f, "read bias error")) return false;
  if (!AffineShapeOk(*layer)) {
    YNN_ERROR(f) << "weights of " << layer->weights_.num_cols_ << " units with a bias of "
                 << layer->bias_.num_rows_;
    return false;
  }
  return true;
}

// <Rank> r, or <RankIn> r <RankOut> r; then <UpdatePeriod> n <NumSamplesHistory>, or
// <NumSamplesHistory> alone; then the history, <Alpha> and <MaxChangePerSample> floats.
bool SkipTailPreconditioned(std::istream& is) {
  std::string token;
  ReadToken(is, true, &token);
  // The two spellings of the rank differ in how many integers follow, so the tag must be
  // recognised before anything can be skipped. Another tag ends the load, since the length of what
  // follows is unknown.
  if (token == "<Rank>") {
    ReadInt(is);
  } else if (token == "<RankIn>") {
    ReadInt(is);
    ExpectToken(is, true, "<RankOut>");
    ReadInt(is);
  } else {
    YNN_ERROR("SkipTail_AffineComponentPreconditionedOnline")
        << "expected <Rank> or <RankIn>, got " << kaldi::TokenToString(token);
    return false;
  }
  ReadToken(is, true, &token);
  // Both branches must leave the stream just before the history value. When an update period comes
  // first, its number and then the <NumSamplesHistory> tag still have to be consumed.
  if (token == "<UpdatePeriod>") {
    ReadInt(is);
    ExpectToken(is, true, "<NumSamplesHistory>");
  } else if (token != "<NumSamplesHistory>") {
    YNN_ERROR("SkipTail_AffineComponentPreconditionedOnline")
        << "expected <UpdatePeriod> or <NumSamplesHistory>, got " << kaldi::TokenToString(token);
    return false;
  }
  ReadFloat(is);
  ExpectToken(is, true, "<Alpha>");
  ReadFloat(is);
  ExpectToken(is, true, "<MaxChangePerSample>");
  ReadFloat(is);
  return true;
}

// Walks over the component and keeps nothing: no layer is added for it, and the context widths are
// dropped.
void ReadSplice(std::istream& is) {
  kaldi::utility::ExpectOneOrTwoTokens(is, true, "<SpliceComponent>", "<InputDim>");
  ReadInt(is);
  std::string token;
  // The context comes in two layouts, a left and a right count or a list of integers. The tag read
  // here decides which one is skipped.
  ReadToken(is, false, &token);
  if (token == "<LeftContext>") {
    ReadInt(is);
    ExpectToken(is, true, "<RightContext>");
    ReadInt(is);
  } else if (token == "<Context>") {
    std::vector<int> context;
    kaldi::ReadIntegerVector(is, true, &context);
  } else {
    YNN_ERROR("ReadSpliceComponent") << "Unknown token" << token << ", the model might be corrupted";
  }
  ExpectToken(is, true, "<ConstComponentDim>");
  ReadInt(is);
  ExpectToken(is, true, "</SpliceComponent>");
}

// Takes the dimensions and the exponent from the component. It has no weights, so the layer
// consists of these numbers and the group size derived from them.
bool ReadPnorm(std::istream& is, ynnPnormLayer<F32, F32>* layer) {
  kaldi::utility::ExpectOneOrTwoTokens(is, true, "<PnormComponent>", "<InputDim>");
  const int in_dim = ReadInt(is);
  ExpectToken(is, true, "<OutputDim>");
  const int out_dim = ReadInt(is);
  ExpectToken(is, true, "<P>");
  const float p = ReadFloat(is);
  ExpectToken(is, true, "</PnormComponent>");
  // Must come before the casts and the division below: a negative dimension would turn into a huge
  // unsigned one, and an output dimension of zero would divide by zero.
  if (in_dim <= 0 || out_dim <= 0) {
    YNN_ERROR("readKaldiLayer") << "p-norm dimensions " << in_dim << " and " << out_dim;
    return false;
  }
  layer->input_dim_ = static_cast<uint64_t>(in_dim);
  layer->output_dim_ = static_cast<uint64_t>(out_dim);
  layer->p_ = p;
  if (p != 0.0f && p != 1.0f && p != 2.0f) YNN_ERROR("readKaldiLayer") << "only support p = 0 / 1.0 / 2.0";
  if (in_dim % out_dim != 0) {
    YNN_ERROR("readKaldiLayer") << "vdim and udim mismatch " << in_dim << " vs. " << out_dim;
  }
  // Inputs per output: 3000 inputs and 300 outputs give groups of 10.
  layer->group_size_ = static_cast<uint64_t>(in_dim / out_dim);
  return true;
}

// Keeps only the dimension. After it the component may hold sums and a count, a single <Counts>
// vector, or nothing, and each form is skipped up to the closing tag.
bool ReadNormalize(std::istream& is, ynnNormLayer<F32, F32>* layer) {
  kaldi::utility::ExpectOneOrTwoTokens(is, true, "<NormalizeComponent>", "<Dim>");
  const int dim = ReadInt(is);
  // Checked before the cast to an unsigned type, where -1 would become an enormous dimension. Zero
  // is let through.
  if (dim < 0) {
    YNN_ERROR("readKaldiLayer") << "normalise dimension " << dim;
    return false;
  }
  layer->dim_ = static_cast<uint64_t>(dim);
  std::string token;
  ReadToken(is, true, &token);
  F32 ignored;
  // These are accumulated statistics that are not stored in the layer. They still have to be
  // consumed field by field, and matching the closing tag confirms that the skip ended in the
  // right place.
  if (token == "<ValueSum>") {
    kaldi::utility::ReadVector(is, &ignored);
    ExpectToken(is, true, "<DerivSum>");
    kaldi::utility::ReadVector(is, &ignored);
    ExpectToken(is, true, "<Count>");
    double count = 0;
    kaldi::ReadBasicType(is, true, &count);
    return SameToken(is, "</NormalizeComponent>");
  }
  if (token == "<Counts>") {
    kaldi::utility::ReadVector(is, &ignored);
    return SameToken(is, "</NormalizeComponent>");
  }
  if (token == "</NormalizeComponent>") return true;
  YNN_ERROR("readKaldiLayer") << "unexpected token " << token << " in a NormalizeComponent";
  return false;
}

// Reads tokens until one contains `closing`; false at the end of the stream.
bool SkipTo(std::istream& is, const std::string& closing) {
  std::string token;
  while (true) {
    // Cleared in each round so that a failed read cannot leave the previous token behind and hide
    // the end of the stream.
    token.clear();
    ReadToken(is, true, &token);
    if (is.fail() && token.empty()) return false;
    // Searches inside the token instead of comparing it whole. The skipped part can hold binary
    // values, and bytes without a space in front of the closing tag are read as one token with it.
    if (token.find(closing) != std::string::npos) return true;
    // Tested after the search, so a closing tag that is the very last thing in the stream is still
    // found even if reading it set the fail state.
    if (is.fail()) return false;
  }
}

// Log priors: a value that is not positive gets kNoPriorLog (counted in one Warning).
void TakeLogs(F32* prior, const char* function) {
  size_t bad = 0;
  for (uint64_t i = 0; i < prior->num_rows_; ++i) {
    float& v = (*prior)(i, 0);
    // Written as a greater-than test so that a NaN also falls into the other branch. A prior of
    // 0.25 becomes about -1.386, while 0 becomes kNoPriorLog.
    if (v > 0.0f) {
      v = std::log(v);
    } else {
      v = kNoPriorLog;
      ++bad;
    }
  }
  if (bad > 0) {
    LogMessage("Warning", function, kSource, __LINE__)
        << bad << " priors are not positive; their pdfs are never chosen";
  }
}

// Text list "[ v v ... ]" after the '[' was consumed; any spacing is accepted.
bool ReadTextList(std::istream& is, std::vector<float>* values) {
  // Each round skips white space and then meets the end of the stream, the closing bracket or a
  // number. An empty list succeeds with no values. Values are appended, so the caller passes an
  // empty vector, and on failure those already read stay in it.
  while (true) {
    while (std::isspace(is.peek())) is.get();
    const int c = is.peek();
    if (c == std::char_traits<char>::eof()) return false;
    if (c == ']') {
      is.get();
      return true;
    }
    float v = 0.0f;
    // The number is read first and the limit tested second, so a list of exactly kMaxListValues
    // still passes and the first value beyond it fails. Text that is not a number fails in the
    // extraction.
    if (!(is >> v) || values->size() >= kMaxListValues) return false;
    values->push_back(v);
  }
}

// Consumes white space but not the character it reports on, so the caller can still read the tag
// or bracket itself. At the end of the stream the loop stops and the comparison fails for a real
// character.
bool SkipSpaceThenPeek(std::istream& is, int expected) {
  while (std::isspace(is.peek())) is.get();
  return is.peek() == expected;
}

// One "<Section> a b" header (plus "<LearnRateCoef> n") and its list; false when the list is
// cut short or holds something that is not a number.
bool ReadTransformSection(std::istream& is, const char* name, bool coef, std::vector<float>* out) {
  // Text mode, unlike the net file. The two dimensions in the header are read past and not
  // compared with the list, so the number of values found decides the size.
  ExpectToken(is, false, name);
  int ignored = 0;
  kaldi::ReadBasicType(is, false, &ignored);
  kaldi::ReadBasicType(is, false, &ignored);
  // AddShift and Rescale carry a learn rate between header and list, Splice does not. The caller
  // passes the flag to match the section.
  if (coef) {
    ExpectToken(is, false, "<LearnRateCoef>");
    kaldi::ReadBasicType(is, false, &ignored);
  }
  if (!SkipSpaceThenPeek(is, '[')) {
    YNN_ERROR("readKaldiLayerNnet1") << name << " without a list";
    return false;
  }
  // ReadTextList expects the opening bracket to be gone already.
  is.get();
  if (!ReadTextList(is, out)) {
    YNN_ERROR("readKaldiLayerNnet1") << name << " list cut short or not numeric";
    return false;
  }
  return true;
}

// The three sections are each optional but must come in the order splice, shift, scale. Each step
// looks at the next tag and rewinds. A tag that does not match stays in place for the following
// step, and finally for the </Nnet> test.
bool ReadTransformBody(std::istream& is, Normalization* layer) {
  std::vector<float> splice, shift, scale;
  if (SkipSpaceThenPeek(is, '<')) {
    // The position is saved because the tag is read twice: here to see which section comes next,
    // and again by ReadTransformSection, which expects it. The stream therefore has to be
    // seekable.
    std::streampos at = is.tellg();
    std::string token;
    ReadToken(is, false, &token);
    // A read that hits the end of the stream leaves error flags set, and seekg does nothing on a
    // failed stream, so the flags are cleared before going back.
    is.clear();
    is.seekg(at);
    if (token == "<Splice>" && !ReadTransformSection(is, "<Splice>", false, &splice)) return false;
  }
  if (SkipSpaceThenPeek(is, '<')) {
    std::streampos at = is.tellg();
    std::string token;
    ReadToken(is, false, &token);
    is.clear();
    is.seekg(at);
    if (token == "<AddShift>" && !ReadTransformSection(is, "<AddShift>", true, &shift)) return false;
  }
  if (SkipSpaceThenPeek(is, '<')) {
    std::streampos at = is.tellg();
    std::string token;
    ReadToken(is, false, &token);
    is.clear();
    is.seekg(at);
    if (token == "<Rescale>" && !ReadTransformSection(is, "<Rescale>", true, &scale)) return false;
  }
  std::string token;
  ReadToken(is, false, &token);
  if (token != "</Nnet>") YNN_ERROR("readKaldiLayerNnet1") << ": Expected token /Nnet, got " << kaldi::TokenToString(token);
  // The loop below walks both lists with one index, so they must be equally long. Both may be
  // empty, which is the case of a transform that only splices.
  if (shift.size() != scale.size()) {
    YNN_ERROR("readKaldiLayerNnet1") << "AddShift of " << shift.size() << " values, Rescale of "
                                     << scale.size();
    return false;
  }
  // The range test is a negated less-than, so a NaN offset fails it as well, and the cast to an
  // integer is reached only by values that fit.
  for (float v : splice) {
    // Offsets are frame counts; anything outside a plain int range is a damaged file.
    if (!(std::fabs(v) < 1.0e6f)) {
      YNN_ERROR("readKaldiLayerNnet1") << "splice offset " << v << " out of range";
      return false;
    }
    layer->splice_offsets_.push_back(static_cast<int32_t>(v));
  }
  // With no values both sizes are zero, giving an empty matrix instead of one with a column and no
  // rows.
  layer->shift_.Resize(shift.size(), shift.empty() ? 0 : 1);
  layer->scale_.Resize(scale.size(), scale.empty() ? 0 : 1);
  for (size_t i = 0; i < shift.size(); ++i) {
    // The layer keeps the opposite of what the file states: the negated shift and the reciprocal
    // of the scale. A file shift of -2 and a file scale of 0.5 are stored as 2 and 2.
    layer->shift_(i, 0) = -shift[i];
    layer->scale_(i, 0) = 1.0f / scale[i];
  }
  return true;
}

// The binary marker; false after the Error.
bool ExpectBinaryMarker(std::istream& is) {
  // A Kaldi binary file starts with a zero byte and the letter B. Each byte is looked at before it
  // is taken, so a byte that does not match stays in the stream.
  if (is.peek() != 0) {
    YNN_ERROR("loadKaldi") << "only support kaldi binary format";
    return false;
  }
  is.get();
  if (is.peek() != 'B') {
    YNN_ERROR("loadKaldi") << "only support kaldi binary format";
    return false;
  }
  is.get();
  return true;
}

// Skips tokens up to <Nnet> or <QuantNnet>; the empty string at the end of the stream.
std::string FindHeadToken(std::istream& is) {
  // Whatever stands in front of the net is passed over token by token. The head token tells the
  // caller whether float components or a quantised block follow.
  std::string token;
  while (true) {
    token.clear();
    ReadToken(is, true, &token);
    // Compared before the stream state is tested, so a head token that ends the stream is still
    // returned.
    if (token == "<Nnet>" || token == "<QuantNnet>") return token;
    if (is.fail() || is.eof()) {
      YNN_ERROR("loadKaldi") << "invalid dnn model";
      return std::string();
    }
  }
}

// Width and byte block of a quantised net into `helper`.
bool ReadQuantBlock(std::istream& is, int* width, SerializeHelper* helper) {
  *width = ReadInt(is);
  // The count is four raw bytes, not a Kaldi basic type, hence the plain read. A negative count is
  // refused before it can be used as a length.
  int32_t count = 0;
  is.read(reinterpret_cast<char*>(&count), 4);
  if (!is || count < 0) {
    YNN_ERROR("loadQuantNet") << "quantised net block without a byte count";
    return false;
  }
  std::vector<char> bytes;
  // Grows with what arrives, so a false count cannot ask for a large block.
  char buffer[4096];
  // Counts down in pieces of at most 4096 bytes: a block of 10000 bytes is read as 4096, 4096 and
  // 1808. A short piece means the file ended early.
  int64_t left = count;
  while (left > 0) {
    const std::streamsize n = static_cast<std::streamsize>(std::min<int64_t>(left, sizeof(buffer)));
    is.read(buffer, n);
    if (is.gcount() != n) {
      YNN_ERROR("loadQuantNet") << "quantised net block cut short";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
    left -= n;
  }
  // A count of zero succeeds here with nothing put into the helper. The callers find out by
  // deserialising and by checking that layers came out.
  if (!bytes.empty()) helper->Serialize(bytes.data(), bytes.size());
  return true;
}

bool ReadPriorCounts(std::istream& is, std::vector<float>* counts) {
  return ReadTextList(is, counts);
}

}  // namespace

// =========================================================================================

void ynnNet::TruncateLayers(size_t keep) {
  // The net owns its layers through raw pointers, so each is deleted before its slot goes. The
  // first `keep` layers are untouched, and a `keep` at or above the present count does nothing.
  // The loaders use this to undo a failed load.
  while (layers_.size() > keep) {
    delete layers_.back();
    layers_.pop_back();
  }
}

// Reads nnet1 components up to </Nnet> and appends layers behind those already present. On false
// or on an exception the layers appended so far stay in the net. Taking them back is the caller's
// job, as loadNetStream does.
bool ynnNet::loadNetLayers(std::istream& is, bool log_softmax, unsigned long) {
  const size_t first = layers_.size();
  std::string name, last_name;
  if (is.peek() == std::char_traits<char>::eof()) {
    YNN_ERROR("loadNetLayers") << "no layers read";
    return false;
  }
  while (true) {
    std::string token;
    ReadToken(is, true, &token);
    // Both conditions are needed: a final token may be read in full while the stream reaches its
    // end.
    if (is.fail() && token.empty()) {
      YNN_ERROR("loadNetLayers") << "net ends before </Nnet>";
      return false;
    }
    if (token == "</Nnet>") break;
    // Strips the angle brackets, so <Softmax> becomes Softmax. A token too short to have them
    // becomes an empty name and ends as an unknown component.
    name = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
    // The output dimension comes before the input dimension in the file. Both are read for each
    // component, even for those that take their sizes from their matrices.
    const int out_dim = ReadInt(is);
    const int in_dim = ReadInt(is);
    bool ok = true;
    // Owns a new layer while its reader runs (a Kaldi reading error may leave it).
    std::unique_ptr<ynnLayerItf> pending;
    // By the time this runs the reader has finished, because its result is an argument. Ownership
    // moves from `pending` to `owned` and then to the net, so there is one owner at a time, and a
    // layer whose reader failed is deleted on return.
    auto append = [&](ynnLayerItf* layer, bool read_ok, bool batch) {
      pending.release();
      std::unique_ptr<ynnLayerItf> owned(layer);
      if (!read_ok) return false;
      owned->batch_flag_ = batch;
      layers_.push_back(owned.release());
      return true;
    };
    // Folds an activation or output type into the affine layer before it. The argument is a null
    // pointer that carries just the type to build. The new layer is constructed from the affine
    // one first, and only then is the old one deleted and its slot overwritten.
    auto replace_last = [&](auto* fresh_tag) -> decltype(fresh_tag) {
      using New = typename std::remove_pointer<decltype(fresh_tag)>::type;
      ynnFloatLinearLayer* affine = LastFloatAffine(layers_, first);
      if (affine == nullptr) {
        YNN_ERROR("loadNetLayers") << name << " does not follow an affine layer";
        return nullptr;
      }
      New* fresh = new New(*affine);
      delete affine;
      layers_.back() = fresh;
      return fresh;
    };
    if (name == "AffineTransform" || name == "LinearTransform") {
      auto* layer = new ynnFloatLinearLayer();
      pending.reset(layer);
      // The last argument of the reader says whether the file has a bias; LinearTransform has none
      // and receives zeros.
      ok = append(layer, ReadAffineNnet1(is, layer, name == "AffineTransform"), true);
    } else if (name == "Softmax") {
      // No layer: the end rules make the output layer.
    } else if (name == "BlockSoftmax") {
      auto* layer = replace_last(static_cast<ynnFloatBlockSoftmaxLayer*>(nullptr));
      ok = layer != nullptr;
      if (ok) {
        layer->ReadData(is, true);
        // The last block offset must equal the number of outputs: with 1200 outputs it has to be
        // 1200. Otherwise some outputs would belong to no block, or a block would reach past the
        // end.
        ok = !layer->block_offsets_.empty() &&
             static_cast<size_t>(layer->block_offsets_.back()) == layer->uDim();
        if (!ok) YNN_ERROR("loadNetLayers") << "block sizes do not cover the output";
      }
    } else if (name == "RectifiedLinear") {
      // A ReLU right after an AffineTransform is merged with it into one layer. After anything
      // else, LinearTransform included, it becomes a layer of its own that has no weights.
      if (last_name == "AffineTransform") {
        auto* layer = replace_last(static_cast<ynnReLULayer<F32, F32, F32, F32>*>(nullptr));
        ok = layer != nullptr;
        if (ok) layer->batch_flag_ = false;
      } else {
        auto* layer = new ynnPureReLULayer<F32, F32>();
      pending.reset(layer);
        layer->input_dim_ = static_cast<uint64_t>(static_cast<int64_t>(in_dim));
        layer->output_dim_ = static_cast<uint64_t>(static_cast<int64_t>(out_dim));
        // The casts above turn a negative dimension into a huge unsigned one. Passing this test as
        // the read result makes append delete such a layer instead of storing it.
        ok = append(layer, in_dim >= 0 && out_dim >= 0, false);
      }
    } else if (name == "Sigmoid") {
      // There is no standalone form, so a sigmoid that does not follow an affine or linear
      // transform fails the load.
      ok = replace_last(static_cast<ynnSigmoidLayer<F32, F32, F32, F32>*>(nullptr)) != nullptr;
    } else if (name == "LcCscBLstmStreams" || name == "CscBLstmStreams" ||
               name == "BLstmStreams" || name == "LcCscBLstmStreamsFA" || name == "LstmStreams") {
      auto* layer = new ynnFloatBLSTMLayer();
      pending.reset(layer);
      // The five names share one layer and one reader. LstmStreams is the one that runs in a
      // single direction.
      layer->bidirectional_ = name != "LstmStreams";
      layer->latency_control_ = false;
      const bool read_ok = layer->readKaldiLayerNnet1(is);
      // Set after the reader has run, so the reader sees false for all five names. Only this name
      // ends up with latency control on.
      if (name == "LcCscBLstmStreamsFA") layer->latency_control_ = true;
      ok = append(layer, read_ok, false);
    } else if (name == "LcCscBLstmProjectedStreams" || name == "CscBLstmProjectedStreams" ||
               name == "ProjectedBLstmStreams") {
      auto* layer = new ynnFloatProjectedBLSTMLayer();
      pending.reset(layer);
      ok = append(layer, layer->readKaldiLayerNnet1(is), false);
    } else if (name == "ConvolutionalComponent") {
      auto* layer = new ynnFloatConvolutionalLayer();
      pending.reset(layer);
      bool read_ok = layer->readKaldiLayerNnet1(is);
      // The dimensions come from the component header, not from the reader, and must be stored
      // before CheckShapes is called on the layer.
      layer->input_dim_ = static_cast<uint64_t>(static_cast<int64_t>(in_dim));
      layer->output_dim_ = static_cast<uint64_t>(static_cast<int64_t>(out_dim));
      read_ok = read_ok && layer->CheckShapes("loadNetLayers");
      ok = append(layer, read_ok, false);
    } else if (name == "MultiConvolution1d") {
      auto* layer = new ynnFloatMultiConvolutional1DLayer();
      pending.reset(layer);
      ok = append(layer, layer->readKaldiLayerNnet1(is), false);
    } else if (name == "MaxPoolingComponent") {
      auto* layer = new ynnFloatMaxpoolingLayer();
      pending.reset(layer);
      bool read_ok = layer->readKaldiLayerNnet1(is);
      layer->input_dim_ = static_cast<uint64_t>(static_cast<int64_t>(in_dim));
      layer->output_dim_ = static_cast<uint64_t>(static_cast<int64_t>(out_dim));
      // Same order as for the convolution: read the body, store the header's dimensions, then
      // check them.
      read_ok = read_ok && layer->CheckShapes("loadNetLayers");
      ok = append(layer, read_ok, false);
    } else if (name == "Rescale") {
      auto* layer = new ynnRescaleLayer<F32, F32>();
      pending.reset(layer);
      ok = append(layer, ReadScaleVector(is, &layer->scale_), false);
    } else if (name == "AddShift") {
      auto* layer = new ynnAddShiftLayer<F32, F32>();
      pending.reset(layer);
      ok = append(layer, ReadScaleVector(is, &layer->shift_), false);
    } else if (name == "Fsmn" || name == "UniFsmn") {
      auto* layer = new ynnFloatCFSMNLayer();
      pending.reset(layer);
      // The dimension found in the component must agree with the output dimension in its header,
      // so that a mismatch is caught while loading.
      const bool read_ok = layer->ReadKaldiLayerNnet1(is) &&
                           layer->dim_ == static_cast<uint64_t>(static_cast<int64_t>(out_dim));
      ok = append(layer, read_ok, false);
    } else if (name == "DeepFsmn" || name == "UniDeepFsmn") {
      auto* layer = new ynnFloatDeepCFSMNLayer();
      pending.reset(layer);
      // Here it is the projection size that has to match the header's output dimension, where the
      // plain Fsmn compares its dim_.
      const bool read_ok = layer->ReadKaldiLayerNnet1(is) &&
                           layer->proj_size_ == static_cast<uint64_t>(static_cast<int64_t>(out_dim));
      ok = append(layer, read_ok, false);
    } else if (name == "LmRecurrentInput") {
      auto* layer = new LmInput();
      pending.reset(layer);
      ok = append(layer, ReadLmRecurrentInput(is, layer), true);
    } else if (name == "LmAffineExpOutput") {
      auto* layer = new LmOutput();
      pending.reset(layer);
      ok = append(layer, ReadLmAffineExpOutput(is, layer), true);
    } else {
      // The length of an unknown component cannot be known, so there is no way to skip it and go
      // on with the next one.
      YNN_ERROR("loadNetLayers") << "Unknown token " << name;
      return false;
    }
    if (!ok) {
      YNN_ERROR("loadNetLayers") << "component " << name << " not loaded";
      return false;
    }
    // Updated at the end of a round, so during the next round it names the component just before.
    // The ReLU branch and the end rules depend on that.
    last_name = name;
  }
  // End rules.
  if (layers_.empty()) {
    YNN_ERROR("loadNetLayers") << "no layers read";
    return false;
  }
  // Layers from an earlier step, such as the transform, do not count. A net that holds nothing but
  // a Softmax also ends here, because that component adds no layer.
  if (layers_.size() == first) {
    YNN_ERROR("loadNetLayers") << "no layers read";
    return false;
  }
  // The softmax component itself stored nothing. The final affine layer is now replaced by an
  // output layer built from it, as log-softmax or softmax according to the caller's mode.
  if (last_name == "Softmax") {
    ynnFloatLinearLayer* affine = LastFloatAffine(layers_, first);
    if (affine == nullptr) {
      YNN_ERROR("loadNetLayers") << "penultimate layer is not linear:" << last_name;
      return true;
    }
    ynnLayerItf* out = log_softmax ? static_cast<ynnLayerItf*>(new ynnFloatLogSoftmaxLayer(*affine))
                                   : static_cast<ynnLayerItf*>(new ynnFloatSoftmaxLayer(*affine));
    // The output layer above was constructed from this one, so the deletion must come after it.
    delete affine;
    layers_.back() = out;
  } else if (last_name != "BlockSoftmax" && last_name != "LmAffineExpOutput" &&
             last_name != "AffineTransform") {
    // Other endings are logged, but the net is still accepted as it was read.
    YNN_ERROR("loadNetLayers") << "last layer not illegal: " << last_name;
  }
  return true;
}

// Reads an nnet2 net: a stated number of components, the closing tags and then optional priors.
// Splice and softmax components add no layer. As in loadNetLayers, a failure leaves appended
// layers behind for the caller to remove.
bool ynnNet::loadNet(std::istream& is) {
  const size_t first = layers_.size();
  ExpectToken(is, true, "<NumComponents>");
  const int count = ReadInt(is);
  ExpectToken(is, true, "<Components>");
  std::string name;
  // A count of zero or less skips the loop, and the load then fails at the check for new layers.
  for (int i = 0; i < count; ++i) {
    std::string token;
    ReadToken(is, true, &token);
    if (is.fail() && token.empty()) {
      YNN_ERROR("loadNet") << "model ends inside its components";
      return false;
    }
    name = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
    // The three affine components share one layer and one parameter reader. They differ in the
    // learning rate ahead of the weights and in the fields after the bias, which the branch
    // handles by name.
    const bool affine = name == "FixedAffineComponent" || name == "AffineComponent" ||
                        name == "AffineComponentPreconditionedOnline";
    if (name == "SpliceComponent") {
      ReadSplice(is);
    } else if (affine) {
      const std::string open = "<" + name + ">";
      // FixedAffineComponent is stored without a learning rate, so its parameters follow directly.
      if (name != "FixedAffineComponent") {
        kaldi::utility::ExpectOneOrTwoTokens(is, true, open, "<LearningRate>");
        ReadFloat(is);
      }
      kaldi::utility::ExpectOneOrTwoTokens(is, true, open, "<LinearParams>");
      std::unique_ptr<ynnFloatLinearLayer> layer(new ynnFloatLinearLayer());
      if (!ReadAffineNnet2(is, layer.get())) return false;
      // Training settings of this variant sit between the bias and the closing tag and have to be
      // skipped before the tag can be matched.
      if (name == "AffineComponentPreconditionedOnline" && !SkipTailPreconditioned(is)) {
        return false;
      }
      if (name == "AffineComponent") {
        std::string t;
        ReadToken(is, true, &t);
        if (t == "<IsGradient>") {
          bool g = false;
          kaldi::ReadBasicType(is, true, &g);
        }
      }
      ExpectToken(is, true, ("</" + name + ">").c_str());
      layer->batch_flag_ = true;
      layers_.push_back(layer.release());
    } else if (name == "PnormComponent") {
      std::unique_ptr<ynnPnormLayer<F32, F32>> layer(new ynnPnormLayer<F32, F32>());
      if (!ReadPnorm(is, layer.get())) return false;
      layer->batch_flag_ = true;
      layers_.push_back(layer.release());
    } else if (name == "NormalizeComponent") {
      std::unique_ptr<ynnNormLayer<F32, F32>> layer(new ynnNormLayer<F32, F32>());
      // The floor is not in the file and ReadNormalize does not set it, so it is fixed here: one
      // divided by 2 to the power 66, which a float holds exactly.
      layer->floor_ = 1.0f / 73786976294838206464.0f;
      if (!ReadNormalize(is, layer.get())) return false;
      layer->batch_flag_ = true;
      layers_.push_back(layer.release());
    } else if (name == "SoftmaxComponent") {
      // Nothing is kept. The output layer is made after the loop from the last affine layer, once
      // the component name is known to be the final one.
      if (!SkipTo(is, "</SoftmaxComponent>")) {
        YNN_ERROR("loadNet") << "SoftmaxComponent without its closing token";
        return false;
      }
    } else if (name == "RectifiedLinearComponent" || name == "SigmoidComponent") {
      // Activations are merged into the affine layer before them, as in the nnet1 loader. An
      // activation behind any other layer is an error here, ReLU included.
      ynnFloatLinearLayer* last = LastFloatAffine(layers_, first);
      if (last == nullptr) {
        YNN_ERROR("loadNet") << name << " does not follow an affine layer";
        return false;
      }
      ynnLayerItf* fresh = name == "SigmoidComponent"
                               ? static_cast<ynnLayerItf*>(new ynnSigmoidLayer<F32, F32, F32, F32>(*last))
                               : static_cast<ynnLayerItf*>(new ynnReLULayer<F32, F32, F32, F32>(*last));
      // The new layer was built from the old one's contents, so the old one may go only now. The
      // slot is overwritten at once, leaving no dangling pointer in the net.
      delete last;
      layers_.back() = fresh;
      // The rest of the component is skipped without being interpreted.
      if (!SkipTo(is, "</" + name + ">")) {
        YNN_ERROR("loadNet") << name << " without its closing token";
        return false;
      }
    } else {
      YNN_ERROR("loadNet") << "Unknown token " << name;
      return false;
    }
  }
  ExpectToken(is, true, "</Components>");
  ExpectToken(is, true, "</Nnet>");
  if (layers_.size() == first) {
    YNN_ERROR("loadNet") << "no layers read";
    return false;
  }
  // Needs both a softmax as the last component and an affine layer at the end of the net.
  // Otherwise the net is accepted with the layers as read, and no priors are taken.
  ynnFloatLinearLayer* affine = LastFloatAffine(layers_, first);
  if (name != "SoftmaxComponent" || affine == nullptr) {
    YNN_ERROR("loadNet") << "last layer is not softmax, or penultimate layer is not linear";
    return true;
  }
  // Held outside the net until the priors are in. If they fail, or reading them throws, this
  // object is freed while the net still owns the intact affine layer.
  std::unique_ptr<ynnFloatLogSoftmaxLayer> out(new ynnFloatLogSoftmaxLayer(*affine));
  out->use_prior_ = true;
  out->use_real_prob_ = false;
  // The priors follow </Nnet> in the same stream and may be missing. In that case the layer's
  // prior vector is left as it was constructed.
  if (is.peek() != std::char_traits<char>::eof()) {
    if (!kaldi::utility::ReadVector(is, &out->prior_)) {
      YNN_ERROR("loadNet") << "priors are not an uncompressed float vector";
      return false;
    }
    // One prior is needed for each output unit, since they are paired by index.
    if (out->prior_.num_rows_ != out->uDim()) {
      YNN_ERROR("loadNet") << out->prior_.num_rows_ << " priors for " << out->uDim() << " outputs";
      return false;
    }
    TakeLogs(&out->prior_, "loadNet");
  }
  // The exchange comes last, after each step that can fail.
  delete affine;
  layers_.back() = out.release();
  return true;
}

// Fills an empty net from a quantised block. The width is handed out as soon as the block is read,
// so it may be set even when the call returns false.
bool ynnNet::loadQuantNet(std::istream& is, int* width) {
  int w = 0;
  SerializeHelper helper(1024);
  if (!ReadQuantBlock(is, &w, &helper)) return false;
  if (width != nullptr) *width = w;
  if (!Deserialize(helper)) return false;
  if (layers_.empty()) {
    YNN_ERROR("loadQuantNet") << "quantised net without layers";
    return false;
  }
  ExpectToken(is, true, "</QuantNnet>");
  return true;
}

// The nnet1 route for a quantised net. It expects the net to hold exactly the normalisation layer
// from the transform step, and replaces that layer with the complete stored net.
bool ynnNet::loadQuantNetLayers(std::istream& is, int* width, bool log_softmax) {
  if (layers_.size() != 1 || layers_[0]->getLayerType() != kYnnNormalizationLayer) {
    int w = 0;
    SerializeHelper helper(1024);
    ReadQuantBlock(is, &w, &helper);
    YNN_ERROR("loadQuantNetLayers")
        << "Net already have layers, Load Quant NetNnet1 may cause errors! Seems like something "
           "wrong!\n";
    return false;
  }
  int w = 0;
  SerializeHelper helper(1024);
  if (!ReadQuantBlock(is, &w, &helper)) return false;
  // Deserialised into a separate net, so that a damaged block leaves the present layers as they
  // were.
  ynnNet stored;
  if (!stored.Deserialize(helper) || stored.layers_.empty()) {
    YNN_ERROR("loadQuantNetLayers") << "quantised net block not loaded";
    return false;
  }
  if (width != nullptr) *width = w;
  // The stored net carries its own transform: it replaces the one read from the transform
  // file, which would otherwise normalise every frame a second time.
  delete layers_[0];
  layers_.swap(stored.layers_);
  // After the swap the stored net holds the pointer that was deleted above. It is cleared so that
  // the layer cannot be freed a second time.
  stored.layers_.clear();
  // Softmax fix-up: without log-softmax mode a stored log-softmax output becomes a softmax.
  if (!log_softmax && layers_.back()->getLayerType() == kYnnLogSoftmaxLayer) {
    ynnLayerItf* last = layers_.back();
    ynnLayerItf* fresh = nullptr;
    if (auto* f = dynamic_cast<ynnFloatLogSoftmaxLayer*>(last)) {
      // The cast to the linear base hands over the affine part alone, so the new softmax is built
      // without the priors of the log-softmax layer.
      fresh = new ynnFloatSoftmaxLayer(static_cast<const ynnFloatLinearLayer&>(*f));
    } else if (auto* q = dynamic_cast<ynnLogSoftmaxLayer<ynnF16, F32, ynnF16, F32>*>(last)) {
      fresh = new YnnSoftmaxLayer<ynnF16, F32, ynnF16, F32>(
          static_cast<const YnnLinearLayer<ynnF16, F32, ynnF16, F32>&>(*q));
    }
    // The two casts cover the float and the 16-bit output layer. If neither matches, `fresh` stays
    // null and the stored log-softmax layer is kept.
    if (fresh != nullptr) {
      delete last;
      layers_.back() = fresh;
    }
  }
  ExpectToken(is, true, "</QuantNnet>");
  return true;
}

// Chooses the loader by the head token, and reports a width of 32 for float components. It does
// not undo a partial load; loadKaldi around it does.
bool ynnNet::LoadKaldiStream(std::istream& is, int* width) {
  if (!ExpectBinaryMarker(is)) return false;
  const std::string head = FindHeadToken(is);
  if (head.empty()) return false;
  if (head == "<Nnet>") {
    if (width != nullptr) *width = 32;
    return loadNet(is);
  }
  return loadQuantNet(is, width);
}

bool ynnNet::loadKaldi(std::istream& is, int* width) {
  const size_t keep = layers_.size();
  // Loading into a net that has layers is refused, so the rollback below can empty the net without
  // touching anything older.
  if (keep != 0) {
    YNN_ERROR("loadKaldi") << "the net already holds layers";
    return false;
  }
  try {
    if (LoadKaldiStream(is, width)) return true;
  } catch (...) {
    // Readers may throw in the middle of a component. The partial net is removed first, and the
    // exception then goes on to the caller.
    TruncateLayers(keep);
    throw;
  }
  TruncateLayers(keep);
  return false;
}

bool ynnNet::loadKaldi(const std::string& path, int* width) {
  std::ifstream file;
  bool refused = false;
  if (!convsdk::OpenInputStream(path, convsdk::limits::kMaxNetworkFileBytes, "network file",
                                &file, std::ios::in | std::ios::binary, &refused)) {
    if (!refused) YNN_ERROR("loadKaldi") << "error opening " << path;
    return false;
  }
  return loadKaldi(file, width);
}

bool ynnNet::loadMvnStream(std::istream& is, unsigned long) {
  std::string token;
  ReadToken(is, true, &token);
  if (token != "<Nnet>") {
    YNN_ERROR("loadMvnStream") << "only support kaldi nnet1 transform format";
    return true;  // refused, not a failure: the net starts with its first component
  }
  // An empty transform is valid: no layer is added, and the net starts with its own first
  // component.
  if (is.peek() == std::char_traits<char>::eof()) return true;
  std::unique_ptr<Normalization> layer(new Normalization());
  layer->batch_flag_ = true;
  if (!ReadTransformBody(is, layer.get())) return false;
  layer->batch_flag_ = false;
  // Added only when complete, and first in the net. loadQuantNetLayers recognises it there, and
  // loadNetLayers counts it as already present.
  layers_.push_back(layer.release());
  return true;
}

bool ynnNet::loadNetStream(std::istream& is, int* width, bool log_softmax, unsigned long n) {
  if (!ExpectBinaryMarker(is)) return false;
  const std::string head = FindHeadToken(is);
  if (head.empty()) return false;
  // A failed step takes back the layers it appended, so a caller's net stays as it was.
  const size_t keep = layers_.size();
  bool ok = false;
  try {
    if (head == "<Nnet>") {
      if (width != nullptr) *width = 32;
      ok = loadNetLayers(is, log_softmax, n);
    } else {
      ok = loadQuantNetLayers(is, width, log_softmax);
    }
  } catch (...) {
    TruncateLayers(keep);
    throw;
  }
  if (!ok) TruncateLayers(keep);
  return ok;
}

bool ynnNet::loadPriorStream(std::istream& is, unsigned long) {
  if (is.peek() != '[') {
    YNN_ERROR("loadPriorStream") << "only support kaldi nnet1 prior format";
    return true;  // the step is skipped; the net keeps its output layer without a prior
  }
  is.get();
  // Priors apply to a log-softmax output. For any other last layer the step succeeds without
  // reading the list.
  if (layers_.empty() || layers_.back()->getLayerType() != kYnnLogSoftmaxLayer) return true;
  auto* out = dynamic_cast<ynnFloatLogSoftmaxLayer*>(layers_.back());
  // The type code can match while the class does not, as with a quantised log-softmax layer. Such
  // a layer is left unchanged.
  if (out == nullptr) return true;
  std::vector<float> counts;
  if (!ReadPriorCounts(is, &counts)) {
    YNN_ERROR("loadPriorStream") << "prior list cut short or not numeric";
    return false;
  }
  if (counts.size() != out->uDim()) {
    YNN_ERROR("loadPriorStream") << counts.size() << " priors for " << out->uDim() << " outputs";
    return false;
  }
  // Summed in double, because adding many counts into a float would lose the small ones once the
  // total is large.
  double sum = 0.0;
  for (float c : counts) sum += c;
  out->prior_.Resize(counts.size(), 1);
  for (size_t i = 0; i < counts.size(); ++i) {
    // Counts become relative frequencies: 30, 10 and 0 sum to 40 and give 0.75, 0.25 and 0.
    // TakeLogs then makes them about -0.288, -1.386 and kNoPriorLog. A sum below 1 gives all
    // zeros, and no logs are taken.
    out->prior_(i, 0) = sum >= 1.0 ? static_cast<float>(counts[i] * (1.0 / sum)) : 0.0f;
  }
  if (sum > 1.0) TakeLogs(&out->prior_, "loadPriorStream");
  return true;
}

bool ynnNet::loadKaldiNnet1(std::istream& net, std::istream& prior, std::istream& transform,
                            int* width, bool log_softmax, unsigned long n) {
  if (!layers_.empty()) {
    YNN_ERROR("loadKaldiNnet1") << "the net already holds layers";
    return false;
  }
  try {
    // The order matters: the transform has to become the first layer, and the priors need the
    // output layer that the net step creates. A failed transform stops the chain.
    bool ok = loadMvnStream(transform, n) && loadNetStream(net, width, log_softmax, n);
    // loadNetStream has set the width by now. Separate priors are read for a float net only, and a
    // null width is taken to mean float.
    if (ok && log_softmax && (width == nullptr || *width == 32)) ok = loadPriorStream(prior, n);
    if (ok) return true;
  } catch (...) {
    TruncateLayers(0);
    throw;
  }
  TruncateLayers(0);
  return false;
}

bool ynnNet::loadKaldiNnet1(const std::string& net_path, const std::string& prior_path,
                            const std::string& transform_path, int* width, bool log_softmax,
                            unsigned long n) {
  // Checked before any file is opened, because each failure below empties the net completely.
  if (!layers_.empty()) {
    YNN_ERROR("loadKaldiNnet1") << "the net already holds layers";
    return false;
  }
  // The file being read, for the note a host sees when it fails.
  const std::string* reading = &transform_path;
  try {
    bool ok = true;
    {
      std::ifstream transform;
      bool refused = false;
      if (!convsdk::OpenInputStream(transform_path, convsdk::limits::kMaxModelTableBytes,
                                    "feature transform", &transform,
                                    std::ios::in | std::ios::binary, &refused)) {
        // A refused transform fails the load, while one that cannot be opened is logged and
        // skipped, leaving a net without a normalisation layer in front.
        if (refused) {
          ok = false;
        } else {
          YNN_ERROR("loadKaldiNnet1") << "error opening transform file " << transform_path;
        }
      } else {
        ok = loadMvnStream(transform, n);
      }
    }
    if (ok) {
      reading = &net_path;
      std::ifstream net;
      bool refused = false;
      if (!convsdk::OpenInputStream(net_path, convsdk::limits::kMaxNetworkFileBytes,
                                    "network file", &net, std::ios::in | std::ios::binary,
                                    &refused)) {
        // Unlike the transform and the priors, the net file is required, so not being able to open
        // it is a failure either way.
        if (!refused) YNN_ERROR("loadKaldiNnet1") << "error opening " << net_path;
        ok = false;
      } else {
        ok = loadNetStream(net, width, log_softmax, n);
      }
    }
    if (ok && log_softmax && (width == nullptr || *width == 32)) {
      reading = &prior_path;
      std::ifstream prior;
      bool refused = false;
      if (!convsdk::OpenInputStream(prior_path, convsdk::limits::kMaxModelTableBytes,
                                    "prior file", &prior, std::ios::in | std::ios::binary,
                                    &refused)) {
        // Treated like the transform: refusal is fatal, but without an openable prior file the net
        // is kept and its output layer has no priors from this step.
        if (refused) {
          ok = false;
        } else {
          YNN_ERROR("loadKaldiNnet1") << "error opening " << prior_path;
        }
      } else {
        ok = loadPriorStream(prior, n);
      }
    }
    if (ok) return true;
  } catch (...) {
    // The note is recorded before the exception travels on, since `reading` is known only here.
    NoteFailure("the model file " + *reading + " is damaged");
    TruncateLayers(0);
    throw;
  }
  NoteFailure("the model file " + *reading + " cannot be read or is damaged");
  TruncateLayers(0);
  return false;
}

namespace {

// Takes over the float net and returns a raw pointer that the caller must delete. A net that is
// not 32 bits wide, or a `quant` other than the two names, is passed through unchanged.
ynnNet* QuantiseChoice(std::unique_ptr<ynnNet> net, const std::string& quant, int width) {
  if (width != 32 || (quant != "16bit" && quant != "8bit")) return net.release();
  std::unique_ptr<ynnNet> q(new ynnNet());
  const bool ok = quant == "16bit" ? q->quantizeFloat16(*net) : q->quantizeFloat8(*net);
  // Quantisation writes into a second net, so the float one is still whole when a layer type is
  // not supported, and it is returned instead of null.
  if (!ok) {
    YNN_ERROR("LoadKaldiAndQuant") << "net kept in float: it cannot be quantised to " << quant;
    return net.release();
  }
  return q.release();
}

}  // namespace

// Returns null when loading fails. A failed quantisation is no reason for null, as the float net
// is returned then. The last parameter is not used.
ynnNet* ynnNet::LoadKaldiAndQuant(const std::string& path, const std::string& quant, bool) {
  std::unique_ptr<ynnNet> net(new ynnNet());
  int width = 0;
  if (!net->loadKaldi(path, &width)) return nullptr;
  return QuantiseChoice(std::move(net), quant, width);
}

ynnNet* ynnNet::LoadKaldiNnet1AndQuant(const std::string& base, const std::string& quant,
                                       bool log_softmax) {
  std::unique_ptr<ynnNet> net(new ynnNet());
  int width = 0;
  // The three files share one base: "model" gives model.net, model.prior and model.mvn. The width
  // filled in here decides whether quantisation applies at all.
  if (!net->loadKaldiNnet1(base + ".net", base + ".prior", base + ".mvn", &width, log_softmax,
                           1)) {
    return nullptr;
  }
  return QuantiseChoice(std::move(net), quant, width);
}

// ---- quantisation ------------------------------------------------------------------------

namespace {

// Builds the counterpart of one float layer with weights of type W; the other matrix types stay
// float. The exact type is compared, since a softmax or ReLU is also a linear layer and would
// otherwise lose its own behaviour. The caller owns the result.
template <class W>
ynnLayerItf* QuantiseLayer(const ynnLayerItf& layer) {
  using Lin = YnnLinearLayer<W, F32, W, F32>;
  const std::type_info& t = typeid(layer);
  if (t == typeid(ynnFloatLinearLayer)) return new Lin(static_cast<const ynnFloatLinearLayer&>(layer));
  if (t == typeid(ynnReLULayer<F32, F32, F32, F32>)) {
    // Done in two steps: the affine part is quantised into a temporary, and the activation layer
    // is then built from that.
    Lin tmp(static_cast<const ynnFloatLinearLayer&>(layer));
    return new ynnReLULayer<W, F32, W, F32>(tmp);
  }
  if (t == typeid(ynnSigmoidLayer<F32, F32, F32, F32>)) {
    Lin tmp(static_cast<const ynnFloatLinearLayer&>(layer));
    return new ynnSigmoidLayer<W, F32, W, F32>(tmp);
  }
  if (t == typeid(ynnFloatSoftmaxLayer))
    return new YnnSoftmaxLayer<W, F32, W, F32>(static_cast<const ynnFloatSoftmaxLayer&>(layer));
  if (t == typeid(ynnFloatLogSoftmaxLayer))
    return new ynnLogSoftmaxLayer<W, F32, W, F32>(static_cast<const ynnFloatLogSoftmaxLayer&>(layer));
  if (t == typeid(ynnFloatBlockSoftmaxLayer))
    return new ynnBlockSoftmaxLayer<W, F32, W, F32>(static_cast<const ynnFloatBlockSoftmaxLayer&>(layer));
  if (t == typeid(ynnFloatBLSTMLayer))
    return new ynnBLSTMLayer<W, F32, F32, W, F32>(static_cast<const ynnFloatBLSTMLayer&>(layer));
  if (t == typeid(ynnFloatProjectedBLSTMLayer))
    return new ynnProjectedBLSTMLayer<W, F32, F32, W, F32>(
        static_cast<const ynnFloatProjectedBLSTMLayer&>(layer));
  if (t == typeid(ynnFloatConvolutionalLayer))
    return new ynnConvolutionalLayer<W, F32, F32, F32>(static_cast<const ynnFloatConvolutionalLayer&>(layer));
  if (t == typeid(ynnFloatCFSMNLayer))
    return new ynnCFSMNLayer<W, F32, F32, W, F32>(static_cast<const ynnFloatCFSMNLayer&>(layer));
  if (t == typeid(ynnFloatDeepCFSMNLayer))
    return new ynnDeepCFSMNLayer<W, F32, F32, W, F32>(static_cast<const ynnFloatDeepCFSMNLayer&>(layer));
  // From here on the layers have no variant for W and are copied as float, so a quantised net can
  // contain float layers.
  if (t == typeid(Normalization)) return new Normalization(static_cast<const Normalization&>(layer));
  if (t == typeid(ynnFloatMaxpoolingLayer))
    return new ynnFloatMaxpoolingLayer(static_cast<const ynnFloatMaxpoolingLayer&>(layer));
  if (t == typeid(ynnRescaleLayer<F32, F32>))
    return new ynnRescaleLayer<F32, F32>(static_cast<const ynnRescaleLayer<F32, F32>&>(layer));
  if (t == typeid(ynnAddShiftLayer<F32, F32>))
    return new ynnAddShiftLayer<F32, F32>(static_cast<const ynnAddShiftLayer<F32, F32>&>(layer));
  if (t == typeid(ynnPureReLULayer<F32, F32>))
    return new ynnPureReLULayer<F32, F32>(static_cast<const ynnPureReLULayer<F32, F32>&>(layer));
  // Types not listed above, such as the p-norm, normalise and language model layers, give null,
  // which makes QuantiseNet give up on the whole net.
  return nullptr;
}

template <class W>
bool QuantiseNet(ynnNet* target, const ynnNet& source) {
  // Must come before ClearLayers, which would otherwise destroy the source's layers before they
  // are read.
  if (target == &source) {
    YNN_ERROR("quantizeFloat") << "a net cannot be quantised into itself";
    return false;
  }
  target->ClearLayers();
  for (const ynnLayerItf* layer : source.layers_) {
    ynnLayerItf* q = QuantiseLayer<W>(*layer);
    if (q == nullptr) {
      YNN_ERROR("quantizeFloat") << "unsupported layer type";
      // All or nothing: a net with just its leading layers converted would be unusable, so the
      // target is emptied.
      target->ClearLayers();
      return false;
    }
    target->layers_.push_back(q);
  }
  return true;
}

}  // namespace

// Replaces this net's layers with converted copies and leaves the source as it is. On false this
// net is empty, except when it was given itself as the source and nothing was changed.
bool ynnNet::quantizeFloat16(const ynnNet& source) { return QuantiseNet<ynnF16>(this, source); }
bool ynnNet::quantizeFloat8(const ynnNet& source) { return QuantiseNet<ynnF8>(this, source); }

}  // namespace quor
