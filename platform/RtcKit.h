#ifndef PLATFORM_RTC_KIT_H_
#define PLATFORM_RTC_KIT_H_

#include <memory>
#include <string>

#include "convsdk/utils/veritalk_export.h"
#include "platform/RtcEngine.h"

// The seam to an outside RTC SDK. This build contains none: a host (or a test) installs one
// with SetKit(). Without one, the default kit answers no engine, so the RTC session works
// without an SDK and skips every SDK call.
namespace platform {
namespace rtc {

// The SDK's class-wide calls. An implementation is called on the kit queue only, one call at
// a time, in the order the calls were made.
class Kit {
 public:
  virtual ~Kit() = default;
  virtual std::string getSdkVersion() = 0;
  // The shared engine (created on first use), with `delegate` as its delegate from now on; or
  // nullptr when the SDK cannot make one.
  virtual std::shared_ptr<Engine> sharedInstance(std::weak_ptr<EngineDelegate> delegate, const std::string& extras) = 0;
  // Ends the shared engine; a later sharedInstance() makes a new one.
  virtual void destroy() = 0;
};

// Installs `kit` process-wide (nullptr: the default kit without an engine) and returns the
// one installed before (nullptr for the default). Calls already made keep the kit they were
// made with. Thread-safe.
VERITALK_EXPORT std::shared_ptr<Kit> SetKit(std::shared_ptr<Kit> kit);
// True while a kit other than the default is installed.
VERITALK_EXPORT bool HasKit();

}  // namespace rtc
}  // namespace platform

#endif  // PLATFORM_RTC_KIT_H_
