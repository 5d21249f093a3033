#ifndef COMMON_ENGINE_CORE_AM_KALDI_AM_H_
#define COMMON_ENGINE_CORE_AM_KALDI_AM_H_

#include <istream>
#include <memory>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/kaldi/context_dep.h"
#include "common/engine_core/kaldi/transition_model.h"

namespace quor {

// An acoustic model answered from a Kaldi context-dependency tree and transition model. The
// files (or streams) begin with the binary marker 0x00 'B', then the object's binary form.
class KaldiAM : public AcousticModel {
 public:
  KaldiAM();
  ~KaldiAM() override;
  KaldiAM(const KaldiAM&) = delete;
  KaldiAM& operator=(const KaldiAM&) = delete;

  void GetHMM(const std::vector<unsigned short>& phones, PhysicalHmm& hmm) const override;
  int GetFeatDim() const override;
  void ReadBinary(const char* base) override;
  void ReadBinary(std::istream& tree, std::istream& mdl) override;
  void Output(const char* base, bool binary) const override;
  int ContextSize() const override;
  int CentralPhonePosition() const override;
  int NumPdfs() const override { return num_pdfs_; }
  int NumPhones() const override;
  int SelfLoopOfSrcHmmState(int trans_id) const override;
  int TransitionIdToPhone(int trans_id) const override;
  int TransitionIdToPdfClass(int trans_id) const override;
  int TransitionIdToHmmState(int trans_id) const override;
  int TransitionIdToTransitionState(int trans_id) const override;
  int TransitionIdToTransitionIndex(int trans_id) const override;
  int TransitionIdToPdf(int trans_id) const override;
  bool IsSelfLoop(int trans_id) const override;
  bool NotBackSkip(int trans_id) const override;
  bool IsLeftRight(int trans_id) const override;
  int NumTransitionIds() const override;
  float GetTransitionProb(int trans_id) const override;
  float GetTransitionLogProb(int trans_id) const override;
  int GetMaxEmittingState() const override { return max_states_ - 1; }

  // True when `<base>.tree` or `<base>.mdl` is readable.
  static bool IsValidKaldiAm(const char* base);

 private:
  void ReadContextDependency(std::istream& is);
  void ReadTransitionModel(std::istream& is);
  void ComputeSizes();
  const kaldi::TransitionModel& Model() const;
  const kaldi::ContextDependency& Tree() const;

  std::unique_ptr<kaldi::TransitionModel> trans_model_;  // null before reading
  std::unique_ptr<kaldi::ContextDependency> ctx_dep_;    // null before reading
  int max_states_ = 0;  // most states of any phone's topology entry
  int num_pdfs_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_KALDI_AM_H_
