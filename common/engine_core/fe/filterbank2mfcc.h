#ifndef COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H_
#define COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H_

#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_component.h"

namespace quor {

// Cepstra of log mel energies: the orthonormal DCT (Kaldi's), with c0 replaced by the log
// energy when the energy switch is on (the energy is then the last input value), and the
// cepstral lifter. Options "Filterbank2Mfcc::num-ceps" (1 .. number of mel values) and
// "Filterbank2Mfcc::cepstral-lifter". All queued frames are transformed with one product.
class Filterbank2Mfcc : public FrontendComponentInterface {
 public:
  Filterbank2Mfcc(ParseOptions* po, const std::string& name);

  void Init() override;
  bool Process() override;

  void SetEnergy(bool on) { use_energy_ = on; }
  bool Energy() const { return use_energy_; }
  int NumCeps() const { return num_ceps_; }
  float CepstralLifter() const { return cepstral_lifter_; }

 private:
  int num_ceps_ = 13;
  float cepstral_lifter_ = 22.0f;
  bool use_energy_ = false;
  ynnFloatRuntimeMatrix transform_;  // input dimension x num_ceps
  std::vector<float> lifter_;
  ynnFloatRuntimeMatrix batch_;   // input dimension x frames
  ynnFloatRuntimeMatrix result_;  // num_ceps x frames
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H_
