/*
 * Checks the request parameters of each flavour: how text values are converted, stored and read
 * back, what the connection settings derived from them contain, and what reaches the log. A
 * minimal subclass with empty command builders isolates the base class rules, and the flavour
 * classes show where they differ, such as on unknown keys. Log tests capture the output with a
 * collector that must exist before the parameters are set. The last test runs setters and builders
 * at the same time on shared objects.
 */
#include "speech_client/qsp_request_param.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/log.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/task_protocol_commands.h"
#include "support/conv_log_collector.h"
#include "support/qsp_command_text.h"

namespace {

// The base class alone: every builder empty, setParam/getParam those of the base.
class BaseOnlyParam : public IQspRequestParam {
 public:
  // Uses the QSP request mode. The overrides below exist only to make the class concrete, so what
  // the tests see comes from the base.
  BaseOnlyParam() : IQspRequestParam(util::RequestMode::QSP, nullptr) {}
  std::string getInitializeCommand() override { return {}; }
  std::string getInitializeCommandForLog() override { return {}; }
  std::string getStartCommand() override { return {}; }
  std::string getStartCommandForLog() override { return {}; }
  std::string getStopCommand() override { return {}; }
  std::string getStopCommandForLog() override { return {}; }
  std::string getSendHumanSpeechEvent() override { return {}; }
  std::string getSendHumanSpeechEventForLog() override { return {}; }
  std::string getStopHumanSpeechEvent() override { return {}; }
  std::string getStopHumanSpeechEventForLog() override { return {}; }
  std::string getCancelHumanSpeechEvent() override { return {}; }
  std::string getCancelHumanSpeechEventForLog() override { return {}; }
  std::string getHumanRequestToSpeakEvent() override { return {}; }
  std::string getHumanRequestToSpeakEventForLog() override { return {}; }
  std::string getHumanListeningStartedEvent() override { return {}; }
  std::string getHumanListeningStartedEventForLog() override { return {}; }
  std::string getHumanListeningEndedEvent() override { return {}; }
  std::string getHumanListeningEndedEventForLog() override { return {}; }
  std::string getUpdateAttributes(convjson::Value, std::string&) override { return {}; }
  std::string getAvatarStateChanged() override { return {}; }
  std::string getAvatarStateChangedForLog() override { return {}; }
  std::string getRequestToRespondEvent() override { return {}; }
  std::string getRequestToRespondEventForLog() override { return {}; }
  std::string getSendCustomMessageEvent() override { return {}; }
  std::string getHeartBeatEvent() override { return {}; }
};

// The same defaults must hold for the base and the three flavours, before any parameter is set.
TEST(QspRequestParamTest, DefaultsOfEveryFlavour) {
  std::vector<std::unique_ptr<IQspRequestParam>> params;
  params.emplace_back(new BaseOnlyParam());
  params.emplace_back(new DuplexRequestParam());
  params.emplace_back(new DuplexRequestParamV2());
  params.emplace_back(new CorvaneRequestParam(nullptr));
  std::vector<std::string> task_ids;
  for (auto& p : params) {
    const std::string task_id = p->GetStoredParam("TaskId");
    EXPECT_TRUE(testing_support::IsFreshId(task_id)) << task_id;
    // Each object makes its own id at construction; a shared or constant one would match an
    // earlier entry here.
    for (const std::string& other : task_ids) EXPECT_NE(other, task_id);
    task_ids.push_back(task_id);
    EXPECT_EQ("AudioOnly", p->GetStoredParam("Type"));
    // Stored as text, and converted to the number -1 in the connection settings below.
    EXPECT_EQ("-1", p->GetStoredParam("TimeOut"));
    const IQspRequestParam::ConnectSettings s = p->GetConnectSettings();
    EXPECT_EQ(5000, s.dns_timeout_ms);
    EXPECT_EQ(5000, s.http_dns_timeout_ms);
    EXPECT_EQ(5000, s.local_dns_timeout_ms);
    EXPECT_EQ(12000, s.recv_timeout_ms);
    EXPECT_EQ(-1, s.timeout_ms);
    EXPECT_EQ(IQspRequestParam::kDefaultStartTimeoutMs, s.start_timeout_ms);
  }
}

// Every case writes one key and reads one back, possibly under its alias. All cases share one
// object, so a later case sees what earlier ones stored.
TEST(QspRequestParamTest, NumberBoolAndAliasRules) {
  BaseOnlyParam p;
  struct Case {
    const char* key;
    const char* value;
    const char* read_key;
    const char* expected;
  };
  // Numbers skip leading spaces and stop at the first other character, so "  -42abc" gives -42 and
  // "none" gives 0. TimeOut is capped at 2147483647. PingIntervalMs is unsigned 64-bit, so -5
  // wraps to 2^64 - 5. Booleans are true only for the exact text "true". Participants and
  // KeepContext are accepted but read back empty.
  const Case cases[] = {
      {"SampleRate", "  -42abc", "SampleRate", "-42"},
      {"sample_rate", "8000", "SampleRate", "8000"},
      {"OutboundSampleRate", "none", "OutboundSampleRate", "0"},
      {"TimeOut", "+3000", "TimeOut", "3000"},
      {"TimeOut", "99999999999", "TimeOut", "2147483647"},
      {"PingIntervalMs", "-5", "PingIntervalMs", "18446744073709551611"},
      {"HeartBeatIntervalMs", "300", "HeartBeatIntervalMs", "300"},
      {"DirectHost", "true", "DirectHost", "true"},
      {"DirectHost", "TRUE", "DirectHost", "false"},
      {"VoiceDetectionEnabled", "yes", "VoiceDetectionEnabled", "false"},
      {"appkey", "k1", "Appkey", "k1"},
      {"Appkey", "k2", "appkey", "k2"},
      {"format", "pcm", "Format", "pcm"},
      {"Participants", "7", "Participants", ""},
      {"KeepContext", "true", "KeepContext", ""},
      {"Token", "", "Token", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, p.setParam(c.key, c.value)) << c.key;
    EXPECT_EQ(c.expected, p.getParam(c.read_key)) << c.key << "=" << c.value;
  }
  // No later case touches the ping interval, so the wrapped value must reach the connection
  // settings unchanged.
  EXPECT_EQ(18446744073709551611ull, p.GetConnectSettings().ping_interval_ms);
}

// In the base class an unknown key is an error and is not kept among the custom parameters.
// Reading an unknown or null key gives an empty text, with no separate error.
TEST(QspRequestParamTest, BaseRefusesUnknownKeysAndNulls) {
  BaseOnlyParam p;
  EXPECT_EQ(-1, p.setParam("NoSuchKey", "1"));
  EXPECT_TRUE(p.GetCustomParams().empty());
  EXPECT_EQ(-1, p.setParam("Token", nullptr));
  EXPECT_EQ(-1, p.setParam(nullptr, "x"));
  EXPECT_EQ("", p.getParam("NoSuchKey"));
  EXPECT_EQ("", p.getParam(nullptr));
}

// Unlike the base, a flavour accepts unknown keys and keeps them as custom parameters. The first
// value wins there: after "a" and then "b", "a" is still stored although both calls return 0.
TEST(QspRequestParamTest, FlavoursKeepUnknownKeysAndRefuseNullValues) {
  DuplexRequestParam p;
  p.setParam("Token", "before");
  // The refused null must leave the earlier value in place.
  EXPECT_EQ(-1, p.setParam("Token", nullptr));
  EXPECT_EQ("before", p.GetStoredParam("Token"));
  EXPECT_EQ(0, p.setParam("Mystery", "a"));
  EXPECT_EQ(0, p.setParam("Mystery", "b"));
  EXPECT_EQ("a", p.GetCustomParams().at("Mystery"));
}

// Both objects get both credentials, so the result depends only on the mode: the Corvane
// parameters pick ApiKey, the V2 parameters pick Token.
TEST(QspRequestParamTest, CredentialFollowsRequestMode) {
  CorvaneRequestParam corvane(nullptr);
  DuplexRequestParamV2 v2;
  for (IQspRequestParam* p : {static_cast<IQspRequestParam*>(&corvane),
                              static_cast<IQspRequestParam*>(&v2)}) {
    p->setParam("ApiKey", "api");
    p->setParam("Token", "tok");
  }
  EXPECT_EQ("api", corvane.GetConnectSettings().credential);
  EXPECT_EQ("tok", v2.GetConnectSettings().credential);
}

// Zero and negative values fall back to the default, while 60000 is lowered to the maximum.
// setParam still returns 0 for them, so a caller learns the effective value only from the
// connection settings.
TEST(QspRequestParamTest, StartTimeoutIsBounded) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {{"2500", 2500}, {"0", IQspRequestParam::kDefaultStartTimeoutMs},
                        {"-3", IQspRequestParam::kDefaultStartTimeoutMs},
                        {"60000", IQspRequestParam::kMaxStartTimeoutMs}};
  for (const Case& c : cases) {
    // New parameters for each case, so a value cannot carry over from the one before.
    DuplexRequestParamV2 p;
    EXPECT_EQ(0, p.setParam("StartTimeoutMs", c.value));
    EXPECT_EQ(c.expected, p.GetConnectSettings().start_timeout_ms) << c.value;
  }
}

