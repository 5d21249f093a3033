// A whole dialog through QspRequest against the local dialog service over wss, in each
// protocol flavour: handshake, commands, audio, keep-alive, stop, and the failure paths.

#include "speech_client/qsp_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/log.h"
#include "qsp_dialog_harness.h"
#include "speech_client/qsp_client.h"
#include "support/conv_log_collector.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"

namespace {

using std::chrono::seconds;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::WaitForDialogRecord;
using qsp_dialog_harness::Dialog;
using qsp_dialog_harness::Events;
using qsp_dialog_harness::ExpectOpeningFails;
using qsp_dialog_harness::kWait;
using qsp_dialog_harness::Recorded;

// The parameter is the protocol flavour, 1 to 3, which each test hands to its Dialog. Expectations
// that differ between flavours branch on it inside the test body, so a new flavour needs every
// such branch checked.
class FlavourTest : public ::testing::TestWithParam<int> {};

TEST_P(FlavourTest, DialogOverWss) {
  testing_support::ConvLogCollector logs;
  Dialog d(GetParam());
  // Fatal checks guard the opening steps because each later step needs the one before: the service
  // must be up before Connect, and Connect must succeed before Start.
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  // Start returns once the status says Started; the event itself may follow a moment later.
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationStarted));
  EXPECT_EQ(1u, d.events().Count(QspEvent::kConversationStarted));
  // Flavour 1 opens in two steps, Initialize and then Start, so it alone is expected to report an
  // Initialized event; the command order checked further down mirrors this.
  if (d.flavour() == 1) {
    EXPECT_EQ(1u, d.events().Count(QspEvent::kConversationInitialized));
  }

  EXPECT_EQ(0, d.request().SendAction(kSendHumanSpeech));
  const std::vector<char> frame(640, 7);
  // SendAudio returns the number of bytes taken. Three frames of 640 bytes make the 1920 bytes
  // that the wait below looks for.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(640, d.request().SendAudio(frame.data(), frame.size()));
  const std::string speech = d.Name("SendHumanSpeech", "SendSpeech");
  DialogRecord record;
  // Sending returns before the service has necessarily recorded anything, so the test polls the
  // record until both the command and all audio bytes are in. It is fatal because the checks below
  // index into this record.
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(),
      [&](const DialogRecord& r) { return r.CountCommands(speech) == 1 && r.AudioBytes() == 1920; },
      kWait, &record));
  // Actions go as text frames, audio as binary frames of the sizes given.
  for (const auto& entry : record.Of("binary")) EXPECT_EQ(640, entry["size"].asInt());
  const std::vector<std::string> names = record.CommandNames();
  // Guards the two index accesses below; a shorter list would make names[1] read past the end.
  ASSERT_GE(names.size(), 2u);
  if (d.flavour() == 1) {
    EXPECT_EQ("Initialize", names[0]);
    EXPECT_EQ("Start", names[1]);
  } else {
    EXPECT_EQ("Start", names[0]);
  }
  // Commands after Started carry the service's dialog (or session) id.
  const convjson::Value sent = record.Commands(speech)[0]["json"];
  // The id sits in a different place in each flavour: payload.input.dialog_id in 3,
  // payload.dialog_id in 2, header.session_id in 1. Flavour 3 must also expose the same id to the
  // owner through GetParam("DialogId").
  if (d.flavour() == 3) {
    const std::string dialog_id = d.request().GetParam("DialogId");
    EXPECT_FALSE(dialog_id.empty());
    EXPECT_EQ(dialog_id, sent["payload"]["input"]["dialog_id"].asString());
  } else if (d.flavour() == 2) {
    EXPECT_FALSE(sent["payload"]["dialog_id"].asString().empty());
  } else {
    EXPECT_FALSE(sent["header"]["session_id"].asString().empty());
  }

  EXPECT_EQ(0, d.request().Stop(false));
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationCompleted));
  // The earlier record was taken before Stop, so it is fetched again once the dialog has
  // completed.
  record = d.Record();
  EXPECT_EQ(1u, record.CountCommands("Stop"));
  EXPECT_EQ(0u, d.events().Count(QspEvent::kConversationFailed));
  EXPECT_EQ(0, d.request().Stop(false));  // a second stop sends nothing more
  // Destroying a request that is already stopped must not send a Stop of its own, so the count is
  // taken once more afterwards and still has to be 1.
  d.DestroyRequest();
  EXPECT_EQ(1u, d.Record().CountCommands("Stop"));
  // Checked last, so that the lines logged while stopping and destroying are searched for the key
  // as well.
  EXPECT_FALSE(logs.Contains(d.service().api_key()));
}

