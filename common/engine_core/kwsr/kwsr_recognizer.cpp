// Building and tearing down a keyword recognizer, and its grammars and decoder sets. The
// per-utterance half is in kwsr_recognizer_decode.cpp.
#include "common/engine_core/base/failure_note.h"
#include "common/engine_core/kwsr/kwsr_recognizer.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/fe/pass_by_frondend/pass_by_frondend.h"
#include "common/engine_core/kwsr/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/ctc_win_decoder.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

// Sets up a keyword recognizer, from separate files or from the members of one pack, and manages
// the decoder sets that run its grammars. Both Init forms read the options, then InitSteps runs
// the loaders in order and stops at the first that fails. CompileGrammar turns keyword JSON into a
// graph, and LoadGrammar gives a graph to a decoder set, which creates a WFST, CTC window or CTC
// prefix decoder as its options say. The sets borrow the front end, acoustic model and scorer from
// the recognizer, so Finalize unloads them before releasing those. Failures are returned as
// nonzero codes or null pointers.
constexpr char kSource[] = "common/engine_core/kwsr/kwsr_recognizer";
constexpr char kOptionPrefix[] = "KwsrRecognizer::";
constexpr char kPackConfig[] = "kwsr.cfg";
constexpr char kFirstStagePackConfig[] = "lp_kws/kwsr.cfg";
constexpr char kFirstStageDir[] = "lp_kws";

// The general failure code: unreadable options or pack members, a caught exception, and a decoder
// whose inputs are missing or do not fit all return it.
constexpr int kConfigFailed = 8;
// Returned by MakeScorer when loading ended without an exception but also without a net.
constexpr int kNoNet = 14;
constexpr int kNoAcousticModel = 21;

// An exception from a model loader, to the engine log (its text and its type).
void LogCaught(const std::exception& e, const char* function, int line) {
  LogMessage("Warning", function, kSource, line)
      << "Caught: " << e.what() << " Type: " << typeid(e).name();
}

// The CTC window decoder's types; the flag wins over the type text.
bool IsCtcWinType(const KwsrRecognizerOptions& options) {
  const std::string& t = options.decoder_type;
  return options.ctc_win_decoder || t == "ctc-win" || t == "ctc-window";
}

// The CTC prefix decoder's types (the window decoder's flag takes precedence).
bool IsCtcPrefixType(const KwsrRecognizerOptions& options) {
  const std::string& t = options.decoder_type;
  return !options.ctc_win_decoder && (t == "ctc-pre" || t == "ctc-prefix");
}

// Reads `options` from the option file or stream with the recognizer's registry.
template <typename Reader>
int ReadOptions(KwsrRecognizerOptions* options, const Reader& read) {
  ParseOptions po("KeywordSpotter");
  // The options must be registered before the reader runs, since the registry is what the config
  // entries are matched against. The registry lives just for this call, and the reader's code is
  // passed on, with nonzero meaning failure.
  options->Register(&po, std::string(), kOptionPrefix);
  return read(po);
}

}  // namespace

// ---- decoder set ---------------------------------------------------------------------------

KwsrWfstDecoderSet::KwsrWfstDecoderSet(const KwsrRecognizerOptions* options,
                                       FrontEnd* front_end, const AcousticModel* am,
                                       AcousticModelScorer* scorer)
    : options_(options), front_end_(front_end), am_(am), scorer_(scorer) {}

KwsrWfstDecoderSet::~KwsrWfstDecoderSet() {
  decoder_.reset();
  ClearDetectionBuf();
}

// The old decoder and its detections go before the new decoder is made. If that fails, the set is
// left without a decoder but under its new name, so a later load with that name finds it again.
int KwsrWfstDecoderSet::LoadGrammar(KwsrGraph* graph, const char* name) {
  decoder_.reset();
  ClearDetectionBuf();
  name_ = name != nullptr ? name : "null";
  return InitDecoder(graph);
}

