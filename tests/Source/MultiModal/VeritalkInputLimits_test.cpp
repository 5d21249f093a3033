// Start's inputs beyond their limits: refused at once through the completion, with the
// invalid-parameters code and a message naming the input, before anything is copied to the
// engine or sent; stop and release return and the memory goes back.

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

constexpr auto kPrompt = std::chrono::seconds(10);

// Start's completion: called once, with the error's key and message.
class Outcome {
 public:
  Veritalk::StartCompletion Completion() {
    auto state = state_;
    return [state](bool ok, const std::optional<OLError>& error) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->called = true;
      state->ok = ok;
      if (error) {
        state->key = error->key();
        state->message = error->message().value_or("");
      }
    };
  }
  bool Wait() const {
    return testing_support::WaitUntil([this] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->called;
    });
  }
  bool Ok() const { return Get(&State::ok); }
  std::string Key() const { return Get(&State::key); }
  std::string Message() const { return Get(&State::message); }

 private:
  struct State {
    std::mutex mutex;
    bool called = false;  // guarded by mutex, as the rest
    bool ok = false;
    std::string key;
    std::string message;
  };
  template <typename T>
  T Get(T State::*field) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return (*state_).*field;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using testing_support::kOwnAllocator;

long RssKb() { return testing_support::ResidentKb(true); }

// A chain of one-member objects `depth` deep.
convjson::Value Deep(int depth) {
  convjson::Value root;
  convjson::Value* cur = &root;
  for (int i = 0; i < depth; ++i) cur = &(*cur)["a"];
  *cur = 1;
  return root;
}

// Taken apart level by level: the value's own destructor recurses as deep as it is.
void Flatten(convjson::Value* v) {
  while (v->isObject() && v->isMember("a")) {
    convjson::Value child;
    child.swap((*v)["a"]);
    v->swap(child);
  }
}

struct Case {
  const char* what = "";
  std::string url = "wss://127.0.0.1:9/limits";
  std::string workSpaceId = "limits-ws";
  std::string appId = "limits-app";
  std::string apiKey = "sk-limits";
  std::function<void(MultiModalRequestParam&)> fill;
  const char* named = "";  // in the error's message
};

TEST(VeritalkInputLimitsTest, OversizedOrTooDeepInputsAreRefusedByName) {
  VoiceChatSettingsGuard settings;
  testing_support::TempDir resources;
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  const std::string huge(10u << 20, 'w');
  std::vector<Case> cases(9);
  cases[0].what = "deep pass-through";
  cases[0].fill = [](MultiModalRequestParam& p) {
    MultiModalRequestParam::ClientInfo info;
    info.passThroughParams = MultiModalRequestParam::PassThroughParams();
    (*info.passThroughParams)["deep"] = Deep(20000);
    p.clientInfo = std::move(info);
  };
  cases[0].named = "clientInfo.passThroughParams refused: nested deeper than 64";
  cases[1].what = "huge pass-through";
  cases[1].fill = [](MultiModalRequestParam& p) {
    MultiModalRequestParam::UpStream up;
    up.passThroughParams = MultiModalRequestParam::PassThroughParams();
    (*up.passThroughParams)["big"] = std::string(20u << 20, 'p');
    p.upStream = std::move(up);
  };
  cases[1].named = "upStream.passThroughParams refused: larger than its limit";
  cases[2].what = "huge workspace and app ids";
  cases[2].workSpaceId = huge;
  cases[2].appId = std::string(1u << 20, 'a');
  cases[2].named = "workSpaceId refused: 10485760 bytes";
  cases[3].what = "huge url";
  cases[3].url = "wss://127.0.0.1:9/" + huge;
  cases[3].named = "url refused";
  cases[4].what = "huge api key";
  cases[4].apiKey = "sk-" + huge;
  cases[4].named = "apiKey refused";
  // Text that is not UTF-8 cannot travel as JSON: each is refused by name, not later as a
  // configuration that cannot be written.
  cases[5].what = "app id not UTF-8";
  cases[5].appId = "app\xff";
  cases[5].named = "appId refused: text that is not UTF-8";
  cases[6].what = "api key not UTF-8";
  cases[6].apiKey = "sk-\xc3\x28";
  cases[6].named = "apiKey refused: text that is not UTF-8";
  cases[7].what = "custom text not UTF-8";
  cases[7].fill = [](MultiModalRequestParam& p) {
    MultiModalRequestParam::CustomInput input;
    input.text = std::string("hello \xed\xa0\x80");
    p.customInput = std::move(input);
  };
  cases[7].named = "customInput.text refused: text that is not UTF-8";
  cases[8].what = "pass-through value not UTF-8";
  cases[8].fill = [](MultiModalRequestParam& p) {
    MultiModalRequestParam::UpStream up;
    up.passThroughParams = MultiModalRequestParam::PassThroughParams();
    (*up.passThroughParams)["k"] = std::string("\x80");
    p.upStream = std::move(up);
  };
  cases[8].named = "upStream.passThroughParams refused: text that is not UTF-8";
  // Warm-up: the queues and threads a first dialog makes stay for the process.
  {
    auto v = Veritalk::Create(std::string("wss://127.0.0.1:9/limits"), ChainMode::WebSocket,
                              "limits-ws", "limits-app", DialogMode::duplex);
    Outcome outcome;
    v->start(std::string(8192, 'k'), MultiModalRequestParam(), std::nullopt, std::nullopt,
             outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    v->stop();
  }
  ASSERT_TRUE(testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
  const long rss_before = RssKb();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      MultiModalRequestParam params;
      if (c.fill) c.fill(params);
      auto v = Veritalk::Create(c.url, ChainMode::WebSocket, c.workSpaceId, c.appId,
                                DialogMode::duplex);
      Outcome outcome;
      const auto start = std::chrono::steady_clock::now();
      v->start(c.apiKey, params, std::nullopt, std::nullopt, outcome.Completion());
      ASSERT_TRUE(outcome.Wait());
      EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
      EXPECT_FALSE(outcome.Ok());
      EXPECT_EQ("VoiceChat.53", outcome.Key());
      EXPECT_NE(outcome.Message().find("53 InvalidParameters: "), std::string::npos)
          << outcome.Message().substr(0, 300);
      EXPECT_NE(outcome.Message().find(c.named), std::string::npos) << outcome.Message().substr(0, 300);
      // The refused texts are never echoed.
      EXPECT_LT(outcome.Message().size(), 1000u);
      const auto stop = std::chrono::steady_clock::now();
      v->stop();
      EXPECT_LT(std::chrono::steady_clock::now() - stop, kPrompt);
      if (params.clientInfo && params.clientInfo->passThroughParams) {
        for (auto& [name, value] : *params.clientInfo->passThroughParams) Flatten(&value);
      }
    }
    ASSERT_TRUE(
        testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
    if (kOwnAllocator) {
      EXPECT_LT(RssKb() - rss_before, 10 * 1024) << "kB kept after " << c.what;
    }
  }
}

// A host callback that blocks does not hold stop: its completion comes within a short while
// (teardown gives the callback 1 s), the callback is left to finish on its thread, and that
// thread ends once the host lets it go.
TEST(VeritalkInputLimitsTest, BlockedHostCallbackDoesNotHoldStop) {
  VoiceChatSettingsGuard settings;
  testing_support::TempDir resources;
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool blocked = false;   // guarded by mutex, as the rest
    bool released = false;
    bool returned = false;
    bool stopped = false;
  };
  auto gate = std::make_shared<Gate>();
  {
    // The service address refuses: the error callback is the one that blocks.
    auto v = Veritalk::Create(std::string("ws://127.0.0.1:9/limits"), ChainMode::WebSocket,
                              "limits-ws", "limits-app", DialogMode::duplex);
    v->onErrorReceived = [gate](const OLError&) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      if (gate->blocked) return;
      gate->blocked = true;
      gate->cond.notify_all();
      // Bounded only so that a broken test cannot hang the suite.
      gate->cond.wait_for(lock, std::chrono::seconds(120), [&] { return gate->released; });
      gate->returned = true;
      gate->cond.notify_all();
    };
    Outcome outcome;
    v->start("sk-limits", MultiModalRequestParam(), std::nullopt, std::nullopt,
             outcome.Completion());
    {
      std::unique_lock<std::mutex> lock(gate->mutex);
      ASSERT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->blocked; }));
    }
    const auto start = std::chrono::steady_clock::now();
    v->stop([gate] {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->stopped = true;
      gate->cond.notify_all();
    });
    bool stopped = false;
    {
      // Far above the 1 s teardown gives the callback, far below the 8 s callback bound
      // teardown used to wait out.
      std::unique_lock<std::mutex> lock(gate->mutex);
      stopped = gate->cond.wait_for(lock, std::chrono::seconds(6), [&] { return gate->stopped; });
    }
    EXPECT_TRUE(stopped) << "stop waited for the blocked callback";
    std::printf("[ figures ] stop with a blocked host callback: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->released = true;
    }
    gate->cond.notify_all();
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(30), [&] {
      return gate->returned && gate->stopped;
    }));
  }
  ASSERT_TRUE(
      testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
}

}  // namespace

