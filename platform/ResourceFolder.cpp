#include "platform/ResourceFolder.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {

constexpr char kFolderName[] = "OlResources";

std::mutex g_mutex;
std::string g_host_folder;  // guarded by g_mutex; empty: not set

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory of a module file as the dynamic linker names it, made absolute.
std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    // A program started through PATH is named without a directory.
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string();
    return DirectoryOf(std::string(exe, static_cast<size_t>(n)));
  }
  std::string dir = slash == 0 ? "/" : file.substr(0, slash);
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    dir = std::string(cwd) + "/" + dir;
  }
  return dir;
}

}  // namespace

bool SetResourceDirectory(const std::string& path) {
  // A folder that is not there is refused now: taken, it would fail a later start far from
  // the cause, as a missing model file.
  if (!path.empty() && (path.front() != '/' || !IsDirectory(path))) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_host_folder = path;
  return true;
}

std::optional<std::string> ResourceDirectoryBeside(const void* address) {
  if (address == nullptr) return std::nullopt;
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  const std::string dir = DirectoryOf(info.dli_fname);
  if (dir.empty()) return std::nullopt;
  const std::string base = dir == "/" ? std::string() : dir;
  // The build tree keeps the folder beside the library; an installed library finds it in
  // the prefix's data folder: <prefix>/share/veritalk from <prefix>/lib or from a
  // multiarch <prefix>/lib/<triplet>.
  const std::string beside = base + "/" + kFolderName;
  if (IsDirectory(beside)) return beside;
  for (const char* up : {"/..", "/../.."}) {
    const std::string shared = base + up + "/share/veritalk/" + kFolderName;
    if (!IsDirectory(shared)) continue;
    char resolved[PATH_MAX];
    if (realpath(shared.c_str(), resolved) == nullptr) return shared;
    return std::string(resolved);
  }
  return std::nullopt;
}

std::optional<std::string> ResourceDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_host_folder.empty()) return g_host_folder;
  }
  // This function's own address lies in the library that holds the engine.
  static const std::optional<std::string> kBesideLibrary =
      ResourceDirectoryBeside(reinterpret_cast<const void*>(&ResourceDirectory));
  return kBesideLibrary;
}

}  // namespace platform
