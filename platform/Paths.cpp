/*
 * Keeps the configured documents directory behind a mutex and reads the temporary directory from
 * the environment on each call.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_documents;  // guarded by g_mutex

// The size test preserves the root: "/data//" becomes "/data", while "//" becomes "/".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool SetDocumentsDirectory(const std::string& path) {
  if (!path.empty() && path.front() != '/') return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_documents = StripTrailingSlashes(path);
  return true;
}

std::string DocumentsDirectory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_documents;
}

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return StripTrailingSlashes(tmp);
  return "/tmp";
}

}  // namespace platform
