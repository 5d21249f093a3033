/*
 * Keeps one process-wide record of the engine's waits and replaceable factories, guarded by a
 * single mutex. Setters overwrite a field and getters return a copy, so callers never hold a
 * reference into the shared record. A factory copied out is called after the lock is released, and
 * keeps working when a test replaces the stored one meanwhile.
 */
#include "convsdk/engine/engine_test_hooks.h"

#include <mutex>
#include <utility>

namespace convsdk {
namespace test_hooks {

namespace {

struct Hooks {
  std::mutex mutex;
  EngineWaits waits;                 // guarded by mutex
  PolicyFactory policy_factory;      // guarded by mutex
  ProtocolFactory protocol_factory;  // guarded by mutex
  AudioEngineFactory audio_factory;  // guarded by mutex
};

// Built on the first call; C++ runs this initialisation once even when several threads arrive
// together.
Hooks& GetHooks() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

EngineWaits GetEngineWaits() {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  return GetHooks().waits;
}

void SetEngineWaitsForTest(const EngineWaits& waits) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().waits = waits;
}

void SetPolicyFactoryForTest(PolicyFactory factory) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().policy_factory = std::move(factory);
}

void SetProtocolFactoryForTest(ProtocolFactory factory) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().protocol_factory = std::move(factory);
}

void SetAudioEngineFactoryForTest(AudioEngineFactory factory) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().audio_factory = std::move(factory);
}

PolicyFactory GetPolicyFactory() {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  return GetHooks().policy_factory;
}

ProtocolFactory GetProtocolFactory() {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  return GetHooks().protocol_factory;
}

AudioEngineFactory GetAudioEngineFactory() {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  return GetHooks().audio_factory;
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  // One lock hold covers all four fields, so no getter sees a half-finished reset. An empty
  // factory means the library's own.
  GetHooks().waits = EngineWaits();
  GetHooks().policy_factory = nullptr;
  GetHooks().protocol_factory = nullptr;
  GetHooks().audio_factory = nullptr;
}

}  // namespace test_hooks
}  // namespace convsdk
