/*
 * Drives one keyword recognizer, or two in sequence, behind a single interface. Audio goes to the
 * first recognizer only; when that one reports a detection, its buffered features from around the
 * detection's start are replayed into the last recognizer, whose detections are the ones returned.
 * After a number of frames past the replay, control drops back to stage one. An Init form must
 * succeed first, then grammars are created, compiled and loaded; each utterance runs
 * StartUtterance, repeated PutSpeech, Advance and GetResult, then EndUtterance. The frame counters
 * set at the switch also serve to shift stage two's times.
 */
#include "common/engine_core/libvkkws/vks_kws_multi_recognizer_impl2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/keyword_list.h"
#include "common/engine_core/libvkkws/vks_kws_result.h"
#include "common/engine_core/util/file_input.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace VekSpeech {
namespace {

using convsdk::logsdk::LogMessage;

constexpr const char* kSource = "vks_kws_multi_recognizer_impl2.cpp";
constexpr int kCannotRead = 8;
constexpr int kBadConfig = 104;
constexpr int kNotGrammar = 201;
constexpr int kCannotDestroy = 204;
constexpr int kCannotCompile = 208;
constexpr int kNoGrammar = 106;
constexpr const char* kKeywordsFile = "keywords.json";
constexpr const char* kConfigMember = "kwsr.cfg";
constexpr const char* kFirstStageDir = "lp_kws";
constexpr const char* kFirstStageKeywords = "lp_kws/keywords.json";
// The largest int, so that the first std::min in GetBeginEndFrameNum2 takes the detection's own
// start.
constexpr int kBeginSearchStart = 2147483647;
// Stage two's frames beyond the replayed span before returning to stage one: without a
// detection, and after one.
constexpr int kNoDetectionTimeout = 20;
constexpr int kAfterDetectionHold = 20;
// Used only to decide whether BuildGraph logs the dynamic threshold line; it changes no threshold.
constexpr float kThresholdEps = 1.1920929e-7f;

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define VKS_LOG(level) LogMessage(level, __func__, kSource, __LINE__)

// Reads the one option that selects two-stage recognition: 0, or the registry's code.
int ReadStateTwo(std::istream* is, const char* path, bool* state_two) {
  quor::ParseOptions po("Select_state_two");
  po.Register("KwsrRecognizer::state_two", state_two, "whether rec is state two");
  try {
    // The stream is preferred when both are given. Without a stream, path must not be null, since
    // a std::string is made from it.
    return is != nullptr ? po.ReadConfigFile(*is) : po.ReadConfigFile(std::string(path));
  } catch (const std::exception& e) {
    // Parser exceptions end here as a return code, so both Init forms that call this can treat
    // them like any other bad configuration.
    std::cerr << "Caught: " << e.what() << "\n";
    std::cerr << "Type: " << typeid(e).name() << "\n";
    return kBadConfig;
  }
}

// Translates the caller's format number for PushAudio. An unlisted number is not refused here but
// passed on as enum value 0.
quor::QUOR_FE_AUDIOFORMAT FrontEndFormat(int32_t format) {
  switch (format) {
    case 1:
      return quor::QUOR_FE_PCM_8K_16BIT;
    case 4:
      return quor::QUOR_FE_PCM_16K_16BIT;
    case 8:
      return quor::QUOR_FE_FEATURE_FLOAT;
    case 9999:
      return quor::QUOR_FE_FEATURE;
    default:
      return static_cast<quor::QUOR_FE_AUDIOFORMAT>(0);
  }
}

// Rounds to the nearest frame instead of truncating, because a float quotient can land just below
// a whole number. Example: 1.2 s at a 0.01 s shift is frame 120. A shift of zero or less gives 0
// and avoids the division.
int RoundFrame(float seconds, float shift) {
  return shift > 0.0f ? static_cast<int>(std::lround(seconds / shift)) : 0;
}

}  // namespace

// ---- grammar ------------------------------------------------------------------------------

VksKwsMultiGrammarImpl::VksKwsMultiGrammarImpl(VksKwsMultiRecognizerImpl2* recognizer)
    : recognizer_(recognizer) {}

VksKwsMultiGrammarImpl::~VksKwsMultiGrammarImpl() = default;

// The pointer is borrowed: the grammar keeps ownership of the graph. The index is the recognizer's
// position, as LoadGrammar relies on.
quor::KwsrGraph* VksKwsMultiGrammarImpl::GetGraph(int index) const {
  if (index < 0 || index >= static_cast<int>(graphs_.size())) return nullptr;
  return graphs_[static_cast<size_t>(index)].get();
}