int KwsrWfstDecoderSet::InitDecoder(KwsrGraph* graph) {
  LogMessage("Information", __func__, kSource, __LINE__) << "kws: initialize decoder [begin]";
  decoder_.reset();
  // The CTC types branch off before the checks below, so they need no acoustic model and skip the
  // pdf count comparison.
  if (IsCtcWinType(*options_)) return InitCtcDecoder(graph, true);
  if (IsCtcPrefixType(*options_)) return InitCtcDecoder(graph, false);
  if (graph == nullptr || am_ == nullptr || scorer_ == nullptr) return kConfigFailed;
  // Every pdf of the acoustic model must be one the net scores; the decoder's tables are
  // sized by the model, whose tree may name any pdf.
  if (am_->NumPdfs() > scorer_->NumPdfs()) {
    // A net may score more pdfs than the model has, but not fewer: 3000 in the model against 2900
    // in the net is refused, the reverse is accepted.
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "kws: the acoustic model has " << am_->NumPdfs() << " pdfs, the net scores "
        << scorer_->NumPdfs();
    return kConfigFailed;
  }
  // The graph is kept by pointer and not freed by the set, so the caller has to keep it alive
  // while the set uses it.
  graph_ = graph;
  try {
    decoder_.reset(new WfstDecoder(options_->wfst_opts, graph, am_, scorer_));
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    decoder_.reset();
    return kConfigFailed;
  }
  LogMessage("Information", __func__, kSource, __LINE__)
      << "kws: initialize wfst decoder [done]";
  // The front end gives milliseconds and the decoder takes seconds: a shift of 10 becomes 0.01.
  decoder_->SetFrameShiftSec(static_cast<float>(front_end_->FrameShiftInMs()) * 0.001f);
  return 0;
}

// The acoustic model may be null here and is passed on as it is; just the graph and the scorer are
// required. As in the WFST case, a constructor that throws leaves the set without a decoder.
int KwsrWfstDecoderSet::InitCtcDecoder(KwsrGraph* graph, bool window) {
  if (graph == nullptr || scorer_ == nullptr) return kConfigFailed;
  graph_ = graph;
  try {
    // Neither CTC decoder reads a phone set.
    if (window) {
      decoder_.reset(new CtcWinDecoder(options_->ctc_win_opts, graph, am_, scorer_));
    } else {
      decoder_.reset(new CtcPrefixDecoder(options_->ctc_prefix_opts, graph, am_, scorer_, nullptr));
    }
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    decoder_.reset();
    return kConfigFailed;
  }
  LogMessage("Information", __func__, kSource, __LINE__)
      << (window ? "kws: initialize ctc win decoder [done]" : "kws: initialize ctc prefix decoder [done]");
  decoder_->SetFrameShiftSec(static_cast<float>(front_end_->FrameShiftInMs()) * 0.001f);
  return 0;
}

void KwsrWfstDecoderSet::Unload() {
  decoder_.reset();
  ClearDetectionBuf();
}

void KwsrWfstDecoderSet::ClearDetectionBuf() {
  // The set owns its detections, so any pointer to one that is held elsewhere must be dropped once
  // this has run. The accepted list and the judged count start afresh together with the buffer.
  for (KwsrDetection* d : detections_) delete d;
  detections_.clear();
  accepted_.clear();
  judged_ = 0;
}

// ---- recognizer: building ---------------------------------------------------------------------

KwsrRecognizer::KwsrRecognizer(bool pass_by) : pass_by_(pass_by) {}

KwsrRecognizer::~KwsrRecognizer() {
  // Finalize unloads the sets but leaves them in the list; they are destroyed afterwards, when
  // they no longer have a decoder that refers to the released scorer.
  Finalize();
  decoder_sets_.clear();
  LogMessage("Information", __func__, kSource, __LINE__)
      << "\nTOT_UTT_TIME = " << total_utt_time_ms_ / 1000.0 << "  ";
}

