// The per-request controller under calls from several threads, through QspRequest against
// the local dialog service: a cancel from another thread ends a connect or start that waits
// for the service, so does a broken connection, calls back from handlers never hang, and
// cancels, actions, attribute updates and audio race the owner's connect, start and stop
// without harm (run these under ThreadSanitizer too).
#include "speech_client/qsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "held_relay.h"
#include "qsp_dialog_harness.h"
#include "speech_client/qsp_request.h"
#include "support/dialog_record.h"

namespace {

using qsp_dialog_harness::Dialog;
using qsp_dialog_harness::Events;
using qsp_dialog_harness::HeldRelay;
using qsp_dialog_harness::kWait;
using qsp_dialog_harness::Recorded;
using testing_support::DialogRecord;
using testing_support::WaitForDialogRecord;

// A service that accepts the upgrade and then says nothing.
constexpr const char* kSilent = R"({"base":"none"})";
// The longest wait a start may make for the service's answer ("StartTimeoutMs" is capped
// at 13 s): a failure whose text names the bound came from the bound, not from the cancel.
constexpr const char* kLongestStartWait = "13000";
// Only keeps a broken test from hanging; what proves a wait ended early is the failure text.
constexpr auto kWatchdog = std::chrono::seconds(90);

std::vector<Recorded> Failures(Events& events) {
  std::vector<Recorded> out;
  for (const Recorded& e : events.All()) {
    if (e.type == QspEvent::kConversationFailed) out.push_back(e);
  }
  return out;
}

// The opening step that waits for the service's answer: Connect in flavour 1 (Initialize),
// Start (after a Connect) in the others. `step` names it as the session's failure does.
struct Opening {
  const char* command;  // as the service records it
  const char* step;
};

Opening OpeningOf(int flavour) {
  if (flavour == 1) return {"Initialize", "Initialize"};
  return {"Start", flavour == 3 ? "run-task" : "Start"};
}

// Runs the flavour's waiting opening on another thread, once the rest is done here.
std::future<int> RunOpeningAsync(Dialog& d) {
  if (d.flavour() == 1) return std::async(std::launch::async, [&d] { return d.request().Connect(); });
  EXPECT_EQ(0, d.request().Connect());
  return std::async(std::launch::async, [&d] { return d.request().Start(); });
}

// The session's failure: code 51, terminate, and the text of a wait that ended early; in
// flavour 1 the controller's own failure of the connect follows it.
void ExpectEndedEarly(Dialog& d, const std::string& text) {
  const std::vector<Recorded> failures = Failures(d.events());
  ASSERT_EQ(d.flavour() == 1 ? 2u : 1u, failures.size());
  EXPECT_EQ(51, failures[0].code);
  EXPECT_TRUE(failures[0].terminate);
  EXPECT_EQ(text, failures[0].response);
}

class QspThreadsTest : public ::testing::TestWithParam<int> {};

TEST_P(QspThreadsTest, CancelFromAnotherThreadEndsTheOpeningWaitAtOnce) {
  Dialog d(GetParam(), kSilent);
  ASSERT_TRUE(d.Start());
  d.request().SetParam("StartTimeoutMs", kLongestStartWait);
  const Opening opening = OpeningOf(d.flavour());
  std::future<int> result = RunOpeningAsync(d);
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(),
      [&](const DialogRecord& r) { return r.CountCommands(opening.command) == 1; }, kWait));
  EXPECT_EQ(0, d.request().Cancel());
  ASSERT_EQ(std::future_status::ready, result.wait_for(kWatchdog));
  EXPECT_EQ(352, result.get());
  ExpectEndedEarly(d, std::string("connection closed before the answer to ") + opening.step);
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
  // The failed session stays until the next connect: a start fails without reporting again.
  const size_t before = Failures(d.events()).size();
  EXPECT_EQ(352, d.request().Start());
  EXPECT_EQ(0, d.request().Cancel());
  EXPECT_EQ(0, d.request().Stop(false));
  EXPECT_EQ(before, Failures(d.events()).size());
}

