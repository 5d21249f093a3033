// The double-talk detector's text model reader: any bytes give 0 with a value array or -97, and
// the file form reads the same values as the in-memory form.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frontend_dsp/DtdModelFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int count = -1;
  float* params = nullptr;
  const int rc = Model_parseParams(reinterpret_cast<const char*>(data), size, &count, &params);
  if (rc != 0 && rc != -97) std::abort();
  if (rc == 0 && (count < 0 || (count > 0 && !params))) std::abort();
  char path[] = "/tmp/dtd_model_file_fuzzXXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) {
    const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
      int fcount = -1;
      float* fparams = nullptr;
      const int frc = Model_loadParams(path, &fcount, &fparams);
      if (frc != rc) std::abort();
      if (frc == 0 && (fcount != count ||
                       (count > 0 && std::memcmp(fparams, params, sizeof(float) * count) != 0)))
        std::abort();
      std::free(fparams);
    }
    unlink(path);
  }
  std::free(params);
  return 0;
}
