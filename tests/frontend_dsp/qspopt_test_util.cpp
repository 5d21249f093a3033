/*
 * Runs the Python tools as child processes, and places and drives network instances for the tests.
 * RunBlocks builds a Net, which asks for both sizes, places the instance in one buffer and
 * attaches the other as scratch, then feeds the input block by block. Problems are recorded as
 * test failures, and the caller gets false, a null inst() or an empty result.
 */
#include "qspopt_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/python_process.h"

namespace qsp_test {

bool RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string(VERITALK_PYTHON) + " " + testing_support::SourcePath(script);
  // The quotes keep paths with spaces whole in the shell; an argument must not contain a single
  // quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << cmd;
    return false;
  }
  return true;
}

Net::Net(const QspOptModel* model, int max_frames, int streams) {
  const size_t obj = QspOpt_NnGetObjMemSize(model, max_frames, streams);
  const size_t tmp = QspOpt_NnGetTmpMemSize(model, max_frames, streams);
  EXPECT_GT(obj, 0u);
  EXPECT_GT(tmp, 0u);
  if (obj == 0 || tmp == 0) return;
  obj_.assign(obj, 0xA5);  // placement must not rely on zeroed memory
  tmp_.assign(tmp, 0x5A);
  QspOptNnInst* inst = nullptr;
  void* end = QspOpt_NnSetObjMemAndInit(&inst, model, obj_.data(), max_frames, streams);
  EXPECT_NE(end, nullptr);
  EXPECT_LE(static_cast<uint8_t*>(end), obj_.data() + obj_.size());
  EXPECT_EQ(QspOpt_NnSetTmpMem(inst, model, tmp_.data()), 0);
  inst_ = end != nullptr ? inst : nullptr;
}

RunResult RunBlocks(const QspOptModel* model, const std::vector<float>& input, int frames,
                    int block, int streams) {
  RunResult r;
  Net net(model, block, streams);
  if (net.inst() == nullptr) return r;
  const int din = QspOpt_NnGetInDim(model), dout = QspOpt_NnGetOutDim(model);
  for (int f = 0; f < frames; f += block) {
    // The last call takes what is left: 200 frames in blocks of 7 end with 4.
    const int n = std::min(block, frames - f);
    QspOptNnOut out;
    EXPECT_EQ(QspOpt_NnInference(net.inst(), &input[static_cast<size_t>(f) * streams * din], 0,
                                 QSPOPT_IN_FLOAT, n, &out),
              0);
    // Zero while the look-ahead fills, so such a call adds nothing to the result.
    const size_t vectors = static_cast<size_t>(out.frames) * streams;
    for (size_t v = 0; v < vectors; ++v) {
      const auto* d = reinterpret_cast<const uint8_t*>(out.data + v * dout);
      r.bytes.insert(r.bytes.end(), d, d + dout * 2);
      // The exponent's low byte follows the vector's 16-bit mantissas, so comparing bytes also
      // catches equal mantissas with different scales.
      r.bytes.push_back(static_cast<uint8_t>(out.q[v]));
      for (int k = 0; k < dout; ++k)
        r.values.push_back(std::ldexp(static_cast<double>(out.data[v * dout + k]), -out.q[v]));
    }
    r.frames += out.frames;
  }
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) { return ReadRaw<uint8_t>(path); }

}  // namespace qsp_test
