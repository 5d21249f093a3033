// The flavour sessions' steps against the local dialog service: what each step logs (level,
// tag and text, as the hosts' log readers rely on them), in order, the refusals, and a
// cancel from another thread that ends an opening step's wait.
#include "speech_client/qsp_flavour_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech_client/corvane_session_duplex.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/qsp_session_duplex.h"
#include "speech_client/qsp_session_duplex_v2.h"
#include "speech_client/task_protocol_commands.h"
#include "support/conv_log_collector.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

struct Line {
  char level;
  std::string text;  // after the "[%p] " user tag
  bool prefix;       // `text` starts the line's text
};

// The session lines of `tag` among everything logged, as level and text. A line reads
// "[<id>] <L> <pid> <thread> <time> [Lumora::<tag>:<line>] [<user>] <text>"; the text may
// end in a line feed (flavour 1's commands do).
std::vector<Line> SessionLines(ConvLogCollector& logs, const std::string& tag) {
  const std::string prefix = "[Lumora::" + tag + ":";
  std::vector<Line> out;
  for (const std::string& raw : logs.Lines()) {
    const size_t id_end = raw.find("] ");
    const size_t at = raw.find(prefix);
    if (id_end == std::string::npos || id_end + 2 >= raw.size() || at == std::string::npos) {
      continue;
    }
    const size_t user_begin = raw.find("] [", at);
    if (user_begin == std::string::npos) continue;
    const size_t user_end = raw.find("] ", user_begin + 3);
    if (user_end == std::string::npos) continue;
    out.push_back({raw[id_end + 2], raw.substr(user_end + 2), false});
  }
  return out;
}

