/*
 * Lets a test drive a Veritalk object from both sides and read back what happened as text lines.
 * While a ScopedRecordingRtc lives, the session factory hands out RecordingRtcSession objects,
 * which log the requests made of them and hold each join's completion until the test answers it.
 * RecordedHostCallbacks logs the host side together with thread names, and StartOutcome keeps what
 * a start's completion reported. Callbacks may run on other threads while the test polls, so the
 * recorders lock their state and hand out copies. The factory has to be in place before the
 * session is made, and the recorders attached before the events they should catch.
 */
#ifndef TESTS_SOURCE_MULTIMODAL_VERITALKTESTSUPPORT_H_
#define TESTS_SOURCE_MULTIMODAL_VERITALKTESTSUPPORT_H_

// Helpers of the dialog class's tests (internal linkage: one copy per test file).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Base/OLQueueManager.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "Source/MultiModal/Veritalk.h"
#include "Source/MultiModal/VeritalkRtcSession.h"
#include "VoiceChatManagerTestSupport.h"

namespace {

// An RTC session that records what the dialog class asks of it; the test fires its
// callbacks and decides the join's result.
class RecordingRtcSession final : public VeritalkRtcSession {
 public:
  RecordingRtcSession(bool recorder, bool player) : recorder_(recorder), player_(player) {}

  bool useExternalAudioPlayer() const override { return player_; }
  // Not part of the session interface; it shows a test which recorder flag the factory was given.
  bool recorder() const { return recorder_; }

  // The line holds the ids, the timestamp and a "remote" mark when a remote user is named, for
  // example "auth a c u 1700000000 remote". Nonce and token are left out of it and can be read
  // through Auth.
  void setChannelAuth(const VeritalkRtcCredentials& auth,
                      std::optional<std::string> remoteUserId) override {
    {
      // The inner scope ends the lock before Add, which takes the same non-recursive mutex and
      // would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      auth_ = auth;
    }
    Add("auth " + auth.appId + " " + auth.channelId + " " + auth.userId + " " +
        std::to_string(auth.timestamp) + (remoteUserId ? " remote" : ""));
  }
  // Queues the completion even when an answer is preset, so both ways of answering go through
  // Complete. Without a preset answer the join stays pending until the test calls Complete.
  void joinRTCChannel(JoinCompletion completion) override {
    std::optional<bool> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back("join");
      joins_.push_back(std::move(completion));
      answer = joinAnswer_;
    }
    // Runs after the lock is released, because Complete locks again. It answers the oldest pending
    // join, so a join left over from before AnswerJoins gets this result first.
    if (answer) Complete(*answer);
  }
  // Add returns void; the comma operator makes the result true, so leaving always succeeds here.
  bool leaveRTCChannel() override { return Add("leave"), true; }
  void setAudioMute(bool mute) override { Add(std::string("audioMute ") + (mute ? "1" : "0")); }
  void muteLocalMic(bool mute) override { Add(std::string("micMute ") + (mute ? "1" : "0")); }
  void publishLocalVideo() override { Add("publish"); }
  void unPublishLocalVideo() override { Add("unpublish"); }
  void switchCamera() override { Add("switchCamera"); }
  RtcCameraDirection getCurrentCameraDirection() override {
    // Even this query leaves a line. The answer is fixed to front and doesn't follow switchCamera.
    Add("direction");
    return RtcCameraDirection::VekRtcCameraDirectionFront;
  }
  void setVideoConfig(const OLVideoConfig& config) override {
    Add("videoConfig " + std::to_string(config.width));
  }
  void setLocalView(VeritalkViewHandle) override { Add("localView"); }
  void setRemoteView(VeritalkViewHandle) override { Add("remoteView"); }
  std::optional<int32_t> pushUserAudioData(const void*, int32_t length) override {
    // Only the length is recorded; the pointer is never read, so a test may pass null. The result
    // is the same for every push.
    Add("push " + std::to_string(length));
    return 7;
  }
  void sendDataChannelMsg(const convjson::Value& dictionary) override {
    Add("send " + convsdk::json::WriteCompact(dictionary));
  }

