/*
 * Brings the audio components up and down as the configuration asks, runs their rounds when the
 * dialog policy allows it, and passes microphone and reference audio to the echo canceller
 * adapter. Public operations pack their arguments into an EasyMessage and call a component
 * handler, which takes its own component lock. Processed audio leaves through the output table
 * filled in HandleAecCmdCreate and returns through the PushDataTo* sinks. Initialize has to
 * succeed before audio is fed, since a missing adapter makes updates and resets fail with
 * kAudioEngineNoAec.
 */
#include "convsdk/engine/audio_engine.h"

#include "convsdk/engine/aec_routing.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioEngine";
// Milliseconds, passed to the adapter's Create as its tolerate_delay_ms.
constexpr int kToleratedDelayMs = 200;

const char* Bool(bool value) { return value ? "true" : "false"; }
const char* Enable(bool value) { return value ? "enable" : "disable"; }

}  // namespace

// A null engine is accepted: the owner id stays null, and Initialize then returns kUninitialized.
AudioEngine::AudioEngine(ConvEngine* engine) : conv_engine_(engine) {
  if (engine != nullptr) owner_id_ = engine->GetOwnerId();
}

AudioEngine::~AudioEngine() {
  // No locks: nobody else reaches this object any more. The adapter goes first, so that no
  // worker feeds the detector or spotter while they are destroyed.
  aec_.reset();
  if (vad_ != nullptr) {
    // The result is released through the detector, so this has to come before Destroy.
    if (vad_result_ != nullptr) vad_->VadResultRelease(&vad_result_);
    Vad::Destroy(&vad_);
  }
  if (kws_ != nullptr) vkssdk::Kws::Destroy(&kws_);
}

int AudioEngine::HandleMessage(EasyMessage& msg) {
  (void)msg;
  return 0;
}

// Like HasKws and HasAec, a snapshot: the component may be gone once the lock is released.
bool AudioEngine::HasVad() {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  return vad_ != nullptr;
}

bool AudioEngine::HasKws() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  return kws_ != nullptr;
}

bool AudioEngine::HasAec() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  return aec_ != nullptr;
}

// Order: ring check, detector, spotter, echo canceller. The first failure returns at once and
// undoes nothing made before it; those components stay until Uninitialize or the destructor.
int AudioEngine::Initialize(const ConvEngineListener& listener) {
  (void)listener;  // the host side is reached through the engine
  std::lock_guard<std::mutex> lock(api_mutex_);
  logsdk::Log::i(kTag, __LINE__, "[%p] Initialize -->>", owner_id_);
  if (conv_engine_ == nullptr) return kUninitialized;
  // Without ring storage the audio path cannot run: report it instead of a silent success.
  if (std::shared_ptr<AudioProcessHandler> handler = conv_engine_->GetAudioProcessHandler()) {
    const int rings = handler->GetInitResult();
    if (rings != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] audio rings are not initialised (%d).", owner_id_,
                     rings);
      return rings;
    }
  }
  ConvConfig& config = conv_engine_->GetConvConfig();
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();

  const bool vad = config.GetEnableVadModule();
  const bool external_vad = config.GetEnableExternalVadModule();
  if (vad && !external_vad) {
    logsdk::Log::d(kTag, __LINE__, "[%p] %s VAD and %s external-VAD, will create local VAD.",
                   owner_id_, Enable(vad), Enable(external_vad));
    EasyMessage msg;
    const int ret = HandleVadCmdCreate(msg);
    if (ret != 0) return ret;
    // Set only after a successful local creation. With an external detector the flag is left as it
    // was, and AecToVadCallback drops frames while it is false.
    if (policy) policy->vad_ready.store(true);
  } else {
    logsdk::Log::d(kTag, __LINE__, "[%p] %s VAD and %s external-VAD, will not create local VAD.",
                   owner_id_, Enable(vad), Enable(external_vad));
  }

  const bool kws = config.GetEnableKwsModule();
  const bool external_kws = config.GetEnableExternalKwsModule();
  if (kws && !external_kws) {
    logsdk::Log::d(kTag, __LINE__, "[%p] %s KWS and %s external-KWS, will create local KWS.",
                   owner_id_, Enable(kws), Enable(external_kws));
    EasyMessage msg;
    const int ret = HandleKwsCmdCreate(msg);
    if (ret != 0) return ret;
    if (policy) policy->kws_ready.store(true);
  } else {
    logsdk::Log::d(kTag, __LINE__, "[%p] %s KWS and %s external-KWS, will not create local KWS.",
                   owner_id_, Enable(kws), Enable(external_kws));
  }

  const QspConfig& qsp = config.qsp_config;
  EasyMessage msg;
  // The adapter is made in either case. With 0 it works in pass-through mode, so microphone frames
  // still reach the output table when echo cancelling is off or done externally.
  msg.param1 = config.GetEnableAecModule() && !config.GetEnableExternalAecModule() ? 1 : 0;
  msg.param2 = qsp.GetSampleRate() >= 1 ? qsp.GetSampleRate() : ConvConfig::kDefaultInSampleRate;
  // The reference is the playback signal, hence the output rate. A rate of 0 or less falls back to
  // the default, here and for the microphone.
  msg.param3 =
      qsp.GetOutSampleRate() >= 1 ? qsp.GetOutSampleRate() : ConvConfig::kDefaultOutSampleRate;
  const int ret = HandleAecCmdCreate(msg);
  if (ret == 0 && policy) policy->aec_ready.store(true);
  return ret;
}

