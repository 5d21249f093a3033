#include "convsdk/engine/audio_engine.h"

#include "convsdk/engine/conv_engine.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "AudioEngine";
}  // namespace

AudioEngine::AudioEngine(ConvEngine* engine) : conv_engine_(engine) {
  if (engine != nullptr) owner_id_ = engine->GetOwnerId();
}

AudioEngine::~AudioEngine() = default;

int AudioEngine::HandleMessage(EasyMessage& msg) {
  (void)msg;
  return 0;
}

int AudioEngine::Initialize(const ConvEngineListener& listener) {
  (void)listener;
  std::lock_guard<std::mutex> lock(api_mutex_);
  logsdk::Log::i(kTag, __LINE__, "[%p] Initialize -->>", owner_id_);
  return 0;
}

int AudioEngine::Uninitialize() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  return 0;
}

int AudioEngine::Reinitialize(const ConvEngineListener& listener) {
  (void)Uninitialize();
  return Initialize(listener);
}

int AudioEngine::Start() { return 0; }
int AudioEngine::Stop() { return 0; }
int AudioEngine::Cancel() { return 0; }

int AudioEngine::UpdateAudioData(const uint8_t* mic, int mic_len, uint64_t mic_ts,
                                 const uint8_t* ref, int ref_len, uint64_t ref_ts,
                                 EngineWorkType type) {
  (void)mic_ts;
  (void)ref_ts;
  (void)type;
  std::lock_guard<std::mutex> lock(api_mutex_);
  if ((mic == nullptr && ref == nullptr) || (mic_len == 0 && ref_len == 0)) {
    logsdk::Log::w(kTag, __LINE__, "[%p] invalid data into UpdateAudioData", owner_id_);
  }
  return 0;
}

int AudioEngine::PushDataToQSP(uint8_t* data, int len) {
  (void)data;
  (void)len;
  return 0;
}
int AudioEngine::PushDataToVAD(uint8_t* data, int len) {
  (void)data;
  (void)len;
  return 0;
}
int AudioEngine::PushDataToKWS(uint8_t* data, int len) {
  (void)data;
  (void)len;
  return 0;
}
int AudioEngine::AecReset(bool force) {
  (void)force;
  return 0;
}
int AudioEngine::AecApplyScale() { return 0; }
void AudioEngine::UpdateSessionIdForDebug(std::string id) { (void)id; }
int AudioEngine::VadRestart(bool force) {
  (void)force;
  return 0;
}
int AudioEngine::StopVad() { return 0; }
int AudioEngine::StartKws() { return 0; }
int AudioEngine::StopKws() { return 0; }
std::string AudioEngine::GetKeywords() { return std::string(); }
int AudioEngine::SetKeywords(std::string text) {
  (void)text;
  return 0;
}
int AudioEngine::HandleAecCmdPlayerStart(EasyMessage& msg) {
  (void)msg;
  return 0;
}
int AudioEngine::HandleAecCmdPlayerStop(EasyMessage& msg) {
  (void)msg;
  return 0;
}

}  // namespace convsdk
