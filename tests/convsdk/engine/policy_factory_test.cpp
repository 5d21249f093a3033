/*
 * Checks the table that turns a mode and a chain number into a process policy, then the making of
 * two of these policies. The selection is a pure lookup, so the cases are listed as rows and run
 * through one parameterised test.
 */
#include "convsdk/engine/policy_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/interaction/conv_process_policy.h"

namespace {

using convsdk::PolicyKind;

// One row: the two inputs, then the expected kind, interrupt switch, result code and mode word.
struct PolicyCase {
  int mode;
  int chain;
  PolicyKind kind;
  bool voice_interrupt;
  int code;
  // Compared only in rows with code 54; elsewhere it is a placeholder.
  const char* word;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << "mode " << c.mode << ", chain " << c.chain
      << (c.voice_interrupt ? ", voice interrupt" : "");
}

class SelectProcessPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// Checks the code along with the kind, since kNone occurs with both 50 and 54.
TEST_P(SelectProcessPolicyTest, FollowsTheModeAndChainTable) {
  const PolicyCase& c = GetParam();
  const convsdk::PolicyChoice choice = convsdk::SelectProcessPolicy(c.mode, c.chain);
  EXPECT_EQ(c.kind, choice.kind);
  EXPECT_EQ(c.voice_interrupt, choice.enable_voice_interrupt);
  EXPECT_EQ(c.code, choice.code);
  if (c.code == convsdk::kUnsupportedMode) {
    EXPECT_EQ(std::string(c.word), choice.mode_word);
  }
}

// Code 50 means that the mode itself is unknown, whatever the chain: mode 4 with chain 9 gives 50.
// Code 54 means a known mode with a chain it lacks. The word can differ within a mode: mode 3
// reports MixKwsDuplex for chain 1 but MultiModalDuplex for chain 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectProcessPolicyTest,
    ::testing::Values(
        PolicyCase{0, 0, PolicyKind::kTap2Talk, false, 0, ""},
        PolicyCase{0, 1, PolicyKind::kMultiModalDuplex, false, 0, ""},
        PolicyCase{0, 2, PolicyKind::kNone, false, 54, "TapToTalk"},
        PolicyCase{1, 0, PolicyKind::kMixDuplex, false, 0, ""},
        PolicyCase{1, 1, PolicyKind::kMultiModalDuplex, true, 0, ""},
        PolicyCase{1, -1, PolicyKind::kNone, false, 54, "MultiModalDuplex"},
        PolicyCase{2, 0, PolicyKind::kPush2Talk, false, 0, ""},
        PolicyCase{2, 1, PolicyKind::kMultiModalDuplex, false, 0, ""},
        PolicyCase{2, 7, PolicyKind::kNone, false, 54, "PushToTalk"},
        PolicyCase{3, 0, PolicyKind::kMixKwsDuplex, false, 0, ""},
        PolicyCase{3, 1, PolicyKind::kNone, false, 54, "MixKwsDuplex"},
        PolicyCase{3, 2, PolicyKind::kNone, false, 54, "MultiModalDuplex"},
        PolicyCase{7, 0, PolicyKind::kNone, false, 50, ""},
        PolicyCase{-1, 1, PolicyKind::kNone, false, 50, ""},
        PolicyCase{4, 9, PolicyKind::kNone, false, 50, ""}));

// Both are made with false for voice interrupt, yet the duplex policy turns it on, so the argument
// is not the last word.
TEST(MakeProcessPolicyTest, TapToTalkAndDuplexAreBuiltIn) {
  auto tap = convsdk::MakeProcessPolicy(PolicyKind::kTap2Talk, false, nullptr);
  auto duplex = convsdk::MakeProcessPolicy(PolicyKind::kMixDuplex, false, nullptr);
  ASSERT_NE(nullptr, tap);
  ASSERT_NE(nullptr, duplex);
  EXPECT_FALSE(tap->enable_voice_interrupt.load());
  EXPECT_TRUE(duplex->enable_voice_interrupt.load());
}

}  // namespace