// The detector and spotter go first, under api_mutex_; the adapter is only detached there and dies
// after both locks are released.
int AudioEngine::Uninitialize() {
  std::unique_ptr<Aec> doomed;
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    if (conv_engine_ != nullptr) {
      const ConvConfig& config = conv_engine_->GetConvConfig();
      EasyMessage msg;
      if (config.GetEnableVadModule()) (void)HandleVadCmdDestroy(msg);
      if (config.GetEnableKwsModule()) (void)HandleKwsCmdDestroy(msg);
    }
    std::lock_guard<std::mutex> aec_lock(aec_mutex_);
    doomed = DetachAecLocked();
  }
  // The aligner's worker is joined here, with no lock of this class held: its routing may
  // still be on its way through the policy.
  doomed.reset();
  return 0;
}

// Each half takes api_mutex_ itself. The mutex is not recursive, so it cannot be held across both,
// and another operation may run in between with no components present.
int AudioEngine::Reinitialize(const ConvEngineListener& listener) {
  (void)Uninitialize();
  return Initialize(listener);
}

// Without a policy neither round is started, but the echo canceller is still reset. A failed
// detector start returns before the spotter start and the reset, and a failed spotter start before
// the reset.
int AudioEngine::Start() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  if (policy && policy->CheckAction("StartVadEngine")) {
    EasyMessage msg;
    const int ret = HandleVadCmdStart(msg);
    if (ret != 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] vad start failed with ret:%d.", owner_id_, ret);
      return ret;
    }
  }
  if (policy && policy->CheckAction("StartKwsEngine")) {
    EasyMessage msg;
    const int ret = HandleKwsCmdStart(msg);
    if (ret != 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] kws start failed with ret:%d.", owner_id_, ret);
      return ret;
    }
  }
  EasyMessage msg;
  msg.param2 = policy && policy->enable_voice_interrupt.load() ? 1 : 0;
  return HandleAecCmdReset(msg);
}

int AudioEngine::Stop() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  int ret = 0;
  EasyMessage msg;
  // A missing policy counts as a refusal: the warning is logged and the result stays 0.
  if (!policy || !policy->CheckAction("StopVadEngine")) {
    logsdk::Log::w(kTag, __LINE__, "[%p] reject stop VAD engine.", owner_id_);
  } else {
    ret = HandleVadCmdStop(msg);
  }
  if (policy && policy->CheckAction("StopKwsEngine")) {
    ret = HandleKwsCmdStop(msg);
    if (ret != 0)
      logsdk::Log::w(kTag, __LINE__, "[%p] KWS stop failed with ret:%d.", owner_id_, ret);
  }
  return ret;
}

int AudioEngine::Cancel() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  int ret = 0;
  EasyMessage msg;
  // The one difference from the message Stop sends; both stop handlers below receive it.
  msg.param1 = 1;
  if (policy && policy->CheckAction("StopVadEngine")) ret = HandleVadCmdStop(msg);
  if (policy && policy->CheckAction("StopKwsEngine")) {
    ret = HandleKwsCmdStop(msg);
    if (ret != 0)
      logsdk::Log::w(kTag, __LINE__, "[%p] kws stop failed with ret:%d.", owner_id_, ret);
  }
  return ret;
}