// Builds one graph per recognizer, in recognizer order, so that graph i suits recognizer i when
// the grammar is loaded. Keyword text is given to every recognizer unchanged, null counting as
// empty, while from files each recognizer has its own default list.
int VksKwsMultiGrammarImpl::Compile(const char* text, bool from_file) {
  if (recognizer_ == nullptr) return kCannotCompile;
  const int n = recognizer_->NumRecognizers();
  for (int i = 0; i < n; ++i) {
    std::string source;
    if (from_file) {
      source = recognizer_->DefaultKeywordPath(i);
      // A one-stage recognizer from a directory takes the list file the caller names.
      if (n == 1 && text != nullptr && recognizer_->Recognizer(i)->pack_path().empty() &&
          convsdk::File::IsReadable(text)) {
        source = text;
      }
      if (source.empty()) return kCannotCompile;  // no default list to compile
    } else {
      source = text != nullptr ? text : "";
    }
    std::unique_ptr<quor::KwsrGraph> graph = recognizer_->BuildGraph(source, from_file, i);
    if (graph == nullptr) return kCannotCompile;
    graphs_.push_back(std::move(graph));
  }
  return 0;
}

int VksKwsMultiGrammarImpl::CompileAlign(const char* text) {
  if (recognizer_ == nullptr) return kCannotCompile;
  const std::string source = text != nullptr ? text : "";
  for (int i = 0; i < recognizer_->NumRecognizers(); ++i) {
    std::unique_ptr<quor::KwsrGraph> graph = recognizer_->BuildGraph(source, i != 0, 0);
    if (graph == nullptr) return kCannotCompile;
    graphs_.push_back(std::move(graph));
  }
  return 0;
}

// Reads into graph 0, which must already exist, so a Compile has to come first; otherwise the
// result is -1. Save has the same precondition and also handles graph 0 alone.
int VksKwsMultiGrammarImpl::Load(const char* path) {
  quor::KwsrGraph* graph = GetGraph(0);
  if (graph == nullptr || path == nullptr) return -1;
  return graph->ReadBinary(path);
}

int VksKwsMultiGrammarImpl::Save(const char* path) {
  quor::KwsrGraph* graph = GetGraph(0);
  if (graph == nullptr || path == nullptr) return -1;
  return graph->WriteBinary(path);
}

// ---- recognizer ---------------------------------------------------------------------------

VksKwsMultiRecognizerImpl2::VksKwsMultiRecognizerImpl2() = default;

VksKwsMultiRecognizerImpl2::~VksKwsMultiRecognizerImpl2() {
  CloseDumpStream();
  // Grammars outliving their recognizer can no longer reach it.
  for (VksKwsMultiGrammarImpl* g : grammars_) g->Detach();
  recognizers_.clear();
}

// A non-null pack_path selects the pack and makes the other two paths irrelevant. The recognizer
// joins the list before its Init runs, so a failing one is still there when this returns, and
// removing it is up to the caller.
int VksKwsMultiRecognizerImpl2::AddRecognizer(bool pass_by, const char* cfg_path,
                                              const char* res_dir, const char* pack_path,
                                              bool first_stage) {
  recognizers_.push_back(std::make_unique<quor::KwsrRecognizer>(pass_by));
  const int r = pack_path != nullptr
                    ? recognizers_.back()->Init(std::string(pack_path), first_stage)
                    : recognizers_.back()->Init(std::string(cfg_path != nullptr ? cfg_path : ""),
                                                std::string(res_dir != nullptr ? res_dir : ""),
                                                first_stage);
  if (r != 0) VKS_LOG("Warning") << "KwsrRecognizer init failed with" << r;
  return r;
}

int VksKwsMultiRecognizerImpl2::CheckStages() {
  quor::KwsrRecognizer* one = recognizers_.front().get();
  quor::KwsrRecognizer* two = recognizers_.back().get();
  // A recognizer without a front end counts as a shift of 0, which the test below refuses for
  // either stage.
  const int shift1 = one->front_end() != nullptr ? one->front_end()->FrameShiftInMs() : 0;
  const int shift2 = two->front_end() != nullptr ? two->front_end()->FrameShiftInMs() : 0;
  const int bins = one->front_end() != nullptr ? one->front_end()->GetMelBins() : 0;
  const int d1 = one->FeatureDim();
  const int d2 = two->FeatureDim();
  // Stage two's times are shifted with stage one's frame shift, and its frames are built
  // from whole blocks of stage one's: anything else would mistime or misread them.
  if (shift1 <= 0 || shift1 != shift2 || !StageTwoFrames::Fits(bins, d1, d2)) {
    VKS_LOG("Warning") << "the two stages do not fit: stage one " << shift1 << " ms, " << bins
                       << " mel bins, dim " << d1 << "; stage two " << shift2 << " ms, dim "
                       << d2 << " (wanted the same shift and dim (2 * (K / 2) + K) * " << bins
                       << " with K = " << d1 << " / " << bins << " odd)";
    return kBadConfig;
  }
  // Configure asserts the same fit, so it may run only after the test above. Example: 40 mel bins
  // and a stage-one dimension of 120 give K = 3, so stage two needs (2 * 1 + 3) * 40 = 200, or the
  // same 120 for a plain copy.
  stage_two_frames_.Configure(bins, d1, d2);
  return 0;
}

