// The dialog class against the recording engine and a recording RTC session: construction,
// event wiring, start outcomes without a network, the keep-alive, the operations' gating,
// identifiers and the log export.

#include "Source/MultiModal/Veritalk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/Base/ORBFormatters.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "VeritalkTestSupport.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ShareHook.h"
#include "support/recording_conversation_engine.h"

namespace {

using testing_support::ScopedRecordingEngine;

// Members are destroyed in reverse order of declaration, so the two guards, declared first, go
// last: the switches are saved before a test body can change one and put back after the recording
// engine, the recording RTC and the temporary folder are gone. Keep the guards on top when adding
// members.
class VeritalkTest : public ::testing::Test {
 protected:
  // The folder has to be set before a dialog starts: with an empty resource path the engine
  // session refuses the start, as the WebSocket start test shows. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(platform::SetResourceDirectory(resources_.path())); }

  // Both addresses name port 1 of the loopback host, so the outcome of a test doesn't hang on a
  // real server. The switches are read while the object is built, so a test sets them before
  // calling this.
  std::shared_ptr<Veritalk> Make(ChainMode chain, DialogMode mode = DialogMode::duplex) {
    // The WebSocket chain connects to a wss URL; the RTC chain posts to an https one.
    return Veritalk::Create(std::string(chain == ChainMode::RTC ? "https://127.0.0.1:1/auth"
                                                                : "wss://127.0.0.1:1/dialog"),
                            chain, "ws-id", "app-id", mode);
  }
  // The engine instance exists once a connect has run.
  void ConnectEngine(Veritalk& v) {
    // Connects the engine session directly, past Veritalk::start, so no keep-alive timer is
    // started and no start completion is involved. ASSERT_TRUE leaves this helper alone and not
    // the calling test, which goes on after a failure here.
    ASSERT_TRUE(v.convInstance->connect("sk-key", std::nullopt, DialogMode::duplex,
                                        MultiModalRequestParam(), std::nullopt));
    DrainQueue(*v.convInstance);
  }
  // Texts the engine received through GetResponse (the data channel's way in), as JSON.
  std::vector<convjson::Value> EngineResponses(Veritalk& v) {
    // Delivery to the engine goes over the session's queue, so the queue is drained first;
    // otherwise a text just handed in might not be in the list yet. The result is the whole
    // history since the engine was installed, not just what is new.
    DrainQueue(*v.convInstance);
    std::vector<convjson::Value> out;
    for (const auto& call : engine_->Calls("GetResponse")) out.push_back(ParseJson(call.text));
    return out;
  }

