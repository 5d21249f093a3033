/*
 * Checks how the InteractionProtocol facade passes calls to the implementation it holds, and what
 * it answers when it holds none. The fixture builds an engine that is never started. Initialize
 * then gives the facade a listener, the engine's config and the engine, after which calls normally
 * land in a scripted protocol that records them and supplies their results. Tests that need
 * another way of making implementations swap the factory through test_hooks, and the last test
 * drives one facade from several threads.
 */
#include "convsdk/interaction/interaction_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/rtc_interaction_protocol.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;
using testing_support::EngineDoublesScope;
using testing_support::MakeConnectJson;

// Does nothing when called; its address is what counts, since a test compares it with the pointer
// read back through GetListener.
void Callback(ConvEvent*, void*) {}

class InteractionProtocolTest : public ::testing::Test {
 protected:
  // An engine configured for `chain`, not started.
  void MakeEngine(int chain) {
    engine_.reset(new ConvEngine(nullptr, nullptr, nullptr, &owner_));
    // The ASSERT macros need a function returning void, so a failure is reported here, whereas
    // Initialize below returns its code for the test to assert.
    ASSERT_EQ(0, engine_->GetConvConfig().UpdateConvConfig(
                     nullptr, MakeConnectJson(1, chain).c_str(), true));
  }
  int Initialize(InteractionProtocol* facade) {
    // This listener dies when the helper returns, yet a test reads it through GetListener later,
    // so the listener must be kept by copy and not by address.
    IntProListener listener;
    listener.callback = &Callback;
    listener.engine = engine_.get();
    return facade->Initialize(listener, engine_->GetQspConfig(), engine_.get());
  }

  // Members are destroyed in reverse order, so the engine goes first, while the doubles and the
  // owner it was given a pointer to still exist.
  int owner_ = 0;
  EngineDoublesScope doubles_;
  std::unique_ptr<ConvEngine> engine_;
};

// Holds the two kinds of answer for a facade with nothing behind it: commands report
// kNoInteractionProtocol, while audio, responses and parameter updates give 0. It runs on facades
// that were never initialized and on released ones, which must behave alike.
void ExpectNoImplementationAnswers(InteractionProtocol& facade) {
  QspConfig config;
  EXPECT_EQ(kNoInteractionProtocol, facade.Connect(config, kModeMixDuplex));
  EXPECT_EQ(kNoInteractionProtocol, facade.Start(config, kModeMixDuplex));
  EXPECT_EQ(kNoInteractionProtocol, facade.Stop());
  EXPECT_EQ(kNoInteractionProtocol, facade.SendHumanSpeech());
  EXPECT_EQ(kNoInteractionProtocol, facade.StopHumanSpeech());
  EXPECT_EQ(kNoInteractionProtocol, facade.CancelHumanSpeech());
  EXPECT_EQ(kNoInteractionProtocol, facade.SendHumanRequestToSpeak("Tap"));
  EXPECT_EQ(kNoInteractionProtocol, facade.SendHumanListeningStarted());
  EXPECT_EQ(kNoInteractionProtocol, facade.SendHumanListeningEnded());
  EXPECT_EQ(kNoInteractionProtocol, facade.SendRequestToRespond("{}"));
  EXPECT_EQ(kNoInteractionProtocol, facade.SendAvatarStateChanged("{}"));
  EXPECT_EQ(kNoInteractionProtocol, facade.SetQspParameter("a", "b"));
  EXPECT_EQ(kNoInteractionProtocol, facade.UpdateInfo("{}"));
  EXPECT_EQ(kNoInteractionProtocol, facade.UpdateCustomMessage("{}"));
  char audio[4] = {0};
  EXPECT_EQ(0, facade.SendData(audio, 4));
  EXPECT_EQ(0, facade.ParseAndPushResponse("{}"));
  EXPECT_EQ(0, facade.UpdateParameters("{}"));
  EXPECT_EQ(0, facade.UpdateCustomParameters("{}"));
  EXPECT_EQ(nullptr, facade.GetListener());
  EXPECT_FALSE(facade.HasImplementation());
}

TEST_F(InteractionProtocolTest, WithoutAnImplementationEveryCallAnswers350Or0) {
  InteractionProtocol facade;
  ExpectNoImplementationAnswers(facade);
  facade.Release(false);  // nothing to release
  ExpectNoImplementationAnswers(facade);
}

TEST_F(InteractionProtocolTest, ForwardersPassArgumentsAndResultsThrough) {
  MakeEngine(0);
  InteractionProtocol facade;
  ASSERT_EQ(0, Initialize(&facade));
  auto& script = doubles_.script();
  // Two different codes are scripted, so a facade answering with one fixed error would fail. The
  // calls without a scripted result answer 0.
  script.SetResult("protocol.SendHumanSpeech", kConnectionFailed);
  script.SetResult("protocol.SetQspParameter", kInvalidQspParameter);
  EXPECT_EQ(kConnectionFailed, facade.SendHumanSpeech());
  EXPECT_EQ(kInvalidQspParameter, facade.SetQspParameter("OutboundFormat", "opus"));
  EXPECT_EQ(0, facade.SendHumanRequestToSpeak("Push2Talk"));
  EXPECT_EQ(0, facade.UpdateInfo(R"({"a":1})"));
  // The double records key and value joined by "=", so one string checks both arguments and their
  // order.
  EXPECT_EQ("OutboundFormat=opus", script.CallsNamed("protocol.SetQspParameter")[0].text);
  EXPECT_EQ("Push2Talk", script.CallsNamed("protocol.SendHumanRequestToSpeak")[0].text);
  EXPECT_EQ(R"({"a":1})", script.CallsNamed("protocol.UpdateInfo")[0].text);
  ASSERT_NE(nullptr, facade.GetListener());
  EXPECT_EQ(&Callback, facade.GetListener()->callback);
  EXPECT_EQ(engine_.get(), facade.GetListener()->engine);
}

