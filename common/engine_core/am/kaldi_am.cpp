/*
 * Reads a context-dependency tree and a transition model, derives two sizes from them, and answers
 * questions about phones, HMM states and transition ids from the pair. Reading must come first:
 * Tree() and Model() assert that their object exists, and the queries that need an object go
 * through them. GetHMM joins the two, with the tree giving the pdfs of a phone window and the
 * transition model turning these into transition ids. Output writes the same pair of marked files
 * that ReadBinary takes.
 */
#include "common/engine_core/am/kaldi_am.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/base/result_code.h"
#include "common/engine_core/kaldi/kaldi_error.h"
#include "common/engine_core/util/file_input.h"
#include "common/engine_core/util/file_output.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {

namespace {

constexpr char kSource[] = "am/kaldi_am";
constexpr char kLogFile[] = "common/engine_core/am/kaldi_am";

// Consumes the two-byte binary marker 0x00 'B'. A wrong byte is logged and reading goes on:
// such a file normally fails on its first token.
void SkipBinaryMarker(std::istream& is, const char* operation) {
  if (is.peek() != 0) {
    convsdk::logsdk::LogMessage("Error", operation, kLogFile, __LINE__)
        << "only support kaldi binary format";
  }
  // The byte is consumed even when it did not match, so the object's reader starts two bytes
  // further on either way.
  is.get();
  if (is.peek() != 'B') {
    convsdk::logsdk::LogMessage("Error", operation, kLogFile, __LINE__)
        << "only support kaldi binary format";
  }
  is.get();
}

// Must write the same two bytes, in the same order, as SkipBinaryMarker looks for, or files from
// Output would be reported when read back.
void WriteBinaryMarker(std::ostream& os) {
  os.put('\0');
  os.put('B');
}

// Ends the queries this model does not answer: the caller gets a std::runtime_error, not a default
// value.
[[noreturn]] void NotImplemented() { throw std::runtime_error("not implemented"); }

}  // namespace

KaldiAM::KaldiAM() = default;
KaldiAM::~KaldiAM() = default;

bool KaldiAM::IsValidKaldiAm(const char* base) {
  if (base == nullptr) return false;
  const std::string path(base);
  return convsdk::File::IsReadable((path + ".tree").c_str()) ||
         convsdk::File::IsReadable((path + ".mdl").c_str());
}

// Replaces any tree held before; the new object is already in place when its Read runs.
// ReadTransitionModel works the same way.
void KaldiAM::ReadContextDependency(std::istream& is) {
  SkipBinaryMarker(is, "ReadBinaryCtxDep");
  ctx_dep_.reset(new kaldi::ContextDependency());
  ctx_dep_->Read(is, true);
}

void KaldiAM::ReadTransitionModel(std::istream& is) {
  SkipBinaryMarker(is, "ReadBinaryTransModel");
  trans_model_.reset(new kaldi::TransitionModel());
  trans_model_->Read(is, true);
}

// Needs both objects, so it runs last in either ReadBinary. Phones are numbered from 1, hence the
// loop bounds. The longest topology entry decides max_states_: with entries of 4 and 6 states it
// is 6, and GetMaxEmittingState() then gives 5.
void KaldiAM::ComputeSizes() {
  const kaldi::HmmTopology& topo = trans_model_->GetTopo();
  int max_states = 0;
  for (int phone = 1; phone <= trans_model_->NumPhones(); ++phone) {
    max_states = std::max(max_states, static_cast<int>(topo.TopologyForPhone(phone).size()));
  }
  max_states_ = max_states;
  num_pdfs_ = ctx_dep_->NumPdfs();
}

// Each file has its own scope, so the tree's input object is gone before the transition model's is
// made.
void KaldiAM::ReadBinary(const char* base) {
  if (base == nullptr) throw std::runtime_error("KaldiAM::ReadBinary, no base path");
  const std::string path(base);
  {
    // A file that cannot be opened is logged by the file input and leaves a failed stream;
    // the read below then fails.
    FileInput tree((path + ".tree").c_str(), true, convsdk::limits::kMaxNetworkFileBytes,
                   "acoustic model");
    tree.Open();
    ReadContextDependency(tree.Stream());
    tree.Close();
  }
  {
    FileInput mdl((path + ".mdl").c_str(), true, convsdk::limits::kMaxNetworkFileBytes,
                  "acoustic model");
    mdl.Open();
    ReadTransitionModel(mdl.Stream());
    mdl.Close();
  }
  ComputeSizes();
}

