/*
 * Loads small neural nets that judge keyword detections and turns their output into a confidence
 * from 0 to 100. A list names one model per line; the model set reads it from a plain file or a
 * pack and lets each model load its own net. A classifier then wraps one loaded model with its own
 * input matrix and evaluator, and writes its result into the detection it is given. Loading is
 * strict, and one bad line empties the set. Scoring is lenient: whatever prevents a score yields
 * 100.
 */
#include "common/engine_core/kwsr/confidence_classifier.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/kwsr/confidence_classifier";
using convsdk::logsdk::LogMessage;

constexpr int kOk = 0;
constexpr int kMalformed = 2;
constexpr int kNotOpened = 4;
constexpr int kMissing = 8;
constexpr size_t kWordIndependentDim = 10;

const char kBlank[] = " \t\r\n\f\v";

// Text of blanks only gives an empty string, which the list reader uses to skip blank lines.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Runs of spaces and tabs count as one separator, so no empty piece is produced.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t b = s.find_first_not_of(" \t", at);
    if (b == std::string::npos) break;
    size_t e = s.find_first_of(" \t", b);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    at = e;
  }
  return out;
}

// A classifier is evaluated on one vector with window sizes 0: only feed-forward layers.
bool FeedForward(const ynnNet& net) {
  for (const ynnLayerItf* layer : net.layers_) {
    switch (layer->getLayerType()) {
      case kYnnBLSTMLayer:
      case kYnnProjectedBLSTMLayer:
      case kYnnLSTMLayer:
      case kYnnCFSMNLayer:
      case kYnnDeepCFSMNLayer:
      case kYnnLmRecurrentInputLayer:
        return false;
      default:
        break;
    }
  }
  return true;
}

template <class Layer>
bool SetLogPosterior(ynnLayerItf* last) {
  // The cast yields null for another layer type, which lets UseLogPosteriors try one precision
  // after the other.
  auto* l = dynamic_cast<Layer*>(last);
  if (l == nullptr) return false;
  l->use_real_prob_ = true;
  l->use_prior_ = false;
  return true;
}

// The outputs become log-posteriors: normalised, no prior.
void UseLogPosteriors(ynnNet& net) {
  if (net.layers_.empty()) return;
  ynnLayerItf* last = net.layers_.back();
  if (SetLogPosterior<ynnFloatLogSoftmaxLayer>(last)) return;
  if (SetLogPosterior<ynnLogSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>>(last)) return;
  SetLogPosterior<ynnLogSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>>(last);
}
}  // namespace

// ---- model ----

ConfidenceClassifierModel::~ConfidenceClassifierModel() = default;

// Returns 1 for word-dependent, 2 for word-independent and 0 for unknown text, which the caller
// rejects.
int ConfidenceClassifierModel::ParseCCType(const std::string& text) {
  if (text == kWordDepCCTypeString) return 1;
  if (text == kWordInDepCCTypeString) return 2;
  return 0;
}

void ConfidenceClassifierModel::Clear() {
  net.reset();
  type = 0;
}

