// The shared event steps on a policy: session state, connection, ids, player wait, operating
// data and the downstream audio change.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"
#include "support/policy_framework_harness.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;
using testing_support::EngineDoublesScope;
using testing_support::MakeConnectJson;
using testing_support::MinimalPolicy;
using testing_support::PolicyFrameworkHarness;

constexpr int kLong = PolicyFrameworkHarness::kLong;

// A policy on an engine that is configured but not started: the steps need no thread.
class Standalone {
 public:
  // The flavour is chosen by ws_version in the connect JSON. EXPECT is used because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit Standalone(int ws_version = 3) : engine_(nullptr, nullptr, nullptr, &owner_) {
    const std::string json = MakeConnectJson(1, 0, "\"ws_version\":" + std::to_string(ws_version));
    EXPECT_EQ(0, engine_.GetConvConfig().UpdateConvConfig(nullptr, json.c_str(), true));
    policy_ = std::make_shared<MinimalPolicy>(&engine_);
  }
  MinimalPolicy& policy() { return *policy_; }
  ConvEngine& engine() { return engine_; }

 private:
  int owner_ = 0;
  // The member order matters: the doubles are in place before the engine is built and outlive it,
  // and the policy, which is given a pointer to the engine, is destroyed first.
  EngineDoublesScope doubles_;
  ConvEngine engine_;
  std::shared_ptr<MinimalPolicy> policy_;
};

// Sets the type directly instead of having it read from the text, so the text can be any JSON, or
// none at all, without changing which event it is.
ConvEvent WithText(ConvEvent::ConvEventType type, const std::string& text) {
  ConvEvent event(type);
  event.UpdateAllResponse(text.c_str());
  return event;
}

// Each row runs for ws_version 1, 2 and 3 with the same expected result. The dialog state can
// decide the outcome: kDataOutputCompleted during kStateConversationStopping leaves the state
// alone with dialog 2 but moves it to kStateDataOutputCompleted with dialog 1.
TEST(PolicyStepsTest, SessionStateTableForEveryFlavour) {
  struct Case {
    int type;
    int arrival;  // also the state before the step
    int dialog;
    int expected;
    const char* log;  // a text the step logs, or ""
  } cases[] = {
      {ConvEvent::kConversationFailed, kStateConversationStarted, 0, kStateConversationFailed,
       "Storing conv_session_state from kStateConversationStarted to kStateConversationFailed"},
      {ConvEvent::kConversationStarted, kStateConversationStarting, 0, kStateConversationStarted,
       "to kStateConversationStarted"},
      {ConvEvent::kConversationCompleted, kStateConversationStopping, 0, kStateConversationStopped,
       "to kStateConversationStopped"},
      {ConvEvent::kSentenceBegin, kStateConversationStarted, 1, kStateSentenceBegin, ""},
      {ConvEvent::kSentenceEnd, kStateSentenceBegin, 1, kStateSentenceEnd, ""},
      {ConvEvent::kDataOutputStarted, kStateSentenceEnd, 2, kStateDataOutputStarted, ""},
      {ConvEvent::kDataOutputStarted, kStateConversationInterrupting, 2,
       kStateConversationInterrupting,
       "Currently getting event type is kDataOutputStarted when conv_session_state "
       "kStateConversationInterrupting, will skip UpdateConvState."},
      {ConvEvent::kDataOutputCompleted, kStateDataOutputStarted, 2, kStateDataOutputCompleted, ""},
      {ConvEvent::kDataOutputCompleted, kStateConversationStopping, 2, kStateConversationStopping,
       "when conv_session_state(kStateConversationStopping) and dialog_state(RESPONDING), occurs "
       "at the time of interruption, will skip UpdateConvState."},
      {ConvEvent::kDataOutputCompleted, kStateConversationStopping, 1, kStateDataOutputCompleted,
       ""},
      // Invalid types: an error line, and the state stays (a mended rule).
      {ConvEvent::kSoundLevel, kStateSentenceBegin, 1, kStateSentenceBegin,
       "get invalid ConvEventType:10"},
      {ConvEvent::kConnectionConnected, kStateConversationStarted, 1, kStateConversationStarted,
       "get invalid ConvEventType:17"},
      {ConvEvent::kConnectionDisconnected, kStateDataOutputStarted, 2, kStateDataOutputStarted,
       "get invalid ConvEventType:16"},
      {26, kStateSentenceEnd, 3, kStateSentenceEnd, "get invalid ConvEventType:26"},
      {41, kStateSentenceEnd, 3, kStateSentenceEnd, "get invalid ConvEventType:41"},
      {ConvEvent::kConversationInvalid, kStateConversationStarted, 1, kStateConversationStarted,
       "get invalid ConvEventType:-1"},
      // Types without a state of their own.
      {ConvEvent::kDialogStateChanged, kStateSentenceEnd, 3, kStateSentenceEnd, ""},
      {ConvEvent::kBinary, kStateDataOutputStarted, 2, kStateDataOutputStarted, ""},
      {ConvEvent::kRTCMessage, kStateConversationStarted, 1, kStateConversationStarted, ""},
  };
  for (int flavour : {1, 2, 3}) {
    Standalone s(flavour);
    for (const auto& c : cases) {
      // A fresh collector for each row, so a line logged by an earlier row cannot satisfy this
      // one.
      ConvLogCollector logs;
      // Both states are stored anew because the policy is shared by all rows of a flavour;
      // otherwise a row would start from the result of the one before.
      s.policy().conv_session_state.store(c.arrival);
      s.policy().conv_dialog_state.store(c.dialog);
      // The cast lets rows give bare numbers such as 26 and 41 next to named types.
      ConvEvent event(static_cast<ConvEvent::ConvEventType>(c.type));
      s.policy().UpdateConvState(event, c.arrival);
      EXPECT_EQ(c.expected, s.policy().conv_session_state.load())
          << "type " << c.type << " flavour " << flavour;
      if (c.log[0] != '\0') {
        EXPECT_TRUE(logs.Contains(c.log)) << c.log;
      }
    }
  }
}