// Whether `want` appears in `got` in this order (other lines may stand between them).
::testing::AssertionResult InOrder(const std::vector<Line>& got, const std::vector<Line>& want) {
  size_t at = 0;
  for (const Line& w : want) {
    bool found = false;
    for (; at < got.size() && !found; ++at) {
      const Line& g = got[at];
      found = g.level == w.level &&
              (w.prefix ? g.text.compare(0, w.text.size(), w.text) == 0 : g.text == w.text);
    }
    if (!found) {
      std::string all;
      for (const Line& g : got) all += std::string(1, g.level) + " " + g.text + "\n";
      return ::testing::AssertionFailure()
             << "missing (in order): " << w.level << " " << w.text << "\nlogged:\n" << all;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Flavour {
  int number;
  const char* tag;
  std::vector<Line> opening;       // initialize and start
  std::vector<Line> shutdown;      // shutdown and destruction
  Line skip_shutdown;              // a second shutdown
  std::string name;
};

std::vector<Flavour> Flavours() {
  return {
      {1,
       "QspSessionDuplex",
       {{'D', "qspSessionDuplex initialize", false},
        {'I', "Initialize with header(", true},
        {'D', "send header done, text len ", true},
        {'D', "wait start result", false},
        {'D', "initialize wsa result with qsp_status:1.", false},
        {'I', "initialize end with result true", false},
        {'D', "qspSessionDuplex start", false},
        {'I', "Start with header(", true},
        {'D', "start result with qsp_status:2.", false},
        {'I', "start end with result true", false}},
       {{'V', "shutdown start", false},
        {'I', "Send shutdown {", true},
        {'D', "qspSessionDuplex start waiting exit ->", false},
        {'D', "qspSessionDuplex waiting exit done", false},
        {'D', "\t\tqspSessionDuplex destructor", false},
        {'D', "\t\tqspSessionDuplex destructor done", false}},
       {'W', "disconnected, skip shutdown", false},
       "qspSessionDuplex"},
      {2,
       "QspSessionDuplexV2",
       {{'D', "qspSessionDuplexV2 initialize", false},
        {'I', "initialize end with result true", false},
        {'D', "qspSessionDuplexV2 start", false},
        {'I', "Start with header(", true},
        {'D', "send header done, text len ", true},
        {'D', "wait start result", false},
        {'D', "start result with qsp_status:2.", false},
        {'I', "start end with result true", false}},
       {{'V', "shutdown start", false},
        {'I', "Send shutdown {", true},
        {'D', "qspSessionDuplexV2 start waiting exit ->", false},
        {'D', "qspSessionDuplexV2 waiting exit done", false},
        {'D', "\t\tqspSessionDuplexV2 destructor", false},
        {'I', "\t\tqspSessionDuplexV2 destructor done", false}},
       {'W', "disconnected, skip shutdown", false},
       "qspSessionDuplexV2"},
      {3,
       "CorvaneSessionDuplex",
       {{'D', "corvaneSessionDuplex initialize", false},
        {'I', "initialize end with result true, qspStatus is Initialized.", false},
        {'D', "corvaneSessionDuplex start", false},
        {'I', "Start with header(", true},
        {'D', "send header done, text len ", true},
        {'I',
         "wait start result with qsp_status:1(0:Begin 1:Initialized 2:Started 3:Failed "
         "4:Cancelled 5:Finished) ...",
         false},
        {'I',
         "start result with qsp_status:2(0:Begin 1:Initialized 2:Started) 3:Failed "
         "4:Cancelled 5:Finished).",
         false},
        {'I', "wsa started with result success", false}},
       {{'V', "shutdown start", false},
        {'I', "Send shutdown {", true},
        {'D', "corvaneSessionDuplex start waiting exit ->", false},
        {'D', "corvaneSessionDuplex waiting exit done", false},
        {'D', "\t\tcorvaneSessionDuplex destructor", false},
        {'D', "\t\tcorvaneSessionDuplex destructor done", false}},
       {'D', "disconnect, skip shutdown", false},
       "corvaneSessionDuplex"},
  };
}

// The failure events a session hands to its handler, from any thread.
class FailureLog : public qspSessionBase::EventHandler {
 public:
  void HandlerFrame(QspEvent event) override {
    if (event.getMsgType() != QspEvent::kConversationFailed) return;
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(event.getResponse());
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

// The local service of one flavour and a session of that flavour connected to it.
class FlavourSessionTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    flavour_ = Flavours()[static_cast<size_t>(GetParam() - 1)];
    DialogServiceOptions options;
    options.flavour = flavour_.number;
    options.tls = false;
    service_.reset(new DialogService(options));
    ASSERT_TRUE(service_->Start());
    if (flavour_.number == 1) {
      param_.reset(new DuplexRequestParam());
    } else if (flavour_.number == 2) {
      param_.reset(new DuplexRequestParamV2());
    } else {
      param_.reset(new CorvaneRequestParam(nullptr));
    }
    param_->setParam(flavour_.number == 3 ? "ApiKey" : "Token", service_->api_key().c_str());
  }

  // Starts the service with `script` instead of the default dialog.
  void Restart(const std::string& script) {
    DialogServiceOptions options;
    options.flavour = flavour_.number;
    options.tls = false;
    options.script = script;
    service_.reset(new DialogService(options));
    ASSERT_TRUE(service_->Start());
    param_->setParam(flavour_.number == 3 ? "ApiKey" : "Token", service_->api_key().c_str());
  }

  std::unique_ptr<qspSessionBase> Connect() {
    const std::string url = service_->Url();
    if (flavour_.number == 1) return std::make_unique<qspSessionDuplex>(url, param_.get());
    if (flavour_.number == 2) return std::make_unique<qspSessionDuplexV2>(url, param_.get());
    return std::make_unique<corvaneSessionDuplex>(url, param_.get(), nullptr);
  }

  Flavour flavour_;
  std::unique_ptr<DialogService> service_;
  std::unique_ptr<IQspRequestParam> param_;
};

TEST_P(FlavourSessionTest, StepsLogTheirLinesInOrder) {
  ConvLogCollector logs;
  std::unique_ptr<qspSessionBase> session = Connect();
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  EXPECT_EQ(kQspStatusStarted, session->GetStatus());
  EXPECT_TRUE(session->shutdown());
  session.reset();
  std::vector<Line> want = flavour_.opening;
  want.insert(want.end(), flavour_.shutdown.begin(), flavour_.shutdown.end());
  EXPECT_TRUE(InOrder(SessionLines(logs, flavour_.tag), want));
}

TEST_P(FlavourSessionTest, SecondShutdownSendsNothing) {
  ConvLogCollector logs;  // first: outlives the session's threads, which log until it is gone
  std::unique_ptr<qspSessionBase> session = Connect();
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  logs.Clear();
  EXPECT_TRUE(session->shutdown());
  EXPECT_TRUE(session->shutdown());
  const std::vector<Line> got = SessionLines(logs, flavour_.tag);
  EXPECT_TRUE(InOrder(got, {{'I', "Send shutdown {", true}, flavour_.skip_shutdown}));
  int sent = 0;
  for (const Line& line : got) sent += line.text.rfind("Send shutdown ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(1, sent);
}

TEST_P(FlavourSessionTest, StartOutsideInitializedIsRefusedWithoutSending) {
  ConvLogCollector logs;
  std::unique_ptr<qspSessionBase> session = Connect();
  EXPECT_FALSE(session->start());  // before initialize: Begin
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  EXPECT_FALSE(session->start());  // Started
  EXPECT_TRUE(InOrder(SessionLines(logs, flavour_.tag),
                      {{'E', flavour_.name + " start with illegal state[0]", false},
                       {'E', flavour_.name + " start with illegal state[2]", false}}));
  int starts = 0;
  for (const Line& line : SessionLines(logs, flavour_.tag)) {
    starts += line.text.rfind("Start with header(", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(1, starts);
  EXPECT_TRUE(session->cancel());
  EXPECT_EQ(kQspStatusStarted, session->GetStatus());  // cancel leaves the status
}

// A cancel from another thread while the opening step (flavour 1's initialize, the
// others' start) waits for a silent service ends the wait at once: the step fails with the
// session's failure that names the closed connection, not the wait's bound.
TEST_P(FlavourSessionTest, CancelFromAnotherThreadEndsTheOpeningWait) {
  ASSERT_NO_FATAL_FAILURE(Restart(R"({"base":"none"})"));
  param_->setParam("StartTimeoutMs", "13000");  // the longest bound
  FailureLog failures;
  std::unique_ptr<qspSessionBase> session = Connect();
  session->setHandler(&failures);
  if (flavour_.number != 1) {
    ASSERT_TRUE(session->initialize());
  }
  qspSessionBase* s = session.get();
  std::future<bool> opening = std::async(std::launch::async, [&, s] {
    return flavour_.number == 1 ? s->initialize() : s->start();
  });
  const char* command = flavour_.number == 1 ? "Initialize" : "Start";
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service_,
      [command](const testing_support::DialogRecord& r) { return r.CountCommands(command) == 1; },
      std::chrono::seconds(30)));
  EXPECT_TRUE(session->cancel());
  ASSERT_EQ(std::future_status::ready, opening.wait_for(std::chrono::seconds(90)));
  EXPECT_FALSE(opening.get());
  EXPECT_EQ(kQspStatusFailed, session->GetStatus());
  const char* step = flavour_.number == 1 ? "Initialize" : flavour_.number == 2 ? "Start" : "run-task";
  EXPECT_EQ(std::vector<std::string>{std::string("connection closed before the answer to ") + step},
            failures.Texts());
  EXPECT_TRUE(session->cancel());  // a second cancel changes nothing
  EXPECT_EQ(1u, failures.Texts().size());
}

// After a cancel no opening step can wait: the command cannot go out, and the step fails
// with the send failure at once.
TEST_P(FlavourSessionTest, OpeningAfterCancelFailsWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(Restart(R"({"base":"none"})"));
  param_->setParam("StartTimeoutMs", "13000");
  FailureLog failures;
  std::unique_ptr<qspSessionBase> session = Connect();
  session->setHandler(&failures);
  if (flavour_.number != 1) {
    ASSERT_TRUE(session->initialize());
  }
  EXPECT_TRUE(session->cancel());
  EXPECT_FALSE(flavour_.number == 1 ? session->initialize() : session->start());
  EXPECT_EQ(kQspStatusFailed, session->GetStatus());
  const std::vector<std::string> texts = failures.Texts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(flavour_.number == 1 ? "send initialize request failed" : "send start request failed",
            texts[0]);
}

INSTANTIATE_TEST_SUITE_P(Flavours, FlavourSessionTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Flavour" + std::to_string(info.param);
                         });

}  // namespace
