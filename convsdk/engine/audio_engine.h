#ifndef CONVSDK_ENGINE_AUDIO_ENGINE_H_
#define CONVSDK_ENGINE_AUDIO_ENGINE_H_

// Owner of the engine's on-device audio components (echo canceller, voice activity
// detector, keyword spotter) and the only way the rest of the engine reaches them. It has no
// thread of its own: every operation runs on the caller's thread. The components arrive with
// the audio path; until then the lifecycle succeeds with no component and the data
// operations accept and drop their audio.

#include <cstdint>
#include <mutex>
#include <string>

#include "convsdk/utils/easy_handler.h"

namespace convsdk {

class ConvEngine;
struct ConvEngineListener;

class AudioEngine : public EasyHandler {
 public:
  // Chosen by the audio process thread from the policy's gates.
  enum EngineWorkType : int32_t {
    kWorkNone = 0,
    kWorkAecVad = 1,
    kWorkOnlyVad = 2,
    kWorkOnlyAec = 3,
  };

  explicit AudioEngine(ConvEngine* engine);
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // No messages of its own.
  int HandleMessage(EasyMessage& msg) override;

  // Lifecycle: engine thread (INIT, DESTROY). 0 on success.
  virtual int Initialize(const ConvEngineListener& listener);
  virtual int Uninitialize();
  virtual int Reinitialize(const ConvEngineListener& listener);
  // Detection rounds; the policy's START_ENGINE / STOP_ENGINE and the engine's DESTROY.
  virtual int Start();
  virtual int Stop();
  virtual int Cancel();

  // One microphone frame with its reference (timestamps in ms); audio process thread.
  virtual int UpdateAudioData(const uint8_t* mic, int mic_len, uint64_t mic_ts, const uint8_t* ref,
                              int ref_len, uint64_t ref_ts, EngineWorkType type);
  virtual int PushDataToQSP(uint8_t* data, int len);
  virtual int PushDataToVAD(uint8_t* data, int len);
  virtual int PushDataToKWS(uint8_t* data, int len);
  virtual int AecReset(bool force);
  virtual int AecApplyScale();
  virtual void UpdateSessionIdForDebug(std::string id);
  virtual int VadRestart(bool force);
  virtual int StopVad();
  virtual int StartKws();
  virtual int StopKws();
  // The keyword summary as compact JSON, empty without a keyword spotter.
  virtual std::string GetKeywords();
  virtual int SetKeywords(std::string text);

  // The host's player started / stopped (no api lock; any engine thread).
  virtual int HandleAecCmdPlayerStart(EasyMessage& msg);
  virtual int HandleAecCmdPlayerStop(EasyMessage& msg);

 protected:
  std::mutex api_mutex_;
  ConvEngine* conv_engine_ = nullptr;
  void* owner_id_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AUDIO_ENGINE_H_
