// Keyword-duplex dialogs end to end: the engine with the real audio path and WebSocket
// protocol against the local dialog service over wss, the voice detector and keyword spotter
// replaced by their scripted doubles.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "support/kws_duplex_e2e.h"

namespace {

using convsdk::ConvEvent;
using testing_support::FakeKwsReport;
using testing_support::FakeVadReport;
using testing_support::KwsDialogOptions;
using testing_support::KwsDuplexDialog;
using testing_support::RampPcm;

constexpr int kLongWaitMs = 30000;

void SetVadScript(KwsDuplexDialog& d, std::vector<FakeVadReport> script) {
  std::lock_guard<std::mutex> lock(d.vad.probe->mutex);
  d.vad.probe->script = std::move(script);
}

FakeVadReport Report(int at_frame, FakeVadReport::Kind kind, int a, int b) {
  FakeVadReport r;
  r.at_frame = at_frame;
  r.kind = kind;
  r.a = a;
  r.b = b;
  return r;
}

FakeKwsReport Keyword(FakeKwsReport::Kind kind) {
  FakeKwsReport r;
  r.kind = kind;
  r.keyword = "hello there";
  r.tag = "main_keyword";
  return r;
}

convjson::Value Json(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
  return root;
}

// Nothing of the keyword, the wake-up or the local time-outs may reach the service.
void ExpectNothingAboutTheKeyword(const testing_support::DialogRecord& record) {
  for (const auto& e : record.Of("text")) {
    const std::string text = e["text"].asString();
    EXPECT_EQ(text.find("eyword"), std::string::npos) << text;
    EXPECT_EQ(text.find("hello there"), std::string::npos) << text;
    EXPECT_EQ(text.find("VoiceTimeout"), std::string::npos) << text;
  }
}

// Asleep and silent, a voice start reported by the detector after 100 ms, the keyword spotted
// (a local event only) and its end: the dialog is awake.
void WakeUp(KwsDuplexDialog& d, int sentence_begins_before) {
  ASSERT_EQ(d.Speech(), convsdk::kSpeechSilent);
  // The detector counts 10-ms frames from its round's start; a start index of 30 and a total
  // of 40 become the voice from 200 ms to 400 ms.
  SetVadScript(d, {Report(2, FakeVadReport::kStart, 30, 40)});
  ASSERT_TRUE(d.Push(RampPcm(100, 1)));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAsleep; }));
  SetVadScript(d, {});
  d.WaitCommandsIdle();
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kSentenceBegin, sentence_begins_before + 1));

  // The spotter hears the voice now.
  const size_t fed = d.kws.probe->Fed().size();
  ASSERT_TRUE(d.Push(RampPcm(200, 100)));
  EXPECT_GT(d.kws.probe->Fed().size(), fed);

  const size_t spotted = d.events.OfType(ConvEvent::kKeywordSpotted).size();
  ASSERT_TRUE(d.kws.probe->Trigger(Keyword(FakeKwsReport::kSpotted)));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordSpotted, static_cast<int>(spotted) + 1));
  d.WaitCommandsIdle();
  EXPECT_EQ(d.Speech(), convsdk::kSpeechKwsAsleep);

  ASSERT_TRUE(d.kws.probe->Trigger(Keyword(FakeKwsReport::kEnd)));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwake; }));
  d.WaitCommandsIdle();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(KwsDuplexDialog, WakeUtteranceAnswerTimeoutAndSecondWake) {
  testing_support::TempDir debug;
  KwsDialogOptions options;
  options.extra_args = {"--turn-bytes", "48000", "--turn-frames", "75"};
  options.extra_config = R"("save_wav":true,"debug_path":")" + debug.path() + "\"";
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  EXPECT_EQ(d.Speech(), convsdk::kSpeechSilent);

  WakeUp(d, 0);
  const int kws_starts = d.kws.probe->journal.Count("Start:");
  EXPECT_GE(d.kws.probe->journal.Count("Stop"), 1);  // stopped at the wake-up
  // A trusted keyword is a local event too, and changes no state.
  ASSERT_TRUE(d.kws.probe->Trigger(Keyword(FakeKwsReport::kTrusted)));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordTrusted, 1));
  d.WaitCommandsIdle();
  EXPECT_EQ(d.Speech(), convsdk::kSpeechKwsAwake);
  const convjson::Value trusted = Json(d.events.OfType(ConvEvent::kKeywordTrusted)[0].response);
  EXPECT_EQ(trusted["header"]["status_code"].asInt(), 200);
  EXPECT_EQ(trusted["payload"]["output"]["event"].asString(), "KeywordTrusted");

  // Awake: one second goes into the recognition ring as pre-roll.
  const std::string awake = RampPcm(1000, 5000);
  ASSERT_TRUE(d.Push(awake));
  // The detector's voice start, as its listener posts it: from 300 ms to 800 ms.
  d.Post(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 300, 800, convsdk::kSpeechKwsAwake);
  ASSERT_TRUE(
      KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechRecognition; }));
  d.WaitCommandsIdle();
  const std::string speech = RampPcm(2000, 20000);
  ASSERT_TRUE(d.Push(speech));

  // The service answers after 48000 bytes; the answer ran to its end: awake again.
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kDataOutputCompleted, 1, kLongWaitMs));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwakeNew; },
                                         std::chrono::milliseconds(kLongWaitMs)));

  // Upstream: the utterance with its 500 ms of pre-roll, byte for byte.
  const std::string expected = awake.substr(awake.size() - 16000) + speech;
  const std::string upstream = d.Upstream();
  ASSERT_GE(upstream.size(), 48000u);
  ASSERT_LE(upstream.size(), expected.size());
  EXPECT_TRUE(upstream == expected.substr(0, upstream.size()));
  testing_support::DialogRecord record = d.Record();
  EXPECT_EQ(record.CountCommands("SendSpeech"), 1u);
  EXPECT_GE(d.events.OfType(ConvEvent::kBinary).size(), 1u);

  // Awake without a voice: the detector's front timeout puts the dialog to sleep.
  SetVadScript(d, {Report(1, FakeVadReport::kTimeout, 0, 500)});
  ASSERT_TRUE(d.Push(RampPcm(20, 7)));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechSilent; }));
  SetVadScript(d, {});
  d.WaitCommandsIdle();
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kVoiceTimeout, 1));
  const convjson::Value timeout = Json(d.events.OfType(ConvEvent::kVoiceTimeout)[0].response);
  EXPECT_EQ(timeout["payload"]["output"]["stage"].asString(), "kws_awake");
  EXPECT_GT(d.kws.probe->journal.Count("Start:"), kws_starts);  // the spotter runs again

  // A second keyword wakes it again.
  WakeUp(d, static_cast<int>(d.events.OfType(ConvEvent::kSentenceBegin).size()));
  EXPECT_EQ(d.events.OfType(ConvEvent::kKeywordSpotted).size(), 2u);
  const convjson::Value spotted = Json(d.events.OfType(ConvEvent::kKeywordSpotted)[0].response);
  EXPECT_EQ(spotted["payload"]["output"]["event"].asString(), "KeywordSpotted");
  EXPECT_EQ(spotted["payload"]["output"]["keyword_str"].asString(), "hello there");
  EXPECT_EQ(spotted["payload"]["output"]["keyword_tag"].asString(), "main_keyword");

  record = d.Record();
  ExpectNothingAboutTheKeyword(record);
  EXPECT_EQ(record.CountCommands("SendSpeech"), 1u);

  // The recordings of the session and of the turn.
  const std::string session = d.engine().GetConvConfig().GetSessionId();
  ASSERT_FALSE(session.empty());
  EXPECT_GT(FileSize(debug.path() + "/ori_mic_si_" + session + ".pcm"), 0);
  int to_vad = 0, to_qsp = 0, recv = 0;
  long recv_bytes = 0;
  for (const std::string& name : FilesIn(debug.path())) {
    if (name.rfind("toVad_ti_", 0) == 0) ++to_vad;
    if (name.rfind("toQsp_ti_", 0) == 0) ++to_qsp;
    if (name.rfind("recv_", 0) == 0) {
      ++recv;
      recv_bytes += FileSize(debug.path() + "/" + name);
    }
  }
  EXPECT_GE(to_vad, 1);
  EXPECT_GE(to_qsp, 1);
  EXPECT_EQ(recv, 1);
  long delivered = 0;
  for (const auto& e : d.events.OfType(ConvEvent::kBinary)) delivered += e.binary_size;
  EXPECT_EQ(recv_bytes, delivered);
}