  VoiceChatSettingsGuard settings_;
  VeritalkSwitchGuard switches_;
  ScopedRecordingEngine engine_;
  ScopedRecordingRtc rtc_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
};

// --- construction ---

TEST_F(VeritalkTest, ConstructionInEitherChain) {
  auto ws = Make(ChainMode::WebSocket);
  EXPECT_EQ(ws->rtcManager, nullptr);
  EXPECT_TRUE(ws->useExternalAudio());
  EXPECT_EQ(ws->rtcAvatarStatusId(), 2);
  EXPECT_EQ(ws->rtcSequentialId(), -1);
  // A null Last() shows that the WebSocket chain didn't even ask the factory for a session, which
  // is more than rtcManager being null.
  EXPECT_EQ(rtc_.Last(), nullptr);

  // The two switches get opposite values so that a mix-up shows: the player switch must come out
  // as useExternalAudio() false, the recorder switch as recorder() true.
  Veritalk::useExternalAudioPlayer = false;
  Veritalk::useExternalAudioRecorder = true;
  auto rtc = Make(ChainMode::RTC);
  ASSERT_NE(rtc->rtcManager, nullptr);
  EXPECT_EQ(rtc->rtcManager, rtc_.Last());
  EXPECT_FALSE(rtc->useExternalAudio());
  EXPECT_EQ(rtc->rtcAvatarStatusId(), 2);
  EXPECT_EQ(rtc->rtcSequentialId(), -1);
  EXPECT_TRUE(rtc_.Last()->recorder());
  // A later switch change misses the existing session; the next object picks it up.
  Veritalk::useExternalAudioPlayer = true;
  EXPECT_FALSE(rtc->rtcManager->useExternalAudioPlayer());
  auto next = Make(ChainMode::RTC);
  EXPECT_TRUE(next->rtcManager->useExternalAudioPlayer());
}

TEST_F(VeritalkTest, ReleasePrintsDeinitOnceAndHandlersHoldTheDialogWeakly) {
  auto v = Make(ChainMode::RTC);
  std::weak_ptr<Veritalk> weak = v;
  // These two pointers keep the sessions alive after the dialog is gone. Without them the calls
  // further down would go through destroyed objects instead of testing what the handlers do.
  auto session = v->rtcManager;
  auto engineSession = v->convInstance;
  RecordedHostCallbacks host;
  host.Attach(*v);
  v.reset();
  // Would fail if a handler kept a strong reference: the dialog owns the sessions and the sessions
  // hold the handlers, so that would be a cycle and the dialog would never be released.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(console_.Count("MultimodalConversation deinit."), 1);
  // Handlers of a released dialog do nothing.
  session->onLocalDeviceError(OLError("RTCException.1003", std::nullopt));
  engineSession->conversationStarted();
  EXPECT_TRUE(host.Lines().empty());
}

TEST_F(VeritalkTest, SecondSetModelWinsAndTheSwitchesAreTheEngineSessions) {
  Veritalk::wsUseInternalAEC = false;
  EXPECT_FALSE(OLVoiceChatManager::wsUseInternalAEC.load());
  Veritalk::wsUseInternalVAD = false;
  Veritalk::kwsAwakeTimeout = 1234;
  EXPECT_EQ(OLVoiceChatManager::kwsAwakeTimeout.load(), 1234);
  Veritalk::enableDebug(true);
  EXPECT_TRUE(OLVoiceChatManager::debug.load());

  auto v = Make(ChainMode::WebSocket);
  v->setModel("m1");
  v->setModel("m2");
  StartOutcome outcome;
  v->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt, outcome.Completion());
  // The connect runs on another queue after start returns, so the wait must come before
  // Calls("Connect")[0] is read; ASSERT keeps an empty list from being indexed.
  ASSERT_TRUE(engine_->WaitForCalls("Connect", 1));
  const convjson::Value config = ParseJson(engine_->Calls("Connect")[0].text);
  EXPECT_EQ(config["qsp_params"]["Start_model"].asString(), "m2");
  // The meaning flips on the way: wsUseInternalAEC set to false above arrives as
  // enable_external_aec_module true. Likewise, the detection attributes are in the configuration
  // with wsUseInternalVAD set to false.
  EXPECT_EQ(config["enable_external_aec_module"].asBool(), true);
  EXPECT_TRUE(config.isMember("voice_activity_detection_attributes"));
  EXPECT_EQ(config["dialog_id"].asString(), "");  // no dialog id: the empty text
  v->stop();
}

// --- event wiring ---

TEST_F(VeritalkTest, DataChannelStartedReachesEngineAndHostOnce) {
  auto v = Make(ChainMode::RTC);
  RecordedHostCallbacks host;
  host.Attach(*v);
  ConnectEngine(*v);
  auto& rtc = *v->rtcManager;
  // Of the five messages up to the absent one, just the first gets through. The second "Started"
  // is a repeat, and the others have no output, an output that is an array, or no message at all.
  const convjson::Value started = ParseJson(R"({"payload":{"output":{"event":"Started"}}})");
  rtc.dataChannelMsgCallback("agent", started);
  rtc.dataChannelMsgCallback("agent", started);
  rtc.dataChannelMsgCallback("agent", ParseJson(R"({"payload":{"x":1}})"));
  rtc.dataChannelMsgCallback("agent", ParseJson(R"({"payload":{"output":[]}})"));
  rtc.dataChannelMsgCallback("agent", std::nullopt);
  const convjson::Value stopped = ParseJson(R"({"payload":{"output":{"event":"Stopped"}}})");
  // An output object without an event still goes to the engine, so what decides is that output is
  // an object, not that an event can be read from it. The extra "h" checks that the whole message
  // is passed on and not the output alone.
  const convjson::Value noEvent = ParseJson(R"({"payload":{"output":{"text":"hi"}},"h":2})");
  rtc.dataChannelMsgCallback("agent", stopped);
  rtc.dataChannelMsgCallback("agent", noEvent);
  // The host hears of the start and of the listening state once, although "Started" came twice.
  // "Stopped" adds no line here: it goes to the engine, which the next check covers.
  EXPECT_EQ(host.Lines(), (std::vector<std::string>{"started", "state Listening"}));
  EXPECT_EQ(EngineResponses(*v), (std::vector<convjson::Value>{started, stopped, noEvent}));

  // The next start handles the next dialog's first "Started" again.
  Veritalk::useExternalAudioRecorder = false;
  // No completion is passed, which start accepts. The dialog is the same object as before, so the
  // second "started" can come through only because start reset the mark left by the first one.
  v->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt, nullptr);
  rtc.dataChannelMsgCallback("agent", started);
  EXPECT_EQ(host.Count("started"), 2u);
  v->stop();
}

