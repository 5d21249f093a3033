/*
 * Checks the detector's activation functions: creation by code, the table-based tanh and the
 * values of the individual kinds. Apply creates an activation, runs it in place over one vector
 * and frees it again, so no state passes from one test to the next. Results are compared exactly
 * where a float can hold the expected value, and with a tolerance where the tanh table or an
 * exponential is involved.
 */
#include "frontend_dsp/DtdActivation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> Apply(int code, std::vector<float> v) {
  Activation* act = nullptr;
  EXPECT_EQ(Activation_init(code, &act), 0);
  EXPECT_EQ(Activation_type(act), code);
  Activation_process(act, v.data(), static_cast<int>(v.size()));
  Activation_free(act);
  return v;
}

TEST(DtdActivationTest, CodesAbove5AndBelow0AreRejected) {
  Activation* act = nullptr;
  EXPECT_EQ(Activation_init(6, &act), -97);
  EXPECT_EQ(Activation_init(-1, &act), -97);
  EXPECT_EQ(act, nullptr);
}

TEST(DtdActivationTest, TanhApproxFollowsTheTableRule) {
  // 0.5: k = 13, d = -0.02, c = tanh(0.52).
  const double c = static_cast<float>(std::tanh(0.52));
  // 0.5 / 0.04 is 12.5, a tie between two table nodes. The expected value takes the upper one, at
  // 0.52, and expands from there by the negative offset d, with 1 - c * c as the slope of tanh.
  const double d = 0.5 - 0.04 * 13;
  EXPECT_NEAR(TanhApprox_tanh(0.5f), c + d * (1 - c * c) * (1 - c * d), 1e-6);
  EXPECT_NEAR(TanhApprox_tanh(-0.5f), -(c + d * (1 - c * c) * (1 - c * d)), 1e-6);
  EXPECT_EQ(TanhApprox_tanh(8.0f), 1.0f);
  EXPECT_EQ(TanhApprox_tanh(-8.0f), -1.0f);
  EXPECT_EQ(TanhApprox_tanh(0.0f), 0.0f);
  float worst = 0;
  // The step is not a multiple of the 0.04 node spacing, so the samples fall at varying distances
  // from the nodes.
  for (float x = -7.999f; x < 8.0f; x += 0.0137f)
    worst = std::fmax(worst, std::fabs(TanhApprox_tanh(x) - static_cast<float>(std::tanh(x))));
  EXPECT_LT(worst, 2e-5f);
}

TEST(DtdActivationTest, TableOfKinds) {
  EXPECT_EQ(Apply(ActNone, {-1.5f, 2.0f}), (std::vector<float>{-1.5f, 2.0f}));
  std::vector<float> relu = Apply(ReLU, {-1.0f, -0.0f, 3.0f});
  EXPECT_EQ(relu[0], 0.0f);
  EXPECT_TRUE(std::signbit(relu[1]));  // -0.0 is not below zero
  EXPECT_EQ(relu[2], 3.0f);
  std::vector<float> sig = Apply(SigmoidApprox, {0.0f, 2.0f});
  EXPECT_EQ(sig[0], 0.5f);
  EXPECT_NEAR(sig[1], 1.0 / (1.0 + std::exp(-2.0)), 2e-5);
  EXPECT_EQ(Apply(Softmax, {0.0f, 0.0f}), (std::vector<float>{0.5f, 0.5f}));
  // A single entry is its own maximum and its own sum, so the result is exactly 1 whatever the
  // value.
  EXPECT_EQ(Apply(Softmax, {-123.0f}), (std::vector<float>{1.0f}));
  std::vector<float> sm = Apply(Softmax, {1.0f, 2.0f, 3.0f});
  std::vector<float> lsm = Apply(LogSoftmax, {1.0f, 2.0f, 3.0f});
  // Softmax does not change when the maximum 3 is subtracted from the inputs, so they count as -2,
  // -1 and 0 and z is the sum of their exponentials.
  const double z = std::exp(-2.0) + std::exp(-1.0) + 1.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(sm[i], std::exp(i - 2.0) / z, 1e-6);
    EXPECT_NEAR(lsm[i], (i - 2.0) - std::log(z), 1e-6);
  }
}

}  // namespace