// Expects the type and the path, relative to dir, as exactly two pieces; a path containing blanks
// is therefore refused. The net is built in a local and the members are set only at the end, so a
// failed load leaves this model unchanged.
int ConfidenceClassifierModel::ReadFromScpLine(const std::string& model_name,
                                               const std::string& rest, const std::string& dir,
                                               const std::string& quant,
                                               const std::string& pack) {
  const std::vector<std::string> pieces = SplitBlanks(rest);
  if (pieces.size() != 2) return kMalformed;
  const int parsed = ParseCCType(pieces[0]);
  if (parsed == 0) return kMalformed;
  const std::string path = convsdk::Path::Combine(dir, pieces[1]);
  LogMessage("Info", __func__, kSource, __LINE__) << "Loading CC ... " << path;
  std::unique_ptr<ynnNet> loaded;
  try {
    if (!pack.empty()) {
      FilePacker packer(pack.c_str());
      // In a pack the net consists of three entries sharing one base path; all of them must be
      // readable before parsing begins.
      std::istream* net_is = packer.GetFileStream((path + ".net").c_str());
      std::istream* prior_is = packer.GetFileStream((path + ".prior").c_str());
      std::istream* mvn_is = packer.GetFileStream((path + ".mvn").c_str());
      for (std::istream* is : {net_is, prior_is, mvn_is}) {
        if (is == nullptr || !is->good()) {
          LogMessage("Warning", __func__, kSource, __LINE__)
              << "get config stream from pack file failed";
          return kMissing;
        }
      }
      std::unique_ptr<ynnNet> floats(new ynnNet());
      if (!floats->loadKaldiNnet1(*net_is, *prior_is, *mvn_is, nullptr, true, 0)) {
        return kMalformed;
      }
      if (quant == "16bit" || quant == "8bit") {
        std::unique_ptr<ynnNet> q(new ynnNet());
        const bool ok = quant == "16bit" ? q->quantizeFloat16(*floats) : q->quantizeFloat8(*floats);
        // If quantization fails, the float net is used instead, so the load still succeeds.
        loaded = ok ? std::move(q) : std::move(floats);
      } else {
        loaded = std::move(floats);
      }
    } else {
      loaded.reset(ynnNet::LoadKaldiNnet1AndQuant(path, quant, true));
    }
  } catch (const std::exception& e) {
    // Exceptions from the loaders are turned into an error code here, so the list reader has a
    // single way to see a failure.
    LogMessage("Warning", __func__, kSource, __LINE__) << "load CC " << path << " failed: " << e.what();
    return kMalformed;
  }
  if (!loaded || loaded->layers_.empty()) return kMalformed;
  if (!FeedForward(*loaded)) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "CC " << path << " has a recurrent or FSMN layer; only feed-forward nets are used";
    return kMalformed;
  }
  UseLogPosteriors(*loaded);
  LogMessage("Verbose", __func__, kSource, __LINE__) << "Done.";
  name = model_name;
  type = parsed;
  net = std::move(loaded);
  return kOk;
}

// ---- model set ----

ConfidenceClassifierModelSet::~ConfidenceClassifierModelSet() = default;

void ConfidenceClassifierModelSet::Clear() { models_.clear(); }

// Returns the first word-independent model met in the map, or null if there is none. The set keeps
// ownership, so the pointer lasts until the set is cleared or that entry is replaced.
ConfidenceClassifierModel* ConfidenceClassifierModelSet::GetWIModel() const {
  for (const auto& entry : models_) {
    if (entry.second->type == 2) return entry.second.get();
  }
  return nullptr;
}

ConfidenceClassifierModel* ConfidenceClassifierModelSet::Find(const std::string& name) const {
  const auto it = models_.find(name);
  return it == models_.end() ? nullptr : it->second.get();
}

// Loads all or nothing: old models are dropped first, and the first bad line stops the reading and
// clears what was loaded so far. An unusable stream returns before that and leaves the old models
// in place. If a name occurs twice, the later line wins.
int ConfidenceClassifierModelSet::ReadFromScpStream(std::istream& is, const std::string& dir,
                                                    const std::string& quant,
                                                    const std::string& pack) {
  if (!is.good()) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "Input scp stream is broken";
    return kMissing;
  }
  Clear();
  int result = kOk;
  std::string raw;
  int line_no = 0;
  while (result == kOk && std::getline(is, raw)) {
    // Blank lines are counted too, so the number in the warning matches the position in the file.
    ++line_no;
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    // The name ends at the first blank, a tab as well as a space.
    const size_t space = line.find_first_of(" \t");
    const std::string name = space == std::string::npos ? line : line.substr(0, space);
    // A line with only a name leaves this empty and is rejected below.
    const std::string rest = space == std::string::npos ? std::string() : Trim(line.substr(space));
    if (name.empty() || rest.empty()) {
      LogMessage("Warning", __func__, kSource, __LINE__)
          << "Invalid " << line_no << "'th line in script file" << ":\"" << line << "\"";
      result = kMalformed;
      break;
    }
    std::unique_ptr<ConfidenceClassifierModel> model(new ConfidenceClassifierModel());
    result = model->ReadFromScpLine(name, rest, dir, quant, pack);
    if (result == kOk) models_[name] = std::move(model);
  }
  if (result != kOk) Clear();
  return result;
}