TEST_F(VeritalkTest, SideChannelRecordsBecomeAvatarStateChanges) {
  auto v = Make(ChainMode::RTC);
  ConnectEngine(*v);
  // Builds a record as the side channel carries it: 16 bytes, the state in the first eight and the
  // sequence in the last eight, least significant byte first, then Base64. For state 1 and
  // sequence 5, byte 0 is 1, byte 8 is 5 and the rest are zero. The casts to unsigned keep the
  // shifts well defined for negative values.
  auto sei = [&](int64_t state, int64_t sequence) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<char>((static_cast<uint64_t>(state) >> (8 * i)) & 0xff);
      bytes[8 + i] = static_cast<char>((static_cast<uint64_t>(sequence) >> (8 * i)) & 0xff);
    }
    const std::string text = orb_base64Encode(bytes);
    v->rtcManager->seiInfoCallback("agent", std::vector<uint8_t>(text.begin(), text.end()));
  };
  struct Step {
    int64_t state, sequence;
    const char* sent;  // the change the engine gets, or null
    int64_t storedState, storedSequence;
  };
  // A fresh dialog has state 2 and sequence -1, so the first row is a change from 2 to 1. A change
  // is sent when the sequence is newer and the state differs. The row with sequence 4 comes after
  // 6 and is not sent but is stored, so the last row compares with state 3 and sequence 4: 9 is
  // newer, but the state is the same.
  const Step steps[] = {
      {1, 5, R"({"from_state":2,"to_state":1,"seq_id":5})", 1, 5},
      {1, 5, nullptr, 1, 5},  // the same record again
      {2, 6, R"({"from_state":1,"to_state":2,"seq_id":6})", 2, 6},
      {3, 4, nullptr, 3, 4},  // older: nothing sent, but stored
      {3, 9, nullptr, 3, 9},  // newer, same state
  };
  std::vector<convjson::Value> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sequence);
    sei(step.state, step.sequence);
    // The expected list grows and is not cleared, because EngineResponses returns everything since
    // the beginning. A row with null therefore checks that nothing was added.
    if (step.sent) expected.push_back(ParseJson(step.sent));
    EXPECT_EQ(EngineResponses(*v), expected);
    EXPECT_EQ(v->rtcAvatarStatusId(), step.storedState);
    EXPECT_EQ(v->rtcSequentialId(), step.storedSequence);
  }
  // Sixteen bytes of value 1 have the length of a decoded record but are no Base64 text. They must
  // be dropped, so the sequence stays at the 9 of the last row.
  const std::string raw(16, '\x01');
  v->rtcManager->seiInfoCallback("agent", std::vector<uint8_t>(raw.begin(), raw.end()));
  EXPECT_EQ(v->rtcSequentialId(), 9);
}

