// What the flavour 1 and 2 request parameters share: setters, extend setters and getParam,
// with their log lines under each flavour's tag and without a user tag.
#include "speech_client/duplex_request_param_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "support/conv_log_collector.h"
#include "support/qsp_command_text.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ParseJson;

// The tag serves twice: as the class name expected in log lines and as the suffix of the test's
// name. make returns a new object per test, so no stored values carry over.
struct Flavour {
  const char* tag;
  std::function<std::unique_ptr<IQspRequestParam>()> make;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const Flavour& c, std::ostream* os) { *os << c.tag; }

class DuplexRequestParamBaseTest : public ::testing::TestWithParam<Flavour> {};

TEST_P(DuplexRequestParamBaseTest, SettersKeepUnknownKeysAndRefuseNulls) {
  std::unique_ptr<IQspRequestParam> param = GetParam().make();
  ConvLogCollector logs;
  // The null is refused with -1, and the same key still takes a value afterwards.
  EXPECT_EQ(-1, param->setParam("Token", nullptr));
  EXPECT_EQ(0, param->setParam("Token", "tok"));
  EXPECT_EQ("tok", param->GetStoredParam("Token"));
  EXPECT_EQ(0, param->setParam("my_key", "first"));
  EXPECT_EQ(0, param->setParam("my_key", "second"));
  // For an unknown key the first value stays, even though the second call also returns 0.
  EXPECT_EQ("first", param->GetCustomParams()["my_key"]);
  // Both tagged lines come from the two my_key calls; the refused null and the accepted Token add
  // none under this tag.
  EXPECT_EQ(2, logs.Count(std::string("[Lumora::") + GetParam().tag + ":"));
  EXPECT_EQ(2, logs.Count("] my_key is invalid, but it will add to custom"));
}

TEST_P(DuplexRequestParamBaseTest, ExtendSettersLogWithoutUserTag) {
  std::unique_ptr<IQspRequestParam> param = GetParam().make();
  ConvLogCollector logs;
  EXPECT_EQ(-1, param->SetExtendParam(nullptr, ParseJson("1")));
  EXPECT_EQ(0, param->SetExtendParam("x", ParseJson("{\"a\":1}")));
  EXPECT_EQ(0, param->SetExtendParam("x", ParseJson("[2]")));  // replaces the first
  EXPECT_EQ(0, param->SetExtendRuleParam(ParseJson("{\"payload\":[\"Start_x\"]}")));
  // Extend values follow the opposite rule to custom parameters: the last one set wins.
  EXPECT_EQ(ParseJson("{\"x\":[2]}"), param->GetExtendParams());
  EXPECT_EQ(ParseJson("{\"payload\":[\"Start_x\"]}"), param->GetExtendRule());
  const std::string tag = std::string("[Lumora::") + GetParam().tag + ":";
  // One line per call: the null name, the two settings of x, and the rule.
  EXPECT_EQ(4, logs.Count(tag));
  EXPECT_EQ(1, logs.Count("] set extend param with null name"));
  EXPECT_EQ(1, logs.Count("] set extend param x : {\"a\":1}."));
  EXPECT_EQ(1, logs.Count("] set extend rule {\"payload\":[\"Start_x\"]}."));
  EXPECT_EQ(0, logs.Count("[(nil)]"));
}

TEST_P(DuplexRequestParamBaseTest, GetParamRevealsNothing) {
  std::unique_ptr<IQspRequestParam> param = GetParam().make();
  param->setParam("Token", "tok");
  ConvLogCollector logs;
  // A value that was set, a built-in field and an unknown key all give the same empty answer.
  for (const char* key : {"Token", "Format", "NoSuchKey"}) EXPECT_EQ("", param->getParam(key));
  EXPECT_EQ("", param->getParam(nullptr));
  // A null key is logged as the text "(null)".
  EXPECT_EQ(1, logs.Count("] getParam (null)"));
  EXPECT_EQ(1, logs.Count("] getParam Format"));
}

// The factories return the interface pointer, so the shared tests reach both flavours only through
// IQspRequestParam.
std::unique_ptr<IQspRequestParam> MakeV1() { return std::make_unique<DuplexRequestParam>(); }
std::unique_ptr<IQspRequestParam> MakeV2() { return std::make_unique<DuplexRequestParamV2>(); }

INSTANTIATE_TEST_SUITE_P(Flavours, DuplexRequestParamBaseTest,
                         ::testing::Values(Flavour{"DuplexRequestParam", MakeV1},
                                           Flavour{"DuplexRequestParamV2", MakeV2}),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           // GoogleTest allows only letters, digits and underscores here and needs
                           // unique names, so a new flavour's tag must keep to that.
                           return std::string(info.param.tag);
                         });

}  // namespace
