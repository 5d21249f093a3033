// Helpers of the QspOpt kernel, runtime and NN-mask tests: raw file exchange with the Python
// references (frontend_dsp/tools/qspopt.py, qspopt_reference.py).
#ifndef TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_
#define TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace qsp_test

#endif  // TESTS_FRONTEND_DSP_QSPOPT_TEST_UTIL_H_