int KwsrRecognizer::Init(const std::string& cfg_path, const std::string& res_dir,
                         bool first_stage) {
  first_stage_ = first_stage;
  // An empty pack path is what makes InitFE read its config as a plain file, so a path from an
  // earlier pack setup must not remain.
  pack_path_.clear();
  try {
    if (ReadOptions(&options_, [&cfg_path](ParseOptions& po) {
          return po.ReadConfigFile(cfg_path);
        }) != 0) {
      LogMessage("Warning", __func__, kSource, __LINE__) << "read config file failed";
      return kConfigFailed;
    }
    // Paths are completed with the resource directory before the options are transferred and
    // validated, and the loaders run just on options that passed.
    options_.FixPath(res_dir);
    options_.Transfer();
    if (!options_.Validate()) return kConfigFailed;

    return InitSteps(cfg_path, res_dir, false);
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    return kConfigFailed;
  }
  return 0;
}

int KwsrRecognizer::Init(const std::string& pack_path, bool first_stage) {
  first_stage_ = first_stage;
  pack_path_ = pack_path;
  const std::string member = first_stage ? kFirstStagePackConfig : kPackConfig;
  try {
    {
      // The packer owns the way to the stream, so it stays open until the options are read. The
      // enclosing block then closes it before the setup steps open packers of their own.
      FilePacker packer(pack_path.c_str());
      std::istream* is = packer.GetFileStream(member.c_str());
      if (is == nullptr || !is->good()) {
        LogMessage("Warning", __func__, kSource, __LINE__)
            << "get config stream from pack file failed";
        return kConfigFailed;
      }
      if (ReadOptions(&options_, [is](ParseOptions& po) { return po.ReadConfigFile(*is); }) !=
          0) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "read config file failed";
        return kConfigFailed;
      }
    }
    options_.FixPath(first_stage ? kFirstStageDir : "");
    options_.Transfer();
    if (!options_.Validate()) return kConfigFailed;

    // The config member's name serves as the front end's config too; InitFE looks it up inside the
    // pack because the pack path is set.
    return InitSteps(member, "", true);
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    return kConfigFailed;
  }
  return 0;
}

int KwsrRecognizer::InitSteps(const std::string& fe_cfg, const std::string& res_dir,
                              bool from_pack) {
  struct Step {
    const char* name;
    std::function<int()> run;
  };
  // The steps capture the arguments by reference, which works because they run before this call
  // returns. The names appear in the failure message.
  const Step steps[] = {
      {"fe", [&] { return InitFE(fe_cfg); }},
      {"am", [&] { return from_pack ? InitAMFromPack() : InitAM(); }},
      {"graph builder",
       [&] { return from_pack ? InitGraphBuilderFromPack() : InitGraphBuilder(); }},
      {"cc", [&] { return from_pack ? InitCCFromPack() : InitCC(res_dir); }},
  };
  // A failing step ends the setup with its own code: if the acoustic model step returns 21, the
  // graph builder and classifier steps do not run. What earlier steps built stays in place until
  // Finalize.
  for (const Step& step : steps) {
    const int r = step.run();
    if (r != 0) {
      LogMessage("Warning", "Init", kSource, __LINE__)
          << "init " << step.name << " failed, return " << r;
      return r;
    }
  }
  FinishInit();
  return 0;
}

int KwsrRecognizer::InitFE(const std::string& cfg) {
  LogMessage("Information", __func__, kSource, __LINE__) << "kws: initialize FE [begin]";
  if (pass_by_) {
    front_end_.reset(new PassByFrondEnd("PassByFrondEnd"));
  } else {
    front_end_.reset(new FrontendPipeline(""));
  }
  // With a pack, the config name is a member of it and the path goes along; without one, the name
  // is a file path.
  const int r = pack_path_.empty() ? front_end_->Init(cfg) : front_end_->Init(cfg, pack_path_);
  if (r != 0) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "kws: initialize FE [failed], return " << r;
    return r;
  }
  LogMessage("Information", __func__, kSource, __LINE__) << "kws: initialize FE [done]";
  return 0;
}