  // Answers joins at once with `joined` from now on.
  void AnswerJoins(bool joined) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joins already pending are not released by this; they wait for Complete or for the next join.
    joinAnswer_ = joined;
  }
  // Reports the oldest pending join's result on the calling thread.
  void Complete(bool joined) {
    JoinCompletion join;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With nothing pending the call does nothing, so an extra Complete is harmless.
      if (joins_.empty()) return;
      // The completion is taken out of the list under the lock but called after it, since it may
      // call back into this session, whose methods lock the same mutex.
      join = std::move(joins_.front());
      joins_.erase(joins_.begin());
    }
    // A join made with an empty completion still counts as pending, but there is nothing to call.
    if (join) join(joined);
  }
  size_t PendingJoins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_.size();
  }
  bool HasPendingJoin() const { return PendingJoins() > 0; }
  std::optional<VeritalkRtcCredentials> Auth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty until the first setChannelAuth; after that it holds the latest credentials.
    return auth_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches by prefix, so "audioMute" counts both "audioMute 1" and "audioMute 0". It scans the
  // copy from Lines, so the lock isn't held during the search.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  const bool recorder_;
  const bool player_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;              // guarded by mutex_
  std::vector<JoinCompletion> joins_;           // guarded by mutex_; oldest first
  std::optional<bool> joinAnswer_;              // guarded by mutex_
  std::optional<VeritalkRtcCredentials> auth_;  // guarded by mutex_
};

// Installs a factory of recording sessions for the test's life; keeps the sessions it made.
class ScopedRecordingRtc {
 public:
  ScopedRecordingRtc() : made_(std::make_shared<Made>()) {
    // The factory captures this shared pointer and not the guard itself, so a copy of the factory
    // that outlives the guard still has a valid list to write to.
    auto made = made_;
    // Only the recorder and player flags are kept; the first and last arguments are ignored.
    VeritalkRtcSession::setFactory([made](bool, bool recorder, bool player, bool) {
      auto session = std::make_shared<RecordingRtcSession>(recorder, player);
      std::lock_guard<std::mutex> lock(made->mutex);
      made->sessions.push_back(session);
      return session;
    });
  }
  // Puts back the default factory, not whichever one was set before, so of two nested guards the
  // inner one's end also ends the outer one's effect.
  ~ScopedRecordingRtc() { VeritalkRtcSession::setFactory(VeritalkRtcSession::defaultFactory()); }
  std::shared_ptr<RecordingRtcSession> Last() const {
    std::lock_guard<std::mutex> lock(made_->mutex);
    // The newest session, or null while none has been made.
    return made_->sessions.empty() ? nullptr : made_->sessions.back();
  }

 private:
  struct Made {
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordingRtcSession>> sessions;  // guarded by mutex
  };
  std::shared_ptr<Made> made_;
};

// Puts the dialog class's own switches back.
class VeritalkSwitchGuard {
 public:
  // Reads the values at construction, so the guard must be declared before the test changes a
  // switch. Only these two switches are covered.
  VeritalkSwitchGuard()
      : player_(Veritalk::useExternalAudioPlayer.load()),
        recorder_(Veritalk::useExternalAudioRecorder.load()) {}
  ~VeritalkSwitchGuard() {
    Veritalk::useExternalAudioPlayer = player_;
    Veritalk::useExternalAudioRecorder = recorder_;
  }

 private:
  bool player_;
  bool recorder_;
};

