// Helpers of the QspOpt kernel, runtime and NN-mask tests: raw file exchange with the Python
// references (frontend_dsp/tools/qspopt.py, qspopt_reference.py), owning model and instance
// handles.
#ifndef TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_
#define TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "frontend_dsp/QspNNmask.h"
#include "frontend_dsp/QspOptNet.h"
}

namespace qsp_test {

// Runs VERITALK_PYTHON with the script (path relative to the source tree) and arguments;
// false (with a test failure) when it fails.
bool RunPython(const std::string& script, const std::vector<std::string>& args);
// The generator's path relative to the source tree.
inline const char* kQspOptPy = "frontend_dsp/tools/qspopt.py";
inline const char* kTrainAesPy = "frontend_dsp/tools/train_aes.py";
inline const char* kReferencePy = "tests/frontend_dsp/qspopt_reference.py";

template <typename T>
bool WriteRaw(const std::string& path, const std::vector<T>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return static_cast<bool>(f);
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

struct ModelDeleter {
  void operator()(QspOptModel* m) const { QspOpt_ReleaseModel(m); }
};
using ModelPtr = std::unique_ptr<QspOptModel, ModelDeleter>;

struct MaskDeleter {
  void operator()(QspNNmask* m) const { Qsp_NNmaskDeInit(m); }
};
using MaskPtr = std::unique_ptr<QspNNmask, MaskDeleter>;

// An instance with its object and scratch memory.
class Net {
 public:
  // Fails the test (and leaves inst() null) when the model cannot be placed.
  Net(const QspOptModel* model, int max_frames, int streams = 1);
  QspOptNnInst* inst() const { return inst_; }

 private:
  std::vector<uint8_t> obj_, tmp_;
  QspOptNnInst* inst_ = nullptr;
};

// Runs frames (frames x streams x in_dim floats) in calls of `block` frames; returns the values
// of every output vector (out_dim each) and the bytes of every call's output appended.
struct RunResult {
  std::vector<double> values;
  std::vector<uint8_t> bytes;
  int frames = 0;
};
RunResult RunBlocks(const QspOptModel* model, const std::vector<float>& input, int frames,
                    int block, int streams = 1);

std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace qsp_test

#endif  // TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_