int KwsrRecognizer::InitAM() {
  LogMessage("Information", __func__, kSource, __LINE__) << "Loading AM ...";
  am_ = AcousticModelMaker::MakeFromBinaryFile(options_.am_file);
  // A null model is a failure of its own kind, with its own code and a note that names the files
  // for the user.
  if (!am_) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "MakeFromBinaryFile init failed with: " << options_.am_file;
    NoteFailure("the model files " + options_.am_file + ".tree and .mdl cannot be read or are "
                "damaged");
    return kNoAcousticModel;
  }
  try {
    if (options_.am_nn_format == "kaldi_nnet1") {
      // Log-softmax applies just to this net format, and the window decoder's flag turns it off
      // even when the option asks for it.
      const bool log_softmax = options_.am_use_logsoftmax && !options_.ctc_win_decoder;
      net_.reset(ynnNet::LoadKaldiNnet1AndQuant(options_.am_nn_file, options_.am_nn_quant,
                                                log_softmax));
    } else {
      net_.reset(ynnNet::LoadKaldiAndQuant(options_.am_nn_file, options_.am_nn_quant, false));
    }
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "load kws nn model form " << options_.am_nn_file << " failed and throw exception";
    net_.reset();
    return kConfigFailed;
  }
  // A loader that returned null without throwing is caught in here, which then gives kNoNet.
  return MakeScorer();
}

int KwsrRecognizer::InitAMFromPack() {
  LogMessage("Information", __func__, kSource, __LINE__) << "Loading AM ...";
  FilePacker packer(pack_path_.c_str());
  {
    std::istream* tree = packer.GetFileStream((options_.am_file + ".tree").c_str());
    if (tree == nullptr || !tree->good()) {
      LogMessage("Warning", __func__, kSource, __LINE__) << "get tree stream from pack file failed";
      return kConfigFailed;
    }
    // Both streams are open at once, because the model is built from the tree and the parameters
    // together.
    std::istream* mdl = packer.GetFileStream((options_.am_file + ".mdl").c_str());
    if (mdl == nullptr || !mdl->good()) {
      LogMessage("Warning", __func__, kSource, __LINE__)
          << "get model stream from pack file failed";
      return kConfigFailed;
    }
    am_ = AcousticModelMaker::MakeFromBinaryFile(*tree, *mdl);
    if (!am_) {
      LogMessage("Warning", __func__, kSource, __LINE__) << "init am with MakeFromBinaryFile failed";
      return kNoAcousticModel;
    }
  }
  try {
    // The loader may change this. Quantisation below runs just when it is still 32, so a net
    // loaded with another width is kept as it came.
    int width = 32;
    std::unique_ptr<ynnNet> net(new ynnNet());
    bool loaded = false;
    if (options_.am_nn_format == "kaldi_nnet1") {
      std::istream* ns = packer.GetFileStream((options_.am_nn_file + ".net").c_str());
      if (ns == nullptr || !ns->good()) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "get net stream from pack file failed";
        return kConfigFailed;
      }
      std::istream* ps = packer.GetFileStream((options_.am_nn_file + ".prior").c_str());
      if (ps == nullptr || !ps->good()) {
        LogMessage("Warning", __func__, kSource, __LINE__)
            << "get prior stream from pack file failed";
        return kConfigFailed;
      }
      std::istream* ms = packer.GetFileStream((options_.am_nn_file + ".mvn").c_str());
      if (ms == nullptr || !ms->good()) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "get mvn stream from pack file failed";
        return kConfigFailed;
      }
      const bool log_softmax = options_.am_use_logsoftmax && !options_.ctc_win_decoder;
      loaded = net->loadKaldiNnet1(*ns, *ps, *ms, &width, log_softmax, 0);
    } else {
      std::istream* ns = packer.GetFileStream(options_.am_nn_file.c_str());
      if (ns == nullptr || !ns->good()) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "get net stream from pack file failed";
        return kConfigFailed;
      }
      loaded = net->loadKaldi(*ns, &width);
    }
    if (loaded && width == 32 &&
        (options_.am_nn_quant == "16bit" || options_.am_nn_quant == "8bit")) {
      std::unique_ptr<ynnNet> quantised(new ynnNet());
      const bool ok = options_.am_nn_quant == "16bit" ? quantised->quantizeFloat16(*net)
                                                      : quantised->quantizeFloat8(*net);
      // A quantisation that fails keeps the float net, as the file form does.
      if (ok) net = std::move(quantised);
    }
    // The net is handed over after a successful load only. If loading fails without an exception,
    // net_ stays null after a fresh start and MakeScorer reports kNoNet.
    if (loaded) net_ = std::move(net);
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "load kws packed model form " << pack_path_ << " failed and throw exception";
    net_.reset();
    return kConfigFailed;
  }
  return MakeScorer();
}

