// The keyword service's JSON configuration file and SetParameter pairs: the input is a
// configuration file, then, after a NUL, lines of "name=value" passed to SetParameter and
// read back with GetParameter.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/engine_core/kws/kws_impl.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every bad pair logs a line: a run would spend its time (and gigabytes) writing them.
  fuzz_quiet::Silence();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string cfg = input.substr(0, nul);
  const std::string pairs = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  char path[] = "/tmp/kws_cfg_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, cfg.data(), cfg.size()) != static_cast<ssize_t>(cfg.size())) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  {
    vkssdk::KwsImpl kws(path, "fuzz", nullptr);
    size_t pos = 0;
    while (pos < pairs.size()) {
      size_t end = pairs.find('\n', pos);
      if (end == std::string::npos) end = pairs.size();
      const std::string line = pairs.substr(pos, end - pos);
      pos = end + 1;
      const size_t eq = line.find('=');
      const std::string name = line.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      (void)kws.SetParameter(name.c_str(), value.c_str(), static_cast<int>(value.size()) + 1);
      char out[256];
      (void)kws.GetParameter(name.c_str(), out, static_cast<int>(sizeof(out)));
      (void)kws.GetParameter(name.c_str(), out, static_cast<int>(value.size() % 7));
    }
    char out[64];
    for (int i = 0; i < vkssdk::kKwsParamNames; ++i) {
      (void)kws.GetParameter(vkssdk::KwsParamStr[i], out, static_cast<int>(sizeof(out)));
    }
  }
  unlink(path);
  return 0;
}
