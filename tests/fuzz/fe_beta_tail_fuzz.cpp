// The over-suppression factors read from a mask model's tail: any bytes give 0 with two finite
// values or -1, and the file form reads the same as the in-memory form of its last 128 bytes.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include "frontend_dsp/FeKws.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  float v = -7.0f, a = -7.0f;
  const int rc = fe_kws_parse_beta_tail(reinterpret_cast<const char*>(data), static_cast<int>(size), &v, &a);
  if (rc == 0 && (!std::isfinite(v) || !std::isfinite(a))) std::abort();
  if (rc != 0 && rc != -1) std::abort();
  char path[] = "/tmp/fe_beta_tail_fuzzXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  float fv = -7.0f, fa = -7.0f;
  const int frc = written ? get_beta_from_mdl(path, &fv, &fa) : -1;
  unlink(path);
  if (written && size >= 128) {
    float tv = 0, ta = 0;
    const int trc = fe_kws_parse_beta_tail(reinterpret_cast<const char*>(data) + size - 128, 128, &tv, &ta);
    if (trc != frc || (trc == 0 && (tv != fv || ta != fa))) std::abort();
  } else if (frc != -1) {
    std::abort();
  }
  return 0;
}
