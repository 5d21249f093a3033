/*
 * Keeps the process-wide factory for RTC sessions and makes sessions through it, with one mutex
 * guarding both its replacement and its reading.
 */
#include "Source/MultiModal/VeritalkRtcSession.h"

#include <mutex>

#include "Source/MultiModal/VeritalkRtcAdapter.h"

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returns a reference to the shared object, so callers must hold the lock for as long as they use
// it.
VeritalkRtcSession::Factory& InstalledFactory() {
  // Guarded by FactoryMutex(); starts as the OLRTCManager-backed session.
  static VeritalkRtcSession::Factory factory = VeritalkRtcSession::defaultFactory();
  return factory;
}

}  // namespace

std::shared_ptr<VeritalkRtcSession> VeritalkRtcSession::make(bool enableVolumeDetection,
                                                             bool useExternalAudioRecorder,
                                                             bool useExternalAudioPlayer,
                                                             bool useExternalVideoInput) {
  // The factory is copied under the lock and called outside it, so a factory may itself call
  // setFactory without deadlocking.
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = InstalledFactory();
  }
  // Calling an empty std::function would throw, so none installed becomes a null session.
  if (!factory) return nullptr;
  return factory(enableVolumeDetection, useExternalAudioRecorder, useExternalAudioPlayer,
                 useExternalVideoInput);
}

void VeritalkRtcSession::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  InstalledFactory() = std::move(factory);
}

VeritalkRtcSession::Factory VeritalkRtcSession::defaultFactory() {
  return &VeritalkRtcAdapter::make;
}
