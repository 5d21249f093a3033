// Outside input that could never end, never answer or overflow, handed to the engine API as a
// host or a damaged workspace would: each is refused with its code and a failure event whose
// text names the file or setting, teardown returns promptly, memory stays bounded, and a host
// callback that blocks does not hold teardown (its thread ends once the host lets it go).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/am/kaldi_am.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/kwsr/confidence_classifier.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/pdf_threshold_table.h"
#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "common/engine_core/util/file_input.h"
#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/vad.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/n_thread.h"
#include "examples/host/dialog_host.h"
#include "support/codec_test_audio.h"
#include "support/e2e_config.h"
#include "support/e2e_dialog_host.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::E2eDialogHost;
using testing_support::E2eEvent;
using testing_support::TempDir;

// A hang detector, far above what a refusal takes (well under a second when the machine is
// idle); a refusal that reads the file it refuses would take minutes.
constexpr auto kPrompt = std::chrono::seconds(10);
constexpr auto kWait = std::chrono::seconds(30);

using testing_support::Replace;

using testing_support::kOwnAllocator;

long RssKb() { return testing_support::ResidentKb(false); }

int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a teardown step on its own thread, so that a test waits for it with a deadline (and
// prints how long it took) instead of hanging with it.
class TimedStep {
 public:
  explicit TimedStep(std::function<void()> step)
      : start_(Clock::now()), thread_([this, step] {
          step();
          std::lock_guard<std::mutex> lock(mutex_);
          done_ = true;
          cond_.notify_all();
        }) {}
  ~TimedStep() { Join(); }

  bool WaitFor(std::chrono::seconds limit, const char* what) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = cond_.wait_for(lock, limit, [&] { return done_; });
    std::printf(
        "[ figures ] %s: %lld ms\n", what,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count()));
    return done;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  const Clock::time_point start_;
  std::thread thread_;  // last: starts once the members above exist
};

void CopyFile(const std::string& from, const std::string& to) {
  ASSERT_TRUE(testing_support::WriteFile(to, testing_support::ReadFile(from))) << to;
}

// The connect configuration with the engine's own echo canceller and voice detector, so that
// every workspace file is read at Connect; the service address answers nothing.
std::string WorkspaceConfig(const std::string& workspace, const std::string& members = "") {
  example::HostSettings s = testing_support::E2eSettings("ws://127.0.0.1:9/limits", "sk-limits");
  s.app_id = "limits-app";
  s.workspace_id = "limits-workspace";
  return testing_support::E2eConfig(s, workspace, {true, true}, members);
}

// The files the build trained, as a workspace holds them.
void FillWorkspace(const TempDir& workspace) {
  const std::string trained = VAD_TRAINED_RESOURCES;
  ASSERT_EQ(0, ::mkdir(workspace.File("ol_vad").c_str(), 0755));
  CopyFile(trained + "/ol_vad/ol_vad.cfg", workspace.File("ol_vad/ol_vad.cfg"));
  CopyFile(trained + "/ol_vad.bin", workspace.File("ol_vad.bin"));
  CopyFile(trained + "/ol_cei.json", workspace.File("ol_cei.json"));
  CopyFile(std::string(AES_TRAINED_RESOURCES) + "/mindaes.bin", workspace.File("mindaes.bin"));
}

class InputLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = convsdk::SetVadFactory(&convsdk::CreateDefaultVad);
    FillWorkspace(workspace_);
  }
  void TearDown() override { convsdk::SetVadFactory(previous_); }

  convsdk::VadFactory previous_;
  TempDir workspace_;
};

enum class Damage { kDevZero, kFifo, kSparse1GiB, kLongLine, kRandomBytes };