int VksKwsMultiRecognizerImpl2::Init(const char* cfg_path, const char* res_dir, bool pass_by) {
  if (!recognizers_.empty()) return kCannotRead;
  const std::string cfg = cfg_path != nullptr ? cfg_path : "";
  const std::string res = res_dir != nullptr ? res_dir : "";
  bool state_two = false;
  if (ReadStateTwo(nullptr, cfg.c_str(), &state_two) != 0) {
    VKS_LOG("Warning") << "read config file failed";
    return kBadConfig;
  }
  // The caller's configuration and directory describe stage two; stage one has its own kwsr.cfg
  // and keyword list in the lp_kws subdirectory. The pass_by argument has no effect here, as the
  // stages get fixed values, false and then true.
  if (state_two) {
    const std::string d = convsdk::Path::Combine(res, kFirstStageDir);
    int r = AddRecognizer(false, convsdk::Path::Combine(d, kConfigMember).c_str(), d.c_str(),
                          nullptr, true);
    if (r != 0) return r;
    model_version_ = recognizers_[0]->options().mdl_version;
    r = AddRecognizer(true, cfg.c_str(), res.c_str(), nullptr, false);
    if (r != 0) return r;
    model_version_ += "|" + recognizers_[1]->options().mdl_version;
    // Stage one's list goes in before the common push_back below adds stage two's, so the path
    // index matches the recognizer index.
    default_keyword_paths_.push_back(convsdk::Path::Combine(d, kKeywordsFile));
    r = CheckStages();
    if (r != 0) return r;
  } else {
    const int r = AddRecognizer(pass_by, cfg.c_str(), res.c_str(), nullptr, false);
    if (r != 0) return r;
    model_version_ = recognizers_[0]->options().mdl_version;
  }
  VKS_LOG("Information") << "model_version=" << model_version_;
  default_keyword_paths_.push_back(convsdk::Path::Combine(res, kKeywordsFile));
  // Set last, so that an Init that fails part way does not change the count NumRecs reports.
  num_recs_ = static_cast<int>(recognizers_.size());
  return 0;
}

int VksKwsMultiRecognizerImpl2::Init(const char* pack_path, bool pass_by) {
  if (!recognizers_.empty()) return kCannotRead;
  const std::string pack = pack_path != nullptr ? pack_path : "";
  bool state_two = false;
  {
    // The packer lives only in this block and the stream is used only inside it. Each recognizer
    // is later given the pack's path and not this stream.
    quor::FilePacker packer(pack.c_str());
    std::istream* is = packer.GetFileStream(kConfigMember);
    if (is == nullptr || !is->good()) {
      VKS_LOG("Warning") << "get config stream from pack file failed";
      return kCannotRead;
    }
    if (ReadStateTwo(is, nullptr, &state_two) != 0) {
      VKS_LOG("Warning") << "read config file failed";
      return kBadConfig;
    }
  }
  if (state_two) {
    // Both stages come from the same pack; only the last argument tells the recognizer which of
    // the two it is.
    int r = AddRecognizer(false, nullptr, nullptr, pack.c_str(), true);
    if (r != 0) return r;
    model_version_ = recognizers_[0]->options().mdl_version;
    r = AddRecognizer(true, nullptr, nullptr, pack.c_str(), false);
    if (r != 0) return r;
    model_version_ += "|" + recognizers_[1]->options().mdl_version;
    // These are member names inside the pack, not paths on disk. BuildGraph looks them up through
    // a FilePacker when the recognizer has a pack path.
    default_keyword_paths_.push_back(kFirstStageKeywords);
    r = CheckStages();
    if (r != 0) return r;
  } else {
    const int r = AddRecognizer(pass_by, nullptr, nullptr, pack.c_str(), false);
    if (r != 0) return r;
    model_version_ = recognizers_[0]->options().mdl_version;
  }
  VKS_LOG("Information") << "model_version=" << model_version_;
  default_keyword_paths_.push_back(kKeywordsFile);
  num_recs_ = static_cast<int>(recognizers_.size());
  return 0;
}

// Takes parallel arrays of count entries, one recognizer each. Unlike the other two forms it reads
// no state_two option and fills neither the model version nor the default keyword paths.
int VksKwsMultiRecognizerImpl2::Init(const char** cfg_paths, const char** res_dirs, int count) {
  if (!recognizers_.empty() || cfg_paths == nullptr || res_dirs == nullptr || count < 1) {
    return kCannotRead;
  }
  for (int i = 0; i < count; ++i) {
    // Only the last recognizer gets pass_by true, the same pattern as in the two-stage forms: with
    // a count of 2 the values are false, then true.
    const int r = AddRecognizer(i == count - 1, cfg_paths[i], res_dirs[i], nullptr, false);
    if (r != 0) {
      recognizers_.pop_back();
      return r;
    }
  }
  if (TwoStages()) {
    const int r = CheckStages();
    if (r != 0) return r;
  }
  num_recs_ = count;
  return 0;
}

