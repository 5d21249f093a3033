#ifndef COMMON_ENGINE_CORE_VAD_VKS_VAD_H_
#define COMMON_ENGINE_CORE_VAD_VKS_VAD_H_

// The neural voice activity engine as its callers see it, the factory that creates engines
// and shares their models, and the release functions of the result records.

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "common/engine_core/vad/vks_vad_types.h"

struct QspOptModel;

typedef void (*VksVadFrameCallback)(void* user, int frame);
typedef void (*VksVadSignCallback)(void* user, int frame, bool is_fake);

// One engine: one stream at a time, used by one thread at a time. Nothing throws out of it.
class VksVad {
 public:
  // An engine for the option file and the model file, or null (one log line says why): the
  // option file unreadable, no model, a network whose input is not the feature dimension, no
  // output left for speech, or sizing options out of range.
  static VksVad* Create(const char* cfg_path, const char* model_path);
  static void Destroy(VksVad* vad);

  virtual void BeginUtterance() = 0;
  virtual void EndUtterance() = 0;
  virtual bool SetData2(const short* data, int bytes, bool is_last) = 0;
  virtual VksVadResult* DoDetect2() = 0;
  virtual bool SetData(const short* data, int bytes) = 0;
  virtual int DoDetect(bool is_last) = 0;
  virtual int CheckParams() = 0;
  virtual bool SetSampleRate(int rate) = 0;
  virtual int GetSampleRate() = 0;
  virtual bool SetWindowSize(int ms) = 0;
  virtual int window_size_ms() = 0;
  virtual bool SetEndSilence(int ms) = 0;
  virtual bool SetStartSilence(int ms) = 0;
  virtual int GetEndSilence() const = 0;
  virtual int GetStartSilence() const = 0;
  virtual bool SetMaxSpeechSegmentTime(int ms) = 0;
  virtual bool SetSil2SpeechThres(int ms) = 0;
  virtual bool SetSpeech2SilThres(int ms) = 0;
  virtual bool SetStartDetect(bool on) = 0;
  virtual bool SetEndDetect(bool on) = 0;
  virtual bool IsStartDetect() = 0;
  virtual bool IsEndDetect() = 0;
  virtual bool SetDetectMode(int mode) = 0;
  virtual int GetDetectMode() = 0;
  virtual int GetLatency() = 0;
  // Not supported: logs "not worked now" and returns false.
  virtual bool SetLatency(int latency) = 0;
  virtual void EnableVoiceStartDetect() = 0;
  virtual void DisableVoiceStartDetect() = 0;
  virtual void EnableVoiceStopDetect() = 0;
  virtual void DisableVoiceStopDetect() = 0;
  virtual bool SetParam(const char* name, const char* value) = 0;
  // *value receives a new[] text the caller frees with delete[]; a text already there is
  // freed first.
  virtual bool GetParam(const char* name, char** value) = 0;
  virtual bool SetDataFromFe(const VksVadInputData& input) = 0;
  virtual VksVadResultWithDoa* DoDetectWithDoa() = 0;
  virtual void SetVoiceDetectedCallback(VksVadFrameCallback fn, void* user) = 0;
  virtual void SetVoiceStartCallback(VksVadFrameCallback fn, void* user) = 0;
  virtual void SetVoiceEndCallback(VksVadFrameCallback fn, void* user) = 0;
  virtual void SetVoiceStartWithSignCallback(VksVadSignCallback fn, void* user) = 0;
  virtual void SetVoiceEndWithSignCallback(VksVadSignCallback fn, void* user) = 0;
  virtual void SetSilenceDetectedCallback(VksVadFrameCallback fn, void* user) = 0;
  virtual float* GetFePriorThres() = 0;
  virtual ~VksVad() = default;
};

// Frees a result and nulls the caller's pointer; a null pointer is left alone.
void VksVadResult_Release(VksVadResult** result);
void VksVadResultWithDoa_Release(VksVadResultWithDoa** result);

// The process-wide factory: each model path is loaded once and shared, read-only, by every
// engine created later with that path. A failed load is not kept, so a later Create retries.
class VksVadImpl {
 public:
  virtual ~VksVadImpl();

  static VksVadImpl* Instance();  // creates the singleton on first use
  VksVad* Create(const char* cfg_path, const char* model_path);
  void Delete(VksVad* vad);
  // The model named by the model path, else by the option file's "NNVAD::vad-model-path";
  // null when there is none or it cannot be loaded.
  static QspOptModel* LoadNet(const char* cfg_path, const char* model_path);
  // Models held by the cache (for tests).
  size_t CachedModelCount();

  static std::recursive_mutex mutex_;

 private:
  VksVadImpl() = default;
  static VksVadImpl* instance_;
  std::map<std::string, QspOptModel*> models_;
  std::list<VksVad*> instances_;
};

#endif  // COMMON_ENGINE_CORE_VAD_VKS_VAD_H_