int KwsrRecognizer::MakeScorer() {
  if (!net_) {
    LogMessage("Verbose", __func__, kSource, __LINE__)
        << "kws: create ynn scorer failed for nn pointer null";
    return kNoNet;
  }
  // The net is adjusted to the input batch size before the scorer is made, and the scorer gets the
  // same size in its options, so the two agree.
  net_->ReviseNetConfigs(options_.input_batch_size);
  YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = options_.input_batch_size;
  opt.out_batch_frames = options_.output_batch_size;
  opt.scale = 1.0f;
  opt.lazy = options_.lazy_evaluation;
  // The scorer holds a plain pointer to the net, so the net has to outlive it; Finalize releases
  // them in that order.
  scorer_.reset(new YNNAcousticModelScorer(opt, net_.get()));
  LogMessage("Verbose", __func__, kSource, __LINE__) << "kws: load AM [done]";
  return 0;
}

int KwsrRecognizer::InitGraphBuilder() {
  LogMessage("Information", __func__, kSource, __LINE__)
      << "kws: load the gbg descriptor [begin]";
  {
    std::ifstream fillers;
    bool refused = false;
    (void)convsdk::OpenInputStream(options_.fillers_file, convsdk::limits::kMaxModelTableBytes,
                                   "filler list", &fillers, std::ios::in | std::ios::binary,
                                   &refused);
    // A filler list that cannot be opened does not fail the setup in this form: the text becomes
    // empty and loading goes on, while the pack form returns kConfigFailed. A refused file gets no
    // further message here.
    if (!fillers.is_open()) {
      if (!refused) {
        LogMessage("Error", __func__, kSource, __LINE__)
            << "unable to open the input file: " << options_.fillers_file << "\"";
      }
      fillers_text_.clear();
    } else {
      std::ostringstream text;
      // The list is kept as text because each grammar compilation reads it again from the start.
      text << fillers.rdbuf();
      fillers_text_ = text.str();
    }
  }
  graph_builder_.reset(new KwsrGraphBuilder(options_.lexicon_file, options_.phone_table_file,
                                            options_.am_file,
                                            options_.build_graph_acoustic_scale));
  phone_set_.reset(new PhoneSet());
  phone_set_->Load(options_.phone_table_file.c_str());
  LogMessage("Information", __func__, kSource, __LINE__) << "kws: load the gbg descriptor [done]";
  return 0;
}

int KwsrRecognizer::InitGraphBuilderFromPack() {
  LogMessage("Information", __func__, kSource, __LINE__)
      << "kws: load the gbg descriptor [begin]";
  FilePacker packer(pack_path_.c_str());
  // The phone table is read twice (builder and phone set), so members are taken as texts.
  auto read_member = [&packer](const std::string& name, std::string* text) {
    // A missing member gives false and leaves the text as it was, and the callers then stop the
    // setup.
    std::istream* is = packer.GetFileStream(name.c_str());
    if (is == nullptr || !is->good()) return false;
    std::ostringstream os;
    // Inserting an empty member sets the fail bit of this string stream, but its text is still the
    // empty string, so an empty member counts as read.
    os << is->rdbuf();
    *text = os.str();
    return true;
  };
  std::string lexicon, phones, tree, mdl;
  if (!read_member(options_.fillers_file, &fillers_text_)) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "get filler stream from pack file failed";
    return kConfigFailed;
  }
  if (!read_member(options_.lexicon_file, &lexicon)) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "get lex stream from pack file failed";
    return kConfigFailed;
  }
  if (!read_member(options_.phone_table_file, &phones)) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "get phone stream from pack file failed";
    return kConfigFailed;
  }
  if (!read_member(options_.am_file + ".tree", &tree)) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "get tree stream from pack file failed";
    return kConfigFailed;
  }
  if (!read_member(options_.am_file + ".mdl", &mdl)) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "get model stream from pack file failed";
    return kConfigFailed;
  }
  std::istringstream lex_is(lexicon), phone_is(phones), tree_is(tree), mdl_is(mdl);
  // The builder reads its own copy of the tree and the model from these streams, independent of
  // the acoustic model loaded for decoding.
  graph_builder_.reset(new KwsrGraphBuilder(lex_is, phone_is, tree_is, mdl_is,
                                            options_.build_graph_acoustic_scale));
  // Both forms keep the phone set, so a pack builds the same decoders as a directory.
  std::istringstream phone_copy(phones);
  // The builder has already consumed its phone stream, so the phone set reads from a second one
  // that starts at the beginning.
  phone_set_.reset(new PhoneSet());
  phone_set_->Load(phone_copy);
  LogMessage("Information", __func__, kSource, __LINE__) << "kws: load the gbg descriptor [done]";
  return 0;
}

