/*
 * Makes and destroys keyword spotters through one installable, mutex-guarded factory, and supplies
 * the base class's default answers. With no factory installed, creation logs a warning and returns
 * null. The defaults return zeros, an empty text or an error code, so a real spotter has to
 * override them.
 */
#include "convsdk/engine/kws.h"

#include <mutex>
#include <utility>

#include "convsdk/utils/log.h"

namespace vkssdk {
namespace {

constexpr const char* kTag = "KwsItf";

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

KwsFactory& Factory() {
  static KwsFactory factory;  // guarded by FactoryMutex()
  return factory;
}

}  // namespace

Kws* Kws::Create(const char* cfg_path, const char* res_dir, const char* pack_path, const char* name,
                 AudioList* list) {
  convsdk::logsdk::Log::i(kTag, __LINE__, "kws create [begin]");
  KwsFactory factory;
  {
    // The factory is copied under the lock and called outside it, so a slow creation blocks nobody
    // and a factory may itself call SetKwsFactory without deadlock.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  Kws* kws = factory ? factory(cfg_path, res_dir, pack_path, name, list) : nullptr;
  if (kws == nullptr) {
    if (!factory) {
      convsdk::logsdk::Log::w(kTag, __LINE__,
                              "no on-device keyword spotter is available in this build.");
    }
    convsdk::logsdk::Log::e(kTag, __LINE__, "fail to initialize");
    return nullptr;
  }
  convsdk::logsdk::Log::i(kTag, __LINE__, "kws create [done]");
  return kws;
}

int Kws::Destroy(Kws** kws) {
  // A null or already destroyed spotter counts as success, so a repeated call is harmless.
  if (kws == nullptr || *kws == nullptr) return kKwsSuccess;
  // Release runs while the object still exists; its result is kept because it is returned after
  // the delete.
  const int r = (*kws)->Release();
  delete *kws;
  *kws = nullptr;
  return r;
}

const char* Kws::GetParameter(const char* name) {
  (void)name;
  return "";
}

int Kws::LoadGrammar(const char* path, KwsGrammarType type) {
  (void)type;
  return path == nullptr ? kKwsInvalidParam : kKwsInvalidState;
}

int Kws::CheckPackedFile(const char* path) {
  return path == nullptr ? kKwsInvalidParam : kKwsInvalidState;
}

int Kws::GetStartFrame() { return 0; }
int Kws::GetSpottedFrame() { return 0; }
int Kws::GetBestEndFrame() { return 0; }
int Kws::GetMaxConfEndFrame() { return 0; }
float Kws::GetMaxConfidence() { return 0.0f; }
float Kws::GetRealtimeEnergy() { return 0.0f; }
int Kws::GetStatus() { return 0; }

int Kws::Init(const char* cfg_path, const char* res_dir, const char* pack_path) {
  (void)cfg_path;
  (void)pack_path;
  return res_dir == nullptr ? kKwsInvalidParam : kKwsSuccess;
}

// Hands back the factory it replaces, so the caller can put it back later; an empty one
// uninstalls.
KwsFactory SetKwsFactory(KwsFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  KwsFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

}  // namespace vkssdk
