#ifndef PLATFORM_RTC_KIT_CALLS_H_
#define PLATFORM_RTC_KIT_CALLS_H_

#include <chrono>
#include <memory>
#include <string>

#include "platform/RtcKit.h"

// The RTC session's way to the installed kit; not part of what a host sees.
namespace platform {
namespace rtc {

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

#endif  // PLATFORM_RTC_KIT_CALLS_H_