namespace {

// requestToRespond beyond its bounds: nothing is sent and the host hears why, once, through
// onErrorReceived.
TEST(VeritalkInputLimitsTest, RequestToRespondRefusalsNameTheirCause) {
  struct RequestCase {
    const char* what;
    std::string type;
    std::string text;
    Veritalk::Dictionary params;
    const char* named;
  };
  std::vector<RequestCase> cases = {
      {"text not UTF-8", "transcript", "hello \xc3\x28", {}, "its text is not UTF-8"},
      {"type not UTF-8", "trans\xff", "hello", {}, "its type is not UTF-8 text"},
      {"text of 8 MiB", "transcript", std::string(8u << 20, 't'), {},
       "its text is 8388608 bytes, more than the limit of 65536"},
      {"parameter not UTF-8", "transcript", "hello", {{"k", convjson::Value("\x80")}},
       "its parameters are refused: text that is not UTF-8"},
      {"parameters too deep", "transcript", "hello", {{"deep", Deep(100)}},
       "its parameters are refused: nested deeper than 64"},
  };
  VoiceChatSettingsGuard settings;
  for (RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = Veritalk::Create(std::string("wss://127.0.0.1:9/limits"), ChainMode::WebSocket,
                              "limits-ws", "limits-app", DialogMode::duplex);
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    v->onErrorReceived = [seen](const OLError& error) {
      std::lock_guard<std::mutex> lock(seen->first);
      seen->second.push_back(error.key() + " " + error.message().value_or(""));
    };
    v->requestToRespond(c.type, c.text, c.params);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(seen->first);
      return !seen->second.empty();
    }));
    v->stop();
    ASSERT_TRUE(
        testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
    std::lock_guard<std::mutex> lock(seen->first);
    ASSERT_EQ(1u, seen->second.size()) << ::testing::PrintToString(seen->second);
    const std::string& error = seen->second[0];
    EXPECT_EQ(0u, error.rfind("VoiceChat.53 ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find("requestToRespond refused: ")) << error;
    EXPECT_NE(std::string::npos, error.find(c.named)) << error;
    EXPECT_LT(error.size(), 1000u);
    for (auto& [name, value] : c.params) Flatten(&value);
  }
}

}  // namespace