// `mic` must stay valid until this returns: in pass-through mode the deferred frame keeps only the
// pointer, and Deliver reads it after the locks are gone.
int AudioEngine::UpdateAudioData(const uint8_t* mic, int mic_len, uint64_t mic_ts,
                                 const uint8_t* ref, int ref_len, uint64_t ref_ts,
                                 EngineWorkType type) {
  AecPassThroughFrame pass_through;
  int ret = 0;
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    // One stream alone is accepted: 640 microphone bytes with a null reference of length 0 go on
    // to the adapter. Only a call with no pointer or no bytes at all stops here, with nothing
    // delivered.
    if ((mic == nullptr && ref == nullptr) || (mic_len == 0 && ref_len == 0)) {
      logsdk::Log::w(kTag, __LINE__, "[%p] invalid data into UpdateAudioData", owner_id_);
      return 0;
    }
    EasyMessage msg;
    msg.param1 = type;
    msg.param4 = static_cast<int64_t>(mic_ts);
    msg.param5 = static_cast<int64_t>(ref_ts);
    msg.data = const_cast<uint8_t*>(mic);  // only read
    msg.data2 = const_cast<uint8_t*>(ref);
    msg.len = mic_len;
    msg.len2 = ref_len;
    ret = HandleAecCmdUpdateData(msg, &pass_through);
  }
  // Routing and sending run without this class's locks (as on the aligner's worker).
  pass_through.Deliver();
  return ret;
}

// This and the next two sinks must not take api_mutex_. They run on the aligner's worker, and
// Initialize holds that mutex while the adapter's Create joins the worker, so a sink waiting for
// it would deadlock.
int AudioEngine::PushDataToQSP(uint8_t* data, int len) {
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  if (!policy) return 0;
  EasyMessage msg;
  msg.what = MSG_POLICY_CMD_PUSH_DATA_TO_QSP;
  msg.data = data;
  msg.len = len;
  return policy->HandlePolicyCmdPushDataToQSP(msg);
}

int AudioEngine::PushDataToVAD(uint8_t* data, int len) {
  EasyMessage msg;
  msg.data = data;
  msg.len = len;
  return HandleVadCmdUpdateData(msg);
}

int AudioEngine::PushDataToKWS(uint8_t* data, int len) {
  EasyMessage msg;
  msg.data = data;
  msg.len = len;
  return HandleKwsCmdUpdateData(msg);
}

size_t AudioEngine::AecReferenceRoom() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  // Without an adapter nothing is kept, so no amount of reference is too much.
  return aec_ != nullptr ? aec_->ReferenceRoom() : SIZE_MAX;
}

// The buffers are emptied whatever the flag says; `force` only decides whether the policy is asked
// for it.
int AudioEngine::AecReset(bool force) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  if (force) {
    msg.param2 = 1;
  } else {
    std::shared_ptr<ConvProcessPolicy> policy =
        conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
    msg.param2 = policy && policy->voice_interrupt_future.load() ? 1 : 0;
  }
  return HandleAecCmdReset(msg);
}

int AudioEngine::AecApplyScale() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  msg.param2 = conv_engine_ != nullptr ? conv_engine_->GetConvConfig().GetAecApplyScaleMs()
                                       : ConvConfig::kDefaultAecApplyScaleMs;
  return HandleAecApplyScale(msg);
}

// Without an adapter the id is dropped; one created later takes its dump name from the configured
// dialog id.
void AudioEngine::UpdateSessionIdForDebug(std::string id) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (aec_ != nullptr) aec_->UpdateSessionIdForDebug(id);
}

// The move leaves aec_ null, so other threads see no adapter as soon as the lock is released, even
// while the detached one is still joining its worker.
std::unique_ptr<Aec> AudioEngine::DetachAecLocked() { return std::move(aec_); }