// Setting an extend parameter again replaces it, even with another JSON type: number 1 and then
// "two" leave one member holding "two". Custom parameters behave the other way round and keep the
// first value.
TEST(QspRequestParamTest, ExtendParamsReplaceAndContextIgnoresNull) {
  DuplexRequestParamV2 p;
  convjson::Value one(1);
  convjson::Value two("two");
  EXPECT_EQ(0, p.SetExtendParam("k", one));
  EXPECT_EQ(0, p.SetExtendParam("k", two));
  EXPECT_EQ(-1, p.SetExtendParam(nullptr, one));
  const convjson::Value stored = p.GetExtendParams();
  ASSERT_TRUE(stored.isObject());
  EXPECT_EQ(1u, stored.size());
  EXPECT_EQ("two", stored["k"].asString());
  p.setContext(nullptr);  // ignored, no crash
  p.setContext("ctx");
}

// Runs `fn` on fresh parameters of each flavour.
template <class Fn>
void ForEachFlavour(Fn fn) {
  // The objects live only for this call, so `fn` must not keep the pointer.
  DuplexRequestParam v1;
  DuplexRequestParamV2 v2;
  CorvaneRequestParam v3(nullptr);
  for (IQspRequestParam* p : {static_cast<IQspRequestParam*>(&v1),
                              static_cast<IQspRequestParam*>(&v2),
                              static_cast<IQspRequestParam*>(&v3)}) {
    fn(p);
  }
}

