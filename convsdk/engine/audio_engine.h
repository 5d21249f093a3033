#ifndef CONVSDK_ENGINE_AUDIO_ENGINE_H_
#define CONVSDK_ENGINE_AUDIO_ENGINE_H_

// Owner of the engine's on-device audio components (the echo canceller adapter, the voice
// activity detector and the keyword spotter) and the only way the rest of the engine reaches
// them: creates and destroys them from the connect configuration, sets their parameters,
// starts and stops their rounds, feeds them audio, and hands the echo canceller the output
// table through which processed audio is routed (aec_routing.h).
//
// It has no thread of its own: every operation runs on the caller's thread. Callers: the
// engine thread (lifecycle, scale, player stop, keyword summary), the policy and
// event-delivering threads (rounds, resets, keywords), the audio process thread
// (UpdateAudioData) and the echo canceller's worker (the PushDataTo* sinks).
//
// Locks: `api_mutex_` before any component lock; the component locks are never held
// together. Processed audio is handed on (pass-through delivery, the aligner's worker) with
// no lock of this class held, so the routing and the send path never run under them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/aec_itf.h"
#include "convsdk/engine/kws.h"
#include "convsdk/engine/kws_listener_impl.h"
#include "convsdk/engine/vad.h"
#include "convsdk/engine/vad_listener_impl.h"
#include "convsdk/utils/easy_handler.h"

namespace convsdk {

class ConvEngine;
struct ConvEngineListener;

// "No timeout" for the detector's front and tail timeouts: four hours, in ms.
constexpr int kDefaultVadTimeout4H = 14400000;
// Audio-engine configuration file name (after the "ol_" prefix), in the workspace.
constexpr const char* kCeiCfgRelativePath = "cei.json";

// Result codes of the audio engine (0 success; the detector's success 110 becomes 0).
enum AudioEngineResult : int {
  kAudioEngineVadState = 113,  // VAD already created, or no VAD
  kAudioEngineVadCreateFailed = 115,
  kAudioEngineNoAec = 142,            // no echo canceller adapter
  kAudioEngineKeywordsRefused = 171,  // no KWS, or it refused the keyword parameters
  kAudioEngineKwsState = 172,         // KWS already created, or no KWS
  kAudioEngineKwsCreateFailed = 173,
  kAudioEngineKwsDestroyFailed = 174,
  kAudioEngineKwsStartFailed = 175,
  kAudioEngineKwsStopFailed = 176,
  kAudioEngineKwsUpdateFailed = 177,
};

class AudioEngine : public EasyHandler {
 public:
  // Chosen by the audio process thread from the policy's gates; carried, not interpreted.
  enum EngineWorkType : int32_t {
    kWorkNone = 0,
    kWorkAecVad = 1,   // "UpdateDataAecVad"
    kWorkOnlyVad = 2,  // "UpdateDataOnlyVad"
    kWorkOnlyAec = 3,  // "UpdateDataOnlyAec"
  };

  explicit AudioEngine(ConvEngine* engine);
  // Deletes the adapter and destroys the detector and spotter still alive (no locks taken).
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // No messages of its own.
  int HandleMessage(EasyMessage& msg) override;

  // Creates the detector, the spotter and the echo canceller adapter as configured and sets
  // the policy's ready flags. 0, or the first failure's code (115, 173, the adapter's code,
  // or the audio rings' code when the audio process thread has no storage).
  virtual int Initialize(const ConvEngineListener& listener);
  // Destroys the components (results ignored); 0.
  virtual int Uninitialize();
  // Uninitialize, then Initialize.
  virtual int Reinitialize(const ConvEngineListener& listener);
  // Detection rounds of the components the policy allows.
  virtual int Start();
  virtual int Stop();
  virtual int Cancel();