TEST_P(FlavourTest, RefusedOpeningFails) {
  // The refusal is attached to the first command each flavour sends: initialize for flavour 1,
  // start for the others. Code 44 is scripted here and must come back in the event below.
  const bool flavour1 = GetParam() == 1;
  Dialog d(GetParam(), flavour1 ? R"({"rules":[{"on":"initialize","do":[{"fail":{"code":44}}]}]})"
                                : R"({"rules":[{"on":"start","do":[{"fail":{"code":44}}]}]})");
  ASSERT_TRUE(d.Start());
  // A fatal failure inside a helper only leaves the helper. The wrapper makes it end the test too,
  // instead of going on with a dialog in an unknown state.
  ASSERT_NO_FATAL_FAILURE(ExpectOpeningFails(d));
  if (flavour1) {
    // The service's failure and the controller's own.
    EXPECT_EQ(2u, d.events().Count(QspEvent::kConversationFailed));
  } else {
    const auto events = d.events().All();
    ASSERT_EQ(1u, Events::CountOf(events, QspEvent::kConversationFailed));
    for (const auto& e : events) {
      if (e.type == QspEvent::kConversationFailed) {
        EXPECT_EQ(44, e.code);
        EXPECT_TRUE(e.terminate);
      }
    }
  }
  // The connection goes; no further failure follows.
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
  d.DestroyRequest();
  // Counted again after destruction, so a failure reported late by the disconnect or the teardown
  // would show up as an extra event.
  EXPECT_EQ(flavour1 ? 2u : 1u, d.events().Count(QspEvent::kConversationFailed));
}

TEST_P(FlavourTest, SilentServiceFailsWithinTheBound) {
  Dialog d(GetParam(), R"({"base":"none"})");
  ASSERT_TRUE(d.Start());
  // Bounds the opening at one second. It has to be set before the opening begins, and without an
  // answer from the service it is what makes the opening fail.
  d.request().SetParam("StartTimeoutMs", "1000");
  ASSERT_NO_FATAL_FAILURE(ExpectOpeningFails(d));
  if (GetParam() == 1) {
    EXPECT_EQ(2u, d.events().Count(QspEvent::kConversationFailed));
  } else {
    const auto events = d.events().All();
    // The timeout must be the only event of any type, not merely the only failure. The fatal size
    // check also makes events[0] valid to read.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(QspEvent::kConversationFailed, events[0].type);
    EXPECT_EQ(51, events[0].code);
    EXPECT_TRUE(events[0].terminate);
  }
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
}

TEST_P(FlavourTest, WrongCredentialFailsTheUpgradeWithoutLeakingIt) {
  testing_support::ConvLogCollector logs;
  Dialog d(GetParam());
  ASSERT_TRUE(d.Start());
  const std::string wrong = "sk-wrong-credential-0123456789";
  d.SetCredential(wrong);
  // The return value and the event carry different codes: Connect returns 352 for the failed step,
  // while the event gives 301 for the cause.
  EXPECT_EQ(352, d.request().Connect());
  const auto events = d.events().All();
  // The snapshot is taken before the Start below, because a start in the wrong state can report a
  // failure of its own.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(QspEvent::kConversationFailed, events[0].type);
  EXPECT_EQ(301, events[0].code) << events[0].response;
  EXPECT_EQ(std::string::npos, events[0].response.find(wrong));
  EXPECT_EQ(352, d.request().Start());
  d.DestroyRequest();
  EXPECT_FALSE(logs.Contains(wrong));
  EXPECT_FALSE(logs.Contains(d.service().api_key()));
  DialogRecord record = d.Record();
  // One upgrade in the whole record shows that neither Connect nor the later Start tried the
  // refused credential a second time.
  ASSERT_EQ(1u, record.Count("upgrade"));
  EXPECT_FALSE(record.Of("upgrade")[0]["auth_ok"].asBool());
}