int KwsrRecognizer::InitCC(const std::string& res_dir) {
  // Earlier classifiers go before the models they were set up with. When classification is off,
  // the step succeeds and cc_models_ stays null.
  classifiers_.clear();
  cc_models_.reset();
  if (!options_.kws_mode || !options_.use_cc) return 0;
  cc_models_.reset(new ConfidenceClassifierModelSet());
  if (cc_models_->ReadFromScp(options_.cc_model, res_dir, options_.cc_nn_quant, "") != 0) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "cc read from scp failed";
    return kConfigFailed;
  }
  return 0;
}

int KwsrRecognizer::InitCCFromPack() {
  classifiers_.clear();
  cc_models_.reset();
  if (!options_.kws_mode || !options_.use_cc) return 0;
  cc_models_.reset(new ConfidenceClassifierModelSet());
  // Works like the file form, except that the models are looked up in the pack, below the first
  // stage's directory when this is the first-stage recognizer.
  if (cc_models_->ReadFromScp(options_.cc_model, first_stage_ ? kFirstStageDir : "",
                              options_.cc_nn_quant, pack_path_) != 0) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "cc read from scp failed";
    return kConfigFailed;
  }
  return 0;
}

void KwsrRecognizer::FinishInit() {
  total_utt_time_ms_ = 0.0;
  feat_left_margin_ = options_.feat_left_margin;
  // In pass-by mode the inner buffer is set up only if state_two is on; otherwise it is set up in
  // every case.
  if (!pass_by_ || options_.state_two) InitInnerBuf();
}

void KwsrRecognizer::Finalize() {
  // The decoders hold the scorer and read the front end's settings when made: they go first.
  for (auto& set : decoder_sets_) set->Unload();
  classifiers_.clear();
  cc_models_.reset();
  ClearDetectionBuf();
  graph_builder_.reset();
  phone_set_.reset();
  // The scorer points into the net, so it is released first.
  scorer_.reset();
  net_.reset();
  am_.reset();
  front_end_.reset();
  ring_data_.clear();
  // Clearing alone would keep the memory of the ring; this asks for it to be given back as well.
  ring_data_.shrink_to_fit();
  ring_capacity_ = 0;
  ring_count_ = 0;
}

// ---- grammars ---------------------------------------------------------------------------------

std::unique_ptr<KwsrGraph> KwsrRecognizer::CompileGrammar(std::istream& keyword_json) {
  // Without a finished graph builder step there is nothing to compile with. Null is also the
  // answer to an exception during the build, so callers must check the result.
  if (!graph_builder_) return nullptr;
  try {
    // A fresh stream for each call, so one compilation does not leave the next at the end of the
    // filler list.
    std::istringstream fillers(fillers_text_);
    if (!fillers) {
      LogMessage("Warning", __func__, kSource, __LINE__) << "construct filler stream failed";
      return nullptr;
    }
    // The build works on a copy, and the recognizer's own options stay as they were loaded.
    const KwsrRecognizerOptions copy(options_);
    return graph_builder_->Build(keyword_json, fillers, options_.am_phones_exc, false, copy);
  } catch (const std::exception& e) {
    LogCaught(e, __func__, __LINE__);
    return nullptr;
  }
}

