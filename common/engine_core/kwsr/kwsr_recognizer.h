#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_H_

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/ynn_am_scorer.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/front_end.h"
#include "common/engine_core/kwsr/confidence_classifier.h"
#include "common/engine_core/kwsr/decoder.h"
#include "common/engine_core/kwsr/keyword.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"
#include "common/engine_core/lex/phone_set.h"

namespace quor {

// One decoder for one loaded grammar. The options, front end, acoustic model, net, phone set
// and scorer belong to the recognizer; the graph belongs to whoever compiled it and must
// outlive the decoder (until UnLoadGrammar or the recognizer's end). The detection list owns
// its detections; the accepted array points into it.
class KwsrWfstDecoderSet {
 public:
  KwsrWfstDecoderSet(const KwsrRecognizerOptions* options, FrontEnd* front_end,
                     const AcousticModel* am, AcousticModelScorer* scorer);
  ~KwsrWfstDecoderSet();
  KwsrWfstDecoderSet(const KwsrWfstDecoderSet&) = delete;
  KwsrWfstDecoderSet& operator=(const KwsrWfstDecoderSet&) = delete;

  // Replaces the decoder by one over `graph` and takes the name. 0, or InitDecoder's code.
  int LoadGrammar(KwsrGraph* graph, const char* name);
  // A decoder of the options' type over `graph` (CTC window, CTC prefix, otherwise WFST): 0,
  // or 8 when the decoder cannot be made.
  int InitDecoder(KwsrGraph* graph);
  // The CTC window (`window`) or prefix decoder over `graph`: 0, or 8 when it cannot be made.
  int InitCtcDecoder(KwsrGraph* graph, bool window);
  // Deletes the decoder (the set stays, without one) and the detections.
  void Unload();
  // Deletes every detection of the list and empties the accepted array.
  void ClearDetectionBuf();

  const KwsrRecognizerOptions& options() const { return *options_; }
  Decoder* decoder() { return decoder_.get(); }
  // The graph of the loaded grammar (null when unloaded).
  const KwsrGraph* graph() const { return decoder_ ? graph_ : nullptr; }
  const Decoder* decoder() const { return decoder_.get(); }
  std::vector<KwsrDetection*>& detections() { return detections_; }
  std::vector<KwsrDetection*>& accepted() { return accepted_; }
  const std::string& name() const { return name_; }
  bool active() const { return active_; }
  void set_active(bool active) { active_ = active; }
  // Has a decoder and is switched on: the utterance steps use it.
  bool usable() const { return decoder_ != nullptr && active_; }
  // Detections of the list already judged by the confidence step; later ones are new.
  size_t judged() const { return judged_; }
  void set_judged(size_t n) { judged_ = n; }

 private:
  const KwsrRecognizerOptions* options_;
  FrontEnd* front_end_;
  const AcousticModel* am_;
  AcousticModelScorer* scorer_;
  std::unique_ptr<Decoder> decoder_;
  const KwsrGraph* graph_ = nullptr;
  std::vector<KwsrDetection*> detections_;  // owned
  std::vector<KwsrDetection*> accepted_;    // not owned: entries of detections_
  bool active_ = true;
  std::string name_;
  size_t judged_ = 0;
};

// One complete keyword recognizer: a front end (audio pipeline, or a pass-by front end for
// ready features), an acoustic model with its net and scorer, a graph builder, one decoder
// set per loaded grammar and optional confidence classifiers; plus a 3-second ring of the
// front end's output frames for replay and upload.
//
// Built by one Init (from a resource directory or a model pack), then driven by one thread at
// a time: grammars are compiled and loaded between utterances, and each utterance is
// BeginUtterance, PushAudio/ProcessAudio (any number), EndUtterance. The detections reported
// by the last step are ReportedDetections(); they belong to the decoder sets and live until
// the next step clears them. Nothing throws out of the public operations.
class KwsrRecognizer {
 public:
  explicit KwsrRecognizer(bool pass_by);
  virtual ~KwsrRecognizer();
  KwsrRecognizer(const KwsrRecognizer&) = delete;
  KwsrRecognizer& operator=(const KwsrRecognizer&) = delete;