void Make(const std::string& path, Damage damage) {
  ::unlink(path.c_str());
  switch (damage) {
    case Damage::kDevZero:
      ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str()));
      break;
    case Damage::kFifo:
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
      break;
    case Damage::kSparse1GiB:
      ASSERT_TRUE(testing_support::WriteFile(path, ""));
      ASSERT_EQ(0, ::truncate(path.c_str(), 1LL << 30));
      break;
    case Damage::kLongLine:
      ASSERT_TRUE(testing_support::WriteFile(path, "--" + std::string(512u << 10, 'x') + "\n"));
      break;
    case Damage::kRandomBytes: {
      std::string bytes(4096, '\0');
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      ASSERT_TRUE(testing_support::WriteFile(path, bytes));
      break;
    }
  }
}

TEST_F(InputLimitsTest, EachDamagedWorkspaceFileIsRefusedByNameAndTeardownIsPrompt) {
  struct Case {
    const char* file;
    Damage damage;
    const char* cause;  // in the failure event's text
  } cases[] = {
      {"ol_vad/ol_vad.cfg", Damage::kDevZero, "not a regular file"},
      {"ol_vad/ol_vad.cfg", Damage::kLongLine, "line 1 longer than"},
      {"ol_vad/ol_vad.cfg", Damage::kFifo, "not a regular file"},
      {"ol_cei.json", Damage::kDevZero, "not a regular file"},
      {"ol_cei.json", Damage::kSparse1GiB, "more than the limit"},
      {"mindaes.bin", Damage::kFifo, "not a regular file"},
      {"mindaes.bin", Damage::kSparse1GiB, "more than the limit"},
      {"mindaes.bin", Damage::kRandomBytes, "damaged"},
      {"ol_vad.bin", Damage::kFifo, "not a regular file"},
      {"ol_vad.bin", Damage::kSparse1GiB, "more than the limit"},
      {"ol_vad.bin", Damage::kDevZero, "not a regular file"},
  };
  const long rss_before = RssKb();
  for (const Case& c : cases) {
    // A workspace of its own per row: the voice detector keeps the models it has loaded by
    // path for the process's life.
    TempDir workspace;
    FillWorkspace(workspace);
    const std::string path = workspace.File(c.file);
    SCOPED_TRACE(path + " / " + c.cause);
    Make(path, c.damage);
    {
      auto host = std::make_unique<E2eDialogHost>();
      const auto start = Clock::now();
      const int code = host->Connect(WorkspaceConfig(workspace.path()));
      EXPECT_LT(Clock::now() - start, kPrompt);
      EXPECT_NE(0, code);
      ASSERT_TRUE(host->WaitForCount(convsdk::ConvEvent::kConversationFailed, 1, kWait));
      const E2eEvent failure = host->OfType(convsdk::ConvEvent::kConversationFailed).front();
      EXPECT_EQ(code, failure.status);
      EXPECT_NE(failure.error.find(path), std::string::npos) << failure.error;
      EXPECT_NE(failure.error.find(c.cause), std::string::npos) << failure.error;
      const auto teardown = Clock::now();
      EXPECT_EQ(0, host->Disconnect());
      host.reset();  // DestroyConversation
      EXPECT_LT(Clock::now() - teardown, kPrompt);
    }
    if (kOwnAllocator) {
      EXPECT_LT(RssKb() - rss_before, 64 * 1024) << "kB";
    }
  }
}

