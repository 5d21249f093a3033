#ifndef TESTS_COMMON_ENGINE_CORE_AM_YNN_TEST_UTIL_H_
#define TESTS_COMMON_ENGINE_CORE_AM_YNN_TEST_UTIL_H_

// Readers of the network-runtime fixtures (make_ynn_nets.py), written apart from the runtime's
// own blob reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/serialize_helper.h"
#include "support/temp_dir.h"

namespace ynn_test {

inline std::string FixturePath(const std::string& name) {
  return std::string(YNN_NET_FIXTURE_DIR) + "/" + name;
}

inline std::string Fixture(const std::string& name) {
  return testing_support::ReadFile(FixturePath(name));
}

// A column-major double matrix.
struct Expected {
  uint32_t rows = 0, cols = 0;
  std::vector<double> v;
  double operator()(size_t r, size_t c) const { return v[c * rows + r]; }
};

// A 32-bit value's little-endian bytes, as the blobs store them.
inline std::string Le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

inline uint32_t U32At(const std::string& s, size_t pos) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + pos, 4);
  return v;
}

// An <case>.in (or product.a/b) file as a runtime matrix.
inline quor::ynnFloatRuntimeMatrix Input(const std::string& name) {
  const std::string s = Fixture(name);
  const uint32_t rows = U32At(s, 0), cols = U32At(s, 4);
  quor::ynnFloatRuntimeMatrix m(rows, cols);
  for (uint32_t c = 0; c < m.num_cols_; ++c) {
    std::memcpy(m.Col(c), s.data() + 8 + 4ull * c * rows, 4ull * rows);
  }
  return m;
}

// Every matrix of an <case>.expect file.
inline std::vector<Expected> ExpectedOutputs(const std::string& name) {
  const std::string s = Fixture(name);
  std::vector<Expected> out(U32At(s, 0));
  size_t pos = 4;
  for (Expected& e : out) {
    e.rows = U32At(s, pos);
    e.cols = U32At(s, pos + 4);
    e.v.resize(static_cast<size_t>(e.rows) * e.cols);
    std::memcpy(e.v.data(), s.data() + pos + 8, e.v.size() * 8);
    pos += 8 + e.v.size() * 8;
  }
  return out;
}

// float32 of an expected matrix, as the next layer's input.
inline quor::ynnFloatRuntimeMatrix ToFloat(const Expected& e) {
  quor::ynnFloatRuntimeMatrix m(e.rows, e.cols);
  for (uint32_t c = 0; c < m.num_cols_; ++c) {
    for (uint32_t r = 0; r < m.num_rows_; ++r) m(r, c) = static_cast<float>(e(r, c));
  }
  return m;
}

inline quor::ynnFloatRuntimeMatrix FromColumns(const std::vector<std::vector<float>>& cols) {
  quor::ynnFloatRuntimeMatrix m(cols.empty() ? 0 : cols[0].size(), cols.size());
  for (size_t c = 0; c < m.num_cols_; ++c) {
    for (size_t r = 0; r < m.num_rows_; ++r) m(r, c) = cols[c][r];
  }
  return m;
}

// A serialisation buffer holding `bytes`, cursor at the start.
inline void FillBuffer(quor::SerializeHelper& buffer, const std::string& bytes) {
  buffer.Serialize(bytes.data(), bytes.size());
}

// Reads a fixture net; false when the runtime refuses it.
inline bool LoadNet(const std::string& name, quor::ynnNet* net) {
  quor::SerializeHelper in(1024);
  FillBuffer(in, Fixture(name));
  return net->Deserialize(in);
}

// One forwardProp of `layer` with a fresh state list.
inline quor::ynnFloatRuntimeMatrix Run(quor::ynnLayerItf& layer,
                                       const quor::ynnRuntimeMatrixItf& in) {
  std::vector<void*> states;
  layer.InitIntermediateStates(states);
  quor::ynnFloatRuntimeMatrix out;
  layer.forwardProp(in, out, states);
  layer.DeleteIntermediateStates(states);
  return out;
}

// |got - expected| <= bound(r, c) + rel * (1 + |expected|) for every element.
template <typename Bound>
void ExpectClose(const quor::ynnFloatRuntimeMatrix& got, const Expected& e, double rel,
                 Bound bound) {
  ASSERT_EQ(got.num_rows_, e.rows);
  ASSERT_EQ(got.num_cols_, e.cols);
  for (size_t c = 0; c < e.cols; ++c) {
    for (size_t r = 0; r < e.rows; ++r) {
      EXPECT_NEAR(got(r, c), e(r, c), bound(r, c) + rel * (1.0 + std::fabs(e(r, c))))
          << "row " << r << ", column " << c;
    }
  }
}

inline void ExpectClose(const quor::ynnFloatRuntimeMatrix& got, const Expected& e, double rel) {
  ExpectClose(got, e, rel, [](size_t, size_t) { return 0.0; });
}

// The record of a layer as the binary net stores it (batch flag first).
inline std::string SerializedRecord(const quor::ynnLayerItf& layer) {
  quor::SerializeHelper out(1024);
  layer.Serialize(out);
  return std::string(out.Data(), out.Size());
}

// The record of the only layer of a one-layer fixture net (after the count and the two codes).
inline std::string OnlyRecord(const std::string& net_name) { return Fixture(net_name).substr(12); }

// Reads a record into `layer` through its Deserialize.
inline bool ReadRecord(quor::ynnLayerItf* layer, const std::string& bytes) {
  quor::SerializeHelper in(1024);
  FillBuffer(in, bytes);
  return layer->Deserialize(in);
}

// The header of a Kaldi nnet1 component: "<Name> ", output and input dimension.
struct KaldiComponentHeader {
  std::string token;
  int out_dim = 0, in_dim = 0;
};
inline KaldiComponentHeader ReadComponentHeader(std::istream& is) {
  KaldiComponentHeader h;
  is >> h.token;
  is.get();
  quor::kaldi::ReadBasicType(is, true, &h.out_dim);
  quor::kaldi::ReadBasicType(is, true, &h.in_dim);
  return h;
}

// What layer.WriteLayer puts into a file.
inline std::string WrittenLayer(quor::ynnLayerItf& layer) {
  FILE* f = std::tmpfile();
  layer.WriteLayer(f);
  std::fflush(f);
  std::string bytes;
  std::rewind(f);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// layer.ReadLayer on a file holding `bytes` (the caller strips the marker and code).
inline bool ReadLayerFrom(quor::ynnLayerItf& layer, const std::string& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  const bool ok = layer.ReadLayer(f);
  std::fclose(f);
  return ok;
}

// Element-wise bit equality of two float matrices of one shape.
inline void ExpectSameBits(const quor::ynnFloatRuntimeMatrix& a,
                           const quor::ynnFloatRuntimeMatrix& b) {
  ASSERT_EQ(a.num_rows_, b.num_rows_);
  ASSERT_EQ(a.num_cols_, b.num_cols_);
  for (size_t c = 0; c < a.num_cols_; ++c) {
    EXPECT_EQ(std::memcmp(a.Col(c), b.Col(c), a.num_rows_ * sizeof(float)), 0) << "column " << c;
  }
}

}  // namespace ynn_test

#endif  // TESTS_COMMON_ENGINE_CORE_AM_YNN_TEST_UTIL_H_
