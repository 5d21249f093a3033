/*
 * Drives a session against a loopback engine and its agent, and checks what travels each way. A
 * dictionary given to sendDataChannelMsg goes through the engine to the agent, which records it;
 * replies and audio frames come back through the session's callbacks into one recorder. These
 * arrivals come on the engine's notifier thread, so the tests wait for a named event before they
 * read the record. Agent settings are changed before Join, and the data channel carries messages
 * only between joining and leaving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "Source/MultiModal/OLRTCManagerHarness.h"
#include "convsdk/utils/json_utils.h"

namespace {

using olrtc_harness::Logged;
using testing_support::WaitUntil;

// Everything the session hands up, in arrival order.
class Arrivals {
 public:
  // The event, JSON and thread lists grow together under one lock, so an index means the same
  // arrival in all three.
  void Add(std::string what, std::optional<convjson::Value> json = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(what));
    jsons_.push_back(std::move(json));
    threads_.push_back(std::this_thread::get_id());
  }
  // Copies the samples during the callback but keeps the buffer's address only as a value to
  // compare later; it is not read through again. The empty JSON entry keeps the lists aligned.
  void AddFrame(const AudioFrame& frame) {
    const auto* samples = static_cast<const int16_t*>(frame.dataPtr());
    std::lock_guard<std::mutex> lock(mutex_);
    pcm_.insert(pcm_.end(), samples, samples + frame.numOfSamples());
    pointers_.push_back(frame.dataPtr());
    events_.push_back("frame");
    jsons_.push_back(std::nullopt);
    threads_.push_back(std::this_thread::get_id());
  }
  // Matches the whole text, so "joined" does not count "not joined".
  size_t Count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), what));
  }
  // Returns a copy, so a test can walk it while the notifier thread goes on adding. The other
  // readers do the same.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::optional<convjson::Value>> Jsons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jsons_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<int16_t> Pcm() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
  }
  std::vector<const void*> Pointers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pointers_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::optional<convjson::Value>> jsons_;
  std::vector<std::thread::id> threads_;
  // Samples of successive frames end to end, while pointers_ has one entry per frame; neither is
  // indexed like events_.
  std::vector<int16_t> pcm_;
  std::vector<const void*> pointers_;
};

// The name of a flavour-3 message: its dialog event, "TaskFailed" for a failed task.
std::string EventOf(const OLRTCManager::Dictionary& d) {
  if (!d) return "no dictionary";
  // Tested before the dialog event, because a failed task also carries an output object.
  if ((*d)["header"]["event"].asString() == "task-failed") return "TaskFailed";
  std::string name = (*d)["payload"]["output"]["event"].asString();
  // The state becomes part of the name, so a test can wait for Listening apart from Thinking or
  // Responding.
  if (name == "DialogStateChanged") name += " " + (*d)["payload"]["output"]["state"].asString();
  return name;
}

convjson::Value RequestToRespond(const std::string& dialog_id) {
  convjson::Value command(convjson::objectValue);
  // The task id is echoed in the agent's answers, which lets a test match them to this command.
  // The nested objects, non-ASCII text, fraction and empty array make the later equality check
  // cover more than flat strings; 0.25 is exact in binary, so it survives the trip through text.
  command["header"]["action"] = "continue-task";
  command["header"]["task_id"] = "task-77";
  command["header"]["streaming"] = "duplex";
  command["payload"]["input"]["directive"] = "RequestToRespond";
  command["payload"]["input"]["dialog_id"] = dialog_id;
  command["payload"]["input"]["type"] = "transcript";
  command["payload"]["input"]["text"] = "你好";
  command["payload"]["parameters"]["temperature"] = 0.25;
  command["payload"]["parameters"]["images"] = convjson::Value(convjson::arrayValue);
  return command;
}

class OLRTCManagerAgentTest : public ::testing::Test, public olrtc_harness::LoopbackSessionFixture {
 protected:
  OLRTCManagerAgentTest() : LoopbackSessionFixture(false) {
    kit_->Issue(Issued());
    session_ = OLRTCManager::create(false, true, false);
    engine_ = Engine();
    // Both callbacks are set before a test can join, so the join's first messages are recorded
    // too.
    session_->dataChannelMsgCallback = [this](const std::string& uid, const OLRTCManager::Dictionary& d) {
      arrivals_.Add(EventOf(d) + " from " + uid, d);
    };
    session_->remoteAudioFrameCallback = [this](const AudioFrame& frame) { arrivals_.AddFrame(frame); };
  }
  ~OLRTCManagerAgentTest() override {
    // The callbacks capture this and write to arrivals_, which is declared last and so destroyed
    // first. Notifications are therefore stopped, and the session released, before the members go.
    StopNotifications();
    session_.reset();
  }

  void Join() {
    session_->setChannelAuth(Auth(), std::string("loopback-agent"));
    // The result is recorded like the messages, which lets tests check its place among them. The
    // wait is for exactly one "joined", so this suits one join per test.
    session_->joinRTCChannel([this](bool ok) { arrivals_.Add(ok ? "joined" : "not joined"); });
    ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("joined") == 1; }));
  }

  std::shared_ptr<OLRTCManager> session_;
  std::shared_ptr<testing_support::LoopbackRtcEngine> engine_;
  Arrivals arrivals_;
};

TEST_F(OLRTCManagerAgentTest, ARequestToRespondIsAnsweredOverTheDataChannel) {
  Join();
  // Waiting for Listening makes sure the join's three events are in before the command goes out;
  // the indexes below count on that.
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("DialogStateChanged Listening from loopback-agent") == 1; }));
  EXPECT_EQ(arrivals_.Events(), (std::vector<std::string>{"joined", "Started from loopback-agent",
                                                          "DialogStateChanged Listening from loopback-agent"}))
      << "the join's result comes before the join's messages";

  const convjson::Value command = RequestToRespond(kit_->Agent()->DialogId());
  session_->sendDataChannelMsg(command);
  ASSERT_TRUE(kit_->Agent()->WaitForCommand("RequestToRespond"));
  const auto received = kit_->Agent()->Commands();
  // Fatal, because received[0] is read next.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].json, command) << "the same dictionary arrives";
  EXPECT_EQ(received[0].text, convsdk::json::WriteCompact(command)) << "as compact JSON";
  EXPECT_EQ(engine_->CallsNamed("sendDataChannelMessage"),
            std::vector<std::string>{"sendDataChannelMessage(2, " + received[0].text + ")"});
  EXPECT_EQ(olrtc_harness::CountOf(Logged(console_, "DEBUG"),
                                   "[RTC] sendDataChannelMsg: 0, data " + received[0].text),
            1);

  // The join already gave one Listening, so the second one marks the end of the answer.
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("DialogStateChanged Listening from loopback-agent") == 2; }));
  const std::vector<std::string> events = arrivals_.Events();
  // Skips the three join events. Answer entry n is therefore arrival n + 3: RespondingContent is
  // 6, the five frames are 7 to 11 and RespondingEnded is 12.
  std::vector<std::string> answer(events.begin() + 3, events.end());
  EXPECT_EQ(answer, (std::vector<std::string>{
                        "DialogStateChanged Thinking from loopback-agent",
                        "DialogStateChanged Responding from loopback-agent",
                        "RespondingStarted from loopback-agent",
                        "RespondingContent from loopback-agent",
                        "frame", "frame", "frame", "frame", "frame",
                        "RespondingEnded from loopback-agent",
                        "DialogStateChanged Listening from loopback-agent",
                    }));
  for (auto id : arrivals_.Threads()) EXPECT_EQ(id, engine_->NotifierId()) << "all on the notifier thread";

  const auto jsons = arrivals_.Jsons();
  const convjson::Value& content = *jsons[6];
  EXPECT_EQ(content["payload"]["output"]["text"].asString(), "loopback answer");
  EXPECT_TRUE(content["payload"]["output"]["finished"].asBool());
  EXPECT_EQ(content["header"]["task_id"].asString(), "task-77") << "the agent answers in the client's task";
  EXPECT_EQ(content["payload"]["output"]["dialog_id"].asString(), kit_->Agent()->DialogId());
  const convjson::Value& ended = *jsons[12];
  const convjson::Value& info = ended["payload"]["customInfo"];
  EXPECT_EQ(info["llmRequestTime"].asString(), "1000");
  EXPECT_EQ(info["llmFirstTokenTime"].asString(), "1500");
  EXPECT_EQ(info["ttsFirstByteTime"].asString(), "1800");
  EXPECT_EQ(info["respondingStartTime"].asString(), "2100");

  // The remote frames: a 440 Hz tone at half scale, handed up in the SDK's own buffers.
  const std::vector<int16_t> pcm = arrivals_.Pcm();
  ASSERT_EQ(pcm.size(), 5u * 320u);
  // A tone changes sign twice per cycle. The 5 frames of 320 samples last 1600 / 16000 = 0.1 s, so
  // 440 Hz gives about 88 changes and 88 / (2 * 0.1) = 440. One change more or less moves the
  // result by 5 Hz, hence the tolerance of 15.
  int crossings = 0;
  int peak = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    if (i > 0 && (pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
  }
  const double seconds = static_cast<double>(pcm.size()) / 16000.0;
  EXPECT_NEAR(crossings / (2.0 * seconds), 440.0, 15.0);
  // Half of the 16-bit full scale of 32768; the margin allows for samples that miss the exact
  // crest.
  EXPECT_NEAR(peak, 16384, 100);
  const auto handed = engine_->RemoteFrames();
  ASSERT_EQ(handed.size(), 5u);
  // Equal addresses show that the callback got the engine's buffer itself and not a copy.
  const auto pointers = arrivals_.Pointers();
  for (size_t i = 0; i < handed.size(); ++i) {
    EXPECT_TRUE(handed[i].taken);
    EXPECT_EQ(handed[i].dataPtr, pointers[i]);
  }
}

TEST_F(OLRTCManagerAgentTest, AStartedDelayKeepsTheJoinResultFirst) {
  kit_->Configure([](testing_support::LoopbackRtcSettings& s) {
    s.agent.started_delay = std::chrono::milliseconds(40);
    // With no Listening to follow, the exact list below cannot gain a late entry from it.
    s.agent.listening_after_started = false;
  });
  Join();
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("Started from loopback-agent") == 1; }));
  EXPECT_EQ(arrivals_.Events(), (std::vector<std::string>{"joined", "Started from loopback-agent"}));
}

TEST_F(OLRTCManagerAgentTest, WhatJsonCannotCarryIsNeitherSentNorLogged) {
  Join();
  // Drops what the join logged, so the search below sees only these sends.
  console_.Clear();
  convjson::Value nan(convjson::objectValue);
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  convjson::Value infinite(convjson::objectValue);
  infinite["deep"]["y"] = std::numeric_limits<double>::infinity();
  convjson::Value bad_text(convjson::objectValue);
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  bad_text["t"] = std::string("\xff\xfe");
  // An array is valid JSON but not a dictionary, so it is refused too.
  convjson::Value array(convjson::arrayValue);
  array.append(1);
  for (const auto* value : {&nan, &infinite, &bad_text, &array}) session_->sendDataChannelMsg(*value);
  session_->sendDataChannelMsg(convjson::Value());
  EXPECT_TRUE(engine_->CallsNamed("sendDataChannelMessage").empty());
  for (const auto& line : Logged(console_, "DEBUG")) {
    EXPECT_FALSE(olrtc_harness::StartsWith(line, "[RTC] sendDataChannelMsg")) << line;
  }
}

TEST_F(OLRTCManagerAgentTest, ASendOutsideTheChannelReachesNoOne) {
  convjson::Value hello(convjson::objectValue);
  hello["hello"] = 1;
  session_->sendDataChannelMsg(hello);  // before any join
  Join();
  EXPECT_TRUE(session_->leaveRTCChannel());
  session_->sendDataChannelMsg(hello);  // after leaving
  // Lets queued work finish first; without this an empty command list could just mean that a
  // command was still on its way.
  ASSERT_TRUE(engine_->WaitIdle());
  EXPECT_TRUE(kit_->Agent()->Commands().empty());
  // Unlike the values JSON cannot carry, these sends are logged, with -1 where a delivered one
  // logs 0.
  EXPECT_EQ(olrtc_harness::CountOf(Logged(console_, "DEBUG"), "[RTC] sendDataChannelMsg: -1, data {\"hello\":1}"),
            2);
}

TEST_F(OLRTCManagerAgentTest, TheAgentFailsTheTaskOnDemand) {
  kit_->Configure([](testing_support::LoopbackRtcSettings& s) { s.agent.fail_request_to_respond = 40000004; });
  Join();
  session_->sendDataChannelMsg(RequestToRespond("d"));
  // The first failure answers the command; the second is sent by the agent unprompted, and both
  // must have the same form.
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("TaskFailed from loopback-agent") == 1; }));
  engine_->AgentSendTaskFailed();
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("TaskFailed from loopback-agent") == 2; }));
  for (const auto& json : arrivals_.Jsons()) {
    // Skips arrivals without JSON, such as the join's result, and the other dialog events.
    if (!json || EventOf(json) != "TaskFailed") continue;
    EXPECT_EQ((*json)["payload"]["error_code"].asInt(), 40000004);
    EXPECT_TRUE((*json)["payload"]["terminate"].asBool());
    EXPECT_TRUE((*json)["payload"]["output"].isObject()) << "passes a client that wants an output";
  }
  EXPECT_EQ(arrivals_.Count("RespondingStarted from loopback-agent"), 0u);
}

TEST_F(OLRTCManagerAgentTest, TheAgentRecordsEveryCommandAndAnswersStop) {
  Join();
  convjson::Value stop(convjson::objectValue);
  stop["header"]["action"] = "finish-task";
  stop["payload"]["input"] = convjson::Value(convjson::objectValue);
  convjson::Value custom(convjson::objectValue);
  custom["header"]["action"] = "continue-task";
  custom["payload"]["x"] = 1;
  convjson::Value heartbeat(convjson::objectValue);
  heartbeat["payload"]["input"]["directive"] = "HeartBeat";
  // The names come from different places: HeartBeat is its directive, the second command has no
  // directive and is recorded as Custom, and finish-task is recorded as Stop. Stop goes last, so
  // its Stopped reply shows that the earlier two have been handled.
  session_->sendDataChannelMsg(heartbeat);
  session_->sendDataChannelMsg(custom);
  session_->sendDataChannelMsg(stop);
  ASSERT_TRUE(WaitUntil([&] { return arrivals_.Count("Stopped from loopback-agent") == 1; }));
  EXPECT_EQ(kit_->Agent()->CommandNames(), (std::vector<std::string>{"HeartBeat", "Custom", "Stop"}));
}

}  // namespace