// The last recognizer gives the results. With a single recognizer that is also the one that
// receives the audio, so callers need no separate case.
quor::KwsrRecognizer* VksKwsMultiRecognizerImpl2::Reporting() {
  if (recognizers_.empty()) return nullptr;
  return recognizers_.back().get();
}

int VksKwsMultiRecognizerImpl2::StartUtterance() {
  if (dump_enabled_ && dump_stream_ != nullptr) {
    if (utterance_key_.empty()) {
      VKS_LOG("Warning") << "must call SetUtteranceKey before BeginUtterance "
                         << "for feature dump key is not set for utterance";
    }
    *dump_stream_ << utterance_key_ << " [" << "\n";
  }
  int result = 0;
  // Every recognizer is started even when an earlier one fails; the code returned is that of the
  // last failure.
  for (auto& rec : recognizers_) {
    const int r = rec->BeginUtterance();
    if (r != 0) result = r;
  }
  stage_two_result_ = false;
  stage_ = 0;
  replayed_frames_ = 0;
  transition_frame_ = 0;
  last_pushed_frame_ = 0;
  // GetFeature computes begin and end as -1 when there is no detection. Starting from the same
  // values makes it return null until the first detection of the utterance.
  last_span_begin_ = -1;
  last_span_end_ = -1;
  // Without this the first wide frame would take its left context from the previous utterance.
  stage_two_frames_.Reset();
  return result;
}

// The caller gets a raw pointer and hands it back through DestroyGrammar, which deletes it; the
// list here serves to recognize it and to detach it when the recognizer goes first.
VksKwsMultiGrammarImpl* VksKwsMultiRecognizerImpl2::CreateGrammar() {
  auto* grammar = new VksKwsMultiGrammarImpl(this);
  grammars_.push_back(grammar);
  return grammar;
}

int VksKwsMultiRecognizerImpl2::DestroyGrammar(VksKwsMultiGrammarImpl* grammar) {
  // The pointer is only compared until it is found in the list, so null or a grammar of another
  // recognizer is never dereferenced and gives kCannotDestroy.
  for (auto it = grammars_.begin(); it != grammars_.end(); ++it) {
    if (*it != grammar) continue;
    grammars_.erase(it);
    // ParamsGrammar would otherwise go on returning the deleted grammar.
    if (main_grammar_ == grammar) main_grammar_ = nullptr;
    delete grammar;
    return 0;
  }
  return kCannotDestroy;
}

std::unique_ptr<quor::KwsrGraph> VksKwsMultiRecognizerImpl2::BuildGraph(const std::string& source,
                                                                        bool from_file,
                                                                        int index) {
  if (index < 0 || index >= NumRecognizers()) return nullptr;
  quor::KwsrRecognizer* rec = recognizers_[static_cast<size_t>(index)].get();
  std::unique_ptr<quor::KwsrGraph> graph;
  if (from_file) {
    // Without a pack, source is a path on disk and the read is bounded by kMaxConfigFileBytes;
    // with one, it names a member of the pack.
    if (rec->pack_path().empty()) {
      quor::FileInput input(source.c_str(), false, convsdk::limits::kMaxConfigFileBytes,
                            "grammar file");
      if (input.Open() != 0) return nullptr;
      graph = rec->CompileGrammar(input.Stream());
    } else {
      quor::FilePacker packer(rec->pack_path().c_str());
      std::istream* is = packer.GetFileStream(source.c_str());
      if (is == nullptr || !is->good()) {
        VKS_LOG("Warning") << "get config stream from pack file failed";
        return nullptr;
      }
      graph = rec->CompileGrammar(*is);
    }
    // The first list compiled from file is the base of the averaged default thresholds.
    if (graph != nullptr) rec->KeepThresholdBase(*graph);
    return graph;
  }
  // The defaults come from recognizer 0 whatever the index, so a text list gets the same default
  // thresholds in both stages.
  const quor::KwsrRecognizerOptions defaults = recognizers_[0]->options();
  std::istringstream is(source);
  graph = rec->CompileGrammar(is);
  VKS_LOG("Warning") << "default p1 threshold: " << defaults.default_wuw_threshold1;
  VKS_LOG("Warning") << "default p2 threshold: " << defaults.default_wuw_threshold2;
  // A graph from text gets the defaults only if this recognizer has compiled a list from file
  // before, since that is what supplies the base. Without one, the graph is returned as compiled.
  if (graph != nullptr && rec->HasThresholdBase()) {
    if (defaults.decoder_type == "wfst" &&
        std::fabs(defaults.default_wuw_threshold1) >= kThresholdEps) {
      VKS_LOG("Warning") << "set dynamic kws threshold p2: " << defaults.default_wuw_threshold2;
    }
    rec->ApplyDefaultThresholds(graph.get(), defaults);
  }
  return graph;
}

