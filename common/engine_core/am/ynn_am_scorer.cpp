/*
 * Turns pushed windows of features into pdf scores by driving one evaluator over a net owned
 * elsewhere. PushFeatures just sets the evaluator's window, and the score requests then draw on
 * it. A sentence normalisation, if installed, is kept here and passed along with each request.
 * BeginUtterance must be called between utterances so that no window, layer state or buffered
 * output carries over.
 */
#include "common/engine_core/am/ynn_am_scorer.h"

#include <algorithm>

#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_am_scorer";

// Zero and negative settings give 0; a bare cast would turn -1 into a huge unsigned count.
unsigned long Frames(int32_t v) { return v > 0 ? static_cast<unsigned long>(v) : 0; }

std::unique_ptr<ynnAmEvaluator> MakeEvaluator(const YNNAcousticModelScorerOpt& opt,
                                              const ynnNet& net) {
  const unsigned long in = Frames(opt.in_batch_frames);
  const unsigned long out = Frames(opt.out_batch_frames);
  // With equal counts the windows do not overlap and lazy does not change the arguments.
  // Otherwise, with 40 frames in and 30 out, each window of 40 starts 30 after the last, so
  // neighbours share 10.
  if (in == out) return std::make_unique<ynnAmEvaluator>(net, opt.scale, in, 0, in, in);
  return std::make_unique<ynnAmEvaluator>(net, opt.scale, opt.lazy ? 0 : out, 0, in, out);
}

}  // namespace

// net must not be null: it is dereferenced at once to build the evaluator.
YNNAcousticModelScorer::YNNAcousticModelScorer(const YNNAcousticModelScorerOpt& opt, ynnNet* net)
    : lazy_(opt.lazy), net_(net), evaluator_(MakeEvaluator(opt, *net)), opt_(opt) {}

YNNAcousticModelScorer::~YNNAcousticModelScorer() = default;

int YNNAcousticModelScorer::NumPdfs() const {
  return net_->layers_.empty() ? 0 : static_cast<int>(net_->layers_.back()->uDim());
}

void YNNAcousticModelScorer::PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) {
  evaluator_->feats_start_ = start_frame;
  evaluator_->feats_ = feats;
  // Marks that no block is computed yet, so that scores from the previous window are not taken for
  // the new one.
  evaluator_->block_start_ = -1;
}

float YNNAcousticModelScorer::GetFrameScore(int frame, int pdf) {
  if (lazy_) return evaluator_->logLikelihood_lazy(frame, pdf, sentence_cmvn_.get());
  return evaluator_->logLikelihood(frame, pdf, sentence_cmvn_.get());
}

const float* YNNAcousticModelScorer::GetFrameScores(int frame) {
  // Does not look at lazy_: a request for a whole frame goes through the full computation.
  return evaluator_->logLikelihood(frame, sentence_cmvn_.get());
}

bool YNNAcousticModelScorer::LoadSentenceCmvn(const char* data, int bytes) {
  if (data == nullptr || bytes <= 0) {
    LogMessage("Warning", "LoadSentenceCmvn", kSource, __LINE__) << "load sentence mvn failed";
    return false;
  }
  sentence_cmvn_.reset();
  auto cmvn =
      std::make_unique<ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>>();
  cmvn->ReadMvnDirect(data, bytes);
  cmvn->batch_flag_ = false;
  const size_t d = cmvn->vDim();
  // It stands in for the first layer, so it must take and give that layer's dimensions.
  if (net_->layers_.empty() || d != net_->layers_.front()->vDim() ||
      d != net_->layers_.front()->uDim()) {
    LogMessage("Warning", "LoadSentenceCmvn", kSource, __LINE__) << "Dim of input cmvn Error !!!";
    return false;
  }
  sentence_cmvn_ = std::move(cmvn);
  return true;
}

bool YNNAcousticModelScorer::UnLoadSentenceCmvn() {
  sentence_cmvn_.reset();
  return true;
}

int YNNAcousticModelScorer::BeginUtterance() {
  evaluator_->feats_start_ = 0;
  evaluator_->feats_.Resize(0, 0);  // keeps its storage
  evaluator_->block_start_ = -1;
  evaluator_->ResetIntermediateStates();
  // Output frames of the previous utterance must not stand in for the first window's.
  evaluator_->ClearActivationBuff();
  return 0;
}

// Leaves the state as it is; the reset comes with the next BeginUtterance.
int YNNAcousticModelScorer::EndUtterance() { return 0; }

void YNNAcousticModelScorer::ClearBuff() { evaluator_->ClearActivationBuff(); }

}  // namespace quor
