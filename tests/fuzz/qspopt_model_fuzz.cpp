// QspOpt model files are outside input: load any bytes; when a model comes out, size and place
// an instance, run a few inferences (float and int32 input, several frame counts, a reset) and,
// when its widths suit the NN-mask suppressor, a few blocks through it. Never a crash, a read
// past the input or a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include "frontend_dsp/QspNNmask.h"
#include "frontend_dsp/QspOptNet.h"
}

namespace {

// Instances beyond this are skipped (a valid but huge model is not a fault).
constexpr size_t kMaxBytes = size_t(64) << 20;

void RunInstance(const QspOptModel* m, const uint8_t* data, size_t size) {
  const int frames = 3;
  const size_t obj = QspOpt_NnGetObjMemSize(m, frames, 2);
  const size_t tmp = QspOpt_NnGetTmpMemSize(m, frames, 2);
  if (obj == 0 || tmp == 0 || obj > kMaxBytes || tmp > kMaxBytes) return;
  std::vector<uint8_t> o(obj), t(tmp);
  QspOptNnInst* inst = nullptr;
  if (QspOpt_NnSetObjMemAndInit(&inst, m, o.data(), frames, 2) == nullptr) return;
  if (QspOpt_NnSetTmpMem(inst, m, t.data()) != 0) return;
  const size_t n = static_cast<size_t>(QspOpt_NnGetInDim(m)) * frames * 2;
  std::vector<float> xf(n);
  std::vector<int32_t> xi(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = size ? data[i % size] : 0;
    xf[i] = static_cast<float>(static_cast<int8_t>(b)) * 0.37f;
    xi[i] = static_cast<int32_t>(b) << (b & 15);
  }
  QspOptNnOut out;
  for (int f : {1, 3, 2}) QspOpt_NnInference(inst, xf.data(), 0, QSPOPT_IN_FLOAT, f, &out);
  QspOpt_NnReset(inst);
  QspOpt_NnInference(inst, xi.data(), 9, QSPOPT_IN_INT32, 3, &out);
  QspOpt_NnInference(inst, xf.data(), 0, QSPOPT_IN_FLOAT, 4, &out);  // above the maximum
}

void RunMask(const QspOptModel* m, const uint8_t* data, size_t size) {
  QspNNmask* mask = Qsp_NNmaskInit(m, 16000);
  if (mask == nullptr) return;
  Qsp_NNmaskSetBeta(mask, 1.0f, 0.5f);
  QspNNmaskInfo info;
  Qsp_NNmaskGetInfo(mask, &info);
  std::vector<int16_t> in(static_cast<size_t>(info.channels) * 160), out(160), out2(160);
  for (int block = 0; block < 6; ++block) {
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>((size ? data[(i + block) % size] : 0) * 97 - 12000);
    Qsp_NNmaskRunNs2Chs(mask, in.data(), out.data(), block & 1 ? out2.data() : nullptr);
  }
  Qsp_NNmaskDeInit(mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QspOptModel* m = QspOpt_CreateModelFromMem(data, size);
  if (m == nullptr) return 0;
  RunInstance(m, data, size);
  const size_t obj = QspOpt_NnGetObjMemSize(m, 1, 1);
  if (obj > 0 && obj < kMaxBytes && QspOpt_NnGetTmpMemSize(m, 1, 1) < kMaxBytes) RunMask(m, data, size);
  QspOpt_ReleaseModel(m);
  return 0;
}