TEST_F(InteractionProtocolTest, InitializeTwiceDeletesTheFirstBeforeMakingTheSecond) {
  MakeEngine(0);
  auto script = std::make_shared<testing_support::EngineScript>();
  std::vector<int> destroyed_before_make;
  // The factory captures this test's locals by reference, so it must not be called after the test
  // body ends.
  test_hooks::SetProtocolFactoryForTest(
      [&](int chain, ConvEngine*) -> std::unique_ptr<BaseInteractionProtocol> {
        destroyed_before_make.push_back(script->protocols_destroyed.load());
        return std::unique_ptr<BaseInteractionProtocol>(
            new testing_support::ScriptedProtocol(script, chain));
      });
  InteractionProtocol facade;
  ASSERT_EQ(0, Initialize(&facade));
  ASSERT_EQ(0, Initialize(&facade));
  // Each entry is the number of protocols destroyed when a new one was made. The second make must
  // see 1; {0, 0} would mean that both were alive at once.
  EXPECT_EQ((std::vector<int>{0, 1}), destroyed_before_make);
  EXPECT_EQ(0, script->Count("protocol.Release"));  // replaced, not released
}

TEST_F(InteractionProtocolTest, ReleaseThenInitializeMakesAFreshImplementation) {
  MakeEngine(0);
  auto& script = doubles_.script();
  InteractionProtocol facade;
  ASSERT_EQ(0, Initialize(&facade));
  facade.Release(false);
  EXPECT_EQ(1, script.Count("protocol.Release"));
  EXPECT_EQ("", script.CallsNamed("protocol.Release")[0].text);
  EXPECT_EQ(1, script.protocols_destroyed.load());
  ExpectNoImplementationAnswers(facade);
  ASSERT_EQ(0, Initialize(&facade));
  EXPECT_EQ(2, script.Count("protocol.Initialize"));
  EXPECT_TRUE(facade.HasImplementation());
  facade.Release(true);
  // Both implementations write to the same script, so the earlier Release(false) is entry 0 and
  // this forced one is entry 1.
  EXPECT_EQ("force", script.CallsNamed("protocol.Release")[1].text);
}

TEST_F(InteractionProtocolTest, AnUnknownChainLeavesNoImplementation) {
  MakeEngine(0);
  test_hooks::SetProtocolFactoryForTest({});  // the library's own factory
  // Chains 0 and 1 give real protocols in the next test; 2 and -1 lie just outside them and must
  // give null, not a fallback.
  EXPECT_EQ(nullptr, CreateInteractionProtocolImpl(2, engine_.get()));
  EXPECT_EQ(nullptr, CreateInteractionProtocolImpl(-1, nullptr));
}

TEST_F(InteractionProtocolTest, TheLibraryMakesTheChainsProtocol) {
  test_hooks::SetProtocolFactoryForTest({});
  MakeEngine(0);
  std::unique_ptr<BaseInteractionProtocol> ws = CreateInteractionProtocolImpl(0, engine_.get());
  EXPECT_NE(nullptr, dynamic_cast<WsInteractionProtocol*>(ws.get()));
  // The engine is still configured for chain 0, so the type made follows the argument and not the
  // engine's config. The dynamic_cast gives null for a missing object as well as for a wrong type.
  std::unique_ptr<BaseInteractionProtocol> rtc = CreateInteractionProtocolImpl(1, engine_.get());
  EXPECT_NE(nullptr, dynamic_cast<RtcInteractionProtocol*>(rtc.get()));
}

TEST_F(InteractionProtocolTest, DestructionDeletesWithoutRelease) {
  MakeEngine(0);
  ConvLogCollector logs;
  {
    // The inner scope ends the facade's life early, so its destructor has run, with the log
    // collector listening, before the checks.
    InteractionProtocol facade;
    ASSERT_EQ(0, Initialize(&facade));
  }
  EXPECT_EQ(1, doubles_.script().protocols_destroyed.load());
  EXPECT_EQ(0, doubles_.script().Count("protocol.Release"));
  EXPECT_TRUE(logs.Contains("InteractionProtocol destructor"));
  EXPECT_TRUE(logs.Contains("InteractionProtocol destructor done"));
}

// The audio worker sends at any time; a release meanwhile never frees the implementation
// under a running call (AddressSanitizer and ThreadSanitizer check).
TEST_F(InteractionProtocolTest, SendDataRacesReleaseSafely) {
  MakeEngine(0);
  InteractionProtocol facade;
  ASSERT_EQ(0, Initialize(&facade));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      char audio[320] = {0};
      while (!stop.load()) {
        // SendData answers 0 with or without an implementation, so it can be asserted at any
        // moment. The result of SendHumanSpeech depends on the timing and is dropped.
        EXPECT_EQ(0, facade.SendData(audio, sizeof(audio)));
        (void)facade.SendHumanSpeech();
        sent.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Releases start only after 20 rounds in total, so that the senders are really running; the
  // deadline keeps a stuck sender from hanging the test here.
  while (sent.load() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 50; ++i) {
    facade.Release(false);
    ASSERT_EQ(0, Initialize(&facade));
  }
  stop = true;
  // The threads use the facade and the counters by reference, so they must finish before those go
  // out of scope.
  for (auto& t : senders) t.join();
  EXPECT_GT(sent.load(), 0);
  // One implementation was made before the loop and 50 in it, 51 in all; the last is still held,
  // which leaves 50 destroyed.
  EXPECT_EQ(50, doubles_.script().protocols_destroyed.load());
}

}  // namespace
}  // namespace convsdk
