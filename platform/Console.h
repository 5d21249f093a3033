#ifndef PLATFORM_CONSOLE_H_
#define PLATFORM_CONSOLE_H_

#include <functional>
#include <string>

namespace platform {

// Console of the API layer: standard error, since standard output belongs to the host. Each
// call writes `line` and one newline as a single write, so lines from several threads never
// interleave. Thread-safe.
void ConsoleWriteLine(const std::string& line);

// Redirects console lines to `sink` instead of standard error (tests); an empty function
// restores standard error. Returns the previous sink. The sink is called without any lock
// of the console held, from the writing thread.
using ConsoleSink = std::function<void(const std::string& line)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);
// True while a sink is installed: the API layer then hands it its lines at every level (a
// test sees what it logged whatever the console threshold is); standard error keeps it.
bool ConsoleHasSink();

}  // namespace platform

#endif  // PLATFORM_CONSOLE_H_