// Both streams must stand at their binary marker; they stay the caller's and are not closed here.
void KaldiAM::ReadBinary(std::istream& tree, std::istream& mdl) {
  ReadContextDependency(tree);
  ReadTransitionModel(mdl);
  ComputeSizes();
}

namespace {

// Writes one model file through a binary file output: marker, then the object's binary form.
template <class Object>
void WriteModelFile(const std::string& path, const Object& object) {
  FileOutput out(path.c_str(), true);
  if (out.Open() == kOk) {
    WriteBinaryMarker(out.Stream());
    object.Write(out.Stream(), true);
    out.Close();
  }
  // Reached after Close and also when Open did not return kOk, so this one test of the stream
  // state decides for both cases whether to throw.
  if (out.Stream().fail()) throw std::runtime_error("KaldiAM::Output, cannot write " + path);
}

}  // namespace

void KaldiAM::Output(const char* base, bool) const {
  if (base == nullptr) throw std::runtime_error("KaldiAM::Output, no base path");
  // Both objects are fetched before a file is opened, so a model that was not read meets the
  // assertions before anything is written. The unnamed flag has no effect: the output is binary
  // for either value.
  const kaldi::ContextDependency& tree = Tree();
  const kaldi::TransitionModel& model = Model();
  const std::string path(base);
  WriteModelFile(path + ".tree", tree);
  WriteModelFile(path + ".mdl", model);
}

const kaldi::TransitionModel& KaldiAM::Model() const {
  QUOR_KALDI_ASSERT(trans_model_ != nullptr, kSource);
  return *trans_model_;
}

const kaldi::ContextDependency& KaldiAM::Tree() const {
  QUOR_KALDI_ASSERT(ctx_dep_ != nullptr, kSource);
  return *ctx_dep_;
}

// Builds the HMM of one phone window: the central phone picks the topology, the tree gives one pdf
// per pdf class, and the transition model gives the ids that leave each state. The states are
// collected in a local vector and swapped in at the end, so an exception on the way leaves the
// caller's hmm as it was.
void KaldiAM::GetHMM(const std::vector<unsigned short>& phones, PhysicalHmm& hmm) const {
  const kaldi::ContextDependency& tree = Tree();
  const kaldi::TransitionModel& model = Model();
  const std::vector<kaldi::int32> window(phones.begin(), phones.end());
  // The tree takes windows of exactly its own width, and the central phone is picked by position,
  // so a window of another length has no meaning here.
  if (static_cast<int>(window.size()) != tree.ContextWidth()) {
    QUOR_KALDI_ERR("GetHMM", kSource)
        << "Context size mismatch, ilabel-info [from context FST is " << window.size()
        << ", context-dependency object expects " << tree.ContextWidth();
  }
  // The tree reader guarantees 0 <= CentralPosition() < ContextWidth().
  const kaldi::int32 central = window[tree.CentralPosition()];
  // Only the central phone selects the topology; its neighbours influence just the pdfs. With
  // width 3 and central position 1, the window 5 9 7 uses the topology of phone 9.
  const kaldi::HmmTopology& topo = model.GetTopo();
  const kaldi::HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(central);
  const kaldi::int32 num_pdf_classes = topo.NumPdfClasses(central);
  // The tree is asked once per pdf class, not per state; states that share a class take the same
  // entry below.
  std::vector<kaldi::int32> pdfs(num_pdf_classes, -1);
  for (kaldi::int32 pdf_class = 0; pdf_class < num_pdf_classes; ++pdf_class) {
    if (!tree.Compute(window, pdf_class, &pdfs[pdf_class])) {
      std::ostringstream phones_text;
      for (kaldi::int32 phone : window) phones_text << phone << " ";
      QUOR_KALDI_ERR("GetHMM", kSource)
          << "GetHmmAsFst: context-dependency object could not produce "
          << "an answer: pdf-class = " << pdf_class << " ctx-window = " << phones_text.str()
          << ".  This probably points to either a coding error in some graph-building "
             "process, a mismatch of topology with context-dependency object, the wrong FST "
             "being passed on a command-line, or something of  that general nature.";
    }
  }
  std::vector<PhysicalHmm::HmmState> states(entry.size());
  for (size_t i = 0; i < entry.size(); ++i) {
    const kaldi::HmmTopology::HmmState& topo_state = entry[i];
    PhysicalHmm::HmmState& state = states[i];
    // A state without a pdf gets pdf_id -1 and a 0 for each outgoing transition, so its list keeps
    // the length of the topology's. The 0 cannot be mistaken for a real id, since those start at
    // 1.
    if (topo_state.pdf_class == kaldi::HmmTopology::kNoPdf) {
      state.pdf_id = -1;
      state.transition_ids.assign(topo_state.transitions.size(), 0);
      continue;
    }
    // Check() guarantees 0 <= pdf_class < NumPdfClasses().
    state.pdf_id = pdfs[topo_state.pdf_class];
    // The lookup needs phone, state index and pdf to occur together in the transition model, so
    // the tree and the model must belong to each other.
    const kaldi::int32 trans_state =
        model.TripleToTransitionState(central, static_cast<kaldi::int32>(i), state.pdf_id);
    // Ids are appended in topology order: transition_ids[k] belongs to topo_state.transitions[k].
    for (size_t k = 0; k < topo_state.transitions.size(); ++k) {
      state.transition_ids.push_back(
          model.PairToTransitionId(trans_state, static_cast<kaldi::int32>(k)));
    }
  }
  hmm.states.swap(states);
}

