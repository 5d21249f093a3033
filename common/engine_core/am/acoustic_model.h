#ifndef COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_H_
#define COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace quor {

// The HMM of one phone in context: one entry per state of the central phone's topology, the
// last one the non-emitting final state.
class PhysicalHmm {
 public:
  struct HmmState {
    int32_t pdf_id = -1;  // -1 for a non-emitting state
    // One per outgoing transition of the topology state, in the topology's order; 0 for every
    // transition of a non-emitting state; empty for the final state.
    std::vector<int32_t> transition_ids;
  };
  std::vector<HmmState> states;
};

// What the keyword spotter asks of an acoustic model: the HMM of a phone in context, and the
// meaning of each transition identifier t (1 <= t <= NumTransitionIds(); a query outside that
// range ends the process, GetTransitionLogProb also takes 0). Read once by its maker, then only
// queried; queries may run on several threads.
class AcousticModel {
 public:
  virtual ~AcousticModel() = default;

  // Replaces `hmm` with the HMM of the central phone of `phones` (ContextWidth() phones).
  // Throws std::runtime_error (after printing the error) for a window of the wrong length, a
  // phone without a topology or a window the model cannot answer; `hmm` is unchanged then.
  virtual void GetHMM(const std::vector<unsigned short>& phones, PhysicalHmm& hmm) const = 0;
  // Not provided: throws std::runtime_error "not implemented".
  virtual int GetFeatDim() const = 0;
  // Read `<base>.tree` then `<base>.mdl`, or the same from two streams. Throws
  // std::runtime_error on any failure (the model must not be used then).
  virtual void ReadBinary(const char* base) = 0;
  virtual void ReadBinary(std::istream& tree, std::istream& mdl) = 0;
  // Writes `<base>.tree` and `<base>.mdl`, always in the binary form (`binary` is ignored),
  // creating missing folders on the way. Throws std::runtime_error when a file cannot be
  // written.
  virtual void Output(const char* base, bool binary) const = 0;
  // Context width / 2 (1 for triphones).
  virtual int ContextSize() const = 0;
  virtual int CentralPhonePosition() const = 0;
  virtual int NumPdfs() const = 0;
  virtual int NumPhones() const = 0;
  // The self-loop identifier of the HMM state that t leaves, 0 when it has none.
  virtual int SelfLoopOfSrcHmmState(int trans_id) const = 0;
  virtual int TransitionIdToPhone(int trans_id) const = 0;
  // Not provided: throws std::runtime_error "not implemented".
  virtual int TransitionIdToPdfClass(int trans_id) const = 0;
  virtual int TransitionIdToHmmState(int trans_id) const = 0;
  virtual int TransitionIdToTransitionState(int trans_id) const = 0;
  virtual int TransitionIdToTransitionIndex(int trans_id) const = 0;
  virtual int TransitionIdToPdf(int trans_id) const = 0;
  virtual bool IsSelfLoop(int trans_id) const = 0;
  // Not provided: throws std::runtime_error "not implemented".
  virtual bool NotBackSkip(int trans_id) const = 0;
  // True when t goes from HMM state h to h + 1.
  virtual bool IsLeftRight(int trans_id) const = 0;
  virtual int NumTransitionIds() const = 0;
  // Not provided: throws std::runtime_error "not implemented".
  virtual float GetTransitionProb(int trans_id) const = 0;
  // Natural log of the transition's probability.
  virtual float GetTransitionLogProb(int trans_id) const = 0;
  // The most emitting states of any phone (the final state excluded).
  virtual int GetMaxEmittingState() const = 0;
};

class AcousticModelMaker {
 public:
  // The model of `<base>.tree` and `<base>.mdl`. Null, with nothing printed, when neither file
  // is readable; null after the read error on standard error when reading fails.
  static std::unique_ptr<AcousticModel> MakeFromBinaryFile(const std::string& base);
  // The same from two streams (e.g. model-pack members); null after the error on failure.
  static std::unique_ptr<AcousticModel> MakeFromBinaryFile(std::istream& tree, std::istream& mdl);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_H_