TEST_F(VeritalkTest, ForwardedEventsVolumesAndTimings) {
  // Caching must be on before the events arrive, since the test reads the timing lines back from
  // the debugger's log. It is switched off again below because the debugger is shared by the whole
  // process.
  OLVoiceChatDebugger::shared().setIsCaching(true);
  auto v = Make(ChainMode::RTC);
  RecordedHostCallbacks host;
  host.Attach(*v);
  auto& rtc = *v->rtcManager;
  auto& session = *v->convInstance;
  // RTC volumes reach the host multiplied by 100 (0.5 becomes 50.00, 0.25 becomes 25.00), while
  // the engine session's volume passes unscaled as 0.50. The last number of the line is 1 for
  // playout and 0 for recording.
  rtc.onPlayoutVolumeChanged(0.5f);
  rtc.onRecordVolumeChanged(0.25f);
  session.onRecordingVolumeChanged(0.5f);
  rtc.connectionStatusChanged(RTCConnectionStatus::connected);
  rtc.firstFrameCallback(42);
  rtc.onLocalDeviceError(OLError("RTCException.1003", std::nullopt));
  session.conversationFailed(OLError("VoiceChat.51", std::nullopt));
  session.onConvsationEvent(DialogEvent::SpeechStarted);
  session.voiceChatStateDidChange(DialogState::thinking);
  session.onKeywordSpotted("hello", KeyWordsType::MAIN);
  session.didReceiveChatMessage(ParseJson(R"({"text":"hi"})"), ResponsetMessageType::speaking);
  // The times arrive as strings, and the host gets the differences between neighbours: 1500 - 1000
  // = 500, 1800 - 1500 = 300 and 2100 - 1800 = 300. Without any information the three values are
  // -1.
  session.respondingEnded(ParseJson(
      R"({"llmRequestTime":"1000","llmFirstTokenTime":"1500","ttsFirstByteTime":"1800","respondingStartTime":"2100"})"));
  session.respondingEnded(std::nullopt);
  session.requestDataReady(33, ParseJson(R"({"header":{"action":"continue-task"}})"));
  EXPECT_EQ(host.Lines(),
            (std::vector<std::string>{
                "volume 50.00 1", "volume 25.00 0", "volume 0.50 0", "connection 2", "firstVideo",
                "error RTCException.1003", "error VoiceChat.51", "event SpeechStarted",
                "state Thinking", "keyword hello main_keyword", R"(message 0 {"text":"hi"})",
                "performance 500 300 300", "performance -1 -1 -1"}));
  // The cast holds because the fixture's ScopedRecordingRtc supplied this session. The request
  // leaves through the data channel and does not appear among the host's lines above.
  EXPECT_EQ(static_cast<RecordingRtcSession&>(rtc).Lines(),
            (std::vector<std::string>{R"(send {"header":{"action":"continue-task"}})"}));
  // The flush comes before the read so that lines still on their way are in the list. The search
  // looks for parts of a line because the logger may add text around the message.
  OLVoiceChatDebugger::shared().flush();
  const auto logs = OLVoiceChatDebugger::shared().logMessages();
  int found = 0;
  for (const auto& line : logs) {
    found += line.find("[RT] LLM: 500, TTS: 300, Avatar: 300") != std::string::npos;
    found += line.find("[RT] LLM: -1, TTS: -1, Avatar: -1") != std::string::npos;
  }
  EXPECT_EQ(found, 2);
  OLVoiceChatDebugger::shared().setIsCaching(false);

  // The WebSocket chain drops requests for the data channel.
  auto ws = Make(ChainMode::WebSocket);
  // There is no RTC session in this chain, so rtcManager is null. The check is that the call
  // returns without using it.
  ws->convInstance->requestDataReady(33, ParseJson("{}"));
}

TEST_F(VeritalkTest, RemoteAudioReachesTheHostOnlyWhileTheAgentRespondsToAnExternalPlayer) {
  for (bool player : {false, true}) {
    SCOPED_TRACE(player);
    Veritalk::useExternalAudioPlayer = player;
    auto v = Make(ChainMode::RTC);
    RecordedHostCallbacks host;
    host.Attach(*v);
    auto& rtc = *v->rtcManager;
    // 640 bytes are 320 samples of 2 bytes in one channel, and the host is expected to get that
    // length. The second frame has the same measures but a null pointer and must be dropped even
    // while the agent is responding.
    const std::vector<uint8_t> pcm(640, 3);
    const AudioFrame frame(pcm.data(), 320, 2, 1, 16000);
    const AudioFrame empty(nullptr, 320, 2, 1, 16000);
    // The same frame is sent before, during and after the answer. Just the middle one may reach
    // the host, and that only with an external player, which gives a single "synthesized 640".
    rtc.remoteAudioFrameCallback(frame);  // before the answer
    rtc.dataChannelMsgCallback("a", ParseJson(R"({"payload":{"output":{"event":"RespondingStarted"}}})"));
    rtc.remoteAudioFrameCallback(frame);
    rtc.remoteAudioFrameCallback(empty);
    rtc.dataChannelMsgCallback("a", ParseJson(R"({"payload":{"output":{"event":"RespondingEnded"}}})"));
    rtc.remoteAudioFrameCallback(frame);
    if (player) {
      EXPECT_EQ(host.Lines(), std::vector<std::string>{"synthesized 640"});
      EXPECT_EQ(host.Synthesized(), pcm);
    } else {
      EXPECT_TRUE(host.Lines().empty());
    }
    // Start clears the flag.
    rtc.dataChannelMsgCallback("a", ParseJson(R"({"payload":{"output":{"event":"RespondingStarted"}}})"));
    // The response is open again at this point, so the frame after start would be a second
    // "synthesized" line if start left the flag set. The limit is 1 and not 0 because the player
    // round already has one line from the loop's first part.
    v->start("k", MultiModalRequestParam(), std::nullopt, std::nullopt, nullptr);
    rtc.remoteAudioFrameCallback(frame);
    EXPECT_LE(host.Count("synthesized"), 1u);
    v->stop();
  }
}

