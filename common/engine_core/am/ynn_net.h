#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_H_

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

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

  // Prepares the net for windowed scoring: adds the right context of every layer but the
  // first to `frames` (the scorer's input window), and clears the batch flag of every layer
  // before the last LSTM, BLSTM, projected BLSTM or FSMN layer (layer 0 is never taken as that
  // layer), so that those layers see whole windows. An empty net logs a Warning and changes
  // nothing.
  void ReviseNetConfigs(int& frames);

  // ---- Kaldi network loading (ynn_net_kaldi.cpp) -----------------------------------------
  //
  // A failed load is a result: one Error is logged, the result is false (or null) and the net
  // keeps only the layers it had before the call. A malformed or truncated Kaldi number raises
  // the Kaldi reading error (std::runtime_error) through every entry point; the layers appended
  // by the call are removed (a static loader deletes its net) on the way.

  // New net from an nnet2 model or a quantised net file; "16bit" or "8bit" (exactly) turns a
  // float net (width 32) into its 16- or 8-bit copy. Null when the load failed; the caller
  // owns the net. A quantisation that fails keeps the float net (one Error).
  static ynnNet* LoadKaldiAndQuant(const std::string& path, const std::string& quant, bool unused);
  // The same for an nnet1 triple base + ".net", ".prior", ".mvn".
  static ynnNet* LoadKaldiNnet1AndQuant(const std::string& base, const std::string& quant,
                                        bool log_softmax);

  // nnet2 model or `<QuantNnet>` stream: Kaldi binary marker, tokens up to `<Nnet>` or
  // `<QuantNnet>`. *width (when non-null) becomes 32 for a Kaldi net, the stored width for a
  // quantised one.
  bool loadKaldi(const std::string& path, int* width);
  bool loadKaldi(std::istream& is, int* width);
  // nnet1 triple: transform (an absent file or a binary one is skipped with an Error), net,
  // then, in log-softmax mode for a float net, the prior (an absent file is skipped). A file
  // refused by the input limits (not a regular file, or too large) fails the load.
  bool loadKaldiNnet1(const std::string& net_path, const std::string& prior_path,
                      const std::string& transform_path, int* width, bool log_softmax,
                      unsigned long unused);
  bool loadKaldiNnet1(std::istream& net, std::istream& prior, std::istream& transform,
                      int* width, bool log_softmax, unsigned long unused);

  // The steps of the loaders; each false after its one Error, the net's layers as they were.
  bool loadMvnStream(std::istream& is, unsigned long unused);
  bool loadNetStream(std::istream& is, int* width, bool log_softmax, unsigned long unused);
  bool loadPriorStream(std::istream& is, unsigned long unused);
  bool loadQuantNet(std::istream& is, int* width);
  bool loadQuantNetLayers(std::istream& is, int* width, bool log_softmax);
  // Kaldi nnet1 components after `<Nnet>` up to `</Nnet>`, and the nnet2 body after `<Nnet>`
  // (with its priors).
  bool loadNetLayers(std::istream& is, bool log_softmax, unsigned long unused);
  bool loadNet(std::istream& is);

  // This net becomes the 16-bit (8-bit) copy of `source`, a float net. False, with this net
  // empty, for an unsupported or non-float layer ("unsupported layer type") or source == this.
  bool quantizeFloat16(const ynnNet& source);
  bool quantizeFloat8(const ynnNet& source);

  std::vector<ynnLayerItf*> layers_;

 private:
  // Deletes the layers from index `keep` on.
  void TruncateLayers(size_t keep);
  bool LoadKaldiStream(std::istream& is, int* width);
};

// Runs a net over windows of feature frames and answers per-frame output scores.
//
// A layer whose batch flag is set (a batch layer) is evaluated for every block of batch_size_
// frames; a layer with it clear (a window layer) once per pushed window, over all its columns.
// Each layer's input is quantised to its matrix type (16-bit with shift 4, or 3 for the layers
// before the last on the lazy path; 8-bit with shift 0). After each layer the evaluator keeps
// the layer's newest output frames that the next window shares in the layer's output ring.
//
// Window sizes: the constructor passes the window size and shift to the recurrent and FSMN
// layers of the net and stores each layer's right context after it. Those values live in the
// layers, so the last evaluator built on a net decides them for every evaluator on it; a net is
// evaluated by one thread at a time, and the net must not change while an evaluator on it
// exists. Nets of evaluators built with window sizes 0 must be feed-forward.
//
// Scores outside the pushed window, the output range or the columns the last layer produced
// are kInvalidScore (or null); nothing reads outside a matrix.
class ynnAmEvaluator {
 public:
  static constexpr float kInvalidScore = -1.0e10f;