// A failure and a lost connection are separate facts. TaskFailed sets connection_failed in both
// its rows, but connected drops from 1 to 0 only in the one with "terminate":true. Started sets
// connected and clears the failure, while SpeechEnded touches neither.
TEST(PolicyStepsTest, ConnectionTableForEveryFlavour) {
  struct Case {
    const char* text;  // a service message
    int connected_before;
    bool failed_before;
    int connected_after;
    bool failed_after;
  } cases[] = {
      {R"({"header":{"name":"Started"}})", 0, true, 1, false},
      {R"({"header":{"name":"Stopped"}})", 1, false, 0, false},
      {R"({"header":{"name":"TaskFailed"},"payload":{"terminate":false}})", 1, false, 1, true},
      {R"({"header":{"name":"TaskFailed"},"payload":{"terminate":true}})", 1, false, 0, true},
      {R"({"header":{"name":"SpeechEnded"}})", 1, true, 1, true},
  };
  for (int flavour : {1, 2, 3}) {
    Standalone s(flavour);
    for (const auto& c : cases) {
      s.policy().connected.store(c.connected_before);
      s.policy().connection_failed.store(c.failed_before);
      // Built from a string, the event takes its type from the header's name, so the message is
      // recognised as it would be when received.
      s.policy().UpdateConnection(ConvEvent(std::string(c.text)));
      EXPECT_EQ(c.connected_after, s.policy().connected.load()) << c.text;
      EXPECT_EQ(c.failed_after, s.policy().connection_failed.load()) << c.text;
    }
  }
  // A failure without terminate, then a start: connected all along, the failure cleared.
  Standalone s;
  s.policy().connected.store(1);
  // This message has no payload at all, and a missing terminate counts as false: the connection
  // stays.
  s.policy().UpdateConnection(ConvEvent(std::string(R"({"header":{"name":"TaskFailed"}})")));
  EXPECT_EQ(1, s.policy().connected.load());
  EXPECT_TRUE(s.policy().connection_failed.load());
  // An event with a type but no text is enough to clear the failure.
  s.policy().UpdateConnection(ConvEvent(ConvEvent::kConversationStarted));
  EXPECT_FALSE(s.policy().connection_failed.load());
}