// --- start and stop without a network ---

TEST_F(VeritalkTest, WebSocketStartCompletesOnTheMainQueue) {
  auto v = Make(ChainMode::WebSocket);
  StartOutcome accepted;
  v->start("sk-key", MultiModalRequestParam(), std::string("dlg"), std::string("task"),
           accepted.Completion());
  // The completion comes over the main queue after start has returned, so the outcome has to be
  // waited for, unlike in the RTC test below where it is there at once.
  ASSERT_TRUE(accepted.Wait());
  EXPECT_TRUE(accepted.Ok());
  EXPECT_EQ(accepted.Key(), "(none)");
  EXPECT_TRUE(accepted.OnMain());
  EXPECT_TRUE(v->hasKeepAliveTimer());
  ASSERT_TRUE(engine_->WaitForCalls("Connect", 1));
  const convjson::Value config = ParseJson(engine_->Calls("Connect")[0].text);
  EXPECT_EQ(config["dialog_id"].asString(), "dlg");
  EXPECT_EQ(config["task_id"].asString(), "task");
  v->stop();
  // The timer is gone as soon as stop returns, whereas the engine's Disconnect follows on a queue
  // and needs the wait.
  EXPECT_FALSE(v->hasKeepAliveTimer());
  ASSERT_TRUE(engine_->WaitForCalls("Disconnect", 1));

  // Without the resource folder the engine session refuses.
  ASSERT_TRUE(platform::SetResourceDirectory(""));
  auto refused = Make(ChainMode::WebSocket);
  StartOutcome outcome;
  refused->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt,
                 outcome.Completion());
  ASSERT_TRUE(outcome.Wait());
  EXPECT_FALSE(outcome.Ok());
  EXPECT_EQ(outcome.Key(), "VoiceChat.ConversationFailed");
  EXPECT_TRUE(outcome.OnMain());
  refused->stop();
}

TEST_F(VeritalkTest, RtcStartWithoutAUsableAddressFailsBeforeReturning) {
  // Absent, empty and malformed addresses must end alike, although each could fail at a different
  // step.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("not a url")}) {
    SCOPED_TRACE(url.value_or("(absent)"));
    auto v = Veritalk::Create(url, ChainMode::RTC, "w", "a", DialogMode::duplex);
    StartOutcome outcome;
    v->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt, outcome.Completion());
    // Read without a wait on purpose: the address is checked inside start, so the completion has
    // already run, once, on the caller's own thread. A host that holds a lock while calling start
    // has to reckon with this.
    EXPECT_EQ(outcome.Calls(), 1);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
    EXPECT_EQ(outcome.Thread(), CurrentThreadName());
    EXPECT_FALSE(v->hasKeepAliveTimer());
  }
}

TEST_F(VeritalkTest, StopWithoutStartDisconnectsAndLeaves) {
  auto v = Make(ChainMode::RTC);
  ConnectEngine(*v);
  v->stop();
  DrainQueue(*v->convInstance);
  // The same barrier as DrainQueue, but for the dialog's own queue. The RTC session's lines are
  // read right after it, so the work that stop queued there must have run.
  OLQueueManager::runOn(v->multimodalQueue, false, [] {});
  ASSERT_TRUE(engine_->WaitForCalls("Disconnect", 1));
  // Local video is unpublished before the session leaves, and both happen even though no start
  // ever joined.
  EXPECT_EQ(rtc_.Last()->Lines(), (std::vector<std::string>{"unpublish", "leave"}));
}

TEST_F(VeritalkTest, KeepAliveSendsOneEmptyUpdateEveryTenSecondsAlsoAfterTwoStarts) {
  // Declared before the dialog so that the timer set by start runs on it and the clock outlives
  // the dialog. Time moves only with Advance, so the test doesn't sleep through the intervals.
  platform::TestClock clock;
  auto v = Make(ChainMode::WebSocket);
  // The update travels over the session's queue, so the queue is drained before the count;
  // otherwise a tick that has fired could still be missing from it.
  auto updates = [&] {
    DrainQueue(*v->convInstance);
    return engine_->Calls("UpdateMessage").size();
  };
  v->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(engine_->WaitForCalls("Connect", 1));
  // One millisecond short of the interval nothing may be sent; the next millisecond completes the
  // 10 s. This also shows that start itself sends no update.
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(updates(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(ParseJson(engine_->Calls("UpdateMessage")[0].text),
            ParseJson(R"({"type":"update_info","parameters":{}})"));
  // A second start: still one update per 10 s.
  v->start("sk-key", MultiModalRequestParam(), std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(engine_->WaitForCalls("Connect", 2));
  // If the first start's timer were still running next to the second one, this step would send two
  // updates and the total would be 3 instead of 2.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(updates(), 2u);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(updates(), 3u);
  std::weak_ptr<Veritalk> weak = v;
  v->stop();
  // Thirty seconds would bring three more updates if the timer had outlived stop.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(updates(), 3u);
  // Stopped, the keep-alive no longer holds the dialog.
  auto session = v->convInstance;
  v.reset();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return weak.expired(); }));
}