int KaldiAM::GetFeatDim() const { NotImplemented(); }

// Number of phones on one side of the centre for a symmetric window: width 3 gives 1, and width 1
// gives 0 by integer division.
int KaldiAM::ContextSize() const { return Tree().ContextWidth() / 2; }

int KaldiAM::CentralPhonePosition() const { return Tree().CentralPosition(); }

int KaldiAM::NumPhones() const { return Model().NumPhones(); }

// Goes from the transition id to its transition state and from there to that state's self-loop, so
// ids that share a transition state give the same answer.
int KaldiAM::SelfLoopOfSrcHmmState(int trans_id) const {
  return Model().SelfLoopOf(Model().TransitionIdToTransitionState(trans_id));
}

int KaldiAM::TransitionIdToPhone(int trans_id) const {
  return Model().TransitionIdToPhone(trans_id);
}

int KaldiAM::TransitionIdToPdfClass(int) const { NotImplemented(); }

int KaldiAM::TransitionIdToHmmState(int trans_id) const {
  return Model().TransitionIdToHmmState(trans_id);
}

int KaldiAM::TransitionIdToTransitionState(int trans_id) const {
  return Model().TransitionIdToTransitionState(trans_id);
}

int KaldiAM::TransitionIdToTransitionIndex(int trans_id) const {
  return Model().TransitionIdToTransitionIndex(trans_id);
}

int KaldiAM::TransitionIdToPdf(int trans_id) const {
  // Both bounds are checked, 1 <= t included.
  return Model().TransitionIdToPdf(trans_id);
}

bool KaldiAM::IsSelfLoop(int trans_id) const { return Model().IsSelfLoop(trans_id); }

bool KaldiAM::NotBackSkip(int) const { NotImplemented(); }

// True when the transition leads to the state numbered one higher. From state 1, a target of 2
// gives true, while the self-loop to 1 and a skip to 3 give false.
bool KaldiAM::IsLeftRight(int trans_id) const {
  const kaldi::TransitionModel& model = Model();
  const int phone = model.TransitionIdToPhone(trans_id);
  const int hmm_state = model.TransitionIdToHmmState(trans_id);
  const int index = model.TransitionIdToTransitionIndex(trans_id);
  const kaldi::HmmTopology::TopologyEntry& entry = model.GetTopo().TopologyForPhone(phone);
  return entry[hmm_state].transitions[index].first == hmm_state + 1;
}

int KaldiAM::NumTransitionIds() const { return Model().NumTransitionIds(); }

float KaldiAM::GetTransitionProb(int) const { NotImplemented(); }

float KaldiAM::GetTransitionLogProb(int trans_id) const {
  return Model().GetTransitionLogProb(trans_id);
}

}  // namespace quor
