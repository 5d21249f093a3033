#ifndef PLATFORM_MAIN_QUEUE_H_
#define PLATFORM_MAIN_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/DispatchQueue.h"

namespace platform {

// The process-wide main queue, labelled "platform.main". By default it runs on a thread of its
// own, started on first use. A host with its own event loop calls
// UseHostMainLoop() from that loop's thread and then MainQueueRunOnce() regularly on it; that
// thread is then the main thread.

// The main queue; never null, lives for the life of the process.
std::shared_ptr<DispatchQueue> MainQueue();

// True on the thread that runs the main queue's tasks (its own thread, or the host's loop
// thread in host-loop mode).
bool IsMainThread();

// Makes the calling thread the main thread, pumped through MainQueueRunOnce(). Stops the main
// queue's own thread (its queued tasks stay queued). Not from a main-queue task.
void UseHostMainLoop();
// Goes back to the main queue's own thread. Not from a main-queue task.
void UseOwnMainThread();

// Host-loop mode, on the main thread: runs the queued main-queue tasks (and those they queue),
// waiting up to `max_wait` for the first. Returns how many ran; 0 in own-thread mode.
std::size_t MainQueueRunOnce(std::chrono::milliseconds max_wait = std::chrono::milliseconds(0));

}  // namespace platform

#endif  // PLATFORM_MAIN_QUEUE_H_