// --- operations ---

TEST_F(VeritalkTest, OperationsReachTheirSessionOnlyWhereTheyApply) {
  // One row per setup; the loop makes the same calls for every row, and the row says which of them
  // may get through. The audio results are optional because "no result" differs from 0 and -1.
  struct Row {
    const char* name;
    ChainMode chain;
    DialogMode mode;
    bool recorder;
    std::vector<int> actions;       // engine actions of the speech and local-playback calls
    std::vector<std::string> rtc;   // what the RTC session was asked
    std::optional<int32_t> audio;   // sendAudioData's result
    std::optional<int32_t> badAudio;  // with a null pointer
    std::optional<int32_t> ref;     // sendRefData's result
    size_t engineAudio;             // SendAudioData + SendRefData calls
  };
  // In the order of the calls in the loop below. Setting up the local view gives two lines, first
  // the video configuration and then the view, so a changed call order there needs a change here.
  const std::vector<std::string> rtcAll = {"remoteView", "videoConfig 640", "localView",
                                           "publish", "unpublish", "switchCamera", "direction",
                                           "micMute 1", "audioMute 1"};
  // With the external recorder the audio goes to the RTC session, and it goes first because
  // sendAudioData is the first call of the loop. There is one push for three calls: the null
  // pointer and the negative length are stopped before it.
  std::vector<std::string> rtcPush = {"push 4"};
  rtcPush.insert(rtcPush.end(), rtcAll.begin(), rtcAll.end());
  // Actions 10, 11 and 12 belong to start, stop and cancel of speech and appear just in the
  // push2talk row; 2 and 3 are the local playback calls, which pass in every row. The engine audio
  // count of 2 is one good push plus one good reference; in the RTC rows neither reaches the
  // engine.
  const Row rows[] = {
      {"ws duplex", ChainMode::WebSocket, DialogMode::duplex, false, {2, 3}, {}, 0, 0, 0, 2},
      {"ws push2talk", ChainMode::WebSocket, DialogMode::push2talk, false, {10, 11, 12, 2, 3}, {},
       0, 0, 0, 2},
      {"rtc tap2talk", ChainMode::RTC, DialogMode::tap2talk, false, {2, 3}, rtcAll, 0, 0, -1, 0},
      {"rtc recorder", ChainMode::RTC, DialogMode::duplex, true, {2, 3}, rtcPush, 7, -1, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new recording engine per row, so that its calls are those of this row alone. It must exist
    // before the dialog connects.
    ScopedRecordingEngine engine;
    // Set before Make because the session takes the switch over when it is built; a later change
    // would miss it.
    Veritalk::useExternalAudioRecorder = row.recorder;
    auto v = Make(row.chain, row.mode);
    ConnectEngine(*v);
    const uint8_t pcm[4] = {1, 2, 3, 4};
    EXPECT_EQ(v->sendAudioData(pcm, 4), row.audio);
    EXPECT_EQ(v->sendAudioData(nullptr, 4), row.badAudio);
    EXPECT_EQ(v->sendAudioData(pcm, -1), row.badAudio);
    EXPECT_EQ(v->sendRefData(pcm, 4), row.ref);
    EXPECT_EQ(v->sendRefData(nullptr, 4), row.ref);
    EXPECT_EQ(v->sendRefData(pcm, -4), row.ref);
    v->startSpeech();
    v->stopSpeech();
    v->cancelSpeech();
    v->sendLocalRespondingStarted();
    v->sendLocalRespondingEnded();
    v->setupRTCView(nullptr);
    v->setupLocalView(nullptr, OLVideoConfig(15, 640, 480, 500));
    v->publishLocalVideo();
    v->unPublishLocalVideo();
    v->swithCamera();
    const auto direction = v->getCurrentCameraDirection();
    v->muteLocalMic(true);
    v->muteRemoteAudio(true);
    DrainQueue(*v->convInstance);
    std::vector<int> actions;
    for (const auto& call : engine->Calls("SetAction")) actions.push_back(call.value);
    EXPECT_EQ(actions, row.actions);
    EXPECT_EQ(engine->Calls("SendAudioData").size() + engine->Calls("SendRefData").size(),
              row.engineAudio);
    if (row.chain == ChainMode::RTC) {
      EXPECT_EQ(rtc_.Last()->Lines(), row.rtc);
      EXPECT_EQ(direction, RtcCameraDirection::VekRtcCameraDirectionFront);
    } else {
      EXPECT_FALSE(direction);
    }
  }
  // RTC chain without an RTC session: the recorder's push has no result.
  VeritalkRtcSession::setFactory(nullptr);
  Veritalk::useExternalAudioRecorder = true;
  auto bare = Make(ChainMode::RTC);
  EXPECT_EQ(bare->rtcManager, nullptr);
  const uint8_t pcm[2] = {0, 0};
  EXPECT_EQ(bare->sendAudioData(pcm, 2), std::nullopt);
  EXPECT_EQ(bare->getCurrentCameraDirection(), std::nullopt);
}

// In the WebSocket chain bad audio arguments answer 0 as any push does; a warning names what
// was wrong, so a host that sends nothing can find out why.
TEST_F(VeritalkTest, BadAudioArgumentsInTheWebSocketChainAreNamedInAWarning) {
  auto v = Make(ChainMode::WebSocket);
  ConnectEngine(*v);
  auto warnings = [] {
    std::vector<std::string> out;
    for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
      if (entry.level == LogLevel::warning && entry.message.find("nothing is sent") != std::string::npos)
        out.push_back(entry.message);
    }
    return out;
  };
  // The logger is shared by the process and may hold such warnings from earlier tests, so what
  // counts is the difference to this number, and the texts are looked up from this index on.
  const size_t before = warnings().size();
  const uint8_t pcm[4] = {1, 2, 3, 4};
  EXPECT_EQ(v->sendAudioData(nullptr, 4), 0);
  EXPECT_EQ(v->sendAudioData(pcm, -1), 0);
  EXPECT_EQ(v->sendRefData(nullptr, 4), 0);
  EXPECT_EQ(v->sendRefData(pcm, -4), 0);
  EXPECT_EQ(v->sendAudioData(pcm, 4), 0);  // a good push says nothing
  DrainQueue(*v->convInstance);
  const std::vector<std::string> all = warnings();
  // ASSERT and not EXPECT, since the lines below index four entries past `before` and would read
  // beyond the end if there were fewer.
  ASSERT_EQ(all.size() - before, 4u);
  EXPECT_EQ(all[before], "sendAudioData: no data (null); nothing is sent");
  EXPECT_EQ(all[before + 1], "sendAudioData: a negative length (-1); nothing is sent");
  EXPECT_EQ(all[before + 2], "sendRefData: no data (null); nothing is sent");
  EXPECT_EQ(all[before + 3], "sendRefData: a negative length (-4); nothing is sent");
  // The return values can't tell a good push from a bad one in this chain, so the engine's own
  // calls decide: one push of five arrived.
  EXPECT_EQ(engine_->Calls("SendAudioData").size(), 1u);
  EXPECT_TRUE(engine_->Calls("SendRefData").empty());
}

