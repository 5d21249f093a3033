#ifndef COMMON_ENGINE_CORE_KWSR_CONFIDENCE_CLASSIFIER_H_
#define COMMON_ENGINE_CORE_KWSR_CONFIDENCE_CLASSIFIER_H_

#include <istream>
#include <map>
#include <memory>
#include <string>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/kwsr/kwsr_constants.h"

namespace quor {

struct KwsrDetection;

// kWordDepCCTypeString ("WD-CC"), kWordInDepCCTypeString ("WI-CC") and kCCScpPrefix ("scp:")
// come from kwsr_constants.h: one definition for every unit that includes both headers.

// One confidence classifier network: a feed-forward Kaldi nnet1 whose output 1 is the
// log-probability that a detection is real.
class ConfidenceClassifierModel {
 public:
  virtual ~ConfidenceClassifierModel();

  // 1 for exactly "WD-CC", 2 for exactly "WI-CC", else 0.
  static int ParseCCType(const std::string& text);
  // `rest` is "<type> <path>"; the path is below `dir`, inside the pack `pack` when that is
  // not empty. 0; 2 malformed, unloadable or not feed-forward; 8 a member missing.
  int ReadFromScpLine(const std::string& name, const std::string& rest, const std::string& dir,
                      const std::string& quant, const std::string& pack);
  void Clear();

  std::string name;
  std::unique_ptr<ynnNet> net;
  int32_t type = 0;  // 0 none, 1 word-dependent, 2 word-independent
};

// The models of a script file, by name.
class ConfidenceClassifierModelSet {
 public:
  virtual ~ConfidenceClassifierModelSet();

  // The script is the file `scp`, or the member of that name when `pack` is not empty.
  // 0; 2 malformed; 4 file not opened; 8 stream or member missing. A failed read empties
  // the set.
  int ReadFromScp(const std::string& scp, const std::string& dir, const std::string& quant,
                  const std::string& pack);
  int ReadFromScpStream(std::istream& is, const std::string& dir, const std::string& quant,
                        const std::string& pack);
  void Clear();
  // The first word-independent model in name order, or null.
  ConfidenceClassifierModel* GetWIModel() const;
  ConfidenceClassifierModel* Find(const std::string& name) const;
  size_t Size() const { return models_.size(); }

 private:
  std::map<std::string, std::unique_ptr<ConfidenceClassifierModel>> models_;
};

// Scores detections with one model (not owned; the set must outlive the classifier).
class ConfidenceClassifier {
 public:
  explicit ConfidenceClassifier(const ConfidenceClassifierModel& model);
  virtual ~ConfidenceClassifier();
  ConfidenceClassifier(const ConfidenceClassifier&) = delete;
  ConfidenceClassifier& operator=(const ConfidenceClassifier&) = delete;

  // Sets the detection's cc_confidence (percent). A net whose input size does not fit the
  // detection's vector counts as no model: confidence 100, one Warning per classifier.
  void ComputeConfidence(KwsrDetection& detection);

 private:
  const ConfidenceClassifierModel& model_;
  ynnFloatRuntimeMatrix input_;
  std::unique_ptr<ynnAmEvaluator> evaluator_;
  int32_t type_ = 0;
  size_t input_dim_ = 0;
  bool warned_ = false;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_CONFIDENCE_CLASSIFIER_H_