  // One microphone frame and its reference (timestamps in ms) into the echo canceller.
  // Both pointers null or both lengths 0: warning, 0. Else the adapter's result, or 142.
  virtual int UpdateAudioData(const uint8_t* mic, int mic_len, uint64_t mic_ts, const uint8_t* ref,
                              int ref_len, uint64_t ref_ts, EngineWorkType type);
  // The sinks of processed audio (no api lock): the policy's upstream step, the detector,
  // the spotter (after the audio buffered in the keyword ring). The data is only read.
  virtual int PushDataToQSP(uint8_t* data, int len);
  virtual int PushDataToVAD(uint8_t* data, int len);
  virtual int PushDataToKWS(uint8_t* data, int len);
  // Resets the adapter: `force`, or else the policy's voice_interrupt_future, as its flag.
  virtual int AecReset(bool force);
  // Reference bytes the echo canceller takes in with the next frame without dropping any
  // (any amount when it keeps none).
  size_t AecReferenceRoom();
  virtual int AecApplyScale();
  virtual void UpdateSessionIdForDebug(std::string id);
  // Restarts the detector's round (unless not needed and not forced).
  virtual int VadRestart(bool force);
  virtual int StopVad();
  virtual int StartKws();
  virtual int StopKws();
  // Milliseconds of audio the spotter has heard after the end of the keyword it spotted in
  // this round (the question may already have begun there); -1 without a keyword.
  virtual int KwsHeardAfterKeywordMs();
  // The keyword summary: {"word_list":[{activation,name,type}...]} without white space;
  // empty without a spotter.
  virtual std::string GetKeywords();
  // Replaces the spotter's keywords (stop, set, start). 0, or 171.
  virtual int SetKeywords(std::string text);

  // Component handlers. The message only carries arguments (see the source).
  int HandleVadCmdCreate(EasyMessage& msg);
  int HandleVadCmdDestroy(EasyMessage& msg);
  int HandleVadCmdStart(EasyMessage& msg);
  int HandleVadCmdStop(EasyMessage& msg);
  int HandleVadCmdUpdateData(EasyMessage& msg);
  bool HandleVadCmdNeedRestart(EasyMessage& msg);
  int HandleAecCmdCreate(EasyMessage& msg);
  int HandleAecCmdDestroy(EasyMessage& msg);
  // The host's player started / stopped (no api lock; any engine thread).
  virtual int HandleAecCmdPlayerStart(EasyMessage& msg);
  virtual int HandleAecCmdPlayerStop(EasyMessage& msg);
  // With a pass-through frame given, a frame the adapter passes on is left there for the
  // caller to deliver after releasing its locks.
  int HandleAecCmdUpdateData(EasyMessage& msg, AecPassThroughFrame* pass_through = nullptr);
  int HandleAecCmdReset(EasyMessage& msg);
  int HandleAecApplyScale(EasyMessage& msg);
  int HandleKwsCmdCreate(EasyMessage& msg);
  int HandleKwsCmdDestroy(EasyMessage& msg);
  int HandleKwsCmdStart(EasyMessage& msg);
  int HandleKwsCmdStop(EasyMessage& msg);
  int HandleKwsCmdUpdateData(EasyMessage& msg);

  // The workspace's "ol_cei.json" (warning when it does not exist).
  std::string GetAudioEngineCfgFile();

  ConvEngine* GetConvEngine() const { return conv_engine_; }
  void* GetOwnerId() const { return owner_id_; }
  // Inspection (tests, diagnostics); any thread.
  bool HasVad();
  bool HasKws();
  bool HasAec();

 protected:
  std::mutex api_mutex_;  // every public operation but the PushDataTo*, SetKeywords, player

 private:
  std::unique_ptr<Aec> DetachAecLocked();  // aec_mutex_ held
  int VadStartLocked();                    // vad_mutex_ held
  int SetVadParam(const char* name, const std::string& value, int max_len);
  int SetKwsParam(const char* name, const std::string& value, int max_len);

  std::mutex aec_mutex_;
  std::mutex vad_mutex_;
  std::mutex kws_mutex_;
  Vad* vad_ = nullptr;  // guarded by vad_mutex_
  // A detection round was started and not yet stopped: the dialog's first Listening and the
  // engine's own start both ask for one, in either order.
  bool vad_running_ = false;  // guarded by vad_mutex_
  VadListenerImpl vad_listener_;
  VksVadResult* vad_result_ = nullptr;  // guarded by vad_mutex_
  std::vector<short> vad_samples_;      // scratch of UpdateData; guarded by vad_mutex_
  std::string cfg_file_;                // guarded by vad_mutex_
  vkssdk::Kws* kws_ = nullptr;          // guarded by kws_mutex_
  // The host's latest keyword list; once set it replaces the configured one at every start.
  std::string host_word_list_;  // guarded by kws_mutex_
  int64_t kws_heard_bytes_ = 0;  // fed to the spotter since its start; guarded by kws_mutex_
  KwsListenerImpl kws_listener_;
  std::string keywords_;        // guarded by api_mutex_
  std::unique_ptr<Aec> aec_;    // guarded by aec_mutex_
  AecCallbacks aec_callbacks_;  // guarded by aec_mutex_
  ConvEngine* conv_engine_ = nullptr;
  std::string workspace_;  // written by the creations, under api_mutex_
  void* owner_id_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AUDIO_ENGINE_H_
