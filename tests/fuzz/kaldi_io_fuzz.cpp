// Kaldi stream primitives and vectors in both forms, driven by the input itself: the first byte picks
// the form, then each step takes one byte naming the reader and reads from what follows.
// Values read in the binary form are written back and must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/convert_string.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/kaldi/kaldi_vector.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

// Writes and rereads in the binary form whatever the input's form. The value == value test is
// false for a NaN, which never equals itself and would otherwise trap after a correct round trip.
template <class T>
void CheckRoundTrip(const T& value) {
  std::stringstream ss;
  quor::kaldi::WriteBasicType<T>(ss, true, value);
  T again{};
  quor::kaldi::ReadBasicType<T>(ss, true, &again);
  if (!(again == value) && value == value) __builtin_trap();
}

void Step(std::istream& is, bool binary, int op) {
  using namespace quor::kaldi;
  // Remainders 10 and 11 both fall to Peek.
  switch (op % 12) {
    case 0: {
      int v;
      ReadBasicType(is, binary, &v);
      if (binary) CheckRoundTrip(v);
      break;
    }
    case 1: {
      unsigned int v;
      ReadBasicType(is, binary, &v);
      if (binary) CheckRoundTrip(v);
      break;
    }
    case 2: {
      float v;
      ReadBasicType(is, binary, &v);
      if (binary) CheckRoundTrip(v);
      break;
    }
    case 3: {
      double v;
      ReadBasicType(is, binary, &v);
      break;
    }
    case 4: {
      bool v;
      ReadBasicType(is, binary, &v);
      break;
    }
    case 5: {
      std::vector<int> v;
      ReadIntegerVector(is, binary, &v);
      std::stringstream ss;
      WriteIntegerVector(ss, binary, v);
      std::vector<int> again;
      ReadIntegerVector(ss, binary, &again);
      // Compared in the text form too, since integers lose nothing when printed.
      if (again != v) __builtin_trap();
      break;
    }
    case 6: {
      std::string token;
      ReadToken(is, binary, &token);
      int value = 0;
      quor::ConvertStringToInteger(token, &value);
      break;
    }
    case 7:
      ExpectToken(is, binary, "<Topology>");
      break;
    case 8: {
      Vector<float> v;
      // The high bit of the same byte sets the last argument: 8 and 128 both leave remainder 8,
      // but only 128 passes true.
      v.Read(is, binary, (op & 0x80) != 0);
      std::stringstream ss;
      v.Write(ss, binary);
      Vector<float> again;
      again.Read(ss, binary);
      if (again.Dim() != v.Dim()) __builtin_trap();
      // Text may round floats, so there only the dimension is compared. In binary the bytes must
      // match, which also holds for NaNs; the size check keeps an empty vector's pointer out of
      // memcmp.
      if (binary && v.Dim() > 0 &&
          std::memcmp(again.Data(), v.Data(), sizeof(float) * v.Dim()) != 0) {
        __builtin_trap();
      }
      break;
    }
    case 9: {
      // Starts with two elements, so the read meets a vector that already has a size.
      Vector<double> v(2);
      v.Read(is, binary, true);
      break;
    }
    default:
      Peek(is, binary);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  for (int step = 0; step < 256; ++step) {
    const int op = is.get();
    // get() gives 0 to 255 for a byte and a negative value at the end, or once an earlier read has
    // left the stream failed.
    if (op < 0) break;
    try {
      Step(is, binary, op);
    } catch (const std::runtime_error&) {
      break;
    }
  }
  int value = 0;
  // Takes the whole input, form byte included, and runs outside the try: a throw here ends the
  // run.
  quor::ConvertStringToInteger(std::string(reinterpret_cast<const char*>(data), size), &value);
  return 0;
}
