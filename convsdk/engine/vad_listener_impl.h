#ifndef CONVSDK_ENGINE_VAD_LISTENER_IMPL_H_
#define CONVSDK_ENGINE_VAD_LISTENER_IMPL_H_

#include <mutex>
#include <string>

#include "convsdk/engine/vad.h"

namespace convsdk {

class AudioEngine;

// The audio engine's listener of the voice activity detector: turns each report into a
// policy command posted to "conv_policy_thread" (never waits, takes no policy lock). In
// keyword-duplex mode the command follows the policy's speech state.
//
// Runs on the detector's calling thread (the echo canceller's worker or the audio process
// thread inside PushDataToVAD, or the VAD stop), with the audio engine's detector lock held.
class VadListenerImpl : public VadListener {
 public:
  VadListenerImpl() = default;
  ~VadListenerImpl() override = default;

  // Set before the listener is registered; the audio engine outlives the detector.
  void SetAudioEngine(AudioEngine* audio_engine) { audio_engine_ = audio_engine; }
  // Name of the current round, "<date time>_<local task id>"; any thread.
  void SetRoundName(const std::string& name);
  std::string GetRoundName();

  void OnVoiceStart(int start, int total, bool is_fake) override;
  void OnVoiceEnd(int end, bool is_fake) override;
  void OnVoiceData(const unsigned char* data, int len) override;
  void OnVoiceDetected(int at) override;
  void OnVoiceTimeout(int start, int total) override;

 private:
  std::mutex mutex_;
  std::string round_name_;  // guarded by mutex_
  AudioEngine* audio_engine_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_VAD_LISTENER_IMPL_H_