// Sets recognisable credentials on every flavour, runs the log variants of the commands, and then
// searches everything logged for the full texts.
TEST(QspRequestParamTest, CredentialsNeverReachTheLogInClear) {
  testing_support::ConvLogCollector logs;
  const char* secrets[] = {"tok-0123456789abcdef", "sk-0123456789abcdef", "app-0123456789abcdef",
                           "misspelt-0123456789"};
  ForEachFlavour([&](IQspRequestParam* p) {
    p->setParam("Token", secrets[0]);
    p->setParam("ApiKey", secrets[1]);
    p->setParam("Appkey", secrets[2]);
    // A misspelt key can still carry a real credential, so its value must be masked as well,
    // although the key is not a known one.
    p->setParam("api_key", secrets[3]);  // unknown key, kept in the custom parameters
    (void)p->getInitializeCommandForLog();
    (void)p->getStartCommandForLog();
    (void)p->getStopCommandForLog();
  });
  for (const char* secret : secrets) EXPECT_FALSE(logs.Contains(secret)) << secret;
  // Proves that the collector did capture the parameter lines; with an empty log the checks above
  // would pass for nothing. The first four characters of the token may show.
  EXPECT_TRUE(logs.Contains("set param Token tok-"));
}

// A host's key name or JSON of megabytes is quoted cut in the warning lines (the host's log
// callback gets each line whole); the parameters and commands keep it whole.
TEST(QspRequestParamTest, LongHostTextsAreCutInLogLinesButKeptWhole) {
  // 2u << 20 is 2,097,152 characters, far beyond the limit checked below.
  const std::string big(2u << 20, 'x');
  const std::string params = R"({"p":")" + big + R"("})";
  ForEachFlavour([&](IQspRequestParam* p) {
    SCOPED_TRACE(static_cast<int>(p->GetRequestMode()));
    // The debug lines keep the texts whole; the console need not print megabytes of them.
    testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
    testing_support::ConvLogCollector logs;
    // The long text is the key here, not the value, because the key name is what gets quoted in
    // the log line.
    EXPECT_EQ(0, p->setParam(big.c_str(), "v"));  // unknown key, kept in the custom parameters
    EXPECT_EQ(1u, p->GetCustomParams().count(big));
    p->setParam("RequestToRespondParams", params.c_str());
    const std::string respond = p->getRequestToRespondEvent();
    // Only this flavour is checked for carrying the text in its command; for the others the call
    // just has to keep its log lines short.
    if (p->GetRequestMode() == util::DUPLEX_V2) {
      EXPECT_NE(std::string::npos, respond.find(big));  // the parameters are its payload
    }
    // Looks at info, warning and error lines only, since debug lines may hold the whole text.
    const size_t longest = logs.Longest("IWE");
    EXPECT_GT(longest, 1024u);  // cut, not left out
    // Allows 1024 characters for the quoted text and 256 for the rest of the line, 1280 together.
    EXPECT_LE(longest, 1024u + 256u);
  });
}

