/*
 * Lets tests drive an engine session and compare what it did as plain text. Recorders turn the
 * session's callbacks and its usage counter calls into lines kept under a mutex, since they may
 * arrive on other threads than the test's. A test attaches a recorder, makes its calls, drains the
 * session's queue or waits for a line, and then compares the lines. A guard puts process-wide
 * settings back afterwards, and one helper connects a separate engine instance, so that its return
 * code and failures can be set against the session's.
 */
#ifndef TESTS_SOURCE_MULTIMODAL_VOICECHATMANAGERTESTSUPPORT_H_
#define TESTS_SOURCE_MULTIMODAL_VOICECHATMANAGERTESTSUPPORT_H_

// Helpers shared by the engine session's tests (internal linkage: one copy per test file).

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/OLVoiceChatManager.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"
#include "platform/Paths.h"
#include "platform/ResourceFolder.h"
#include "support/platform_pump.h"
#include "support/temp_dir.h"

namespace {

// A test file need not use every helper, and maybe_unused keeps the compiler from warning about
// the ones it leaves out. The buffer is zeroed, so a name that could not be read comes back empty.
[[maybe_unused]] std::string CurrentThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Puts the process-wide switches and folders back as they were.
class VoiceChatSettingsGuard {
 public:
  VoiceChatSettingsGuard()
      : aec_(OLVoiceChatManager::wsUseInternalAEC.load()),
        vad_(OLVoiceChatManager::wsUseInternalVAD.load()),
        timeout_(OLVoiceChatManager::kwsAwakeTimeout.load()),
        debug_(OLVoiceChatManager::debug.load()),
        documents_(platform::DocumentsDirectory()) {}
  // The resource folder is not saved but set to the empty text, so a test that needs one has to
  // set it itself.
  ~VoiceChatSettingsGuard() {
    OLVoiceChatManager::wsUseInternalAEC = aec_;
    OLVoiceChatManager::wsUseInternalVAD = vad_;
    OLVoiceChatManager::kwsAwakeTimeout = timeout_;
    OLVoiceChatManager::debug = debug_;
    platform::SetDocumentsDirectory(documents_);
    platform::SetResourceDirectory("");
  }

