#ifndef PLATFORM_RESOURCE_FOLDER_H_
#define PLATFORM_RESOURCE_FOLDER_H_

#include <optional>
#include <string>

#include "convsdk/utils/veritalk_export.h"

namespace platform {

// The folder "OlResources": the engine's workspace, where its model and configuration files
// live. The build makes it beside the built library and generates the model files into it, so
// a host with default settings finds them; a host (or a test) may name another folder.

// Sets the folder the host chose; it is used as given. Only the absolute path of an existing
// folder is accepted: returns false (and keeps the earlier choice) for a relative path, one
// that does not exist or one that is not a folder. The empty text clears the choice.
// Thread-safe.
VERITALK_EXPORT bool SetResourceDirectory(const std::string& path);

// The host's folder when set. Otherwise the loaded veritalk library's default folder
// (ResourceDirectoryBeside), else std::nullopt. That default is looked up once per process and
// kept, present or absent. Thread-safe.
VERITALK_EXPORT std::optional<std::string> ResourceDirectory();

// "<directory of the module holding `address`>/OlResources" when that directory exists (the
// build tree), else "<prefix>/share/veritalk/OlResources" when it exists, the prefix being the
// directory above (lib/) or two above (lib/<multiarch triplet>/) the module's, as installed;
// else std::nullopt. The module is the shared library (or program) whose mapped image contains
// `address`, as the dynamic linker reports it.
VERITALK_EXPORT std::optional<std::string> ResourceDirectoryBeside(const void* address);

}  // namespace platform

#endif  // PLATFORM_RESOURCE_FOLDER_H_