int KwsrRecognizer::LoadGrammar(KwsrGraph* graph, const char* name, const char* cfg_path,
                                const char* res_dir) {
  if (graph == nullptr) return 0;
  ClearDetectionBuf();
  const KwsrRecognizerOptions* set_options = &options_;
  // A grammar has options of its own only when name, config and directory are all given; if one is
  // missing, the config arguments are ignored.
  if (name != nullptr && cfg_path != nullptr && res_dir != nullptr) {
    LogMessage("Information", __func__, kSource, __LINE__)
        << name << " decoder use selfdefined config " << cfg_path;
    // Options are cached by name. The first config that loads for a name stays in use, and a
    // different path given later under that name is not read.
    auto found = grammar_options_.find(name);
    if (found == grammar_options_.end()) {
      std::unique_ptr<KwsrRecognizerOptions> own(new KwsrRecognizerOptions());
      int r = 0;
      try {
        r = ReadOptions(own.get(), [cfg_path](ParseOptions& po) {
          return po.ReadConfigFile(cfg_path);
        });
      } catch (const std::exception& e) {
        LogCaught(e, __func__, __LINE__);
        r = kConfigFailed;
      }
      if (r != 0) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "read config file failed";
        return kConfigFailed;
      }
      own->FixPath(res_dir);
      own->Transfer();
      if (!own->Validate()) return kConfigFailed;
      own->config_path = cfg_path;
      own->resource_dir = res_dir;
      // The map holds the options by pointer, so their address does not move when more grammars
      // are added; decoder sets keep that address.
      found = grammar_options_.emplace(name, std::move(own)).first;
    }
    set_options = found->second.get();
  }
  int r = 0;
  if (name == nullptr) {
    LogMessage("Information", __func__, kSource, __LINE__) << "kws: simply create one decoder";
    // Without a name each call adds another set on the shared options, so earlier ones are not
    // replaced.
    std::unique_ptr<KwsrWfstDecoderSet> set(new KwsrWfstDecoderSet(
        &options_, front_end_.get(), am_.get(), scorer_.get()));
    r = set->LoadGrammar(graph, "null");
    decoder_sets_.push_back(std::move(set));
  } else {
    KwsrWfstDecoderSet* match = nullptr;
    for (auto& set : decoder_sets_) {
      if (set->name() == name) {
        match = set.get();
        break;
      }
    }
    if (match != nullptr) {
      LogMessage("Information", __func__, kSource, __LINE__)
          << "kws: find one decoder match " << name << ", unload and reload";
      // The reload exchanges the graph and decoder but not the options: the set keeps the ones it
      // was created with.
      r = match->LoadGrammar(graph, name);
    } else {
      auto entry = grammar_options_.find(name);
      // A name that was given its own config earlier gets those options again, even if this call
      // brings no config.
      if (entry != grammar_options_.end()) set_options = entry->second.get();
      std::unique_ptr<KwsrWfstDecoderSet> set(new KwsrWfstDecoderSet(
          set_options, front_end_.get(), am_.get(), scorer_.get()));
      LogMessage("Information", __func__, kSource, __LINE__)
          << "kws: create new decoder with lm tag " << name;
      r = set->LoadGrammar(graph, name);
      // The set joins the list even when loading failed, so the next load under this name reuses
      // it.
      decoder_sets_.push_back(std::move(set));
    }
  }
  LogMessage("Information", __func__, kSource, __LINE__)
      << "kws: decoder set num " << decoder_sets_.size();
  return r;
}

int KwsrRecognizer::UnLoadGrammar(const char* name) {
  if (name == nullptr) {
    LogMessage("Information", __func__, kSource, __LINE__) << "kws: unload all grammars";
    for (auto& set : decoder_sets_) set->Unload();
  } else {
    for (auto& set : decoder_sets_) {
      if (set->name() == name) {
        LogMessage("Information", __func__, kSource, __LINE__)
            << "kws: unload grammar for decoder match " << name;
        // Just the decoder and detections go; the set keeps its place and name for a later reload.
        // The search ends at the first match, and an unknown name unloads nothing.
        set->Unload();
        break;
      }
    }
  }
  // The reported list pointed into the detections just deleted.
  reported_.clear();
  return 0;
}