// The speech engine's loose model files (keyword recognizer's nets, priors and transforms,
// lexicon, phone table, graph, thresholds, classifier list, acoustic model) in place of a
// device, a FIFO or a 1 GiB sparse file: each reader refuses it before reading, promptly, and
// the refusal names the file.
TEST(ModelFileLimitsTest, EachLooseModelFileReaderRefusesByName) {
  using Reader = std::function<void(const std::string& path)>;
  struct Kind {
    const char* file;
    const char* kind;  // in the refusal
    Reader read;
  } kinds[] = {
      {"am.net", "network file",
       [](const std::string& p) {
         int width = 0;
         EXPECT_FALSE(quor::ynnNet().loadKaldi(p, &width));
       }},
      {"cc.net", "network file",
       [](const std::string& p) {
         int width = 0;
         EXPECT_FALSE(quor::ynnNet().loadKaldiNnet1(p, "", "", &width, false, 0));
       }},
      {"cc.mvn", "feature transform",
       [](const std::string& p) {
         int width = 0;
         EXPECT_FALSE(quor::ynnNet().loadKaldiNnet1("", "", p, &width, false, 0));
       }},
      {"lexicon.txt", "lexicon",
       [](const std::string& p) {
         quor::PhoneSet phones;
         quor::SortedPronunciationLexicon lexicon(&phones);
         (void)lexicon.Load(p.c_str());
         EXPECT_EQ(0, lexicon.NumOfLexUnitX());
       }},
      {"phones.txt", "phone table",
       [](const std::string& p) {
         quor::PhoneSet phones;
         (void)phones.Load(p.c_str());
         EXPECT_EQ(0u, phones.NumSymbols());
       }},
      {"keyword.graph", "keyword graph",
       [](const std::string& p) {
         quor::KwsrGraph graph(nullptr, 0, 0, 0, {}, {}, {});
         EXPECT_EQ(-1, graph.ReadBinary(p.c_str()));
       }},
      {"thresholds.txt", "threshold table",
       [](const std::string& p) {
         std::vector<float> thresholds(4, -0.5f);
         EXPECT_EQ(-1, quor::ReadPdfThresholdFile(p, &thresholds));
       }},
      {"cc.scp", "classifier list",
       [](const std::string& p) {
         quor::ConfidenceClassifierModelSet set;
         EXPECT_NE(0, set.ReadFromScp(p, "", "", ""));
       }},
      {"final.tree", "acoustic model",
       [](const std::string& p) {
         quor::KaldiAM am;
         try {
           am.ReadBinary(p.substr(0, p.size() - 5).c_str());
         } catch (const std::exception&) {
         }
       }},
      {"grammar.txt", "grammar file",
       [](const std::string& p) {
         quor::FileInput input(p.c_str(), false, convsdk::limits::kMaxConfigFileBytes,
                               "grammar file");
         EXPECT_NE(0, input.Open());
       }},
  };
  const long rss_before = RssKb();
  for (const Kind& k : kinds) {
    for (Damage damage : {Damage::kDevZero, Damage::kFifo, Damage::kSparse1GiB}) {
      TempDir dir;
      const std::string path = dir.File(k.file);
      SCOPED_TRACE(path + " / " + std::to_string(static_cast<int>(damage)));
      Make(path, damage);
      (void)convsdk::TakeInputRefusal();
      const auto start = Clock::now();
      k.read(path);
      EXPECT_LT(Clock::now() - start, kPrompt);
      const std::string refusal = convsdk::TakeInputRefusal();
      EXPECT_NE(refusal.find(std::string(k.kind) + " " + path + " refused: "), std::string::npos)
          << refusal;
      EXPECT_NE(refusal.find(damage == Damage::kSparse1GiB ? "more than the limit"
                                                           : "not a regular file"),
                std::string::npos)
          << refusal;
    }
  }
  if (kOwnAllocator) {
    EXPECT_LT(RssKb() - rss_before, 64 * 1024) << "kB";
  }
}

// Numbers outside the log levels are never stored as a level (the default stays, with a
// warning); the connect then goes on and fails only at the silent service address.
TEST_F(InputLimitsTest, OutOfRangeLogLevelKeepsTheDefault) {
  for (const char* level : {"99", "-7", "1e300"}) {
    SCOPED_TRACE(level);
    E2eDialogHost host;
    const std::string json = Replace(WorkspaceConfig(workspace_.path()), "\"log_level\":\"info\"",
                                     std::string("\"log_level\":") + level);
    ASSERT_NE(json.find(std::string("\"log_level\":") + level), std::string::npos);
    (void)host.Connect(json);
    EXPECT_NE(host.LogText().find("invalid log_level"), std::string::npos);
    EXPECT_EQ(0, host.Disconnect());
  }
}

