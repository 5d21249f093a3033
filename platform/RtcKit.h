#ifndef PLATFORM_RTC_KIT_H_
#define PLATFORM_RTC_KIT_H_

#include <chrono>
#include <memory>
#include <string>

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
std::shared_ptr<Kit> SetKit(std::shared_ptr<Kit> kit);
// True while a kit other than the default is installed.
bool HasKit();

// The class calls. Each takes the kit installed when it is made and runs on one serial kit
// queue ("platform.rtc.kit"), so calls run in the order they are made from any thread: a
// destroy made before a sharedInstance always runs first.

// How long the waiting calls wait for their turn and result (default 5 s).
void SetKitCallWait(std::chrono::milliseconds wait);
std::chrono::milliseconds KitCallWait();

// The SDK's version text; "" from the default kit or when the call did not finish in time.
std::string GetSdkVersion();

// What SharedInstance() found.
enum class SharedInstanceStatus {
  kEngine,    // an engine was returned
  kNoEngine,  // the kit answered none (the default kit always does)
  kTimedOut,  // the kit did not answer within KitCallWait(); a late engine is dropped
};
// The shared engine, waiting up to KitCallWait(); nullptr unless the status is kEngine.
std::shared_ptr<Engine> SharedInstance(std::weak_ptr<EngineDelegate> delegate, const std::string& extras,
                                       SharedInstanceStatus* status = nullptr);

// Queues the kit's destroy() and returns at once.
void PostDestroy();

// Waits until every class call made before this one has run; false after `deadline`.
bool FlushKitCalls(std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));

}  // namespace rtc
}  // namespace platform

#endif  // PLATFORM_RTC_KIT_H_
