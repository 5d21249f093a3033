#include "Source/MultiModal/VeritalkRtcSession.h"

#include <mutex>

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}
VeritalkRtcSession::Factory& InstalledFactory() {
  static VeritalkRtcSession::Factory factory;  // guarded by FactoryMutex()
  return factory;
}

}  // namespace

std::shared_ptr<VeritalkRtcSession> VeritalkRtcSession::make(bool enableVolumeDetection,
                                                             bool useExternalAudioRecorder,
                                                             bool useExternalAudioPlayer,
                                                             bool useExternalVideoInput) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = InstalledFactory();
  }
  if (!factory) return nullptr;
  return factory(enableVolumeDetection, useExternalAudioRecorder, useExternalAudioPlayer,
                 useExternalVideoInput);
}

void VeritalkRtcSession::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  InstalledFactory() = std::move(factory);
}
