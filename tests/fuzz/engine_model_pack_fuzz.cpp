// Feeds arbitrary bytes to the model-pack reader as a pack file: index read, lookups of every
// stored name and of a few others, member streams read to the end, and the full digest check.
// Duplicate and empty member names are valid: the index keeps them and lookups find the first.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <string>

#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace {

// A private file rewritten for every input, in memory when /dev/shm exists; removed at exit.
const std::string& PackPath() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
    if (access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
    std::string tmpl = dir + "/engine_pack_fuzz_XXXXXX";
    const int fd = mkstemp(&tmpl[0]);
    if (fd < 0) abort();
    close(fd);
    static std::string remove_at_exit;
    remove_at_exit = tmpl;
    atexit([] { unlink(remove_at_exit.c_str()); });
    return tmpl;
  }();
  return path;
}

// Overwrites, then cuts to size: truncating to zero first would make some file systems
// flush on every input.
void WriteAll(const uint8_t* data, size_t size) {
  const int fd = open(PackPath().c_str(), O_WRONLY);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) abort();
  close(fd);
}

size_t Drain(std::istream* is) {
  size_t n = 0;
  for (std::istreambuf_iterator<char> it(*is), end; it != end; ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  WriteAll(data, size);

  quor::FilePacker packer(PackPath().c_str());
  if (packer.ReadPackInfo() == 0) {
    const quor::FilePackerInfo info = packer.Info();
    for (uint32_t i = 0; i < info.count && i < 16; ++i) {
      // Names are compared as paths and the first entry of a name wins, so a later entry
      // whose name matches an earlier one is served the earlier one's bytes.
      uint32_t first = 0;
      while (!convsdk::Path::IsSamePath(info.names[first], info.names[i])) ++first;
      std::istream* s = packer.GetFileStream(info.names[i].c_str());
      if (!s->fail() && Drain(s) != info.sizes[first]) __builtin_trap();
    }
  }
  for (const char* name : {"a/b.cfg", "", " kwsr.cfg ", "lp_kws\\kwsr.cfg"}) {
    std::istream* s = packer.GetFileStream(name);
    Drain(s);
  }
  quor::FilePacker checker(PackPath().c_str());
  (void)checker.IsValidPack();
  return 0;
}
