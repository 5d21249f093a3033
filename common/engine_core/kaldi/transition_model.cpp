/*
 * Loads a transition model from a stream, derives lookup tables that number its transitions, and
 * answers queries from them. Read takes the topology and the triples first, because together they
 * fix how many identifiers exist, and only then the log-probabilities, one per identifier plus
 * slot 0. The two tables state2id_ and id2state_ are inverse views of the same numbering, and
 * nearly every query is an index into one of them followed by a look at a triple. The derived
 * tables are not written out; Write emits the source data and Read rebuilds the rest.
 */
#include "common/engine_core/kaldi/transition_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/transition-model";

}  // namespace

void TransitionModel::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<TransitionModel>");
  topo_.Read(is, binary);
  ExpectToken(is, binary, "<Triples>");
  int32 size = 0;
  ReadBasicType(is, binary, &size);
  // Three binary ints take 15 bytes; three numbers in text at least 6 characters.
  CheckReadCount(is, size, binary ? 15 : 6, "TransitionModel::Read(), triples", "Read", kSource);
  triples_.clear();
  triples_.resize(size);
  for (Triple& triple : triples_) {
    ReadBasicType(is, binary, &triple.phone);
    ReadBasicType(is, binary, &triple.hmm_state);
    ReadBasicType(is, binary, &triple.pdf);
  }
  ExpectToken(is, binary, "</Triples>");
  // The log-probabilities that follow must be able to hold every identifier before the
  // tables are sized by them.
  const int64_t num_ids = CountTransitionIds();
  // The bound leaves room for num_ids + 1, which is both the length of the log-probability vector
  // and the last value that cur reaches in ComputeDerived, so both fit in int32.
  if (num_ids >= std::numeric_limits<int32>::max()) {
    QUOR_KALDI_ERR("Read", kSource)
        << "TransitionModel::Read(), too many transition ids: " << num_ids;
  }
  CheckReadCount(is, num_ids + 1, binary ? 4 : 2, "TransitionModel::Read(), transition ids", "Read",
                 kSource);
  // Must run before the size test below, since NumTransitionIds() is taken from the length of
  // id2state_.
  ComputeDerived();
  ExpectToken(is, binary, "<LogProbs>");
  log_probs_.Read(is, binary);
  // Slot 0 takes a value too: 5 identifiers need 6 log-probabilities.
  if (log_probs_.Dim() != NumTransitionIds() + 1) {
    QUOR_KALDI_ERR("Read", kSource)
        << "TransitionModel::Read(), " << log_probs_.Dim() << " log-probs for "
        << NumTransitionIds() << " transition ids (expected " << NumTransitionIds() + 1 << ").";
  }
  ExpectToken(is, binary, "</LogProbs>");
  ExpectToken(is, binary, "</TransitionModel>");
  // Indexes log_probs_ by identifier, so it has to wait until the dimension has been compared.
  ComputeDerivedOfProbs();
  Check();
}

// Sums in 64 bits so that the caller can compare the total with the int32 limit before anything is
// narrowed. The state check made here is what later lets StateOf index the topology entry without
// one.
int64_t TransitionModel::CountTransitionIds() const {
  int64_t count = 0;
  for (const Triple& triple : triples_) {
    const HmmTopology::TopologyEntry& entry = topo_.TopologyForPhone(triple.phone);
    if (triple.hmm_state < 0 || static_cast<size_t>(triple.hmm_state) >= entry.size()) {
      QUOR_KALDI_ERR("Read", kSource)
          << "TransitionModel::Read(), triple (" << triple.phone << ", " << triple.hmm_state << ", "
          << triple.pdf << ") names HMM state " << triple.hmm_state
          << ", which the topology entry of phone " << triple.phone << " does not have.";
    }
    count += static_cast<int64_t>(entry[triple.hmm_state].transitions.size());
  }
  return count;
}

// Lays the identifiers out back to back, state after state. Two triples whose HMM states have 2
// and 3 transitions give state2id_ = {0, 1, 3, 6} and id2state_ = {0, 1, 1, 2, 2, 2}.
void TransitionModel::ComputeDerived() {
  const size_t num_states = triples_.size();
  state2id_.assign(num_states + 2, 0);
  int32 cur = 1;
  // Runs one step past the last state to store an end marker, so that state2id_[s + 1] exists for
  // the last state as well.
  for (size_t s = 1; s <= num_states + 1; ++s) {
    state2id_[s] = cur;
    if (s <= num_states) cur += static_cast<int32>(StateOf(triples_[s - 1]).transitions.size());
  }
  // Here cur is one more than the last identifier, which is the size needed when slot 0 is kept
  // for "no transition".
  id2state_.assign(static_cast<size_t>(cur), 0);
  for (size_t s = 1; s <= num_states; ++s) {
    for (int32 t = state2id_[s]; t < state2id_[s + 1]; ++t) id2state_[t] = static_cast<int32>(s);
  }
}

