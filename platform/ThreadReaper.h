#ifndef PLATFORM_THREAD_REAPER_H_
#define PLATFORM_THREAD_REAPER_H_

#include <thread>

namespace platform {

// Takes a thread that its owner had to release from that very thread (an object destroyed by
// its own worker) and joins it on the platform's reaper thread ("platform.reaper") once it
// has finished. The thread must be on its way out: told to stop, with only bounded work left.
// Thread-safe.
void AdoptFinishingThread(std::thread thread);

}  // namespace platform

#endif  // PLATFORM_THREAD_REAPER_H_