 private:
  bool aec_;
  bool vad_;
  int64_t timeout_;
  bool debug_;
  std::string documents_;
};

// Reports what the engine session asks of its usage counter instead of counting.
class RecordingUsageTimeManager : public OLVoiceChatUsageTimeManager {
 public:
  // The base class is not called, so no time is counted and the test sees just the requests.
  void start(std::int64_t step) override { Add("start " + std::to_string(step)); }
  void cancel(bool resetDuration) override {
    Add(std::string("cancel ") + (resetDuration ? "reset" : "keep"));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

// An absent value and a JSON null stay apart: the first gives "(absent)", the second "null".
[[maybe_unused]] std::string JsonText(const std::optional<convjson::Value>& value) {
  return value ? convsdk::json::WriteCompact(*value) : std::string("(absent)");
}

// Every callback member of a session, recorded as text lines in order.
class RecordedCallbacks {
 public:
  // The handlers hold a bare pointer to this object, so it has to live as long as the session may
  // call them. Attaching replaces handlers set earlier on the same members.
  void Attach(OLVoiceChatManager& m) {
    m.onAudioDataProcessed = [this](const uint8_t* data, int32_t len, int32_t rate, int32_t level,
                                    int32_t channel) {
      // Of the audio, just whether there was a pointer is noted, as 1 or 0; the bytes are not
      // read, so a test may pass a null pointer with a length.
      Add("processed " + std::to_string(data != nullptr) + " len=" + std::to_string(len) +
          " rate=" + std::to_string(rate) + " level=" + std::to_string(level) +
          " channel=" + std::to_string(channel));
    };
    m.didReceiveChatMessage = [this](const std::optional<convjson::Value>& message,
                                     ResponsetMessageType type) {
      Add("message " + std::to_string(RawValue(type)) + " " + JsonText(message));
    };
    m.requestDataReady = [this](int64_t type, const convjson::Value& request) {
      Add("request " + std::to_string(type) + " " + convsdk::json::WriteCompact(request));
    };
    m.voiceChatStateDidChange = [this](DialogState state) { Add("state " + RawValue(state)); };
    m.conversationStarted = [this] { Add("started"); };
    m.conversationFailed = [this](const OLError& error) {
      Add("failed " + error.key() + " " +
          (error.message() ? *error.message() : std::string("(absent)")));
    };
    m.respondingEnded = [this](const std::optional<convjson::Value>& info) {
      Add("ended " + JsonText(info));
    };
    m.onRecordingVolumeChanged = [this](float volume) {
      char text[32];
      std::snprintf(text, sizeof(text), "volume %.2f", volume);
      Add(text);
    };
    m.onConvsationEvent = [this](DialogEvent event) { Add("event " + RawValue(event)); };
    m.onSynthesizedDataCallback = [this](const uint8_t* data, int32_t len) {
      Add("synthesized " + std::to_string(data != nullptr) + " len=" + std::to_string(len));
    };
    m.onKeywordSpotted = [this](const std::string& keyword, KeyWordsType type) {
      Add("keyword " + keyword + " " + RawValue(type));
    };
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Entry i names the thread that delivered entry i of Lines(). The two are copied under separate
  // locks, so compare them once the session is quiet.
  std::vector<std::string> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Matches the start of a line, so "state" counts each state change whatever its value, and an
  // empty prefix counts every line.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Satisfied by `count` or more lines, so it can't show that there were no extra ones. The lock
  // is taken per look and not held while waiting, which lets the callbacks add lines.
  bool WaitFor(const std::string& prefix, size_t count = 1) const {
    return testing_support::WaitUntil([&] { return Count(prefix) >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    threads_.clear();
  }

 private:
  // Both lists grow under one lock, which keeps their indexes in step. The name is read here
  // because this runs on the callback's thread.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    threads_.push_back(CurrentThreadName());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;    // guarded by mutex_
  std::vector<std::string> threads_;  // guarded by mutex_
};

// Waits until everything queued on the session's queue so far has run.
[[maybe_unused]] void DrainQueue(OLVoiceChatManager& manager) {
  // An empty task, run with false so that the call returns after it is done; on a queue that works
  // in order, what was queued earlier is done by then as well.
  manager.runOnConversationQueue(false, [] {});
}

[[maybe_unused]] convjson::Value ParseJson(const std::string& text) {
  convjson::Value root;
  // EXPECT and not ASSERT, because a function that returns a value can't use ASSERT. After a
  // failure the test goes on with whatever root holds.
  EXPECT_TRUE(convsdk::json::ParseStrict(text, convsdk::json::StrictRoot::kFragmentsAllowed, &root))
      << text;
  return root;
}

// One Connect of an engine API instance of its own with `config`: its return code, and the
// failure events it reported ("<code> <message>"), once the instance is disconnected and
// destroyed.
struct EngineConnectOutcome {
  int code = 0;
  std::vector<std::string> failures;
};
[[maybe_unused]] EngineConnectOutcome EngineConnect(const std::string& config) {
  // Handed to the engine as a bare pointer, so it has to outlive the instance; it does, as the
  // instance is destroyed before this function returns. The handler captures nothing and reaches
  // the list through that pointer.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> failures;
  } seen;
  auto on_event = [](convsdk::ConvEvent* event, void* user) {
    auto* s = static_cast<Seen*>(user);
    if (event->GetMsgType() != convsdk::ConvEvent::kConversationFailed) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->failures.push_back(std::to_string(event->GetStatusCode()) + " " +
                          event->GetErrorMessage());
  };
  EngineConnectOutcome outcome;
  convsdk::Conversation* conv = convsdk::Conversation::CreateConversation(on_event, nullptr, &seen);
  EXPECT_NE(conv, nullptr);
  // The failed EXPECT has already marked the test; returning here keeps the null pointer from
  // being used.
  if (conv == nullptr) return outcome;
  outcome.code = conv->Connect(config.c_str());
  // Has to succeed after a refused Connect too, since it runs whatever code Connect gave.
  EXPECT_EQ(conv->Disconnect(), 0);
  EXPECT_EQ(conv->DestroyConversation(), 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  outcome.failures = seen.failures;
  return outcome;
}

}  // namespace

#endif  // TESTS_SOURCE_MULTIMODAL_VOICECHATMANAGERTESTSUPPORT_H_