  // net (not owned, must outlive the evaluator), output scale, batch size (0 means 8), the
  // last argument of forwardPropRange on the lazy path, window size, window shift (frames).
  ynnAmEvaluator(const ynnNet& net, float scale, unsigned long batch, unsigned long range_extra,
                 unsigned long window_size, unsigned long window_shift);
  ~ynnAmEvaluator();
  ynnAmEvaluator(const ynnAmEvaluator&) = delete;
  ynnAmEvaluator& operator=(const ynnAmEvaluator&) = delete;

  // Stores the window values and passes them to the recurrent and FSMN layers of the net.
  void setWindowSize(unsigned long window_size, unsigned long window_shift);
  // Gives every layer but the last the right context of the layers after it and reserves its
  // output ring for that many frames.
  void SetActivationBuffForFsmn();
  // Every layer's ResetIntermediateStates (a new stream).
  void ResetIntermediateStates();
  // Empties the output rings of every layer but the last, and the FSMN history rings.
  void ClearActivationBuff();

  // output scale x the output `pdf` of `frame`; kInvalidScore outside the window, the pdf
  // range or the output, or after an evaluation error. A non-null `first` stands in for the
  // net's first layer.
  float logLikelihood(int frame, int pdf, ynnLayerItf* first);
  // The last layer's output column of `frame` (all pdfs, unscaled; valid until the next
  // evaluation or push), or null as above.
  const float* logLikelihood(int frame, ynnLayerItf* first);
  // One output unit computed on demand through the last layer's forwardPropRange and cached
  // for the block (not scaled); kInvalidScore as above. A one-layer net falls back to the
  // full evaluation of the frame.
  float logLikelihood_lazy(int frame, int pdf, ynnLayerItf* first);

  size_t BatchSize() const { return batch_size_; }

  // The pushed window: column c of feats_ is frame feats_start_ + c. A caller that fills it
  // itself sets feats_start_, assigns feats_ and sets block_start_ to -1.
  ynnFloatRuntimeMatrix feats_;
  int feats_start_ = 0;
  // First frame of the block last evaluated; -1 when nothing is evaluated since the push.
  int block_start_ = -1;

 private:
  ynnLayerItf* LayerAt(size_t i, ynnLayerItf* first) const;
  bool FrameInWindow(int frame) const;
  bool BlockEvaluated(int frame) const;
  // The input of layer i for the block of `frame` as a float view (narrowed to the block for a
  // batch layer that is layer 0 or follows a window layer); `first_col` receives the column of
  // the source it starts at.
  void InputView(size_t i, int frame, ynnLayerItf* first, ynnFloatRuntimeMatrixView* view,
                 size_t* first_col) const;
  // Evaluates layers [0, count); false after an unsupported matrix type.
  bool EvaluateLayers(int frame, ynnLayerItf* first, size_t count, int shift16,
                      const char* function);
  // Keeps the frames the next window shares in the ring of the state list.
  void RingUpkeep(std::vector<void*>& states, const ynnFloatRuntimeMatrix& out) const;
  // Column of the last layer's output that holds `frame`, or -1.
  int64_t OutputColumn(int frame, ynnLayerItf* first, const ynnFloatRuntimeMatrix& out) const;

  const ynnNet* net_;
  std::vector<ynnFloatRuntimeMatrix> activations_;
  std::vector<std::vector<void*>> states_;
  uint64_t batch_size_;
  float output_scale_;
  uint64_t range_extra_;
  uint64_t window_size_;
  uint64_t window_shift_;
  float invalid_score_ = kInvalidScore;
  ynnFloat16RuntimeMatrix quant16_input_;
  ynnFloat8RuntimeMatrix quant8_input_;
  // The last layer's prepared input on the lazy path: its matrix type and, for float, the
  // source column it starts at.
  int32_t lazy_input_type_ = kYnnFloatMatrix;
  size_t lazy_input_first_ = 0;
  size_t lazy_input_cols_ = 0;
};

// A new, empty layer of the class a binary net record names, or null when the pair of codes
// is not accepted (after logging why). The caller owns the layer.
ynnLayerItf* CreateLayerForRecord(int32_t layer_type, int32_t matrix_type);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_H_