// Builders store parameters themselves; concurrent setters and builders must neither
// deadlock nor race (run under ThreadSanitizer).
TEST(QspRequestParamTest, ConcurrentSettersAndBuildersAreSafe) {
  // The same three objects are shared by all threads, so their internal locking is what is under
  // test.
  DuplexRequestParam v1;
  DuplexRequestParamV2 v2;
  CorvaneRequestParam v3(nullptr);
  std::vector<IQspRequestParam*> params = {&v1, &v2, &v3};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Adds two threads per object, setter first and builder second, so setters land on even indexes
  // and builders on odd ones. The joins below depend on this order.
  for (IQspRequestParam* p : params) {
    threads.emplace_back([p, &stop] {
      int i = 0;
      // Runs until told to stop, not for a fixed count, so that the setters keep writing for as
      // long as any builder is working.
      while (!stop.load()) {
        const std::string n = std::to_string(i++);
        p->setParam("DialogId", n.c_str());
        p->setParam("Token", n.c_str());
        // Extend parameters are JSON values that the setter replaces while the builder thread may
        // be reading them.
        p->SetExtendParam("client_info", convjson::Value(n));
        p->SetExtendRuleParam(convjson::Value(convjson::objectValue));
        (void)p->getParam("DialogId");
      }
    });
    threads.emplace_back([p] {
      // Receives the second output of getUpdateAttributes; it is local to the thread, so it adds
      // no sharing of its own.
      std::string unused;
      for (int i = 0; i < 300; ++i) {
        (void)p->getStartCommand();
        (void)p->getStartCommandForLog();
        (void)p->getSendHumanSpeechEvent();
        (void)p->getAvatarStateChanged();
        (void)p->getUpdateAttributes(convjson::Value(), unused);
        (void)p->GetConnectSettings();
      }
    });
  }
  // Builders end by themselves after 300 rounds, so they are joined first. Setters end only once
  // `stop` is set; joining them before that would hang the test.
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  stop = true;
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  // No values are compared, because the interleaving is not fixed. The test passes by finishing,
  // which rules out a deadlock in this run; data races show up only under the sanitizer.
  SUCCEED();
}

}  // namespace