// Where the ids are looked up depends on the flavour. Flavour 1 reads only header.session_id and
// ignores the dialog id. Flavours 2 and 3 return 1 for a dialog id; a task id alone is stored but
// returns 0, as with "t3". For flavour 2 a dialog id found in payload.output also becomes the
// session id, so "o2" shows up twice.
TEST(PolicyStepsTest, SessionIdTableByFlavour) {
  struct Case {
    int flavour;
    const char* text;
    int result;
    const char* session;
    const char* dialog;
    const char* task;
  } cases[] = {
      {1, R"({"header":{"session_id":"s1","dialog_id":"d"}})", 1, "s1", "", ""},
      {1, R"({"header":{"dialog_id":"d"}})", 0, "", "", ""},
      {2, R"({"header":{"task_id":"t2","dialog_id":"d2"}})", 1, "", "d2", "t2"},
      {2, R"({"payload":{"output":{"dialog_id":"o2"}}})", 1, "o2", "o2", ""},
      {3, R"({"header":{"task_id":"t3"}})", 0, "", "", "t3"},
      {3, R"({"header":{"dialogId":"d3"}})", 1, "", "d3", ""},
      {3, R"({"header":{},"payload":{"dialog_id":"p3"}})", 1, "", "p3", ""},
      {3, "no json", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    // The ids are kept in the engine's configs, so each row needs a new engine to start from empty
    // ones.
    Standalone s(c.flavour);
    EXPECT_EQ(c.result,
              s.policy().UpdateSessionId(WithText(ConvEvent::kConversationStarted, c.text)))
        << c.text;
    EXPECT_EQ(c.session, s.engine().GetConvConfig().GetSessionId()) << c.text;
    EXPECT_EQ(c.dialog, s.engine().GetConvConfig().GetDialogId()) << c.text;
    EXPECT_EQ(c.task, s.engine().GetQspConfig().GetTaskId()) << c.text;
  }
  // Only a started session carries ids.
  Standalone s(1);
  // The same kind of header that gave "s1" above is ignored here because the event type is
  // kSpeechContent.
  EXPECT_EQ(0, s.policy().UpdateSessionId(
                   WithText(ConvEvent::kSpeechContent, R"({"header":{"session_id":"x"}})")));
  EXPECT_EQ("", s.engine().GetConvConfig().GetSessionId());
}

// The player wait, told by its log lines and their order.
class PlayerWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The situation in which the wait really runs: the session is being interrupted while the
    // player is still playing. Tests that want a skip change one of these conditions.
    s_.policy().conv_session_state.store(kStateConversationInterrupting);
    s_.policy().SetPlayerState(kPlayerStarted);
  }
  // Index of the first line containing `text`, or -1.
  static int IndexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  Standalone s_;
};

TEST_F(PlayerWaitTest, EndsAfterItsTimeWithoutPlayerStopped) {
  ConvLogCollector logs;
  // Nobody reports the stop, so this blocks the test's own thread until the time limit ends it.
  s_.policy().WaitPlayerStoppedByInterruption(kConvDialogListening);
  const auto lines = logs.Lines();
  const int begin = IndexOf(lines, "Waiting kPlayerStopped ...");
  const int end = IndexOf(lines, "Waiting kPlayerStopped timeout(800)!");
  ASSERT_GE(begin, 0);
  ASSERT_GE(end, 0);
  EXPECT_LT(begin, end);
  // The timeout line and the done line exclude each other; the other tests of the wait rely on
  // that to tell how it ended.
  EXPECT_EQ(-1, IndexOf(lines, "Waiting kPlayerStopped done."));
}

