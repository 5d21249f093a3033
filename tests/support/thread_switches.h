#ifndef TESTS_SUPPORT_THREAD_SWITCHES_H_
#define TESTS_SUPPORT_THREAD_SWITCHES_H_

// Per-thread wake-up counts of this process, for tests that count (not time) how many threads
// a piece of work wakes: each thread's voluntary context switches, which the kernel keeps in
// /proc/self/task/<tid>/status, grow by one each time the thread went to sleep and was woken.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace testing_support {

struct ThreadSwitches {
  std::string name;  // as the system keeps it (15 characters)
  long voluntary = 0;
};

// Every thread of this process, by thread id.
inline std::map<int, ThreadSwitches> ThreadSwitchesNow() {
  std::map<int, ThreadSwitches> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    ThreadSwitches t;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        const size_t at = line.find_first_not_of(" \t", 5);
        t.name = at == std::string::npos ? std::string() : line.substr(at);
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        t.voluntary = std::atol(line.c_str() + 24);
      }
    }
    out[std::atoi(entry->d_name)] = t;
  }
  closedir(dir);
  return out;
}

// Wake-ups per frame, by thread name (threads of one name added up), between two snapshots
// taken around `frames` frames.
inline std::map<std::string, double> WakeUpsPerFrame(const std::map<int, ThreadSwitches>& before,
                                                     const std::map<int, ThreadSwitches>& after,
                                                     int frames) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const long d = t.voluntary - (was != before.end() ? was->second.voluntary : 0);
    out[t.name] += static_cast<double>(d) / frames;
  }
  return out;
}

// The calling thread's id, as /proc/self/task names it.
inline long CurrentThreadId() { return syscall(SYS_gettid); }

// Whether thread `tid` of this process is still running. A test whose object is torn down by
// its own thread waits for that thread to end before it returns: the process exiting halfway
// through the clean-up leaves objects the leak checker reports as lost.
inline bool ThreadRunning(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  return access(task.c_str(), F_OK) == 0;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_THREAD_SWITCHES_H_
