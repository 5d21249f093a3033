#include "convsdk/engine/aec_routing.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/utils/data_utils.h"
#include "convsdk/utils/log.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioEngine";

// The keyword-duplex steps, in the order they are asked.
struct KwsStep {
  const char* step;
  const char* vad_line;  // verbose line of the voice-detection output when tracing
};
const KwsStep kKwsSteps[] = {
    {"SendDataToVadAsleep", "[%p]  => ready to update %dbytes from AEC to VAD in VAD ASLEEP"},
    {"SendDataToVadAwake", "[%p]  => ready to update %dbytes from AEC to VAD in VAD AWAKE"},
    {"SendDataToKwsAwake", "[%p]  => ready to update %dbytes from AEC to VAD in KWS AWAKE"},
    {"SendDataToKwsAwakeResponding",
     "[%p]  => ready to update %dbytes from AEC to VAD in RECOGNIZING"},
};

constexpr int kKwsStepCount = static_cast<int>(sizeof(kKwsSteps) / sizeof(kKwsSteps[0]));

// The step names as the policy takes them, made once: routing runs per frame and must not
// allocate.
struct StepNames {
  std::string kws[kKwsStepCount];
  std::string vad = "SendDataToVad";
  std::string qsp = "SendDataToQsp";
  std::string outside = "SendDataToOutside";
  StepNames() {
    for (int i = 0; i < kKwsStepCount; ++i) kws[i] = kKwsSteps[i].step;
  }
};
const StepNames& Steps() {
  static const StepNames names;
  return names;
}

// Index of the first keyword-duplex step the policy allows, or -1.
int FirstKwsStep(ConvProcessPolicy& policy) {
  for (int i = 0; i < kKwsStepCount; ++i) {
    if (policy.CheckAction(Steps().kws[i])) return i;
  }
  return -1;
}

// The sinks take non-const pointers; they only read.
uint8_t* Mutable(const uint8_t* data) { return const_cast<uint8_t*>(data); }

}  // namespace

void AecToVadCallback(const uint8_t* data, int len, int channels, void* user) {
  (void)channels;
  auto* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr || data == nullptr || len <= 0) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  std::shared_ptr<AudioEngine> audio = engine->GetAudioEngine();
  if (!policy || !audio) return;
  void* owner = engine->GetOwnerId();
  // The only frame counter: the other outputs and the send path trace when this one says.
  const uint64_t count = policy->frame_count.fetch_add(1) + 1;
  const bool trace = count % 10 == 0;
  policy->trace_frame.store(trace);
  if (trace) {
    logsdk::Log::v(kTag, __LINE__, "[%p] ===> AecToVadCallback get new data from AEC about VAD ...",
                   owner);
  }
  // Set while the keyword-duplex policy reconfigures detector and spotter: dropped by design.
  if (policy->skip_processed_audio.load()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] skip this audio data(%dbytes) from AEC about VAD ...",
                   owner, len);
    return;
  }
  if (!policy->vad_ready.load()) return;
  if (engine->GetConvConfig().GetConvMode() == kModeMixKwsDuplex) {
    const int step = FirstKwsStep(*policy);
    if (step < 0) return;
    if (trace) logsdk::Log::v(kTag, __LINE__, kKwsSteps[step].vad_line, owner, len);
    (void)audio->PushDataToVAD(Mutable(data), len);
    return;
  }
  if (policy->CheckAction(Steps().vad)) {
    logsdk::Log::v(kTag, __LINE__, "[%p] ready to update %dbytes from AEC to VAD in VAD RUNTIME",
                   owner, len);
    (void)audio->PushDataToVAD(Mutable(data), len);
  }
}

