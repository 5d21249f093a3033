#include "common/engine_core/am/ynn_net.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/util/serialize_helper.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"
#include "ynn_test_util.h"

namespace {

using quor::SerializeHelper;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnNet;
using testing_support::RuntimeLogCapture;
using ynn_test::Le32;

const char* const kFixtureNets[] = {
    "float_mlp",         "float_softmax", "float_log_softmax_default",
    "float_elementwise", "embedding",     "q16_mlp"};

std::string Serialized(const ynnNet& net) {
  SerializeHelper out(1024);
  net.Serialize(out);
  return std::string(out.Data(), out.Size());
}

bool Load(const std::string& bytes, ynnNet* net, SerializeHelper* in) {
  ynn_test::FillBuffer(*in, bytes);
  return net->Deserialize(*in);
}

// Bytes from hexadecimal text; '#' starts a comment that runs to the end of the line.
std::string FromHex(const std::string& text) {
  std::string bytes, digits;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    if (comment || !std::isxdigit(static_cast<unsigned char>(c))) continue;
    digits += c;
    if (digits.size() == 2) {
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return bytes;
}

TEST(BinaryNet, SerializeGivesTheIndependentWritersBytes) {
  for (const char* name : kFixtureNets) {
    SCOPED_TRACE(name);
    const std::string bytes = ynn_test::Fixture(std::string(name) + ".net");
    ynnNet net;
    SerializeHelper in(1024);
    ASSERT_TRUE(Load(bytes, &net, &in));
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(Serialized(net), bytes);
  }
}

TEST(BinaryNet, HandWrittenNetEvaluates) {
  const std::string bytes =
      FromHex(testing_support::ReadFile(std::string(YNN_NET_DATA_DIR) + "/tiny_net.hex"));
  ASSERT_EQ(bytes.size(), 90u);
  ynnNet net;
  SerializeHelper in(1024);
  ASSERT_TRUE(Load(bytes, &net, &in));
  ASSERT_EQ(net.layers_.size(), 2u);
  EXPECT_EQ(net.layers_.front()->vDim(), 2u);
  EXPECT_EQ(net.layers_.back()->uDim(), 1u);
  ynnFloatRuntimeMatrix x = ynn_test::FromColumns({{1.0f, 2.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f}});
  for (quor::ynnLayerItf* layer : net.layers_) x = ynn_test::Run(*layer, x);
  ASSERT_EQ(x.num_rows_, 1u);
  EXPECT_EQ(x(0, 0), 7.75f);
  EXPECT_EQ(x(0, 1), 3.75f);
  EXPECT_EQ(x(0, 2), 0.0f);
  EXPECT_EQ(Serialized(net), bytes);
}

TEST(BinaryNet, EmptyNetTakesOnlyTheCount) {
  ynnNet net;
  SerializeHelper in(1024);
  ASSERT_TRUE(Load(Le32(0) + "tail", &net, &in));
  EXPECT_TRUE(net.layers_.empty());
  EXPECT_EQ(in.ReadPosition(), 4u);
}

TEST(BinaryNet, RefusedPairsStopTheReadAndDeleteWhatWasRead) {
  struct Case {
    int32_t layer_type, matrix_type;
    const char* message;
  };
  const Case cases[] = {
      {11, 2, "layer type11matrix type2unsupported yet"},
      {1, 2, "layer type1matrix type2unsupported yet"},  // 8-bit records carry no quantiser
      {11, 1, "layer type11matrix type1unsupported yet"},
      {0, 1, "layer type0matrix type1unsupported yet"},
      {12, 0, "unknown layer type 12 or matrix type 0"},
      {5, 0, "unknown layer type 5 or matrix type 0"},
      {22, 0, "unknown layer type 22 or matrix type 0"},
      {23, 0, "unknown layer type 23 or matrix type 0"},
      {-1, 0, "unknown layer type -1 or matrix type 0"},
      {1, 3, "unknown layer type 1 or matrix type 3"},
  };
  // A good first record (the whole one-layer softmax net minus its count), then the refused one.
  const std::string good = ynn_test::Fixture("float_softmax.net").substr(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RuntimeLogCapture log;
    ynnNet net;
    SerializeHelper in(1024);
    const std::string bytes =
        Le32(2) + good + Le32(c.layer_type) + Le32(c.matrix_type) + std::string(64, '\1');
    EXPECT_FALSE(Load(bytes, &net, &in));
    EXPECT_TRUE(net.layers_.empty());
    EXPECT_TRUE(log.Contains(c.message));
  }
}

TEST(BinaryNet, EveryTruncationFailsCleanly) {
  for (const char* name : {"float_mlp", "q16_mlp", "embedding"}) {
    const std::string bytes = ynn_test::Fixture(std::string(name) + ".net");
    for (size_t len = 0; len < bytes.size(); ++len) {
      ynnNet net;
      SerializeHelper in(1024);
      EXPECT_FALSE(Load(bytes.substr(0, len), &net, &in)) << name << " " << len;
      EXPECT_TRUE(net.layers_.empty());
    }
  }
  RuntimeLogCapture log;
  ynnNet net;
  SerializeHelper in(1024);
  EXPECT_FALSE(Load(Le32(-1) + std::string(100, '\0'), &net, &in));
  EXPECT_TRUE(log.Contains("layer count 4294967295 cannot fit"));
}

// Counts its deletions.
class CountingLayer : public quor::ynnFloatLinearLayer {
 public:
  explicit CountingLayer(int* deleted) : deleted_(deleted) {}
  ~CountingLayer() override { ++*deleted_; }

 private:
  int* deleted_;
};

TEST(BinaryNet, TheNetOwnsItsLayers) {
  int deleted = 0;
  {
    ynnNet net;
    net.layers_.push_back(new CountingLayer(&deleted));
    net.layers_.push_back(new CountingLayer(&deleted));
    net.layers_.push_back(nullptr);
  }
  EXPECT_EQ(deleted, 2);
  // Reading into a net that holds layers replaces them.
  ynnNet net;
  net.layers_.push_back(new CountingLayer(&deleted));
  SerializeHelper in(1024);
  ASSERT_TRUE(Load(ynn_test::Fixture("float_softmax.net"), &net, &in));
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(net.layers_.size(), 1u);
  net.ClearLayers();
  EXPECT_TRUE(net.layers_.empty());
}

}  // namespace
