// The double-talk detector's network built from any model text: the first byte picks the
// caller's channel counts, the rest is the text. Model_init gives 0 or -97 (never reads past the
// values it was given), and a built model runs a few blocks within its shapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/DtdModel.h"
#include "frontend_dsp/DtdModelFile.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int numins = 1 + data[0] % 4;
  const int numouts = 1 + (data[0] / 4) % 4;
  int count = 0;
  float* params = nullptr;
  if (Model_parseParams(reinterpret_cast<const char*>(data + 1), size - 1, &count, &params) != 0) return 0;
  Model* model = nullptr;
  const int rc = Model_init(numins, numouts, params, count, &model);
  if (rc != 0 && rc != -97) std::abort();
  if (rc == 0) {
    if (Model_numParams(model) > count) std::abort();
    Matrix* in = nullptr;
    Matrix* out = nullptr;
    if (Matrix_init(numins, Model_dimIns(model), 0, &in) == 0 &&
        Matrix_init(numouts, Model_dimOuts(model), 0, &out) == 0) {
      for (int t = 0; t < 3; ++t) {
        for (int c = 0; c < numins; ++c)
          for (int k = 0; k < Model_dimIns(model); ++k) in->rows[c][k] = static_cast<float>((c + 1) * (k - t)) * 0.25f;
        if (Model_process(model, in, out) != 0) std::abort();
      }
      Model_clear(model);
    }
    Matrix_free(in);
    Matrix_free(out);
    Model_free(model);
  }
  std::free(params);
  return 0;
}