int VksKwsMultiRecognizerImpl2::LoadGrammar(VksKwsGrammar* grammar, const char* name,
                                            const char* cfg_path, const char* res_dir) {
  // The cast also yields null for a null grammar, so that case ends in kNotGrammar as well.
  auto* g = dynamic_cast<VksKwsMultiGrammarImpl*>(grammar);
  if (g == nullptr) return kNotGrammar;
  for (int i = 0; i < NumRecognizers(); ++i) {
    const int r = recognizers_[static_cast<size_t>(i)]->LoadGrammar(g->GetGraph(i), name,
                                                                     cfg_path, res_dir);
    if (r != 0) return r;
  }
  // Only a grammar made by this recognizer is remembered. DestroyGrammar clears main_grammar_ just
  // for grammars in its own list, so one from elsewhere could be deleted while still pointed to.
  if (name != nullptr && std::strcmp(name, "main") == 0 && g->GetRecognizer() == this) {
    main_grammar_ = g;
  }
  return 0;
}

int VksKwsMultiRecognizerImpl2::UnLoadGrammar(const char* name) {
  for (auto& rec : recognizers_) {
    const int r = rec->UnLoadGrammar(name);
    if (r != 0) return r;
  }
  // A null name clears the main grammar as well. The pointer is reached only when every recognizer
  // has unloaded; a failure above leaves it set.
  if (name == nullptr || std::strcmp(name, "main") == 0) main_grammar_ = nullptr;
  return 0;
}

int VksKwsMultiRecognizerImpl2::SetGrammarActivation(const char* name, bool active) {
  for (auto& rec : recognizers_) rec->SetDecoderActivation(name, active);
  return 0;
}

int VksKwsMultiRecognizerImpl2::PutSpeech(VksAudioSegment* segment) {
  if (segment == nullptr || recognizers_.empty() || segment->data == nullptr ||
      segment->len <= 0) {
    return 0;
  }
  // Audio enters through recognizer 0 alone. Stage two gets its input as features from
  // PushAudioToRec1.
  recognizers_[0]->PushAudio(segment->data, static_cast<size_t>(segment->len),
                             FrontEndFormat(segment->format));
  // The flag is raised on the push after stage two reported, not in the Advance that found the
  // detection. This gives the caller a turn to fetch it with GetResult before AdvanceStageTwo may
  // restart stage two.
  if (TwoStages() && stage_ == 1 && !Reporting()->ReportedDetections().empty()) {
    stage_two_result_ = true;
  }
  return 0;
}

int VksKwsMultiRecognizerImpl2::Advance() {
  if (recognizers_.empty()) return -1;
  quor::KwsrRecognizer* one = recognizers_[0].get();
  // Stage one keeps processing while stage two is active, because stage two's frames are copied
  // out of stage one's buffer.
  const int r = one->ProcessAudio();
  if (r != 0) return r;
  // Has to precede the switch below, which clears the stage-one detections that this writes out.
  DumpDetections();
  if (stage_ == 0) {
    if (TwoStages() && !one->ReportedDetections().empty()) {
      return ChangeToStateTwo(one->ReportedDetections(), true);
    }
    return 0;
  }
  return AdvanceStageTwo();
}

// Feeds stage two the frames stage one has gained since the last push, decodes them, then decides
// whether to stay. Both limits count from the end of the replay, so a long replay does not use
// them up.
int VksKwsMultiRecognizerImpl2::AdvanceStageTwo() {
  quor::KwsrRecognizer* two = Reporting();
  PushAudioToRec1(last_pushed_frame_ + 1, recognizers_[0]->CurFrame());
  const int r = two->ProcessAudio();
  if (r != 0) return r;
  // Example: with 80 replayed frames, a current frame of 100 gives 20 and stage two stays; 101
  // gives 21 and passes either limit.
  const int past_replay = two->CurFrame() - replayed_frames_;
  if (stage_two_result_ && past_replay > kAfterDetectionHold) {
    ReturnToStageOne();
    stage_two_result_ = false;
    return 0;
  }
  // A detection still being reported suspends the plain timeout; from the next PutSpeech on, the
  // hold after a detection applies instead.
  if (!two->ReportedDetections().empty()) return 0;
  if (past_replay > kNoDetectionTimeout) ReturnToStageOne();
  return 0;
}

void VksKwsMultiRecognizerImpl2::ReturnToStageOne() {
  // Stage one went on detecting meanwhile. Old detections left in the buffer would make the next
  // Advance switch to stage two again at once.
  recognizers_[0]->ClearDetectionBuf();
  Reporting()->BeginUtterance();
  stage_ = 0;
}

