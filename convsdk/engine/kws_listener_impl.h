#ifndef CONVSDK_ENGINE_KWS_LISTENER_IMPL_H_
#define CONVSDK_ENGINE_KWS_LISTENER_IMPL_H_

#include "convsdk/engine/kws.h"

namespace convsdk {

class AudioEngine;

// The audio engine's listener of the keyword spotter: spotted and trusted keywords, the
// keyword end and the proactive end become policy commands posted to "conv_policy_thread";
// the rest is only logged. A keyword command carries malloc'ed copies of the result's whole
// 128-byte keyword field (`data`) and 32-byte tag field (`data2`), always NUL-terminated;
// the receiving handler frees both. Runs on the spotter's callback thread and never waits.
class KwsListenerImpl : public vkssdk::KwsListener {
 public:
  KwsListenerImpl() = default;
  ~KwsListenerImpl() override = default;

  // Set before the listener is registered; the audio engine outlives the spotter.
  void SetAudioEngine(AudioEngine* audio_engine) { audio_engine_ = audio_engine; }

  void OnKeywordSpotted(const vkssdk::SdkKwsResult& result) override;
  void OnKeywordTrusted(const vkssdk::SdkKwsResult& result) override;
  void OnKeywordStart() override;
  void OnKeywordData(const unsigned char* data, int len) override;
  void OnKeywordEnd() override;
  void OnDebugWavPath(vkssdk::VksKeywordType type, const char* path) override;
  void OnProactiveEnd() override;

 private:
  void PostKeyword(int what, const char* kind, const vkssdk::SdkKwsResult& result);
  void PostPlain(int what);

  AudioEngine* audio_engine_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_KWS_LISTENER_IMPL_H_
