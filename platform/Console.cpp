/*
 * Sends each line to the installed sink or, without one, to standard error. The sink pointer and
 * the stderr write have separate mutexes, so a slow write never delays SetConsoleSink().
 */
#include "platform/Console.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex& SinkMutex() {
  // Allocated once and never deleted, so threads still logging during process exit find a live
  // mutex.
  static auto* m = new std::mutex;
  return *m;
}

// Guarded by SinkMutex(); held through a shared_ptr so a call in flight keeps it alive.
std::shared_ptr<ConsoleSink>& Sink() {
  static auto* s = new std::shared_ptr<ConsoleSink>;
  return *s;
}

std::mutex& StderrMutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

void ConsoleWriteLine(const std::string& line) {
  std::shared_ptr<ConsoleSink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // Copying the pointer lets the sink run unlocked, so it may call these functions itself
    // without deadlock.
    sink = Sink();
  }
  if (sink && *sink) {
    (*sink)(line);
    return;
  }
  std::string out = line;
  out.push_back('\n');
  std::lock_guard<std::mutex> lock(StderrMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool ConsoleHasSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return Sink() && *Sink();
}

ConsoleSink SetConsoleSink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  ConsoleSink previous = Sink() ? *Sink() : ConsoleSink();
  Sink() = sink ? std::make_shared<ConsoleSink>(std::move(sink)) : nullptr;
  return previous;
}

}  // namespace platform