TEST_P(FlavourTest, ServiceKeepingTheSocketOpenIsClosedAfterStop) {
  testing_support::ConvLogCollector logs;
  Dialog d(GetParam(), R"({"rules":[{"on":"stop","do":[]}]})");
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  EXPECT_EQ(0, d.request().Stop(false));
  // Read right after Stop returns, without polling, so Stop itself must have waited for the close,
  // given up and logged this line before returning.
  EXPECT_TRUE(logs.Contains("wait _wsa close timeout, close force."));
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
  EXPECT_EQ(1u, d.Record().CountCommands("Stop"));
}

// Long ids and a long failure text from the service are quoted cut in the info, warning and
// error lines (the host's log callback gets each line whole); the events keep them whole.
// 256 KiB each: far beyond the cut, and within the start's wait under ThreadSanitizer.
TEST_P(FlavourTest, LongServiceTextsAreCutInLogLinesButDeliveredWhole) {
  const std::string big(256u << 10, 'x');
  // The same long text goes into both dialog_id and session_id, so one script serves the flavours
  // that read either of them. The stop rule then fails with the long text as its message.
  const std::string script =
      R"({"rules":[{"on":"start","do":[{"send":"Started","output":{"dialog_id":")" + big +
      R"("},"header":{"session_id":")" + big + R"("}}]},)" +
      R"({"on":"stop","do":[{"fail":{"code":44,"message":")" + big + R"("}}]}]})";
  // The debug lines keep the texts whole; the console need not print megabytes of them.
  testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
  testing_support::ConvLogCollector logs;
  Dialog d(GetParam(), script);
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationStarted));
  EXPECT_EQ(0, d.request().SendAction(kSendHumanSpeech));
  (void)d.request().Stop(false);
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationFailed));
  d.DestroyRequest();
  // Takes the longest line among the info, warning and error levels only, after destruction so
  // that teardown lines count too. Debug lines are left out because they hold the full texts.
  const size_t longest = logs.Longest("IWE");
  EXPECT_GT(longest, 1024u);  // cut, not left out
  // Allows 1024 characters of quoted text plus up to 256 for the rest of the line. A single uncut
  // text of 262144 characters would far exceed 1280.
  EXPECT_LE(longest, 1024u + 256u);
  for (const Recorded& e : d.events().All()) {
    if (e.type != QspEvent::kConversationStarted && e.type != QspEvent::kConversationFailed) continue;
    EXPECT_NE(std::string::npos, e.response.find(big)) << e.type;
  }
}

TEST_P(FlavourTest, DestroyingALiveRequestMidTurnIsSafe) {
  Dialog d(GetParam(), R"({"defaults":{"turn_bytes":3200}})");
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  const std::vector<char> frame(3200, 1);
  // One frame of 3200 bytes matches the scripted turn_bytes, so this single call is enough to make
  // the service begin a response.
  EXPECT_EQ(3200, d.request().SendAudio(frame.data(), frame.size()));
  // Events of the turn are flowing (downstream audio among them) when the request goes.
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kRespondingStarted));
  d.DestroyRequest();
  // The count is taken once destruction has returned. Waiting for the disconnect then leaves time
  // for a late event to arrive and break the comparison below.
  const size_t after = d.events().All().size();
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
  EXPECT_EQ(after, d.events().All().size());  // nothing is delivered after destruction
}

INSTANTIATE_TEST_SUITE_P(Flavours, FlavourTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Turns the parameter into a readable test name, so value 2 runs as
                           // Flavours/FlavourTest.DialogOverWss/Flavour2.
                           return "Flavour" + std::to_string(info.param);
                         });

class KeepAliveTest : public ::testing::TestWithParam<int> {};