// With a pack, both the list and the nets come from it; otherwise both come from files. If the
// list cannot be opened, the set is cleared as well, so models of an earlier load are not kept by
// mistake.
int ConfidenceClassifierModelSet::ReadFromScp(const std::string& scp, const std::string& dir,
                                              const std::string& quant,
                                              const std::string& pack) {
  if (!pack.empty()) {
    FilePacker packer(pack.c_str());
    std::istream* is = packer.GetFileStream(scp.c_str());
    if (is == nullptr || !is->good()) {
      LogMessage("Error", __func__, kSource, __LINE__) << "get scp file stream from pack file failed";
      Clear();
      return kMissing;
    }
    const int r = ReadFromScpStream(*is, dir, quant, pack);
    if (r != kOk) {
      LogMessage("Warning", __func__, kSource, __LINE__) << "read scp stream form packed stream failed";
    }
    return r;
  }
  std::ifstream file;
  bool refused = false;
  (void)convsdk::OpenInputStream(scp, convsdk::limits::kMaxModelTableBytes, "classifier list",
                                 &file, std::ios::in, &refused);
  if (!file.is_open()) {
    // A refusal by OpenInputStream gets no open warning here, but the result is the same code.
    if (!refused) {
      LogMessage("Warning", __func__, kSource, __LINE__)
          << "open cc model set scp file " << scp << "failed\n";
    }
    Clear();
    return kNotOpened;
  }
  const int r = ReadFromScpStream(file, dir, quant, pack);
  if (r != kOk) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "read scp stream form scp file " << scp << "failed\n";
  }
  return r;
}

// ---- classifier ----

ConfidenceClassifier::ConfidenceClassifier(const ConfidenceClassifierModel& model)
    : model_(model), type_(model.type) {
  if (model.net && !model.net->layers_.empty()) {
    // The first layer sets the input size, which ComputeConfidence checks against each detection.
    // Without a usable net the evaluator stays null and scoring gives 100.
    input_dim_ = model.net->layers_.front()->vDim();
    input_.Resize(input_dim_, 1);
    evaluator_.reset(new ynnAmEvaluator(*model.net, 1.0f, 1, 0, 0, 0));
  }
}

ConfidenceClassifier::~ConfidenceClassifier() = default;

// Fills cc_confidence on each path. A log-posterior of 0 gives 100, and one of about -0.69 gives
// about 50. A missing net, a size mismatch, a failed conversion, an invalid score or an exception
// gives 100, so the classifier then does not lower the confidence.
void ConfidenceClassifier::ComputeConfidence(KwsrDetection& detection) {
  const bool word_dependent = type_ == 1;
  // A word-dependent net has 6 inputs plus 7 per segment, so a detection with 3 segments needs 27;
  // a net thus fits one segment count only. The word-independent input has a fixed size of 10.
  const size_t expected =
      word_dependent ? 6 + 7 * detection.segments.size() : kWordIndependentDim;
  if (!evaluator_ || input_dim_ != expected) {
    // Warns once per classifier, as a mismatch would otherwise be logged again with each
    // detection.
    if (!warned_) {
      warned_ = true;
      LogMessage("Warning", __func__, kSource, __LINE__)
          << "CC " << model_.name << " takes " << input_dim_ << " inputs, the detection gives "
          << expected << "; treated as no model";
    }
    detection.cc_confidence = 100.0f;
    return;
  }
  try {
    input_.Resize(input_dim_, 1);
    if (!detection.ConvertToRuntimeInput(word_dependent, input_)) {
      detection.cc_confidence = 100.0f;
      return;
    }
    // The evaluator is reused for later detections, so its positions are reset together with the
    // new input.
    evaluator_->feats_ = input_;
    evaluator_->feats_start_ = 0;
    evaluator_->block_start_ = -1;
    const float ll = evaluator_->logLikelihood(0, 1, nullptr);
    if (ll == ynnAmEvaluator::kInvalidScore) {
      detection.cc_confidence = 100.0f;
      return;
    }
    detection.cc_confidence = 100.0f * std::exp(ll);
  } catch (const std::exception& e) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "CC " << model_.name << " failed: " << e.what();
    detection.cc_confidence = 100.0f;
  }
}

}  // namespace quor