int AudioEngine::HandleAecCmdCreate(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  // An existing adapter is kept: after the warning, Create below rebuilds its front end with the
  // current settings.
  if (aec_ == nullptr) {
    aec_.reset(new Aec());
  } else {
    logsdk::Log::w(kTag, __LINE__, "[%p] AEC has created.", owner_id_);
  }
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  const bool save = config.GetEnableSaveWaves();
  const std::string debug_path = config.GetDebugPath();
  const std::string dialog_id = config.GetDialogId();
  const int frame_ms = config.GetAecCallbackFrameMs();
  // Every chain mode other than RTC counts as websocket here.
  const bool websocket = config.GetConvChainMode() != kChainModeRTC;
  const int mic_rate = msg.param2 >= 1 ? msg.param2 : ConvConfig::kDefaultInSampleRate;
  const int ref_rate = msg.param3 >= 1 ? msg.param3 : ConvConfig::kDefaultOutSampleRate;

  aec_callbacks_ = AecCallbacks();
  // The RTC SDK carries the microphone audio: nothing is detected or sent by the engine.
  aec_callbacks_.asr_callback = websocket ? &AecToAsrCallback : nullptr;
  aec_callbacks_.vad_callback = websocket ? &AecToVadCallback : nullptr;
  // Set in RTC mode too, so the host can still receive audio there, if the policy allows
  // "SendDataToOutside".
  aec_callbacks_.vad_asr_callback = &AecToVadAndAsrCallback;
  aec_callbacks_.user = conv_engine_;
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] create aec engine with aec(%s) mic_sr(%d) ref_sr(%d) callback_frame(%dms) "
                 "tolerate_delay(%d) save(%s) save_path(%s) dialog_id(%s) type(Avatar).",
                 owner_id_, Bool(msg.param1 == 1), mic_rate, ref_rate, frame_ms, kToleratedDelayMs,
                 Bool(save), debug_path.c_str(), dialog_id.c_str());
  const int made =
      aec_->Create(config.GetWorkspace(), msg.param1 == 1, mic_rate, ref_rate, frame_ms,
                   kToleratedDelayMs, &aec_callbacks_, save, dialog_id, debug_path, "Avatar");
  // A cause is noted only when echo cancelling was asked for. For workspace "/data/ws" the file
  // tested is "/data/ws/mindaes.bin"; if it is readable, the message gives the two rates instead.
  // The adapter object stays after a failure, so HasAec still returns true.
  if (made != 0 && msg.param1 == 1) {
    const std::string model = config.GetWorkspace() + "/mindaes.bin";
    conv_engine_->NoteFailureCause(
        !File::IsReadable(model.c_str())
            ? "the echo canceller's model file " + model + " cannot be read"
            : "the echo canceller could not be made (microphone " + std::to_string(mic_rate) +
                  " Hz, reference " + std::to_string(ref_rate) + " Hz; it needs a 16000 Hz "
                  "microphone)");
  }
  return made;
}

int AudioEngine::HandleAecCmdDestroy(EasyMessage& msg) {
  (void)msg;
  std::unique_ptr<Aec> doomed;
  {
    std::lock_guard<std::mutex> lock(aec_mutex_);
    doomed = DetachAecLocked();
  }
  return 0;  // `doomed` joins the worker here, outside aec_mutex_
}

int AudioEngine::HandleAecCmdPlayerStart(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(aec_mutex_);
  // A missing adapter is ignored here and in the stop handler: player state may change before
  // creation or after destruction.
  if (aec_ != nullptr) aec_->PlayerStart();
  return 0;
}

int AudioEngine::HandleAecCmdPlayerStop(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) aec_->PlayerStop();
  return 0;
}

// With a null `pass_through` the adapter calls the outputs at once, under aec_mutex_; an output
// that came back to a handler taking that mutex would then deadlock.
int AudioEngine::HandleAecCmdUpdateData(EasyMessage& msg, AecPassThroughFrame* pass_through) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] AEC has destroyed.", owner_id_);
    return kAudioEngineNoAec;
  }
  return aec_->UpdateAudio(static_cast<const char*>(msg.data), static_cast<const char*>(msg.data2),
                           msg.param4, msg.param5, msg.len, msg.len2, pass_through);
}

int AudioEngine::HandleAecCmdReset(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] AEC has destroyed.", owner_id_);
    return kAudioEngineNoAec;
  }
  aec_->Reset(msg.param2 == 1);
  return 0;
}

int AudioEngine::HandleAecApplyScale(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  // Answers 0 without a log line, the same result the adapter gives when echo cancelling is off.
  if (aec_ == nullptr) return 0;
  return aec_->AecApplyScale(msg.param2);
}

}  // namespace convsdk