// Widens the range in place, so the caller must start it with a very large begin and a small end.
// Example at a 0.01 s shift: 0.50 to 1.20 s and 0.40 to 1.00 s together give frames 40 to 120.
void VksKwsMultiRecognizerImpl2::GetBeginEndFrameNum2(const quor::KwsrDetection& detection,
                                                      int* begin, int* end) {
  const float shift = recognizers_[0]->FrameShiftSec();
  *begin = std::min(*begin, RoundFrame(detection.start_time, shift));
  *end = std::max(*end, RoundFrame(detection.end_time, shift));
}

int VksKwsMultiRecognizerImpl2::ChangeToStateTwo(
    const std::vector<quor::KwsrDetection*>& detections, bool advance) {
  quor::KwsrRecognizer* one = recognizers_[0].get();
  int begin = kBeginSearchStart;
  int end = -1;
  for (const quor::KwsrDetection* d : detections) GetBeginEndFrameNum2(*d, &begin, &end);
  // The replay starts the left margin ahead of the earliest detection, but not before frame 0.
  // Example: begin 40 and margin 5 give first = 35; with current = 130 that is 96 frames. Had
  // frames up to 60 been pushed before, first would be 61 and the count 70.
  const int margin = begin - one->GetFeatLeftMargin();
  int first = margin > 0 ? margin : 0;
  // After a timeout stage two already holds the frames up to the last pushed one.
  if (last_pushed_frame_ > first) first = last_pushed_frame_ + 1;
  const int current = one->CurFrame();
  replayed_frames_ = current - first + 1;
  PushAudioToRec1(first, current);
  stage_ = 1;
  transition_frame_ = current;
  // The detections argument may refer to this very buffer, so their times must have been read
  // before it is cleared.
  one->ClearDetectionBuf();
  return advance ? AdvanceStageTwo() : 0;
}

void VksKwsMultiRecognizerImpl2::PushAudioToRec1(int first, int last) {
  // Stage one has no frame beyond the last one pushed, so there is nothing to add.
  if (last == last_pushed_frame_) return;
  const int n = last - first + 1;
  if (n < 1) return;
  quor::KwsrRecognizer* one = recognizers_[0].get();
  quor::KwsrRecognizer* two = Reporting();
  const int d1 = one->FeatureDim();
  // Only a whole copy is pushed, so the buffer needs no clearing.
  replay_buf_.resize(static_cast<size_t>(n) * static_cast<size_t>(d1));
  const int copied = one->CopyFromInnerBuf(replay_buf_.data(), first, last);
  // Recorded before the copy is checked, so a span that could not be copied is not tried again;
  // the next push starts after it.
  last_pushed_frame_ = last;
  if (copied != n) {
    // The span has left stage one's ring: push nothing rather than frames never written.
    VKS_LOG("Warning") << "stage one no longer holds frames " << first << " .. " << last
                       << "; none pushed into stage two";
    return;
  }
  // Stage two may get fewer frames than were copied, since the first push of an utterance holds
  // back the frames whose neighbours are missing. With m = 0 nothing is pushed, but the converter
  // remembers the input for the next call.
  const int m = stage_two_frames_.Convert(replay_buf_.data(), n, first == 0, &converted_buf_);
  if (m > 0) {
    two->PushAudio(converted_buf_.data(), converted_buf_.size() * sizeof(float),
                   quor::QUOR_FE_FEATURE_FLOAT);
  }
}

// Gives the stage-one frame at which the replay began, in seconds. Example: a switch at frame 130
// after 96 replayed frames gives 130 - 96 + 1 = 35, or 0.35 s at a 0.01 s shift.
float VksKwsMultiRecognizerImpl2::ReplayTimeOffset(float shift_sec, int transition_frame,
                                                   int replayed_frames) {
  return shift_sec * static_cast<float>(transition_frame - replayed_frames + 1);
}

// Stage one is ended first, as this may still bring new frames or a detection. These are passed to
// stage two before it is ended in turn, so a keyword at the very end of the audio can still be
// reported.
int VksKwsMultiRecognizerImpl2::EndUtterance() {
  if (recognizers_.empty()) return -1;
  quor::KwsrRecognizer* one = recognizers_[0].get();
  const int r = one->EndUtterance();
  if (r != 0) return r;
  DumpDetections();
  int result = 0;
  if (TwoStages()) {
    if (stage_ == 1) {
      PushAudioToRec1(last_pushed_frame_ + 1, one->CurFrame());
    } else if (!one->ReportedDetections().empty()) {
      // Stage two's EndUtterance decodes the replay: a separate step first would report its
      // detections where no GetResult sees them.
      ChangeToStateTwo(one->ReportedDetections(), false);
    }
    result = Reporting()->EndUtterance();
  }
  if (dump_enabled_ && dump_stream_ != nullptr) *dump_stream_ << "]" << "\n";
  return result;
}