  // From the option file `cfg_path` with file options below `res_dir`. 0; 8 configuration,
  // file, model or classifier-list failure (also an option out of its range); 14 no net;
  // 21 no acoustic model; the front end's own code when it fails. `first_stage` is recorded.
  int Init(const std::string& cfg_path, const std::string& res_dir, bool first_stage);
  // From the model pack `pack_path`: "kwsr.cfg" and the members it names, or with
  // `first_stage` "lp_kws/kwsr.cfg" and members below "lp_kws/". Codes as above.
  int Init(const std::string& pack_path, bool first_stage);

  // Installs `graph` (not owned) under `name` (null: a new set named "null"); a set of that
  // name is reloaded. With `cfg_path` and `res_dir` the grammar gets its own options, read
  // once per name (a second configuration for a name is ignored). A null graph does nothing.
  // 0; 8 when the grammar's options cannot be read; the decoder's code when it cannot be made.
  int LoadGrammar(KwsrGraph* graph, const char* name, const char* cfg_path,
                  const char* res_dir);
  // Drops the decoder of the first set of that name, or of every set for null; the sets stay.
  // Always 0.
  int UnLoadGrammar(const char* name);
  // Switches the first set of that name on or off. Always 0.
  int SetDecoderActivation(const char* name, bool active);
  // Compiles a keyword list (JSON) with the recognizer's fillers: the graph, or null.
  std::unique_ptr<KwsrGraph> CompileGrammar(std::istream& keyword_json);

  // ---- default thresholds of grammars compiled from text ----
  // Keeps a copy of `graph`'s keyword list as the base of the averaged default thresholds,
  // unless a base is already kept (the first grammar compiled from file stays the base).
  // True when this call set it.
  bool KeepThresholdBase(const KwsrGraph& graph);
  bool HasThresholdBase() const { return has_threshold_base_; }
  const std::vector<Keyword>& ThresholdBase() const { return threshold_base_; }
  // Fills the unset thresholds of a graph compiled from text, by `defaults`' decoder type:
  // WFST: the configured defaults when default_wuw_threshold1 is set, else the averages of the
  // kept base plus the configured offsets (nothing without a base); CTC types: the CTC
  // defaults; others: nothing.
  void ApplyDefaultThresholds(KwsrGraph* graph, const KwsrRecognizerOptions& defaults) const;

  // ---- utterances ----
  // -1 without decoder sets, else 0.
  int BeginUtterance();
  // Forwards to the front end; 0 (a front end that refuses data drops it, and so does a
  // block of more than INT_MAX bytes).
  int PushAudio(const void* data, size_t bytes, QUOR_FE_AUDIOFORMAT format);
  int ProcessAudio() { return AdvanceDecoding(false); }
  // Scores whole batches of input_batch_size frames (all held frames when `final`), hands
  // them to every usable decoder and runs the confidence step. 0.
  int AdvanceDecoding(bool final);
  // Flushes the front end and the decoders: 0, or -1 when no set has a usable decoder.
  int EndUtterance();
  // Releases the detections the decoders hold back, then the confidence step. 0.
  int EndDetections();
  // Judges the new detections of every usable set (each detection once) and appends the
  // accepted ones to ReportedDetections() (kws mode only).
  void CalculateConfidence();
  // Deletes every set's detections and empties the reported list.
  void ClearDetectionBuf();

  // ---- feature ring ----
  // Appends the first `n` columns of `batch`, numbering them after the current frame; the
  // oldest frames fall out when the ring is full. Nothing without a ring.
  void PushFeatToInnerBuf(const ynnFloatRuntimeMatrix& batch, int n);
  // Copies frames first .. last (last - first + 1 columns of FeatureDim() floats) to `dst`
  // when the ring holds all of them, else nothing. Returns the number of frames copied.
  int CopyFromInnerBuf(float* dst, int first_frame, int last_frame);
  // Turns `*frames` spliced frames of `*dim` floats in `buf` into the base frames they hold,
  // S per row (S = base frames per decoder frame); updates *dim and *frames. With fewer than
  // one mel bin, *frames becomes 0.
  void GetRawFeat(float* buf, int* dim, int* frames, bool continuation);
  int GetFeatLeftMargin() const { return feat_left_margin_; }