TEST_F(VeritalkTest, MicrophoneAudioRefusedForWantOfADialogIsWarnedOnceAStretch) {
  auto v = Make(ChainMode::WebSocket);
  ConnectEngine(*v);
  auto warnings = [] {
    size_t n = 0;
    for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
      if (entry.level == LogLevel::warning &&
          entry.message.find("no dialog is running") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  const size_t before = warnings();
  // Before the dialog runs, taken, after it ended; a bad push (53) is not a lost dialog, and
  // the reference stays quiet.
  engine_->Script("SendAudioData", {57, 57, 57, 0, 53, 51, 51});
  engine_->Script("SendRefData", {57, 57});
  const uint8_t pcm[4] = {1, 2, 3, 4};
  // The host gets 0 for refused pushes too, since the engine's code doesn't come back through
  // sendAudioData. The warning is the sign that audio is being lost.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v->sendAudioData(pcm, 4), 0);
  EXPECT_EQ(v->sendRefData(pcm, 4), 0);
  EXPECT_EQ(v->sendRefData(pcm, 4), 0);
  DrainQueue(*v->convInstance);
  EXPECT_EQ(engine_->Calls("SendAudioData").size(), 7u);
  // Seven pushes give two warnings: the three 57s are one stretch, the accepted push ends it, and
  // the two 51s are another. The 53 in between gives none, nor do the two refused reference
  // pushes, which would otherwise raise the number.
  EXPECT_EQ(warnings() - before, 2u);
}

TEST_F(VeritalkTest, RequestsUpdatesAndHeartbeatReachTheEngine) {
  auto v = Make(ChainMode::WebSocket);
  ConnectEngine(*v);
  v->requestToRespond("prompt", "hello", {{"k", convjson::Value(1)}});
  v->requestToRespond("prompt", "bye", {});
  v->updateInfo({{"a", convjson::Value("b")}});
  v->sendHeartBeat();
  v->beginInteraction();
  DrainQueue(*v->convInstance);
  const auto responses = engine_->Calls("SendResponseData");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(ParseJson(responses[0].text),
            ParseJson(R"({"type":"prompt","text":"hello","parameters":{"k":1}})"));
  // The parameters are always present, empty included.
  EXPECT_EQ(ParseJson(responses[1].text),
            ParseJson(R"({"type":"prompt","text":"bye","parameters":{}})"));
  const auto updates = engine_->Calls("UpdateMessage");
  // The heartbeat goes out through the same engine call as updateInfo, so the two share this list,
  // in the order they were made.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(ParseJson(updates[0].text), ParseJson(R"({"type":"update_info","parameters":{"a":"b"}})"));
  EXPECT_NE(updates[1].text.find("HeartBeat"), std::string::npos);
  const auto actions = engine_->Calls("SetAction");
  // beginInteraction is the one call here that becomes an action; the requests and updates must
  // not add any.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].value, 14);
}

TEST_F(VeritalkTest, GetUuidIsThirtyTwoLowerCaseHexDigitsNewEachTime) {
  auto v = Make(ChainMode::WebSocket);
  std::set<std::string> seen;
  // The set drops duplicates, so 200 entries at the end mean that no identifier came twice. The
  // length of 32 also rules out the hyphens of the usual UUID notation.
  for (int i = 0; i < 200; ++i) {
    const std::string id = v->getUUID();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(VeritalkTest, LogExportGoesThroughThePresenterOnlyWhileCaching) {
  auto v = Make(ChainMode::WebSocket);
  std::mutex mutex;
  std::vector<std::string> presented;  // guarded by mutex
  std::function<void()> close;         // guarded by mutex
  // The presenter keeps the closing callback instead of calling it, so the test decides when the
  // share sheet closes. It refers to the locals above, which therefore have to outlive its use.
  auto presenter = platform::MakeSharePresenter(
      [&](const std::string& path, std::function<void()> onClosed) {
        std::lock_guard<std::mutex> lock(mutex);
        presented.push_back(path);
        close = std::move(onClosed);
      });
  std::atomic<int> completions{0};
  OLVoiceChatDebugger::shared().setIsCaching(false);
  // The skipped exports must not call their completion either. That isn't checked here but by the
  // later wait for exactly 1.
  v->debugExportLogs(presenter, [&] { ++completions; });  // not caching: nothing
  v->debugStartLogs();
  EXPECT_TRUE(OLVoiceChatDebugger::shared().isCaching());
  v->debugExportLogs(nullptr, [&] { ++completions; });  // no presenter: nothing
  v->debugExportLogs(presenter, [&] { ++completions; });
  // The presenter is called some time after debugExportLogs returns, so the test polls, taking the
  // lock for each look.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !presented.empty();
  }));
  std::function<void()> onClosed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_NE(presented[0].find("voiceChat_"), std::string::npos);
    // Copied under the lock and called after it is released, so that whatever closing sets off
    // doesn't run while the test holds the mutex the presenter needs.
    onClosed = close;
  }
  onClosed();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return completions.load() == 1; }));
  // Closing the sheet ends the caching, which is why the second export below has to start it again
  // first.
  EXPECT_FALSE(OLVoiceChatDebugger::shared().isCaching());

  // The installed presenter serves the form without one.
  platform::InstallSharePresenter(presenter);
  v->debugStartLogs();
  v->debugExportLogs([&] { ++completions; });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return presented.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    onClosed = close;
  }
  onClosed();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return completions.load() == 2; }));
  // The installed presenter is process-wide and refers to this test's locals, so it has to be
  // removed before they go out of scope.
  platform::InstallSharePresenter(nullptr);
}

}  // namespace
