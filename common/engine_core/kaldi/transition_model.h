#ifndef COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H_
#define COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H_

#include <istream>
#include <ostream>
#include <vector>

#include "common/engine_core/kaldi/hmm_topology.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/kaldi/kaldi_vector.h"

namespace quor {
namespace kaldi {

// Numbers every transition of every context-dependent HMM state. A transition state
// (1-based) is one (phone, HMM state, pdf) triple; its transition identifiers (1-based, 0 is
// "no transition") are consecutive, in the order of the HMM state's transitions.
//
// Read once, then only queried; the queries may run on several threads. The queries on a
// transition state s or identifier t require 1 <= s <= NumTransitionStates() and
// 1 <= t <= NumTransitionIds() (internal invariants: a violation ends the process).
class TransitionModel {
 public:
  struct Triple {
    int32 phone;
    int32 hmm_state;
    int32 pdf;
    Triple() : phone(0), hmm_state(0), pdf(0) {}
    Triple(int32 p, int32 h, int32 d) : phone(p), hmm_state(h), pdf(d) {}
    bool operator<(const Triple& other) const {
      if (phone != other.phone) return phone < other.phone;
      if (hmm_state != other.hmm_state) return hmm_state < other.hmm_state;
      return pdf < other.pdf;
    }
    bool operator==(const Triple& other) const {
      return phone == other.phone && hmm_state == other.hmm_state && pdf == other.pdf;
    }
  };

  // Reads the binary or text form, derives the tables and checks them. Raises an error on
  // any failure (the object must not be used then).
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  const HmmTopology& GetTopo() const { return topo_; }
  int32 NumTransitionIds() const {
    return id2state_.empty() ? 0 : static_cast<int32>(id2state_.size()) - 1;
  }
  int32 NumTransitionStates() const { return static_cast<int32>(triples_.size()); }
  int32 NumTransitionIndices(int32 trans_state) const;
  // The largest phone of any triple, 0 when there are none.
  int32 NumPhones() const;

  int32 TransitionIdToTransitionState(int32 trans_id) const;
  int32 TransitionIdToTransitionIndex(int32 trans_id) const;
  int32 TransitionIdToPhone(int32 trans_id) const;
  int32 TransitionIdToHmmState(int32 trans_id) const;
  int32 TransitionIdToPdf(int32 trans_id) const;
  // Invariant: trans_index < NumTransitionIndices(trans_state).
  int32 PairToTransitionId(int32 trans_state, int32 trans_index) const;
  int32 TransitionStateToPhone(int32 trans_state) const;
  int32 TransitionStateToHmmState(int32 trans_state) const;
  int32 TransitionStateToPdf(int32 trans_state) const;
  // Raises "TransitionModel::TripleToTransitionState, triple not found. (incompatible tree and
  // model?)" when the triple is not in the model.
  int32 TripleToTransitionState(int32 phone, int32 hmm_state, int32 pdf) const;
  bool IsSelfLoop(int32 trans_id) const;
  // The identifier of the self-loop of the transition state, 0 when it has none.
  int32 SelfLoopOf(int32 trans_state) const;
  // Natural log; 0 <= trans_id <= NumTransitionIds().
  BaseFloat GetTransitionLogProb(int32 trans_id) const;
  // log(1 - self-loop probability), 0 without a self-loop.
  BaseFloat GetNonSelfLoopLogProb(int32 trans_state) const;

 private:
  // Validates the triples against the topology and returns the identifier count.
  int64_t CountTransitionIds() const;
  void ComputeDerived();
  void ComputeDerivedOfProbs();
  void Check() const;
  const HmmTopology::HmmState& StateOf(const Triple& triple) const;

  HmmTopology topo_;
  std::vector<Triple> triples_;  // transition state s is triples_[s - 1]
  std::vector<int32> state2id_;  // first identifier of each state; one extra at the end
  std::vector<int32> id2state_;  // transition state of each identifier; [0] is 0
  Vector<BaseFloat> log_probs_;  // per identifier; [0] belongs to no transition
  Vector<BaseFloat> non_self_loop_log_probs_;  // per transition state; [0] unused
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H_
