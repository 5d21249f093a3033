/*
 * Turns queued mel frames into cepstra with one matrix product per batch, then scales each
 * coefficient. Init builds the matrix and the gains from the input dimension, the options and the
 * energy switch, so all three must be settled before it runs. Process applies them and passes the
 * columns on in order.
 */
#include "common/engine_core/fe/filterbank2mfcc.h"

#include <cmath>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/fe_log.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/fe/filterbank2mfcc";
}  // namespace

Filterbank2Mfcc::Filterbank2Mfcc(ParseOptions* po, const std::string& name)
    : FrontendComponentInterface(po, name) {
  if (po != nullptr) {
    po->Register(name + "::num-ceps", &num_ceps_,
                 "Number of cepstra in MFCC computation (including C0)");
    po->Register(name + "::cepstral-lifter", &cepstral_lifter_,
                 "Constant that controls scaling of MFCCs");
  }
}

void Filterbank2Mfcc::Init() {
  FrontendComponentInterface::Init();
  // With 24 inputs and the energy switch on, m is 23 and row 23 holds the energy.
  const int m = input_dim_ - (use_energy_ ? 1 : 0);  // mel values
  if (m < 1 || num_ceps_ < 1 || num_ceps_ > m) {
    FE_LOG("Error") << "num-ceps " << num_ceps_ << " must be in 1.." << m
                    << " (the number of mel values)";
    output_dim_ = 0;
    SetConfigError();
    return;
  }
  output_dim_ = num_ceps_;
  SizeOutputFrame();
  result_.Resize(static_cast<unsigned long>(num_ceps_), kQueueFrames);
  transform_.Resize(static_cast<unsigned long>(input_dim_), static_cast<unsigned long>(num_ceps_));
  transform_.SetZero();
  const double norm0 = std::sqrt(1.0 / m), norm = std::sqrt(2.0 / m);
  for (int k = 0; k < num_ceps_; ++k) {
    if (k == 0 && use_energy_) {
      // The single 1 copies the energy through the product; the other columns keep the zero of
      // SetZero in that row.
      transform_(static_cast<unsigned long>(m), 0) = 1.0f;  // c0 is the log energy
      continue;
    }
    for (int n = 0; n < m; ++n) {
      const double v = k == 0 ? norm0 : norm * std::cos(M_PI * k * (n + 0.5) / m);
      transform_(static_cast<unsigned long>(n), static_cast<unsigned long>(k)) =
          static_cast<float>(v);
    }
  }
  lifter_.assign(static_cast<size_t>(num_ceps_), 1.0f);
  if (cepstral_lifter_ != 0.0f) {
    const double q = cepstral_lifter_;
    for (int i = 0; i < num_ceps_; ++i) {
      // With q = 22 the gain is 1 at i = 0 and 12 at i = 11; q = 0 would divide by zero, so it
      // leaves all gains at 1.
      lifter_[i] = static_cast<float>(1.0 + 0.5 * q * std::sin(M_PI * i / q));
    }
  }
}

bool Filterbank2Mfcc::Process() {
  if (!usable_ || input_queues_.empty()) return false;
  auto& q = input_queues_[0];
  // This copies the frames without removing them; each leaves the queue after its send succeeds,
  // so a refused one is recomputed on the next call.
  const unsigned long frames = q.GetNFrames(q.Count(), batch_);
  if (frames == 0) return true;
  result_.Resize(static_cast<unsigned long>(num_ceps_), frames);
  result_.ScalePlusMatTMat(0.0f, transform_, batch_);
  for (unsigned long f = 0; f < frames; ++f) {
    float* col = result_.Col(f);
    for (int i = 0; i < num_ceps_; ++i) col[i] *= lifter_[i];
    if (!SendOneFrameToSucceedingComponents(col)) return false;
    DropOldest(q, 1);
  }
  return true;
}

}  // namespace quor