TEST_P(QspThreadsTest, BrokenConnectionEndsTheOpeningWaitAtOnce) {
  const std::string on = GetParam() == 1 ? "initialize" : "start";
  Dialog d(GetParam(), R"({"rules":[{"on":")" + on + R"(","do":[{"drop":true}]}]})");
  ASSERT_TRUE(d.Start());
  d.request().SetParam("StartTimeoutMs", kLongestStartWait);
  std::future<int> result = RunOpeningAsync(d);
  ASSERT_EQ(std::future_status::ready, result.wait_for(kWatchdog));
  EXPECT_EQ(352, result.get());
  const std::vector<Recorded> failures = Failures(d.events());
  ASSERT_EQ(d.flavour() == 1 ? 2u : 1u, failures.size());
  EXPECT_EQ(51, failures[0].code);
  EXPECT_TRUE(failures[0].terminate);
  EXPECT_EQ(std::string::npos, failures[0].response.find("no answer to")) << failures[0].response;
}

// A cancel that comes while the connection is still being made (the TLS handshake or the
// upgrade unanswered) ends the attempt at once, without waiting for the peer: the connect
// fails and sends nothing.
TEST_P(QspThreadsTest, CancelWhileConnectingFailsTheConnect) {
  Dialog d(GetParam());
  ASSERT_TRUE(d.Start());
  HeldRelay relay(d.service().port());
  ASSERT_TRUE(relay.Listen());
  const std::string url = d.service().Url();
  const std::string port = ":" + std::to_string(d.service().port());
  const std::string relayed =
      url.substr(0, url.find(port)) + ":" + std::to_string(relay.port()) +
      url.substr(url.find(port) + port.size());
  d.request().SetParam("Url", relayed.c_str());
  std::future<int> connect =
      std::async(std::launch::async, [&d] { return d.request().Connect(); });
  ASSERT_TRUE(relay.WaitAccepted(kWait));
  EXPECT_EQ(0, d.request().Cancel());  // no session yet
  // The relay still holds the connection: only the cancel can end the attempt.
  ASSERT_EQ(std::future_status::ready, connect.wait_for(std::chrono::seconds(5)));
  relay.Release();
  EXPECT_EQ(352, connect.get());
  const std::vector<Recorded> failures = Failures(d.events());
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(51, failures[0].code);
  EXPECT_TRUE(failures[0].terminate);
  const std::string prefix = d.flavour() == 1
                                 ? std::string("connect cancelled during the ")
                                 : std::string(R"({"header":{"name":"TaskFailed","status":51,)"
                                               R"("status_text":"connect cancelled during the )");
  EXPECT_EQ(0u, failures[0].response.find(prefix)) << failures[0].response;
  EXPECT_TRUE(DialogRecord(d.service().RecordLines()).CommandNames().empty());
  // A later connect is not cancelled by the old word.
  d.request().SetParam("Url", url.c_str());
  EXPECT_EQ(0, d.request().Connect());
  EXPECT_EQ(0, d.request().Stop(true));
}

// A handler that calls back into its request from the failure of a start, on the owner's
// thread inside the start: the cancel and the action answer, the connect (which would
// replace the session the start is using) is refused; nothing hangs.
TEST(QspCallbackTest, HandlerOfAFailedStartCallingBackDoesNotHang) {
  Dialog d(3, kSilent);
  ASSERT_TRUE(d.Start());
  d.request().SetParam("StartTimeoutMs", "300");
  QspRequest* request = &d.request();
  std::atomic<int> handled{0};
  // Written on the start's thread, read after the start has returned.
  std::vector<int> nested;
  std::thread::id start_thread;
  bool on_start_thread = false;
  d.events().on_event = [&](int type) {
    if (type != QspEvent::kConversationFailed || handled.fetch_add(1) != 0) return;
    on_start_thread = std::this_thread::get_id() == start_thread;
    nested = {request->Cancel(), request->SendAction(kSendHumanSpeech), request->Connect(),
              request->Stop(true)};
  };
  ASSERT_EQ(0, d.request().Connect());
  std::future<int> start = std::async(std::launch::async, [&] {
    start_thread = std::this_thread::get_id();
    return request->Start();
  });
  ASSERT_EQ(std::future_status::ready, start.wait_for(kWatchdog));
  EXPECT_EQ(352, start.get());
  ASSERT_EQ(1, handled.load());
  EXPECT_TRUE(on_start_thread);
  EXPECT_EQ((std::vector<int>{0, 361, 352, 0}), nested);
  EXPECT_EQ(1u, d.Record().Count("upgrade"));  // the refused connect made no connection
}