TEST(KwsDuplexDialog, UtteranceWithoutAnAnswerPutsTheDialogToSleep) {
  KwsDialogOptions options;
  // The first utterance ends without an answer: the service only opens a new round.
  options.script = R"({"base":"default","rules":[{"on":"audio","bytes":16000,"times":1,"do":[)"
                   R"({"send":"SpeechStarted","once":true},{"send":"SpeechEnded"},)"
                   R"({"send":"DialogStateChanged","state":"Listening"}]}]})";
  // Audio still in flight after that must not make a turn of the default dialog.
  options.extra_args = {"--turn-bytes", "100000000", "--turn-frames", "1000000"};
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  WakeUp(d, 0);
  ASSERT_TRUE(d.Push(RampPcm(500, 3000)));
  d.Post(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 100, 400, convsdk::kSpeechKwsAwake);
  ASSERT_TRUE(
      KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechRecognition; }));
  d.WaitCommandsIdle();
  const int kws_starts = d.kws.probe->journal.Count("Start:");
  // The utterance goes on until the service ends it.
  for (int i = 0; i < 150 && d.events.OfType(ConvEvent::kSentenceEnd).empty(); ++i) {
    ASSERT_TRUE(d.Push(RampPcm(20, static_cast<int16_t>(9000 + i))));
  }
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kSentenceEnd, 1, kLongWaitMs));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechSilent; }));
  d.WaitCommandsIdle();
  EXPECT_TRUE(KwsDuplexDialog::WaitUntil(
      [&] { return d.kws.probe->journal.Count("Start:") > kws_starts; }));
  EXPECT_TRUE(d.policy().CheckAction("SendDataToVadAsleep"));

  WakeUp(d, static_cast<int>(d.events.OfType(ConvEvent::kSentenceBegin).size()));
  ExpectNothingAboutTheKeyword(d.Record());
}