// Without detections the caller's array and count stay untouched. Otherwise any earlier array is
// freed, so *results must be null or come from a previous call, and the new array is the caller's
// to release with FreeResult.
int VksKwsMultiRecognizerImpl2::GetResult(VksKwsResult** results, int* count) {
  quor::KwsrRecognizer* rec = Reporting();
  if (rec == nullptr || results == nullptr || count == nullptr) return 0;
  const std::vector<quor::KwsrDetection*>& detections = rec->ReportedDetections();
  if (detections.empty()) return 0;
  // Has to run before *count is overwritten, because it uses the old count to free the texts of
  // the old array.
  FreeResult(results, count);
  *count = static_cast<int>(detections.size());
  const float offset =
      TwoStages() ? ReplayTimeOffset(recognizers_[0]->FrameShiftSec(), transition_frame_,
                                     replayed_frames_)
                  : 0.0f;
  auto* array = new VksKwsResult[detections.size()]();
  for (size_t i = 0; i < detections.size(); ++i) {
    PresetResult(&array[i]);
    ConvertResult(*detections[i], offset, &array[i]);
  }
  *results = array;
  return 0;
}

int VksKwsMultiRecognizerImpl2::FreeResult(VksKwsResult** results, int* count) {
  if (results == nullptr || *results == nullptr) return 0;
  const int n = count != nullptr ? *count : 0;
  for (int i = 0; i < n; ++i) FreeKwsResultTexts(&(*results)[i]);
  delete[] *results;
  *results = nullptr;
  return 0;
}

// Hands out the features behind the current detections in pieces. The span runs from the start of
// the last detection to the latest end of them all; while the start stays the same, later calls
// deliver only the frames added since. The caller releases each span with FreeFeature.
int VksKwsMultiRecognizerImpl2::GetFeature(VksKwsFeatResult** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  quor::KwsrRecognizer* rec = Reporting();
  if (rec == nullptr) return 0;
  // Stage one's shift also fits stage two's times, as CheckStages accepts only equal shifts.
  const float shift = recognizers_[0]->FrameShiftSec();
  int begin = -1;
  int end = -1;
  const std::vector<quor::KwsrDetection*>& detections = rec->ReportedDetections();
  if (!detections.empty()) {
    for (const quor::KwsrDetection* d : detections) {
      const int e = RoundFrame(d->end_time, shift);
      if (e > end) end = e;
    }
    begin = RoundFrame(detections.back()->start_time, shift);
  }
  int first = 0;
  bool continuation = false;
  // Example: begin 40, end 120 and a margin of 5 first give frames 35 to 120, which is 86 frames.
  // If the end then grows to 130, the next call gives 121 to 130 with continuation set.
  if (begin == last_span_begin_) {
    if (end <= last_span_end_) return 0;  // nothing new
    first = last_span_end_ + 1;
    continuation = true;
  } else {
    first = begin - rec->GetFeatLeftMargin() > 0 ? begin - rec->GetFeatLeftMargin() : 0;
  }
  last_span_begin_ = begin;
  last_span_end_ = end;
  auto* span = new VksKwsFeatResult{nullptr, 0, rec->FeatureDim()};
  const int frames = end - first + 1;
  // Without a detection begin is -1, and the span goes out with null data and 0 frames. It also
  // keeps 0 frames when the copy falls short, even though data is then allocated.
  if (begin >= 0 && frames > 0 && span->dim > 0) {
    span->data = new float[static_cast<size_t>(frames) * static_cast<size_t>(span->dim)]();
    if (rec->CopyFromInnerBuf(span->data, first, end) == frames) {
      int dim = span->dim;
      int n = frames;
      // The size and frame count are passed by pointer, so the span takes them over only after the
      // call.
      rec->GetRawFeat(span->data, &dim, &n, continuation);
      span->dim = dim;
      span->frames = n;
    }
  }
  *out = span;
  return 0;
}

int VksKwsMultiRecognizerImpl2::FreeFeature(VksKwsFeatResult** p) {
  if (p == nullptr || *p == nullptr) return 0;
  delete[] (*p)->data;
  delete *p;
  *p = nullptr;
  return 0;
}

int VksKwsMultiRecognizerImpl2::CurFrame() {
  return recognizers_.empty() ? -1 : recognizers_[0]->CurFrame();
}

// Prefers the grammar loaded as "main" and falls back to the oldest one still alive, so parameters
// can be read and set before anything is loaded.
VksKwsMultiGrammarImpl* VksKwsMultiRecognizerImpl2::ParamsGrammar() const {
  if (main_grammar_ != nullptr) return main_grammar_;
  return grammars_.empty() ? nullptr : grammars_.front();
}