// The same from the receive thread: a handler of "started" that connects is refused, and
// the dialog goes on to an orderly stop.
TEST(QspCallbackTest, HandlerOnTheReceiveThreadConnectingIsRefused) {
  Dialog d(3);
  ASSERT_TRUE(d.Start());
  QspRequest* request = &d.request();
  std::promise<int> nested;
  std::future<int> nested_result = nested.get_future();
  d.events().on_event = [&](int type) {
    if (type == QspEvent::kConversationStarted) nested.set_value(request->Connect());
  };
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  ASSERT_EQ(std::future_status::ready, nested_result.wait_for(kWatchdog));
  EXPECT_EQ(352, nested_result.get());
  EXPECT_EQ(0, d.request().SendAction(kSendHumanSpeech));
  EXPECT_EQ(0, d.request().Stop(false));
  EXPECT_EQ(0u, Failures(d.events()).size());
  EXPECT_EQ(1u, d.Record().Count("upgrade"));
}

// Cancels, actions, attribute updates and audio from three threads while the owner runs
// rounds of connect, start and stop. Every call answers with one of its codes, nothing
// hangs, and ThreadSanitizer finds no race.
class QspStressTest : public ::testing::TestWithParam<int> {};

TEST_P(QspStressTest, OtherThreadsRaceTheOwnersSteps) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Dialog d(GetParam());
  ASSERT_TRUE(d.Start());
  QspRequest* request = &d.request();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto check = [&bad](bool ok) {
    if (!ok) bad.fetch_add(1);
  };
  auto jitter = [](std::mt19937& rng, int max_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(max_ms)));
  };
  std::thread canceller([&] {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      jitter(rng, 60);
      check(request->Cancel() == 0);
    }
  });
  std::thread actor([&] {
    std::mt19937 rng(seed + 1);
    while (!stop.load()) {
      jitter(rng, 10);
      const int a = request->SendAction(kSendHumanSpeech);
      const int u = request->UpdateAttributes(convjson::Value(convjson::objectValue));
      check((a == 0 || a == 361) && (u == 0 || u == 361));
    }
  });
  std::thread audio([&] {
    const std::vector<char> frame(320, 5);
    std::mt19937 rng(seed + 2);
    while (!stop.load()) {
      jitter(rng, 5);
      const int r = request->SendAudio(frame.data(), frame.size());
      check(r == 320 || r <= 0);
    }
  });
  std::mt19937 rng(seed + 3);
  int started = 0;
  for (int round = 0; round < 8; ++round) {
    const int c = d.request().Connect();
    check(c == 0 || c == 352);
    const int s = d.request().Start();
    check(s == 0 || s == 352);
    started += s == 0 ? 1 : 0;
    jitter(rng, 30);
    const int t = d.request().Stop(round % 2 == 0);
    check(t == 0 || t == 353);
  }
  stop = true;
  canceller.join();
  actor.join();
  audio.join();
  EXPECT_EQ(0, bad.load());
  d.DestroyRequest();
  RecordProperty("started_rounds", started);
}

INSTANTIATE_TEST_SUITE_P(Flavours, QspStressTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Flavour" + std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Flavours, QspThreadsTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Flavour" + std::to_string(info.param);
                         });

}  // namespace