int KwsrRecognizer::SetDecoderActivation(const char* name, bool active) {
  if (name == nullptr) return 0;
  for (auto& set : decoder_sets_) {
    if (set->name() == name) {
      // Switches the first set with this name and keeps its decoder and grammar. An unknown or
      // null name changes nothing and still returns 0.
      set->set_active(active);
      break;
    }
  }
  return 0;
}

bool KwsrRecognizer::KeepThresholdBase(const KwsrGraph& graph) {
  // The first graph's keywords stay the base for averaging; later graphs are turned away with
  // false, so the averages do not drift from grammar to grammar.
  if (has_threshold_base_) return false;
  threshold_base_ = graph.Keywords();
  has_threshold_base_ = true;
  return true;
}

void KwsrRecognizer::ApplyDefaultThresholds(KwsrGraph* graph,
                                            const KwsrRecognizerOptions& defaults) const {
  LogMessage("Warning", __func__, kSource, __LINE__)
      << "default p1 threshold: " << defaults.default_wuw_threshold1;
  LogMessage("Warning", __func__, kSource, __LINE__)
      << "default p2 threshold: " << defaults.default_wuw_threshold2;
  if (graph == nullptr) return;
  const std::string& type = defaults.decoder_type;
  if (type == "wfst") {
    // A first default closer to 0 than this counts as not given, and the averages of the base
    // keywords are used instead, if a base was kept.
    if (std::fabs(defaults.default_wuw_threshold1) >= 1.1920929e-7f) {
      LogMessage("Warning", __func__, kSource, __LINE__)
          << "set dynamic kws threshold p2: " << defaults.default_wuw_threshold2;
      // Both defaults are clamped before use. With a first default of -0.2, a keyword at 0 gets
      // -0.2, one at -0.4 keeps its value, and one at -3 is out of range and gets -0.15.
      graph->SetDefaultCeThreshold(defaults.default_wuw_threshold1,
                                   defaults.default_wuw_threshold2);
    } else if (has_threshold_base_) {
      // Fills in unset thresholds only. A base average of -0.3 with an offset of 0.05 gives them
      // -0.25, while keywords with a value keep it.
      graph->SetCeAndCCThreshByAvg(threshold_base_,
                                   defaults.wfst_opts.def_wuw_thresh1_by_avg_ofs,
                                   defaults.wfst_opts.def_wuw_thresh2_by_avg_ofs);
    }
  } else if (type == "ctc-win" || type == "ctc-prefix") {
    // Defaults of 0 still leave usable values: a keyword without thresholds then falls back to
    // 0.01 for the first and 1 for the second.
    graph->SetDefaultCtcThreshold(defaults.default_wuw_threshold1,
                                  defaults.default_wuw_threshold2);
    // An offset outside 0 to 1 second is ignored, and keywords that have their own offset keep it.
    graph->SetDefaultEndtimeOffset(defaults.default_endtime_offset);
  }
}

// ---- inspection -------------------------------------------------------------------------------

int KwsrRecognizer::FeatureDim() const { return front_end_ ? front_end_->FeatureDim() : -1; }

Decoder* KwsrRecognizer::FirstDecoder() {
  // Null has two causes: no set exists, or the first one has been unloaded or failed to load.
  return decoder_sets_.empty() ? nullptr : decoder_sets_[0]->decoder();
}

int KwsrRecognizer::CurFrame() {
  // A switched-off first set stops counting; the scored frames go on (and number the ring).
  if (!decoder_sets_.empty() && decoder_sets_[0]->usable()) {
    return decoder_sets_[0]->decoder()->CurFrame();
  }
  // Counts from zero like a frame index: 10 scored frames give 9, and before the first one the
  // result is -1.
  return frames_scored_ - 1;
}

float KwsrRecognizer::FrameShiftSec() {
  Decoder* d = FirstDecoder();
  // The decoder's value comes first, then the front end's setting in seconds. With neither
  // present, 0.01 is returned, so callers get a nonzero shift even before setup.
  if (d != nullptr) return d->GetFrameShiftSec();
  return front_end_ ? static_cast<float>(front_end_->FrameShiftInMs()) * 0.001f : 0.01f;
}

}  // namespace quor