TEST_F(PlayerWaitTest, EndsWhenTheHostReportsPlayerStopped) {
  ConvLogCollector logs;
  std::thread host([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    // The stop may be reported only once the wait has begun, because a player that is already
    // stopped makes the policy skip the wait. The deadline keeps this thread from looping forever
    // if the line never appears.
    while (!logs.Contains("Waiting kPlayerStopped ...") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s_.policy().SetPlayerState(kPlayerStopped);
  });
  s_.policy().WaitPlayerStoppedByInterruption(kConvDialogListening);
  host.join();
  const auto lines = logs.Lines();
  const int begin = IndexOf(lines, "Waiting kPlayerStopped ...");
  const int end = IndexOf(lines, "Waiting kPlayerStopped done.");
  ASSERT_GE(begin, 0);
  ASSERT_GE(end, 0);
  EXPECT_LT(begin, end);
  EXPECT_EQ(-1, IndexOf(lines, "timeout(800)"));
}

// A wake-up without the stop (the engine's own notify when nothing changed) does not end
// the wait early, and a stop reported before the wait begins is not missed.
TEST_F(PlayerWaitTest, SpuriousWakeUpsDoNotEndTheWait) {
  ConvLogCollector logs;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) {
      {
        // Notifying under the player's mutex means the signal cannot fall between the waiter's
        // check of the state and its going to sleep, so the wake-ups really reach it.
        std::lock_guard<std::mutex> lock(s_.policy().player_mutex);
        s_.policy().player_stopped_cond.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  s_.policy().WaitPlayerStoppedByInterruption(kConvDialogListening);
  // Set only after the wait has returned, so the notifications go on through its whole length.
  stop = true;
  notifier.join();
  EXPECT_TRUE(logs.Contains("Waiting kPlayerStopped timeout(800)!"));
}

// Each row has one reason of its own to skip: voice interruption enabled now and for the future, a
// target other than Listening, a session that is not being interrupted, and a player already
// stopped.
TEST_F(PlayerWaitTest, SkippedWhenNoWaitIsNeeded) {
  struct Case {
    int target;
    int session;
    bool interrupt;
    bool future;
    int player;
  } cases[] = {
      {kConvDialogListening, kStateConversationInterrupting, true, true, kPlayerStarted},
      {kConvDialogThinking, kStateConversationInterrupting, false, false, kPlayerStarted},
      {kConvDialogListening, kStateDataOutputStarted, false, false, kPlayerStarted},
      {kConvDialogListening, kStateConversationInterrupting, false, false, kPlayerStopped},
  };
  for (const auto& c : cases) {
    ConvLogCollector logs;
    s_.policy().conv_session_state.store(c.session);
    s_.policy().enable_voice_interrupt.store(c.interrupt);
    s_.policy().voice_interrupt_future.store(c.future);
    s_.policy().SetPlayerState(c.player);
    s_.policy().WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(c.target));
    // The match is case-sensitive: the skip line says "waiting" in lower case, so it does not
    // count as a started wait.
    EXPECT_FALSE(logs.Contains("Waiting kPlayerStopped")) << c.target << " " << c.session;
    EXPECT_TRUE(logs.Contains("Skip waiting kPlayerStopped, new dialog state(")) << c.session;
  }
  // Repeats the first row to check the whole text of the line. The dialog state reads Idle because
  // this test never sets it, and the player state is printed as a number, 2 for kPlayerStarted.
  ConvLogCollector logs;
  s_.policy().conv_session_state.store(kStateConversationInterrupting);
  s_.policy().enable_voice_interrupt.store(true);
  s_.policy().voice_interrupt_future.store(true);
  s_.policy().SetPlayerState(kPlayerStarted);
  s_.policy().WaitPlayerStoppedByInterruption(kConvDialogListening);
  EXPECT_TRUE(logs.Contains(
      "Skip waiting kPlayerStopped, new dialog state(Listening), current dialog state(Idle) and "
      "session state(kStateConversationInterrupting), enable voice-interrupt(true) and "
      "voice-interrupt-future(true), player state(2)"));
}

// The host's SetAction(kPlayerStopped) through the engine ends a running wait.
TEST(PlayerWaitEngineTest, HostActionThroughTheEngineEndsTheWait) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  ASSERT_EQ(0, h.engine().SetAction(kPlayerStarted, nullptr, 0));
  // Set directly, as no real interruption takes place; together with the started player it makes
  // the wait necessary.
  h.policy().conv_session_state.store(kStateConversationInterrupting);
  // Cleared before the host thread starts looking, so the begin line it finds can only come from
  // the wait below.
  logs.Clear();
  std::thread host([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (!logs.Contains("Waiting kPlayerStopped ...") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Goes through the public call rather than the policy's SetPlayerState, so the path from
    // engine to policy is covered as well.
    EXPECT_EQ(0, h.engine().SetAction(kPlayerStopped, nullptr, 0));
  });
  h.policy().WaitPlayerStoppedByInterruption(kConvDialogListening);
  host.join();
  EXPECT_TRUE(logs.Contains("Waiting kPlayerStopped done."));
  EXPECT_EQ(kPlayerStopped, h.engine().GetState(kPlayerState));
}

// The step merges the policy's counters and states into the event's own JSON, under
// payload.upstream and payload.state. The two counters get different values, 3200 and 77, so that
// a mix-up between them would show.
TEST(PolicyStepsTest, OperatingDataCarriesTheRoundCounters) {
  Standalone s;
  s.policy().mic_round_bytes = 3200;
  s.policy().qsp_encoded_round_bytes = 77;
  s.policy().vad_started = true;
  s.policy().conv_dialog_state.store(kConvDialogListening);
  s.policy().conv_session_state.store(kStateSentenceBegin);
  ConvEvent event(std::string(R"({"header":{"name":"NetworkStatus"},"payload":{"latency":5}})"));
  s.policy().AnalyzeOperatingData(event);
  convjson::Value root;
  ASSERT_TRUE(json::ParseObject(event.GetAllResponse(), &root));
  EXPECT_EQ(3200u, root["payload"]["upstream"]["mic_round_bytes"].asUInt64());
  EXPECT_EQ(77u, root["payload"]["upstream"]["qsp_encoded_round_bytes"].asUInt64());
  EXPECT_TRUE(root["payload"]["state"]["vad_started"].asBool());
  EXPECT_EQ("Listening", root["payload"]["state"]["dialog_state"].asString());
  EXPECT_EQ("kStateSentenceBegin", root["payload"]["state"]["session_state"].asString());
  // An event without text has no JSON to merge into and must stay empty.
  ConvEvent plain(ConvEvent::kNetworkStatus);
  s.policy().AnalyzeOperatingData(plain);
  EXPECT_STREQ("", plain.GetAllResponse());
}

// ---- the downstream audio change ----

std::string Initialized(const std::string& payload) {
  // The payload is inserted as raw JSON, so a test can pass something other than an object, such
  // as a bare string.
  return R"({"header":{"name":"Initialized"},"payload":)" + payload + "}";
}

class OutboundTest : public ::testing::Test {
 protected:
  // `handover_ms` bounds the waits for "audio_process_thread"; generous unless a test means
  // them to expire.
  void Start(const std::string& extra = "", int handover_ms = kLong) {
    auto waits = EngineDoublesScope::FastWaits();
    waits.audio_handover_ms = handover_ms;
    h_.reset(new PolicyFrameworkHarness(waits));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(0, h_->Initialize(extra));
    // Drops the calls made during initialization, so later counts cover only what the announcement
    // causes.
    h_->script().ClearCalls();
  }
  void Announce(const std::string& payload) {
    // The tests look at the results straight after this call, so they depend on Inject having run
    // the policy's steps by the time it returns.
    h_->Inject(WithText(ConvEvent::kConversationInitialized, Initialized(payload)));
  }
  // Gives each parameter as "Name=value" in the order sent, so a comparison checks the order too.
  std::vector<std::string> ParametersSent() {
    std::vector<std::string> out;
    for (const auto& c : h_->script().CallsNamed("protocol.SetQspParameter")) out.push_back(c.text);
    return out;
  }
  QspConfig& Qsp() { return h_->engine().GetQspConfig(); }
  ConvLogCollector logs_;  // declared first: outlives the engine's threads
  std::unique_ptr<PolicyFrameworkHarness> h_;
};

TEST_F(OutboundTest, AChangeRecreatesTheCodecAndResetsTheRings) {
  Start();
  std::shared_ptr<AudioProcessHandler> handler = h_->engine().GetAudioProcessHandler();
  const std::string filler(640, 'x');
  // Puts 640 bytes into the ring first; without them the later check for an empty ring would pass
  // even if nothing had been reset.
  ASSERT_GT(handler->qsp_ring_buffer_.ringbufferWrite(
                reinterpret_cast<const uint8_t*>(filler.data()), 640, false),
            0u);
  ConvLogCollector& logs = logs_;
  logs.Clear();
  Announce(R"({"outbound_format":"opus","outbound_sample_rate":24000})");
  EXPECT_EQ("opus", Qsp().GetOutFormat());
  EXPECT_EQ(24000, Qsp().GetOutSampleRate());
  EXPECT_EQ((std::vector<std::string>{"OutboundFormat=opus", "OutboundSampleRate=24000"}),
            ParametersSent());
  // The announced "opus" has to lead to the Ogg Opus decoder type, running at the announced rate.
  EXPECT_EQ(kDecoderTypeOggOpus, h_->engine().GetAudioDecoder()->type());
  EXPECT_EQ(24000, h_->engine().GetAudioDecoder()->sample_rate());
  EXPECT_EQ(0, handler->qsp_ring_buffer_.ringbufferGetFilledLocked());
  // Format and rate both changed, yet the audio engine is taken down and brought up once, not once
  // for each.
  EXPECT_EQ(1, h_->script().Count("audio.Uninitialize"));  // the audio engine's re-init
  EXPECT_EQ(1, h_->script().Count("audio.Initialize"));
  EXPECT_TRUE(logs.Contains("reset outbound format opus"));
  EXPECT_TRUE(logs.Contains("reset outbound sample rate 24000"));
  EXPECT_TRUE(logs.Contains("reset all about outbound_format and outbound_sample_rate"));
  EXPECT_FALSE(logs.Contains("recreate with ret"));
}

TEST_F(OutboundTest, ANewRateAloneSendsOnlyTheRate) {
  Start();
  // The configured format already equals the announced one and only the rate differs, 48000
  // against 16000, so no OutboundFormat may be sent. The audio engine is still initialized again.
  Qsp().SetOutFormat("pcm");
  Qsp().SetOutSampleRate(48000);
  Announce(R"({"outbound_format":"pcm","outbound_sample_rate":16000})");
  EXPECT_EQ((std::vector<std::string>{"OutboundSampleRate=16000"}), ParametersSent());
  EXPECT_EQ(16000, Qsp().GetOutSampleRate());
  EXPECT_EQ(1, h_->script().Count("audio.Initialize"));
}

TEST_F(OutboundTest, TheSameFormatAndRateChangeNothing) {
  Start();
  Qsp().SetOutFormat("pcm");
  Qsp().SetOutSampleRate(24000);
  ConvLogCollector& logs = logs_;
  logs.Clear();
  Announce(R"({"outbound_format":"pcm","outbound_sample_rate":24000})");
  // With nothing changed the running audio must not be disturbed: no parameter is sent, no codec
  // is reset and the audio engine is left as it is.
  EXPECT_TRUE(ParametersSent().empty());
  EXPECT_FALSE(logs.Contains("reset all about"));
  EXPECT_EQ(0, h_->script().Count("audio.Initialize"));
}

TEST_F(OutboundTest, AnIncompleteAnnouncementChangesNothing) {
  Start();
  Qsp().SetOutFormat("pcm");
  // Four ways to be incomplete: no rate, no format, a rate given as a string instead of a number,
  // and a payload that is not an object. A valid half must not be applied alone, so "opus" without
  // a usable rate leaves "pcm" in place.
  for (const char* payload :
       {R"({"outbound_format":"opus"})", R"({"outbound_sample_rate":16000})",
        R"({"outbound_format":"opus","outbound_sample_rate":"16000"})", R"("x")"}) {
    Announce(payload);
    EXPECT_EQ("pcm", Qsp().GetOutFormat()) << payload;
  }
  EXPECT_TRUE(ParametersSent().empty());
}

// Rates the rings or the decoder cannot run are refused with one line.
TEST_F(OutboundTest, InsaneAnnouncementsAreIgnoredWithALogLine) {
  Start();
  Qsp().SetOutFormat("pcm");
  // None of the announced rates equals 48000, so a payload is stopped by being refused and not by
  // matching the present settings.
  Qsp().SetOutSampleRate(48000);
  // The rows cover a zero, a negative and a huge rate, then 44100, which is not a rate Opus
  // decoders run at, and last a format that is refused although its rate is an ordinary one.
  for (const char* payload : {R"({"outbound_format":"pcm","outbound_sample_rate":0})",
                              R"({"outbound_format":"pcm","outbound_sample_rate":-16000})",
                              R"({"outbound_format":"pcm","outbound_sample_rate":2147483647})",
                              R"({"outbound_format":"opus","outbound_sample_rate":44100})",
                              R"({"outbound_format":"mp3","outbound_sample_rate":16000})"}) {
    ConvLogCollector& logs = logs_;
    // Cleared for each payload, so the count of one line applies to this payload alone.
    logs.Clear();
    Announce(payload);
    EXPECT_EQ(1, logs.Count("ignore outbound format(")) << payload;
    EXPECT_EQ("pcm", Qsp().GetOutFormat()) << payload;
    EXPECT_EQ(48000, Qsp().GetOutSampleRate()) << payload;
  }
  EXPECT_TRUE(ParametersSent().empty());
  EXPECT_EQ(0, h_->script().Count("audio.Initialize"));
}

// A format of megabytes from the service is quoted cut in the info and warning lines.
TEST_F(OutboundTest, AnnouncedFormatOfMegabytesIsQuotedCut) {
  Start();
  Qsp().SetOutFormat("pcm");
  Qsp().SetOutSampleRate(48000);
  // Lets info lines through while it is in scope; the test counts one info line as well as one
  // warning.
  testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
  logs_.Clear();
  // 2 shifted left by 20 is 2097152, the byte count the shortened quote has to report.
  const std::string big(2u << 20, 'x');
  Announce(R"({"outbound_format":")" + big + R"(","outbound_sample_rate":16000})");
  const std::string cut = "\xE2\x80\xA6(2097152 bytes)) and sample_rate(16000)";
  EXPECT_EQ(1, logs_.Count('I', cut));
  EXPECT_EQ(1, logs_.Count('W', cut));
  // Bounds every info, warning and error line to 1280 bytes, so the full text cannot slip into
  // some other line either.
  EXPECT_LE(logs_.Longest("IWE"), 1024u + 256u);
  EXPECT_EQ("pcm", Qsp().GetOutFormat());
}

TEST_F(OutboundTest, FlavourTwoAlsoUpdatesTheDialogAttributes) {
  Start(R"("ws_version":2)");
  Qsp().SetOutFormat("pcm");
  Qsp().SetOutSampleRate(16000);
  Announce(R"({"outbound_format":"opu","outbound_sample_rate":48000})");
  const auto updates = h_->script().CallsNamed("protocol.UpdateParameters");
  // Both values changed and two updates are expected. The size is asserted because the second
  // entry is read next; that one must already carry the new format together with the new rate.
  ASSERT_EQ(2u, updates.size());
  convjson::Value last;
  ASSERT_TRUE(json::ParseObject(updates[1].text, &last));
  EXPECT_EQ("opu", last["outbound_format"].asString());
  EXPECT_EQ(48000, last["outbound_sample_rate"].asInt());
  EXPECT_EQ("opu", Qsp().GetExtendParams("dialog_attributes")["outbound_format"].asString());
}

TEST_F(OutboundTest, AStalledAudioThreadBoundsTheRingReinit) {
  // A short hand-over limit of 300 ms, since this test means the wait to expire.
  Start("", 300);
  // Differs from the 16000 announced later, so that the announcement counts as a change.
  Qsp().SetOutSampleRate(48000);
  ConvLogCollector& logs = logs_;
  logs.Clear();
  std::shared_ptr<testing_support::StallHandler> stall = h_->StallAudioThread();
  // The stalled thread cannot answer, so the call has to give up by itself and report the timeout
  // instead of blocking its caller for good.
  EXPECT_EQ(kInitTimeout, h_->policy().ReinitAudioProcessRings());
  EXPECT_TRUE(logs.Contains("wait audio process re-init timeout"));
  // The announcement still switches the codec after the bounded wait.
  Announce(R"({"outbound_format":"pcm","outbound_sample_rate":16000})");
  EXPECT_EQ(16000, Qsp().GetOutSampleRate());
  stall->Release();
  // Once the thread runs again a re-init gets its own answer (generous wait: a loaded
  // sanitizer build may take long to work off what queued behind the stall).
  auto waits = EngineDoublesScope::FastWaits();
  // The limit is raised before the next re-init, which has to queue behind the requests left over
  // from the stall.
  waits.audio_handover_ms = kLong;
  test_hooks::SetEngineWaitsForTest(waits);
  // Must be the answer to this request; a late one belonging to a request that had timed out must
  // not be taken for it.
  EXPECT_EQ(0, h_->policy().ReinitAudioProcessRings());
}

TEST(OutboundWithoutThreadTest, ReinitNeedsTheAudioThread) {
  Standalone s;
  // The engine was never started, so there is no audio thread to ask, and that has its own code,
  // distinct from the kInitTimeout of a thread that does not answer.
  EXPECT_EQ(kUninitialized, s.policy().ReinitAudioProcessRings());
}

}  // namespace
}  // namespace convsdk