void AecToAsrCallback(const uint8_t* data, int len, int channels, void* user) {
  (void)channels;
  auto* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr || data == nullptr || len <= 0) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  std::shared_ptr<AudioEngine> audio = engine->GetAudioEngine();
  std::shared_ptr<AudioProcessHandler> handler = engine->GetAudioProcessHandler();
  if (!policy || !audio || !handler) return;
  void* owner = engine->GetOwnerId();
  const bool trace = policy->trace_frame.load();
  if (trace) {
    logsdk::Log::v(kTag, __LINE__, "[%p] ===> AecToAsrCallback get new data from AEC about ASR ...",
                   owner);
  }
  if (policy->skip_processed_audio.load()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] skip this audio data(%dbytes) from AEC about ASR ...",
                   owner, len);
    return;
  }
  const uint32_t bytes = static_cast<uint32_t>(len);
  // The route is chosen and the pre-turn rings written under the policy's route lock, so a
  // turn opening on the policy thread cannot fall between them; the send itself runs after.
  std::unique_lock<std::mutex> route(policy->audio_route_mutex);
  if (engine->GetConvConfig().GetConvMode() == kModeMixKwsDuplex) {
    switch (FirstKwsStep(*policy)) {
      case 0:  // asleep: kept for the spotter
        if (trace) {
          logsdk::Log::v(kTag, __LINE__,
                         "[%p]  => ready to update %dbytes from AEC to KWS in VAD ASLEEP, filled "
                         "%dbytes.",
                         owner, len, handler->kws_ring_buffer_.ringbufferGetFilledLocked());
        }
        (void)handler->kws_ring_buffer_.ringbufferWrite(data, bytes, false);
        break;
      case 1:
        if (trace) {
          logsdk::Log::v(kTag, __LINE__,
                         "[%p]  => ready to update %dbytes from AEC to KWS in VAD AWAKE", owner,
                         len);
        }
        (void)audio->PushDataToKWS(Mutable(data), len);
        // Kept too as recognition pre-roll: a question that follows the keyword at once
        // begins before the spotter has reported it (the wake-up keeps what came after it).
        (void)handler->asr_ring_buffer_.ringbufferWrite(data, bytes, false);
        break;
      case 2:
      case 3:
        (void)handler->asr_ring_buffer_.ringbufferWrite(data, bytes, false);
        break;
      default:
        break;
    }
  } else if (policy->vad_ready.load() && policy->CheckAction(Steps().vad)) {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] ready to update %dbytes from AEC to ASR in VAD RUNTIME, filled %dbytes.",
                   owner, len, handler->asr_ring_buffer_.ringbufferGetFilledLocked());
    (void)handler->asr_ring_buffer_.ringbufferWrite(data, bytes, false);
  }
  const bool upstream = policy->CheckAction(Steps().qsp);
  route.unlock();
  if (upstream) {
    logsdk::Log::v(kTag, __LINE__, "[%p] ready to update %dbytes from AEC to ASR in QSP RUNTIME",
                   owner, len);
    (void)audio->PushDataToQSP(Mutable(data), len);
  }
}

void AecToVadAndAsrCallback(const uint8_t* data, int len, int channels, void* user) {
  auto* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr || data == nullptr || len <= 0) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  if (!policy || !policy->CheckAction(Steps().outside)) return;
  logsdk::Log::v(kTag, __LINE__,
                 "[%p] AecToVadAndAsrCallback ready to update %dbytes from AEC to Outside in QSP "
                 "RUNTIME",
                 engine->GetOwnerId(), len);
  const int select = engine->GetConvConfig().GetChannelSelect();
  std::vector<unsigned char> bytes;
  if (channels == 2 && select != 2) {
    // One channel of the interleaved pair; a mono (pass-through) frame is already one.
    bytes.resize(static_cast<size_t>(len));
    const int out = DataUtils::GetChannelData(data, len, 2, bytes.data(), select);
    bytes.resize(out > 0 ? static_cast<size_t>(out) : 0);
  } else {
    bytes.assign(data, data + len);
  }
  InteractionProtocol* protocol = engine->GetInteractionProtocol();
  IntProListener* listener = protocol != nullptr ? protocol->GetListener() : nullptr;
  if (listener == nullptr || listener->callback == nullptr) return;
  std::unique_ptr<ConvEvent> event(new ConvEvent(std::move(bytes), ConvEvent::kUserBinary,
                                                 engine->GetQspConfig().GetSampleRate(), select));
  listener->callback(event.get(), listener->engine);
}

}  // namespace convsdk