TEST_P(KeepAliveTest, PingsAndHeartbeatsFollowTheIntervals) {
  Dialog d(GetParam());
  ASSERT_TRUE(d.Start());
  // 1000 ms is the shortest ping interval taken as given; anything below it falls back to ten
  // seconds, which would make this test much slower.
  d.request().SetParam("PingIntervalMs", "1000");
  d.request().SetParam("HeartBeatIntervalMs", "300");
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  DialogRecord record;
  // Two of each are required because one alone would not show that the sending repeats. The check
  // is not fatal, so the dialog is still stopped in order if it fails.
  EXPECT_TRUE(WaitForDialogRecord(
      d.service(),
      [](const DialogRecord& r) { return r.CountHeartbeats() >= 2 && r.Count("ping") >= 2; },
      kWait, &record))
      << "heartbeats " << record.CountHeartbeats() << " pings " << record.Count("ping");
  if (GetParam() == 3) {
    // The service answers heartbeats; the client adds the latency since its last one.
    ASSERT_TRUE(d.events().WaitFor([](const std::vector<Recorded>& l) {
      for (const auto& e : l) {
        if (e.type == QspEvent::kOtherMessage &&
            e.response.find("\"heart_beat_latency\":") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
  }
  EXPECT_EQ(0, d.request().Stop(false));
  EXPECT_EQ(1u, d.Record().CountCommands("Stop"));
}

INSTANTIATE_TEST_SUITE_P(Flavours, KeepAliveTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Flavour" + std::to_string(info.param);
                         });

TEST(QspRequestEndTest, CloseWithoutReasonIsAnOrderlyEnd) {
  // Three forms of an orderly close: no code, code 1000 alone, and code 1000 with a reason. Each
  // must end in Completed without any Failed event.
  for (const char* close : {R"({"code":null})", R"({"code":1000})", R"({"code":1000,"reason":"bye"})"}) {
    Dialog d(3, std::string(R"({"rules":[{"on":"start","do":[{"send":"Started"},{"close":)") +
                    close + "}]}]}");
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(0, d.request().Connect());
    ASSERT_EQ(0, d.request().Start());
    ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationCompleted)) << close;
    EXPECT_EQ(0u, d.events().Count(QspEvent::kConversationFailed)) << close;
    // Once the connection is gone nothing can be sent.
    ASSERT_TRUE(WaitForDialogRecord(
        d.service(), [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait));
    EXPECT_EQ(361, d.request().SendAction(kSendHumanSpeech)) << close;
  }
}

TEST(QspRequestEndTest, BrokenConnectionIsATerminatingFailure) {
  // The 200 ms delay lets Start return 0 on the Started message before the connection is dropped,
  // so the break hits a running dialog and not the opening.
  Dialog d(2, R"({"rules":[{"on":"start","do":[{"send":"Started"},{"delay_ms":200},{"drop":true}]}]})");
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationFailed));
  const auto events = d.events().All();
  for (const auto& e : events) {
    if (e.type != QspEvent::kConversationFailed) continue;
    EXPECT_EQ(51, e.code);
    EXPECT_TRUE(e.terminate);
  }
  EXPECT_EQ(0, d.request().Stop(false));
}

TEST(QspRequestEndTest, DestroyingWhileTheServiceClosesIsSafe) {
  // The outcome depends on how the service's close and the destruction overlap, so the race is run
  // five times, each with a new dialog and no wait in between.
  for (int i = 0; i < 5; ++i) {
    Dialog d(3, R"({"rules":[{"on":"start","do":[{"send":"Started"},{"close":{"code":1000}}]}]})");
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(0, d.request().Connect());
    ASSERT_EQ(0, d.request().Start());
    // The asynchronous close may be running now.
    d.DestroyRequest();
  }
}

// The audio path runs on its own thread, also while the owner stops the dialog and
// replaces the session with a new connect (clean under ThreadSanitizer).
TEST(QspRequestEndTest, AudioFromAnotherThreadWhileTheSessionChanges) {
  Dialog d(3);
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  QspRequest* request = &d.request();
  std::thread audio([&] {
    const std::vector<char> frame(320, 3);
    while (!stop.load()) {
      // While the session is stopped or being replaced, SendAudio may refuse the frame. That is
      // expected here, so only accepted frames are counted and a refusal does not fail the test.
      if (request->SendAudio(frame.data(), frame.size()) > 0) sent.fetch_add(1);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(), [](const DialogRecord& r) { return r.Count("binary") > 0; }, kWait));
  EXPECT_EQ(0, d.request().Stop(false));
  EXPECT_EQ(0, d.request().Connect());
  EXPECT_EQ(0, d.request().Start());
  EXPECT_EQ(0, d.request().Stop(true));
  stop = true;
  // The thread uses a raw pointer to the request, so it must be joined before DestroyRequest frees
  // the object.
  audio.join();
  EXPECT_GT(sent.load(), 0);
  d.DestroyRequest();
}

TEST(QspRequestEndTest, HandlerCallingBackIntoTheRequestDoesNotHang) {
  std::promise<int> nested;  // outlives the dialog and its threads
  std::future<int> nested_result = nested.get_future();
  Dialog d(3, R"({"rules":[{"on":"start","do":[{"send":"Started"},{"close":{"code":1000}}]}]})");
  ASSERT_TRUE(d.Start());
  QspRequest* request = &d.request();
  // Installed before Connect, so the handler is in place before events can arrive. The promise
  // accepts one value only, which relies on Completed being delivered once.
  d.events().on_event = [&nested, request](int type) {
    // A start in the wrong state fails and reports that failure on this same thread.
    if (type == QspEvent::kConversationCompleted) nested.set_value(request->Start());
  };
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  // The bounded wait turns a deadlock in the nested Start into a failed check.
  ASSERT_EQ(std::future_status::ready, nested_result.wait_for(kWait));
  EXPECT_EQ(352, nested_result.get());
  // The single failure is the one the nested Start reported; the dialog itself ended with
  // Completed.
  EXPECT_EQ(1u, d.events().Count(QspEvent::kConversationFailed));
}

TEST(QspRequestEndTest, StartedWithoutDialogIdClearsTheOwnersId) {
  Dialog d(3, R"({"rules":[{"on":"start","do":[{"send":"Started","omit":["payload.output.dialog_id"]}]}]})");
  ASSERT_TRUE(d.Start());
  d.request().SetParam("DialogId", "mine");
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  // The owner's value "mine" must not survive as if the service had confirmed it: a Started
  // message without an id leaves the parameter empty.
  EXPECT_EQ("", d.request().GetParam("DialogId"));
  EXPECT_EQ(0, d.request().Stop(true));
}

TEST(QspRequestEndTest, DirectHostStartFailureNamesTheHost) {
  Dialog d(3, R"({"rules":[{"on":"start","do":[{"fail":{"code":44}}]}]})", false);
  ASSERT_TRUE(d.Start());
  const std::string host = "127.0.0.1:" + std::to_string(d.service().port());
  // Url is emptied so that the connection is made from Host, given as address and port.
  d.request().SetParam("Url", "");
  d.request().SetParam("Host", host.c_str());
  ASSERT_EQ(0, d.request().Connect());
  EXPECT_EQ(352, d.request().Start());
  const auto events = d.events().All();
  ASSERT_FALSE(events.empty());
  // Only the last event is checked. It must carry code 322 and name the host, although the script
  // fails the start with code 44.
  EXPECT_EQ(322, events.back().code);
  EXPECT_EQ("httpdns[" + host + "] failed", events.back().response);
  EXPECT_EQ("", d.request().GetParam("Host"));
}

TEST(QspRequestEndTest, RespondAndCustomMessageParametersAreClearedAfterSending) {
  Dialog d(3);
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(0, d.request().Connect());
  ASSERT_EQ(0, d.request().Start());
  d.request().SetParam("RespondType", "transcript");
  d.request().SetParam("RespondText", "hello");
  d.request().SetParam("CustomMessage", R"({"header":{},"payload":{"k":1}})");
  EXPECT_EQ(0, d.request().SendAction(kRequestToRespond));
  EXPECT_EQ(0, d.request().SendAction(kSendCustomMessage));
  // An empty object is still sent: the wait below expects one UpdateInfo command from this call.
  EXPECT_EQ(0, d.request().UpdateAttributes(convjson::Value(convjson::objectValue)));
  // The parameters are already empty once SendAction has returned, so a later action cannot send
  // the same text again by accident.
  EXPECT_EQ("", d.request().GetParam("RespondType"));
  EXPECT_EQ("", d.request().GetParam("RespondText"));
  EXPECT_EQ("", d.request().GetParam("CustomMessage"));
  ASSERT_TRUE(WaitForDialogRecord(
      d.service(),
      [](const DialogRecord& r) {
        return r.CountCommands("RequestToRespond") == 1 && r.CountCommands("Custom") == 1 &&
               r.CountCommands("UpdateInfo") == 1;
      },
      kWait));
  EXPECT_EQ(0, d.request().Stop(false));
}

}  // namespace