// Replaces the keyword list during the dialog and checks the spotter's summary.
void UpdateKeywordList(KwsDuplexDialog& d) {
  const int kws_starts = d.kws.probe->journal.Count("Start:");
  const std::string update =
      R"({"type":"update_local_modules","work":"update_keywords_list",)"
      R"("wuw":{"word_list":[{"activation":true,"name":"good morning","type":"wakeup"}]}})";
  ASSERT_EQ(d.engine().UpdateMessage(update.c_str()), 0);
  const std::string after = d.engine().GetParameter("keywords_list");
  EXPECT_NE(after.find("goodmorning"), std::string::npos) << after;
  EXPECT_EQ(after.find("hellothere"), std::string::npos) << after;
  EXPECT_GT(d.kws.probe->journal.Count("Start:"), kws_starts);
  // The dialog still wakes with the new list in place.
  WakeUp(d, 0);
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("goodmorning"), std::string::npos);
  ExpectNothingAboutTheKeyword(d.Record());
}

TEST(KwsDuplexDialog, KeywordListUpdateTakesEffect) {
  KwsDialogOptions options;
  options.without_word_list = true;
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  UpdateKeywordList(d);
}

// Regression: the spotter's restart (by SetKeywords itself and by every wake-up cycle) used
// to apply the configured list again and undo the update.
TEST(KwsDuplexDialog, KeywordListUpdateReplacesTheConfiguredList) {
  KwsDuplexDialog d;
  ASSERT_TRUE(d.Start());
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("hellothere"), std::string::npos);
  UpdateKeywordList(d);
}

TEST(KwsDuplexDialog, LocalEventsInTheOtherMessageShape) {
  KwsDialogOptions options;
  options.flavour = 2;
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  WakeUp(d, 0);
  ASSERT_TRUE(d.kws.probe->Trigger(Keyword(FakeKwsReport::kTrusted)));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordTrusted, 1));
  SetVadScript(d, {Report(1, FakeVadReport::kTimeout, 0, 500)});
  ASSERT_TRUE(d.Push(RampPcm(20, 7)));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kVoiceTimeout, 1));
  SetVadScript(d, {});

  const convjson::Value spotted = Json(d.events.OfType(ConvEvent::kKeywordSpotted)[0].response);
  EXPECT_EQ(spotted["header"]["namespace"].asString(), "VoiceChat");
  EXPECT_EQ(spotted["header"]["name"].asString(), "KeywordSpotted");
  EXPECT_EQ(spotted["payload"]["keyword_str"].asString(), "hello there");
  EXPECT_EQ(spotted["payload"]["keyword_tag"].asString(), "main_keyword");
  const convjson::Value trusted = Json(d.events.OfType(ConvEvent::kKeywordTrusted)[0].response);
  EXPECT_EQ(trusted["header"]["name"].asString(), "KeywordTrusted");
  const convjson::Value timeout = Json(d.events.OfType(ConvEvent::kVoiceTimeout)[0].response);
  EXPECT_EQ(timeout["header"]["name"].asString(), "VoiceTimeout");
  EXPECT_EQ(timeout["payload"]["stage"].asString(), "kws_awake");
  EXPECT_FALSE(timeout["header"]["local_task_id"].asString().empty());
  ExpectNothingAboutTheKeyword(d.Record());
}

}  // namespace
