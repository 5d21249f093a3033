#ifndef PLATFORM_PATHS_H_
#define PLATFORM_PATHS_H_

#include <string>

namespace platform {

// The app's documents directory, which the host configures (there is no per-app sandbox on
// Linux). Debug recordings live in its "voices" folder. Only an absolute path is accepted;
// returns false (and keeps the earlier value) otherwise. An empty text clears it. Thread-safe.
bool SetDocumentsDirectory(const std::string& path);
// The configured directory without a trailing "/", or the empty text when none is configured.
std::string DocumentsDirectory();

// The directory for temporary files: $TMPDIR when it is an absolute path, else "/tmp".
std::string TemporaryDirectory();

}  // namespace platform

#endif  // PLATFORM_PATHS_H_