// Every host callback of a dialog object, recorded as text lines with their threads.
class RecordedHostCallbacks {
 public:
  // The lambdas hold a plain this, so the recorder must outlive any callback of v; declare it
  // before the dialog object. Callbacks set earlier on v are replaced.
  void Attach(Veritalk& v) {
    v.onConnected = [this] { Add("connected"); };
    v.onConversationStarted = [this] { Add("started"); };
    v.onConversationEvent = [this](DialogEvent e) { Add("event " + RawValue(e)); };
    v.onConversationStatechanged = [this](DialogState s) { Add("state " + RawValue(s)); };
    v.onMessageReceived = [this](const std::optional<convjson::Value>& m, ResponsetMessageType t) {
      Add("message " + std::to_string(RawValue(t)) + " " + JsonText(m));
    };
    v.onErrorReceived = [this](const OLError& e) { Add("error " + e.key()); };
    v.onVolumeChanged = [this](float volume, OLVolumeSourceType source) {
      char text[64];
      // Two decimals keep the text stable: a volume of 0.256 from source 1 is recorded as "volume
      // 0.26 1".
      std::snprintf(text, sizeof(text), "volume %.2f %d", volume, static_cast<int>(source));
      Add(text);
    };
    v.onFirstVideoPacketSent = [this] { Add("firstVideo"); };
    v.onPerformaceDataReceived = [this](const OLChatPerformace& p) {
      // The order is LLM, TTS, avatar, so costs of 500, 300 and 300 read "performance 500 300
      // 300".
      Add("performance " + std::to_string(p.llmCost()) + " " + std::to_string(p.ttsCost()) +
          " " + std::to_string(p.avatarCost()));
    };
    v.onConnectionStatusChanged = [this](RTCConnectionStatus s) {
      Add("connection " + std::to_string(static_cast<int>(s)));
    };
    v.onRecorderData = [this](const uint8_t*, int32_t) { Add("recorder"); };
    v.onSynthesizedData = [this](const uint8_t* data, int32_t length) {
      // Locks by hand instead of calling Add, so that bytes, line and thread name are stored in
      // one step and a reader never sees the line without its bytes.
      std::lock_guard<std::mutex> lock(mutex_);
      // Null data or a length of zero or less adds no bytes, but the call still leaves its line.
      if (data != nullptr && length > 0) synthesized_.insert(synthesized_.end(), data, data + length);
      lines_.push_back("synthesized " + std::to_string(length));
      threads_.push_back(CurrentThreadName());
    };
    v.onKeywordSpotted = [this](const std::string& k, KeyWordsType t) {
      Add("keyword " + k + " " + RawValue(t));
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Entry i belongs to line i, but separate calls to Lines and Threads may straddle a new
  // callback; ThreadOf reads both under one lock.
  std::vector<std::string> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<uint8_t> Synthesized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return synthesized_;
  }
  // A prefix can cover several lines: "event Responding" counts both "event RespondingStarted" and
  // "event RespondingEnded".
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds deadline = testing_support::kWaitDeadline) const {
    // Succeeds as soon as enough lines are there and says nothing about extra ones; check Count
    // afterwards where the exact number matters.
    return testing_support::WaitUntil([&] { return Count(prefix) >= count; }, deadline);
  }
  // The thread of the first line starting with `prefix`; "" when there is none.
  std::string ThreadOf(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) return threads_[i];
    }
    return "";
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    // Runs on the callback's own thread, so this is the name of the thread that delivered it. Both
    // lists grow under the same lock, which keeps their indexes in step.
    threads_.push_back(CurrentThreadName());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;    // guarded by mutex_
  std::vector<std::string> threads_;  // guarded by mutex_
  std::vector<uint8_t> synthesized_;  // guarded by mutex_
};

// A start's completion: its values and thread. The state lives on the heap and the completion
// shares it, so a completion that comes late never writes into a finished test's stack.
class StartOutcome {
 public:
  Veritalk::StartCompletion Completion() {
    auto state = state_;
    return [state](bool result, const std::optional<OLError>& e) {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Counts every call, so a completion that runs twice shows up in Calls; the other fields
      // keep the last call's values.
      ++state->calls;
      state->ok = result;
      state->error = e;
      state->thread = CurrentThreadName();
      state->onMain = platform::IsMainThread();
    };
  }
  int Calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }
  // Returns false if no completion comes before the default deadline. Until one has come, Ok is
  // false and Key is "(none)", which looks like a failure without an error.
  bool Wait() const {
    return testing_support::WaitUntil([this] { return Calls() >= 1; });
  }
  bool Ok() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ok;
  }
  bool OnMain() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->onMain;
  }
  std::string Thread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->thread;
  }
  std::string Key() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The fixed text keeps a missing error apart from an error whose key is empty.
    return state_->error ? state_->error->key() : std::string("(none)");
  }

 private:
  struct State {
    std::mutex mutex;
    int calls = 0;                 // guarded by mutex
    bool ok = false;               // guarded by mutex
    std::optional<OLError> error;  // guarded by mutex
    std::string thread;            // guarded by mutex
    bool onMain = false;           // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

#endif  // TESTS_SOURCE_MULTIMODAL_VERITALKTESTSUPPORT_H_