// A connect configuration past its limit is refused before it is parsed.
TEST_F(InputLimitsTest, OversizedConnectConfigurationIsRefused) {
  E2eDialogHost host;
  const std::string json = Replace(WorkspaceConfig(workspace_.path()), "{",
                                   "{\"padding\":\"" + std::string(5u << 20, 'p') + "\",");
  EXPECT_EQ(convsdk::kInvalidParameters, host.Connect(json));
  EXPECT_NE(host.LogText().find("connect configuration refused"), std::string::npos);
}

// A host whose event callback blocks: teardown waits for it only a short while (1 s) and
// returns; the callback's thread is left to end on its own once the host lets it go, and
// is then reaped.
class BlockingHost {
 public:
  BlockingHost() {
    api_ = convsdk::Conversation::CreateConversation(&BlockingHost::OnEvent, nullptr, this);
  }
  convsdk::Conversation* api() { return api_; }
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kWait, [this] { return blocked_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cond_.notify_all();
  }
  bool WaitReturned() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kWait, [this] { return returned_; });
  }

 private:
  static void OnEvent(convsdk::ConvEvent*, void* user) {
    auto* self = static_cast<BlockingHost*>(user);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->blocked_ = true;
    self->cond_.notify_all();
    // Bounded only so that a broken test cannot hang the suite.
    self->cond_.wait_for(lock, std::chrono::seconds(120), [self] { return self->released_; });
    self->returned_ = true;
    self->cond_.notify_all();
  }

  convsdk::Conversation* api_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool blocked_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  bool returned_ = false;  // guarded by mutex_
};

TEST_F(InputLimitsTest, BlockedHostCallbackDoesNotHoldTeardown) {
  // The library's own waits: teardown gives the callback thread at most 1 s.
  convsdk::test_hooks::ResetForTest();
  convsdk::NThread::JoinHandedOver();
  // A sanitizer starts its own background thread with the process's first thread: counted
  // before, not as one the teardown left.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  {
    BlockingHost host;
    // The service address answers nothing: the failure event is the one that blocks.
    (void)host.api()->Connect(WorkspaceConfig(workspace_.path()).c_str());
    ASSERT_TRUE(host.WaitBlocked());
    int disconnected = -1;
    int destroyed = -1;
    TimedStep teardown([&] {
      disconnected = host.api()->Disconnect();
      destroyed = host.api()->DestroyConversation();
    });
    // Far above the 1 s teardown gives the callback, far below the old 8 s callback bound
    // that teardown used to wait out.
    EXPECT_TRUE(teardown.WaitFor(std::chrono::seconds(6), "teardown with a blocked host callback"))
        << "Disconnect and DestroyConversation waited for the blocked callback";
    host.Release();
    teardown.Join();
    EXPECT_EQ(0, disconnected);
    EXPECT_EQ(0, destroyed);
    ASSERT_TRUE(host.WaitReturned());
    // Once the callback has returned its thread ends on its own; the next reap joins it.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, kWait))
        << ThreadCount() << " threads, " << threads_before << " before";
    convsdk::NThread::ReapEndedHandedOver();
  }
}

}  // namespace

namespace {

// An audio engine whose initialisation blocks until the test lets it go, as a load from a
// stalled file system would.
class StuckLoad {
 public:
  void Block() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kWait, [this] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

class StuckAudioEngine : public convsdk::AudioEngine {
 public:
  StuckAudioEngine(convsdk::ConvEngine* engine, std::shared_ptr<StuckLoad> load)
      : AudioEngine(engine), load_(std::move(load)) {}
  int Initialize(const convsdk::ConvEngineListener&) override {
    load_->Block();
    return convsdk::kInvalidParameters;
  }

