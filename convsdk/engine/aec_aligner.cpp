/*
 * Puts a replaceable echo-cancelling backend behind AEC_Aligner. Create corrects the settings,
 * asks the installed factory for a backend, stores it in backend_ and starts it; the other calls
 * forward to that backend, or return a neutral value while there is none. The factory is shared by
 * the whole process and guarded by its own mutex, while backend_ belongs to one aligner. A
 * backend's worker calls back through backend_, so the pointer must be set before the worker
 * starts and must stay until it is joined.
 */
#include "convsdk/engine/aec_aligner.h"

#include <mutex>

#include "convsdk/utils/log.h"
#include "frontend_dsp/aec_frontend_aligner.h"

namespace {

constexpr const char* kTag = "AEC_ALIGNER";

// A function-local static is built on first use, so the lock also works when a factory is
// installed during static initialization elsewhere.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

AecAlignerBackendFactory& Factory() {
  // The signal-processing library's aligner unless a caller installs another.
  static AecAlignerBackendFactory factory = &MakeAecFrontendAligner;  // guarded by FactoryMutex()
  return factory;
}

std::unique_ptr<AecAlignerBackend> MakeBackend() {
  AecAlignerBackendFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  // Called without the lock: a factory may be slow or log.
  return factory ? factory() : nullptr;
}

}  // namespace

AecAlignerBackendFactory SetAecAlignerBackendFactory(AecAlignerBackendFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // The moved-from factory has an unspecified value until the next line assigns it. Both steps
  // happen under the lock, so MakeBackend never copies that in-between state.
  AecAlignerBackendFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

AEC_Aligner::AEC_Aligner() = default;

AEC_Aligner::~AEC_Aligner() { DropBackend(); }

void AEC_Aligner::DropBackend() {
  // The worker's callbacks reach the backend through backend_ until its destructor has joined
  // the worker, so the pointer changes only afterwards.
  if (!backend_) return;
  // unique_ptr::reset() would null its pointer before deleting. Deleting through get() keeps
  // backend_ readable during the join, and release() then forgets the pointer without a second
  // delete.
  delete backend_.get();
  (void)backend_.release();
}

int AEC_Aligner::Create(const aec_aligner_config* al, const fe_config* fe,
                        AecAlignerIndexCallback vad_cb, AecAlignerIndexCallback asr_cb,
                        AecAlignerIndexCallback vad_asr_cb, std::string in_dump_path,
                        std::string out_dump_path, void* user) {
  if (al == nullptr || fe == nullptr) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "Create without configuration.");
    return -1;
  }
  // Works on a copy, so the shortened delay below does not show in the caller's record.
  aec_aligner_config config = *al;
  // Bytes of 16-bit microphone audio for the tolerated delay, in 64 bits to avoid overflow. At
  // 16000 Hz, 5000 ms needs 160000 bytes; with a buffer of 144000 the delay is cut to 500 * 144000
  // / 16000 = 4500 ms, which fills it exactly. The rate test also protects the division.
  const int64_t needed =
      2LL * config.tolerate_delay_ms * static_cast<int64_t>(config.mic_sample_rate) / 1000;
  if (config.mic_sample_rate > 0 && needed > config.input_buffer_size) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "Tolerate Delay Larger than Input BUFFER!!!\n");
    config.tolerate_delay_ms =
        static_cast<int32_t>(500LL * config.input_buffer_size / config.mic_sample_rate);
  }
  // This case is only logged; both values go to the backend as they are.
  if (config.hardware_mic_delay_ms > config.tolerate_delay_ms) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "Mic Delay is Larger than tolerate delay!!!\n");
  }
  // The old worker is joined before a new one may call back.
  DropBackend();
  std::unique_ptr<AecAlignerBackend> backend = MakeBackend();
  if (!backend) {
    convsdk::logsdk::Log::e(kTag, __LINE__,
                            "no echo-cancelling front end is available in this build.");
    return kAecAlignerUnavailable;
  }
  // Stored before its worker starts: the worker's callbacks come back through backend_.
  backend_ = std::move(backend);
  const int r =
      backend_->Create(config, *fe, vad_cb, asr_cb, vad_asr_cb, in_dump_path, out_dump_path, user);
  // After a failed start the aligner behaves as it did before any Create.
  if (r != 0) DropBackend();
  return r;
}

int AEC_Aligner::UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                             int mic_len, int ref_len) {
  if (!backend_) return 0;
  return backend_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_len, ref_len);
}

size_t AEC_Aligner::ReferenceRoom() { return backend_ ? backend_->ReferenceRoom() : SIZE_MAX; }

AecAlignerBuffer AEC_Aligner::GetAudioForVADFromBuffer(int index) {
  return backend_ ? backend_->GetAudioForVADFromBuffer(index) : AecAlignerBuffer{nullptr, 0};
}

AecAlignerBuffer AEC_Aligner::GetAudioForASRFromBuffer(int index) {
  return backend_ ? backend_->GetAudioForASRFromBuffer(index) : AecAlignerBuffer{nullptr, 0};
}

AecAlignerBuffer AEC_Aligner::GetAudioForVadAndASRFromBuffer(int index) {
  return backend_ ? backend_->GetAudioForVadAndASRFromBuffer(index) : AecAlignerBuffer{nullptr, 0};
}

int AEC_Aligner::AECAlignApplyScale(int scale) {
  // The missing backend is tested first, so -1 is returned even for a scale below 1.
  if (!backend_) return -1;
  if (scale < 1) return -2;
  return backend_->AECAlignApplyScale(scale);
}

void AEC_Aligner::ExternalPlayerStart() {
  if (backend_) backend_->ExternalPlayerStart();
}

void AEC_Aligner::ExternalPlayerEnd() {
  if (backend_) backend_->ExternalPlayerEnd();
}

void AEC_Aligner::Reset() {
  if (backend_) backend_->Reset();
}

void AEC_Aligner::UpdateDebugSaveInAec(std::string old_in, std::string old_out, std::string new_in,
                                       std::string new_out) {
  if (backend_) backend_->UpdateDebugSaveInAec(old_in, old_out, new_in, new_out);
}