  // ---- inspection ----
  const KwsrRecognizerOptions& options() const { return options_; }
  bool pass_by() const { return pass_by_; }
  bool first_stage() const { return first_stage_; }
  // Empty for the directory form.
  const std::string& pack_path() const { return pack_path_; }
  // Null before InitFE.
  FrontEnd* front_end() { return front_end_.get(); }
  // The front end's output dimension; -1 before Init.
  int FeatureDim() const;
  const std::vector<KwsrDetection*>& ReportedDetections() const { return reported_; }
  size_t NumDecoderSets() const { return decoder_sets_.size(); }
  KwsrWfstDecoderSet* DecoderSet(size_t i) { return decoder_sets_[i].get(); }
  // The first set's decoder, or null.
  Decoder* FirstDecoder();
  // The first set's decoder's current frame when that set is usable, else frames scored - 1.
  int CurFrame();
  // The first decoder's frame shift, else the front end's (seconds).
  float FrameShiftSec();
  int FramesScored() const { return frames_scored_; }
  double TotalUtteranceTimeMs() const { return total_utt_time_ms_; }
  // Capacity of the feature ring in frames (0 without a ring), and the frames it holds.
  int InnerBufCapacity() const { return ring_capacity_; }
  int InnerBufCount() const { return ring_count_; }
  const ConfidenceClassifierModelSet* cc_models() const { return cc_models_.get(); }
  const PhoneSet* phone_set() const { return phone_set_.get(); }
  KwsrGraphBuilder* graph_builder() { return graph_builder_.get(); }

 private:
  // Steps of Init: the directory form, or the pack form when pack_path_ is set (`cfg` is then
  // the configuration member).
  int InitFE(const std::string& cfg);
  int InitAM();
  int InitAMFromPack();
  int InitGraphBuilder();
  int InitGraphBuilderFromPack();
  int InitCC(const std::string& res_dir);
  int InitCCFromPack();
  void FinishInit();
  // The steps after the options, in order (front end, acoustic model, graph builder,
  // classifiers), from files or from the pack; the first failure is logged and returned.
  int InitSteps(const std::string& fe_cfg, const std::string& res_dir, bool from_pack);
  void InitInnerBuf();
  void Finalize();
  int MakeScorer();
  ConfidenceClassifier* FindOrInitCC(const std::string& name, ConfidenceClassifierModel* model);
  void ResetInnerBuf();

  KwsrRecognizerOptions options_;
  bool pass_by_;
  bool first_stage_ = false;
  std::string pack_path_;
  std::unique_ptr<FrontEnd> front_end_;
  std::unique_ptr<AcousticModel> am_;
  std::unique_ptr<ynnNet> net_;
  std::unique_ptr<YNNAcousticModelScorer> scorer_;
  ynnFloatRuntimeMatrix feature_batch_;
  std::unique_ptr<KwsrGraphBuilder> graph_builder_;
  std::string fillers_text_;
  std::unique_ptr<PhoneSet> phone_set_;
  std::vector<std::unique_ptr<KwsrWfstDecoderSet>> decoder_sets_;
  std::map<std::string, std::unique_ptr<KwsrRecognizerOptions>> grammar_options_;
  std::unique_ptr<ConfidenceClassifierModelSet> cc_models_;
  std::map<std::string, std::unique_ptr<ConfidenceClassifier>> classifiers_;
  std::vector<KwsrDetection*> reported_;

  // Default-threshold base.
  bool has_threshold_base_ = false;
  std::vector<Keyword> threshold_base_;

  // Feature ring: ring_capacity_ columns of FeatureDim() floats; the oldest held frame sits
  // at slot ring_start_ and has the number ring_first_frame_, the others follow in order.
  std::vector<float> ring_data_;
  int ring_capacity_ = 0;
  int ring_start_ = 0;
  int ring_count_ = 0;
  int ring_first_frame_ = 0;

  int frames_scored_ = 0;
  bool accepted_flag_ = false;
  double processing_time_ms_ = 0.0;
  double total_utt_time_ms_ = 0.0;
  int feat_left_margin_ = 20;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_H_
