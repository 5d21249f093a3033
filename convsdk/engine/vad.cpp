/*
 * Chooses which voice activity detector the engine gets and supplies base forms of calls that a
 * detector need not override. One process-wide factory, guarded by a mutex, decides what
 * Vad::Create builds; without it the weakly linked built-in detector is used. The forms of
 * UpdateData and FinishDetection without a result argument run those with one and free the list
 * through the same detector.
 */
#include "convsdk/engine/vad.h"

#include <mutex>
#include <utility>

#include "convsdk/utils/log.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "VadItf";

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

VadFactory& Factory() {
  static VadFactory factory;  // guarded by FactoryMutex()
  return factory;
}

}  // namespace

// The built-in detector: defined by the voice activity library, absent (null) from programs
// that do not link it in.
Vad* CreateDefaultVad(const char* cfg_path, const char* work_dir, bool enable_timeout_callback,
                      const char* name) __attribute__((weak));

Vad* Vad::Create(const char* cfg_path, const char* work_dir, bool enable_timeout_callback,
                 const char* name) {
  logsdk::Log::i(kTag, __LINE__, "vad create [begin]");
  VadFactory factory;
  {
    // The factory is copied under the lock and called outside it, so a factory that itself calls
    // SetVadFactory does not deadlock.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  const bool have_default = CreateDefaultVad != nullptr;
  Vad* vad = nullptr;
  // An installed factory that returns null is a failure; the built-in detector is not tried
  // instead.
  if (factory) {
    vad = factory(cfg_path, work_dir, enable_timeout_callback, name);
  } else if (have_default) {
    vad = CreateDefaultVad(cfg_path, work_dir, enable_timeout_callback, name);
  }
  if (vad == nullptr) {
    if (!factory && !have_default) {
      logsdk::Log::w(kTag, __LINE__,
                     "no on-device voice activity detector is available in this build.");
    }
    logsdk::Log::e(kTag, __LINE__, "fail to initialize");
    return nullptr;
  }
  logsdk::Log::i(kTag, __LINE__, "vad create [done]");
  return vad;
}

int Vad::Destroy(Vad** vad) {
  if (vad == nullptr || *vad == nullptr) return kVadSuccess;
  // The detector is deleted whatever Release returns.
  const int r = (*vad)->Release();
  delete *vad;
  *vad = nullptr;
  return r;
}

int Vad::UpdateData(short* samples, size_t count) {
  VksVadResult* results = nullptr;
  const int r = UpdateData(samples, count, &results);
  if (results != nullptr) VadResultRelease(&results);
  return r;
}

int Vad::FinishDetection() {
  VksVadResult* results = nullptr;
  const int r = FinishDetection(&results);
  if (results != nullptr) VadResultRelease(&results);
  return r;
}

int Vad::FinishDetection(VksVadResultWithDoa** results) {
  // Frees a list left from an earlier call, so the caller cannot mistake it for a new result.
  if (results != nullptr && *results != nullptr) {
    VksVadFreeResultWithDoa(*results);
    *results = nullptr;
  }
  VksVadResult* plain = nullptr;
  const int r = FinishDetection(&plain);
  if (plain != nullptr) VadResultRelease(&plain);
  return r;
}

int Vad::SetSampleRate(int sample_rate) {
  return sample_rate == 16000 ? kVadSuccess : kVadInvalidParam;
}

int Vad::SetWindowSize(int window_ms) { return window_ms > 0 ? kVadSuccess : kVadInvalidParam; }

int Vad::WindowSizeMs() { return 10; }

VadFactory SetVadFactory(VadFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // Moving out leaves the stored factory unspecified, hence the assignment right after it under
  // the same lock.
  VadFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

}  // namespace convsdk