// Stores the log of the probability of leaving each state. A self-loop probability of 0.75 gives
// log(0.25), about -1.386.
void TransitionModel::ComputeDerivedOfProbs() {
  non_self_loop_log_probs_.Resize(NumTransitionStates() + 1);
  for (int32 s = 1; s <= NumTransitionStates(); ++s) {
    const int32 self_loop = SelfLoopOf(s);
    if (self_loop == 0) continue;  // stays 0
    BaseFloat non_self_loop = 1.0f - std::exp(log_probs_(self_loop));
    // A self-loop probability of 1 would lead to log(0), minus infinity; the floor gives about
    // -23.03 instead. A positive log-probability also ends up here, and Check rejects it
    // afterwards.
    if (non_self_loop <= 0) {
      QUOR_KALDI_WARN("ComputeDerivedOfProbs", kSource)
          << "ComputeDerivedOfProbs(): non-self-loop prob is " << non_self_loop;
      non_self_loop = 1.0e-10f;
    }
    non_self_loop_log_probs_(s) = std::log(non_self_loop);
  }
}

void TransitionModel::Check() const {
  if (NumTransitionIds() == 0 || NumTransitionStates() == 0) {
    QUOR_KALDI_ERR("Check", kSource) << "TransitionModel::Check(), the model has no transitions.";
  }
  // Strict ascending order is what the binary search in TripleToTransitionState depends on. Equal
  // neighbours fail as well, because one triple would then stand for two transition states.
  for (size_t s = 1; s < triples_.size(); ++s) {
    if (!(triples_[s - 1] < triples_[s])) {
      QUOR_KALDI_ERR("Check", kSource)
          << "TransitionModel::Check(), triples are not sorted and unique at transition state "
          << s + 1 << ".";
    }
  }
  // Takes each identifier to its state and index and back again, then looks its triple up by
  // value, so the tables and the search must agree.
  for (int32 t = 1; t <= NumTransitionIds(); ++t) {
    const int32 s = id2state_[t];
    const int32 index = t - state2id_[s];
    // The range tests come first: NumTransitionIndices and PairToTransitionId assert on a bad
    // argument and would end the process instead of letting the error below be raised.
    const bool consistent = s >= 1 && s <= NumTransitionStates() && index >= 0 &&
                            index < NumTransitionIndices(s) && PairToTransitionId(s, index) == t;
    if (!consistent) {
      QUOR_KALDI_ERR("Check", kSource)
          << "TransitionModel::Check(), inconsistent tables at transition id " << t << ".";
    }
    const Triple& triple = triples_[s - 1];
    if (TripleToTransitionState(triple.phone, triple.hmm_state, triple.pdf) != s) {
      QUOR_KALDI_ERR("Check", kSource)
          << "TransitionModel::Check(), transition state " << s << " is not found again.";
    }
    if (log_probs_(t) > 0) {
      QUOR_KALDI_ERR("Check", kSource) << "TransitionModel::Check(), positive log-probability "
                                       << log_probs_(t) << " for transition id " << t << ".";
    }
  }
}

// No bounds check here: hmm_state must already have passed CountTransitionIds. The reference
// points into topo_ and lives as long as that topology is unchanged.
const HmmTopology::HmmState& TransitionModel::StateOf(const Triple& triple) const {
  return topo_.TopologyForPhone(triple.phone)[triple.hmm_state];
}

int32 TransitionModel::NumTransitionIndices(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  return state2id_[trans_state + 1] - state2id_[trans_state];
}

// Scans all triples on each call, so keep the result when it is needed in a loop.
int32 TransitionModel::NumPhones() const {
  int32 max_phone = 0;
  for (const Triple& triple : triples_) max_phone = std::max(max_phone, triple.phone);
  return max_phone;
}

int32 TransitionModel::TransitionIdToTransitionState(int32 trans_id) const {
  // The cast turns a negative identifier into a huge value, so the upper bound rejects it too.
  // Zero needs its own test, because it maps to state 0, which has no triple.
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  return id2state_[trans_id];
}

int32 TransitionModel::TransitionIdToTransitionIndex(int32 trans_id) const {
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  // With state2id_ = {0, 1, 3, 6}, identifier 4 belongs to state 2, which starts at 3, so its
  // index is 1.
  return trans_id - state2id_[id2state_[trans_id]];
}