 private:
  std::shared_ptr<StuckLoad> load_;
};

TEST(StuckInitialisationTest, TeardownReturnsAndTheEngineEndsOnItsOwn) {
  const convsdk::test_hooks::EngineWaits saved = convsdk::test_hooks::GetEngineWaits();
  convsdk::test_hooks::EngineWaits waits = saved;
  waits.init_ms = 300;
  waits.destroy_ms = 300;
  convsdk::test_hooks::SetEngineWaitsForTest(waits);
  auto load = std::make_shared<StuckLoad>();
  convsdk::test_hooks::SetAudioEngineFactoryForTest([load](convsdk::ConvEngine* engine) {
    return std::make_shared<StuckAudioEngine>(engine, load);
  });
  convsdk::NThread::JoinHandedOver();
  std::thread([] {}).join();  // the sanitizer's own thread, if any, counted before
  const int threads_before = ThreadCount();
  {
    auto host = std::make_unique<E2eDialogHost>();
    TempDir workspace;
    EXPECT_EQ(convsdk::kInitTimeout, host->Connect(WorkspaceConfig(workspace.path())));
    ASSERT_TRUE(load->WaitEntered());
    ASSERT_TRUE(host->WaitForCount(convsdk::ConvEvent::kConversationFailed, 1, kWait));
    const auto start = Clock::now();
    EXPECT_EQ(0, host->Disconnect());
    const size_t events = host->Events().size();
    host.reset();  // DestroyConversation
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    load->Release();
    // The engine ends on its own once its load returns.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, kWait))
        << ThreadCount() << " threads, " << threads_before << " before";
    EXPECT_GE(events, 1u);
  }
  convsdk::NThread::ReapEndedHandedOver();
  convsdk::test_hooks::SetAudioEngineFactoryForTest(nullptr);
  convsdk::test_hooks::SetEngineWaitsForTest(saved);
}

// Disconnect from another thread while Connect waits for a load that blocks: Connect gives up
// at once with 63 and one failure event, Disconnect and DestroyConversation return without
// waiting for the load (nor for the 30 s initialisation timeout), and the engine ends on its
// own once the load returns.
TEST(StuckInitialisationTest, DisconnectDuringAStuckConnectReturnsAndConnectFails) {
  convsdk::test_hooks::ResetForTest();
  auto load = std::make_shared<StuckLoad>();
  convsdk::test_hooks::SetAudioEngineFactoryForTest([load](convsdk::ConvEngine* engine) {
    return std::make_shared<StuckAudioEngine>(engine, load);
  });
  convsdk::NThread::JoinHandedOver();
  std::thread([] {}).join();  // the sanitizer's own thread, if any, counted before
  const int threads_before = ThreadCount();
  {
    auto host = std::make_unique<E2eDialogHost>();
    TempDir workspace;
    std::mutex mutex;
    std::condition_variable cond;
    bool connected = false;
    int connect_code = 0;
    std::thread connect([&] {
      const int code = host->Connect(WorkspaceConfig(workspace.path(), "\"init_timeout\":30,"));
      std::lock_guard<std::mutex> lock(mutex);
      connect_code = code;
      connected = true;
      cond.notify_all();
    });
    ASSERT_TRUE(load->WaitEntered());
    int disconnect_code = -1;
    TimedStep teardown([&] { disconnect_code = host->Disconnect(); });
    // Far below the 30 s the initialisation may take.
    const bool returned =
        teardown.WaitFor(std::chrono::seconds(10), "Disconnect during a stuck Connect");
    EXPECT_TRUE(returned) << "Disconnect waited for the stuck Connect";
    if (!returned) load->Release();
    teardown.Join();
    connect.join();
    EXPECT_EQ(0, disconnect_code);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(connected);
      EXPECT_EQ(convsdk::kInitTimeout, connect_code);
    }
    ASSERT_TRUE(host->WaitForCount(convsdk::ConvEvent::kConversationFailed, 1, kWait));
    EXPECT_EQ(1u, host->OfType(convsdk::ConvEvent::kConversationFailed).size());
    host.reset();  // DestroyConversation
    load->Release();
    // The engine ends on its own once its load returns.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, kWait))
        << ThreadCount() << " threads, " << threads_before << " before";
  }
  convsdk::NThread::ReapEndedHandedOver();
  convsdk::test_hooks::ResetForTest();
}

}  // namespace