const char* VksKwsMultiRecognizerImpl2::GetKeywordsParams() {
  VksKwsMultiGrammarImpl* grammar = ParamsGrammar();
  if (grammar == nullptr) return nullptr;
  // The last graph belongs to the recognizer that reports, so its keyword parameters are the ones
  // shown; SetKeywordsParams changes the same graph.
  quor::KwsrGraph* graph = grammar->GetGraph(NumRecognizers() - 1);
  if (graph == nullptr) return nullptr;
  keyword_params_.clear();
  quor::KeywordList::KeywordVecToJson(keyword_params_, graph->Keywords());
  VKS_LOG("Verbose") << "string len:=" << keyword_params_.size();
  VKS_LOG("Verbose") << "keyword_info: " << keyword_params_;
  // The shortest JSON container is two characters, so less than that means no result. The pointer
  // refers to keyword_params_ and holds only until the next call.
  return keyword_params_.size() >= 2 ? keyword_params_.c_str() : nullptr;
}

int VksKwsMultiRecognizerImpl2::SetKeywordsParams(const char* json) {
  VksKwsMultiGrammarImpl* grammar = ParamsGrammar();
  quor::KwsrGraph* graph = grammar != nullptr ? grammar->GetGraph(NumRecognizers() - 1) : nullptr;
  if (graph == nullptr) return kNoGrammar;
  return graph->ResetKeywordListParams(json != nullptr ? json : "");
}

int VksKwsMultiRecognizerImpl2::NumRecs() { return num_recs_; }

const char* VksKwsMultiRecognizerImpl2::GetEngineVersion() const { return "1.0.0"; }

const char* VksKwsMultiRecognizerImpl2::GetModelVersion() const { return model_version_.c_str(); }

int VksKwsMultiRecognizerImpl2::EnableFeatDump(bool on) {
  // The switch alone writes nothing: a stream must also have been chosen with SetFeatDumpFile.
  dump_enabled_ = on;
  return 0;
}

void VksKwsMultiRecognizerImpl2::CloseDumpStream() {
  if (dump_file_ != nullptr) {
    // The cast holds because SetFeatDumpFile is where dump_file_ is filled, and it stores an
    // ofstream.
    auto* file = static_cast<std::ofstream*>(dump_file_.get());
    file->close();
    dump_file_.reset();
  }
  // dump_stream_ is a borrowed pointer to the file or to std::cout. Clearing it stops later writes
  // to a closed file, and std::cout itself is never closed.
  dump_stream_ = nullptr;
}

int VksKwsMultiRecognizerImpl2::SetFeatDumpFile(const char* path) {
  dump_path_ = path != nullptr ? path : "";
  CloseDumpStream();
  if (dump_path_.empty()) {
    dump_stream_ = &std::cout;
    return 0;
  }
  convsdk::Directory::Create(dump_path_.c_str());
  auto file = std::make_unique<std::ofstream>(dump_path_, std::ios::out | std::ios::trunc);
  if (!file->is_open()) return 0;  // no stream: nothing is dumped
  // The raw pointer is taken from dump_file_, as file is empty after the move.
  dump_file_ = std::move(file);
  dump_stream_ = dump_file_.get();
  return 0;
}

int VksKwsMultiRecognizerImpl2::SetUtteranceKey(const char* key) {
  utterance_key_ = key != nullptr ? key : "";
  return 0;
}

// Writes stage one's detections, not stage two's, between the opening line from StartUtterance and
// the closing bracket from EndUtterance.
void VksKwsMultiRecognizerImpl2::DumpDetections() {
  if (!dump_enabled_ || dump_stream_ == nullptr || recognizers_.empty()) return;
  for (const quor::KwsrDetection* d : recognizers_[0]->ReportedDetections()) {
    d->DumpKaldi(*dump_stream_);
  }
}

// Takes the words from the first decoder of recognizer 0; a missing decoder counts as no words.
// Unlike GetResult, an empty outcome still frees the old array and sets the count to 0.
int VksKwsMultiRecognizerImpl2::GetAlignResult(VksKwsAlignResult** results, int* count) {
  if (results == nullptr || count == nullptr || recognizers_.empty()) return 0;
  quor::Decoder* decoder = recognizers_[0]->FirstDecoder();
  const std::vector<quor::KwsWordAlignment> words =
      decoder != nullptr ? decoder->GetAlignResult() : std::vector<quor::KwsWordAlignment>();
  FreeAlignResult(results, count);
  *count = static_cast<int>(words.size());
  if (words.empty()) return 0;
  auto* array = new VksKwsAlignResult[words.size()]();
  for (size_t i = 0; i < words.size(); ++i) ConvertAlignment(words[i], &array[i]);
  *results = array;
  return 0;
}

// Pass the count that came with the array: it decides how many word strings are freed before the
// array itself.
int VksKwsMultiRecognizerImpl2::FreeAlignResult(VksKwsAlignResult** results, int* count) {
  if (results == nullptr || *results == nullptr) return 0;
  const int n = count != nullptr ? *count : 0;
  for (int i = 0; i < n; ++i) {
    delete[] (*results)[i].word;
    (*results)[i].word = nullptr;
  }
  delete[] *results;
  *results = nullptr;
  return 0;
}

}  // namespace VekSpeech
