#ifndef PLATFORM_GLOBAL_QUEUE_H_
#define PLATFORM_GLOBAL_QUEUE_H_

#include "platform/DispatchQueue.h"

namespace platform {

// Quality-of-service classes of the global concurrent queue. All share one small pool of
// worker threads ("platform.global"); the class is accepted for the callers' sake only.
enum class QoS { kBackground, kUtility, kDefault, kUserInitiated, kUserInteractive };

// Number of worker threads of the global pool.
constexpr int kGlobalPoolThreads = 4;

// Runs `task` on a worker of the global pool, concurrently with other global tasks; returns
// at once. Tasks start in submission order. Thread-safe. Pool threads are started on first
// use and live for the life of the process.
void GlobalAsync(Task task, QoS qos = QoS::kDefault);

}  // namespace platform

#endif  // PLATFORM_GLOBAL_QUEUE_H_
