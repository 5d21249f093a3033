#ifndef CONVSDK_ENGINE_VAD_H_
#define CONVSDK_ENGINE_VAD_H_

// The engine's view of the on-device voice activity detector: its factory, the detector
// operations, the listener through which it reports and its result list.
//
// The detector itself comes from a pluggable factory (SetVadFactory). Without one installed
// the built-in neural detector (VadImpl) is used when its library is linked in, as it is in
// the shared library; with neither, Vad::Create logs "fail to initialize" and returns null,
// and the audio engine takes its creation-failure path.

#include <cstddef>
#include <functional>

#include "common/engine_core/vad/vks_vad_types.h"

namespace convsdk {

// Result codes of the detector.
constexpr int kVadSuccess = 110;
constexpr int kVadInvalidParam = 112;  // unknown parameter, bad value, no input, no engine
constexpr int kVadInvalidState = 113;  // no round running, or a state that refuses the call

// The detector's result lists (plain records, freed by the detector's VadResultRelease);
// the engine reads only `segment_count`.
using ::VksVadResult;
using ::VksVadResultWithDoa;

// Reports of the detector, called on the thread that called UpdateData or FinishDetection.
// Times are counts of 10-ms frames; `total` is the audio processed since the round began.
class VadListener {
 public:
  virtual ~VadListener() = default;
  // `is_fake`: the start stands for a front timeout (when timeout callbacks are off).
  virtual void OnVoiceStart(int start, int total, bool is_fake) = 0;
  virtual void OnVoiceEnd(int end, bool is_fake) = 0;
  virtual void OnVoiceData(const unsigned char* data, int len) = 0;
  virtual void OnVoiceDetected(int at) = 0;
  // A front timeout, when the detector was created with timeout callbacks enabled.
  virtual void OnVoiceTimeout(int start, int total) = 0;
};

// The voice activity detector. Not thread-safe: the audio engine uses it only under its
// detector lock.
class Vad {
 public:
  // A new detector reading its configuration from `cfg_path` and its model from `work_dir`,
  // or null (logged "fail to initialize"). `enable_timeout_callback` reports a front timeout
  // through OnVoiceTimeout instead of a fake OnVoiceStart.
  static Vad* Create(const char* cfg_path, const char* work_dir, bool enable_timeout_callback,
                     const char* name);
  // Releases and deletes `*vad` and returns the release result (kVadSuccess on success;
  // also for a null pointer). The caller then sets its pointer to null.
  static int Destroy(Vad** vad);

  virtual ~Vad() = default;

  virtual void SetListener(VadListener* listener) = 0;
  virtual int Release() = 0;
  // Begins a detection round; kVadSuccess, 0 when one already runs, kVadInvalidState in any
  // other state, kVadInvalidParam without an engine. Parameters set before take effect here.
  virtual int Start(const char* name) = 0;
  virtual int UpdateData(short* samples, size_t count);
  virtual int FinishDetection();
  // Runs detection on `count` samples; a list still in `*results` is freed and a new one
  // stored when results came. kVadSuccess; kVadInvalidParam for null or empty input;
  // kVadInvalidState without a round.
  virtual int UpdateData(short* samples, size_t count, VksVadResult** results) = 0;
  virtual int FinishDetection(VksVadResult** results) = 0;
  // End of input with the direction of arrival in each speech buffer. The base form runs
  // FinishDetection(VksVadResult**) and hands back no list.
  virtual int FinishDetection(VksVadResultWithDoa** results);
  virtual int VadResultRelease(VksVadResult** results) = 0;
  virtual int Stop() = 0;
  // While set, voice start and end reports are dropped inside the detector.
  virtual void SetStoppingFlag(bool stopping) = 0;
  // True when no round runs or a voice start was reported in the current round.
  virtual bool NeedRestart() = 0;
  virtual int SetSampleRate(int sample_rate);
  virtual int SetWindowSize(int window_ms);
  virtual int WindowSizeMs();
  // One "vad_param_*" parameter; kVadSuccess, or kVadInvalidParam for an unknown name or bad
  // value. Takes effect at the next Start.
  virtual int SetParameter(const char* name, const char* value, int max_len) = 0;
};

// Makes a detector for Vad::Create's arguments, or null.
using VadFactory = std::function<Vad*(const char* cfg_path, const char* work_dir,
                                      bool enable_timeout_callback, const char* name)>;

// Installs the factory used by every later Vad::Create (an empty one uninstalls) and
// returns the previous one. Thread-safe.
VadFactory SetVadFactory(VadFactory factory);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_VAD_H_