int32 TransitionModel::TransitionIdToPhone(int32 trans_id) const {
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  // States count from 1 and the vector from 0, hence the - 1.
  return triples_[id2state_[trans_id] - 1].phone;
}

int32 TransitionModel::TransitionIdToHmmState(int32 trans_id) const {
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  return triples_[id2state_[trans_id] - 1].hmm_state;
}

int32 TransitionModel::TransitionIdToPdf(int32 trans_id) const {
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  return triples_[id2state_[trans_id] - 1].pdf;
}

// Inverse of TransitionIdToTransitionState and TransitionIdToTransitionIndex: state 2 starting at
// 3 with index 1 gives identifier 4.
int32 TransitionModel::PairToTransitionId(int32 trans_state, int32 trans_index) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  QUOR_KALDI_ASSERT(trans_index >= 0 && trans_index < NumTransitionIndices(trans_state), kSource);
  return state2id_[trans_state] + trans_index;
}

int32 TransitionModel::TransitionStateToPhone(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  return triples_[trans_state - 1].phone;
}

int32 TransitionModel::TransitionStateToHmmState(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  return triples_[trans_state - 1].hmm_state;
}

int32 TransitionModel::TransitionStateToPdf(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  return triples_[trans_state - 1].pdf;
}

int32 TransitionModel::TripleToTransitionState(int32 phone, int32 hmm_state, int32 pdf) const {
  const Triple triple(phone, hmm_state, pdf);
  const auto it = std::lower_bound(triples_.begin(), triples_.end(), triple);
  // lower_bound returns the first triple not less than the wanted one, which may be a different,
  // larger triple, so equality has to be tested as well.
  if (it == triples_.end() || !(*it == triple)) {
    QUOR_KALDI_ERR("TripleToTransitionState", kSource)
        << "TransitionModel::TripleToTransitionState, triple not found."
        << " (incompatible tree and model?)";
  }
  return static_cast<int32>(it - triples_.begin()) + 1;
}

// A transition is a self-loop when its destination, the first member of the pair, is the HMM state
// that it leaves.
bool TransitionModel::IsSelfLoop(int32 trans_id) const {
  QUOR_KALDI_ASSERT(trans_id != 0 && static_cast<size_t>(trans_id) < id2state_.size(), kSource);
  const int32 s = id2state_[trans_id];
  const int32 index = trans_id - state2id_[s];
  const Triple& triple = triples_[s - 1];
  const HmmTopology::HmmState& state = StateOf(triple);
  return static_cast<size_t>(index) < state.transitions.size() &&
         state.transitions[index].first == triple.hmm_state;
}

// Returns the first transition that leads back to its own state. Zero can mean "none" because
// identifiers start at 1.
int32 TransitionModel::SelfLoopOf(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  const Triple& triple = triples_[trans_state - 1];
  const HmmTopology::HmmState& state = StateOf(triple);
  for (size_t i = 0; i < state.transitions.size(); ++i) {
    if (state.transitions[i].first == triple.hmm_state) {
      return PairToTransitionId(trans_state, static_cast<int32>(i));
    }
  }
  return 0;
}

BaseFloat TransitionModel::GetTransitionLogProb(int32 trans_id) const {
  // Unlike the other identifier queries this one accepts 0, and returns whatever value the model
  // holds in that slot.
  QUOR_KALDI_ASSERT(trans_id >= 0 && trans_id < log_probs_.Dim(), kSource);
  return log_probs_(trans_id);
}

BaseFloat TransitionModel::GetNonSelfLoopLogProb(int32 trans_state) const {
  QUOR_KALDI_ASSERT(trans_state >= 1 && static_cast<size_t>(trans_state) <= triples_.size(),
                    kSource);
  return non_self_loop_log_probs_(trans_state);
}

// Tokens and fields must keep the order in which Read expects them. The line breaks are added to
// the text form only.
void TransitionModel::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<TransitionModel>");
  if (!binary) os << "\n";
  topo_.Write(os, binary);
  WriteToken(os, binary, "<Triples>");
  WriteBasicType<int32>(os, binary, static_cast<int32>(triples_.size()));
  if (!binary) os << "\n";
  for (const Triple& triple : triples_) {
    WriteBasicType<int32>(os, binary, triple.phone);
    WriteBasicType<int32>(os, binary, triple.hmm_state);
    WriteBasicType<int32>(os, binary, triple.pdf);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "</Triples>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<LogProbs>");
  if (!binary) os << "\n";
  log_probs_.Write(os, binary);
  WriteToken(os, binary, "</LogProbs>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "</TransitionModel>");
  if (!binary) os << "\n";
}

}  // namespace kaldi
}  // namespace quor
