// Keyword duplex end to end on the build's default keyword resources (the resource folder as
// the workspace, no keyword list from the host, no keyword files copied): "hey veritalk"
// spoken by an evaluation voice wakes the dialog and the question that follows reaches the
// local dialog service; a host list with a word outside the lexicon is refused with an error.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/json_utils.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"
#include "support/kws_duplex_e2e.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::KwsDialogOptions;
using testing_support::KwsDuplexDialog;

const std::string kRes = KWS_DEFAULT_RES_DIR;
const std::string kSpeech = KWS_SPEECH_DIR;
constexpr int kLongWaitMs = 30000;

convjson::Value Json(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
  return root;
}

KwsDialogOptions DefaultResources() {
  KwsDialogOptions options;
  options.real_spotter = true;
  options.workspace = kRes;
  options.without_word_list = true;
  options.extra_args = {"--turn-bytes", "48000", "--turn-frames", "75"};
  return options;
}

TEST(KwsDuplexWakePhrase, HeyVeritalkWakesTheDialogAndTheQuestionReachesTheService) {
  KwsDuplexDialog d(DefaultResources());
  ASSERT_TRUE(d.Start());
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("heyveritalk"), std::string::npos)
      << d.engine().GetParameter("keywords_list");

  ASSERT_EQ(d.engine().SetAction(convsdk::kVoiceDetectedBegin, nullptr, 0), 0);
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAsleep; }));

  // "hey veritalk, what will the weather be like tomorrow", then quiet until the service has
  // closed the keyword.
  const std::string said = testing_support::ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(said.empty());
  const std::string quiet(16000, '\0');
  ASSERT_TRUE(d.Push(said));
  for (int i = 0; i < 10 && d.Speech() != convsdk::kSpeechKwsAwake; ++i) ASSERT_TRUE(d.Push(quiet));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwake; }));
  d.WaitCommandsIdle();
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordSpotted, 1));
  const convjson::Value spotted = Json(d.events.OfType(ConvEvent::kKeywordSpotted)[0].response);
  EXPECT_EQ(spotted["payload"]["output"]["keyword_str"].asString(), "heyveritalk");
  EXPECT_EQ(spotted["payload"]["output"]["keyword_tag"].asString(), "main_keyword");

  // The host's voice detector opens the question; the service answers after 48000 bytes.
  ASSERT_EQ(d.engine().SetAction(convsdk::kVoiceDetectedBegin, nullptr, 0), 0);
  ASSERT_TRUE(
      KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechRecognition; }));
  const std::string question = testing_support::ReadFile(kSpeech + "/question.pcm");
  ASSERT_GE(question.size(), 48000u);
  ASSERT_TRUE(d.Push(question));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kDataOutputCompleted, 1, kLongWaitMs));
  const std::string upstream = d.Upstream();
  ASSERT_GE(upstream.size(), 48000u);
  ASSERT_LE(upstream.size(), question.size());
  EXPECT_TRUE(upstream == question.substr(0, upstream.size()));
  EXPECT_EQ(d.Record().CountCommands("SendSpeech"), 1u);
}

// The question said right after the phrase, with the engine's own voice detector: the
// spotter reports the phrase only after the question has begun, and the audio it heard
// after the phrase is the question's pre-roll. The service's recording, lined up with the
// input, starts no later than the question and after the phrase.
TEST(KwsDuplexWakePhrase, TheQuestionRightAfterThePhraseReachesTheServiceFromItsStart) {
  KwsDialogOptions options = DefaultResources();
  options.real_vad = true;
  options.real_time = true;
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  // 1 s of quiet, "hey veritalk", 0.2 s, "what will the weather be like tomorrow", 1.5 s.
  const std::string said = testing_support::ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(said.empty());
  float phrase_start = 0.0f, phrase_end = 0.0f;
  std::ifstream(kSpeech + "/hey_veritalk.txt") >> phrase_start >> phrase_end;
  ASSERT_GT(phrase_end, phrase_start);
  const float question_start = phrase_end + 0.2f;
  ASSERT_TRUE(d.Push(said));
  // 0.75 s sent reaches past the question's start from anywhere the upstream may begin; the
  // service cuts the turn only at 48000 bytes or after 600 ms of quiet past the question, and
  // what follows the cut (an answer, or a barge-in when the engine's detector still hears the
  // question) depends on the machine's speed, so the wait is for an amount, not the answer.
  // Under a sanitizer in a busy parallel run the spotter and the detector take several times
  // real time over the pushed seconds.
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Upstream().size() >= 24000u; },
                                         std::chrono::seconds(90)));
  EXPECT_EQ(d.events.OfType(ConvEvent::kKeywordSpotted).size(), 1u);
  const std::string upstream = d.Upstream();
  ASSERT_GE(upstream.size(), 3200u);
  // Where the first 100 ms sent lie in the input (on a sample boundary).
  const std::string head = upstream.substr(0, 3200);
  size_t at = said.find(head);
  while (at != std::string::npos && at % 2 != 0) at = said.find(head, at + 1);
  ASSERT_NE(at, std::string::npos) << "the upstream is not a stretch of the input";
  const float sent_from = static_cast<float>(at) / 32000.0f;
  EXPECT_LE(sent_from, question_start) << "question at " << question_start << " s";
  EXPECT_GE(sent_from, phrase_end - 0.1f) << "phrase ends at " << phrase_end << " s";
  // From there on it is the input as it was said, up to the end of what the spotter heard
  // after the phrase at least (a frame that comes while the wake-up holds the audio pause is
  // not routed).
  size_t same = 0;
  while (same < 48000 && at + same < said.size() && upstream[same] == said[at + same]) ++same;
  EXPECT_GE(static_cast<float>(at + same) / 32000.0f, question_start + 0.1f);
  RecordProperty("upstream_starts_before_the_question_ms",
                 static_cast<int>((question_start - sent_from) * 1000.0f));
}

// A host's keyword wakes the dialog whatever its type, and the wake-up event names it as the
// list writes it with the blanks dropped; its tag follows "is_main", not the type.
TEST(KwsDuplexWakePhrase, TheWakeUpEventNamesAHostKeywordAsItsListWritesIt) {
  struct Case {
    const char* keyword;  // the keyword object of the host's list
    const char* str;
    const char* tag;
  };
  const Case cases[] = {
      {R"({"activation":true,"name":"hey veritalk","type":"wakeup","threshold1":0.04})",
       "heyveritalk", "other_keyword"},
      {R"({"name":"Hey Veritalk","type":"prefix","is_main":true,"threshold1":0.04})",
       "HeyVeritalk", "main_keyword"},
  };
  const std::string said = testing_support::ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(said.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    KwsDialogOptions options = DefaultResources();
    options.kws_attributes = std::string(R"("word_list":[)") + c.keyword + "]";
    KwsDuplexDialog d(options);
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(d.engine().SetAction(convsdk::kVoiceDetectedBegin, nullptr, 0), 0);
    ASSERT_TRUE(
        KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAsleep; }));
    const std::string quiet(16000, '\0');
    ASSERT_TRUE(d.Push(said));
    for (int i = 0; i < 10 && d.Speech() != convsdk::kSpeechKwsAwake; ++i) {
      ASSERT_TRUE(d.Push(quiet));
    }
    ASSERT_TRUE(
        KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwake; }));
    d.WaitCommandsIdle();
    ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordSpotted, 1));
    const auto spotted = d.events.OfType(ConvEvent::kKeywordSpotted);
    ASSERT_EQ(spotted.size(), 1u);
    const convjson::Value output = Json(spotted[0].response)["payload"]["output"];
    EXPECT_EQ(output["keyword_str"].asString(), c.str);
    EXPECT_EQ(output["keyword_tag"].asString(), c.tag);
  }
}

TEST(KwsDuplexWakePhrase, HostListWithAWordOutsideTheLexiconIsRefused) {
  KwsDuplexDialog d(DefaultResources());
  ASSERT_TRUE(d.Start());
  const std::string update =
      R"({"type":"update_local_modules","work":"update_keywords_list",)"
      R"("wuw":{"word_list":[{"activation":true,"name":"hey veritalks","type":"wakeup"}]}})";
  EXPECT_EQ(d.engine().UpdateMessage(update.c_str()), convsdk::kAudioEngineKeywordsRefused);
  // The default phrase stays in force.
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("heyveritalk"), std::string::npos)
      << d.engine().GetParameter("keywords_list");
}

// Every error the host was handed, one text, and the cause the engine gives a failed
// start or connect (which the host's connect error carries).
std::string HostErrors(KwsDuplexDialog& d) {
  std::string all;
  for (const auto& e : d.events.Events()) all += e.error + "\n";
  return all + d.engine().FailureCause();
}

// A keyword failure reaches the host's error naming what is at fault: the word outside the
// lexicon, the damaged model file. The log names the file without raw bytes of it.
TEST(KwsDuplexWakePhrase, KeywordFailuresNameTheWordOrTheFileInTheHostsError) {
  {
    KwsDialogOptions options = DefaultResources();
    options.kws_attributes =
        R"("word_list":[{"activation":true,"name":"hey zorblax","type":"wakeup"}])";
    KwsDuplexDialog d(options);
    EXPECT_FALSE(d.Start());
    const std::string errors = HostErrors(d);
    EXPECT_NE(errors.find("zorblax"), std::string::npos) << errors;
  }
  {
    testing_support::TempDir res;
    ASSERT_EQ(testing_support::RunCommand("cp -r '" + kRes + "/.' '" + res.path() + "'", nullptr),
              0);
    // Bytes in the middle of the net's first layer replaced: a damaged download.
    std::string net = testing_support::ReadFile(res.File("kws/final.net"));
    ASSERT_GT(net.size(), 4000u);
    for (size_t i = 100; i < 4000; ++i) net[i] = static_cast<char>((i * 151u + 7u) & 0xff);
    ASSERT_TRUE(testing_support::WriteFile(res.File("kws/final.net"), net));
    testing_support::ConvLogCollector log;
    KwsDialogOptions options = DefaultResources();
    options.workspace = res.path();
    KwsDuplexDialog d(options);
    EXPECT_FALSE(d.Start());
    const std::string errors = HostErrors(d);
    EXPECT_NE(errors.find(res.File("kws/final.net")), std::string::npos) << errors;
    // What the readers quote of the file ("expected ..., got ...") is plain text.
    int quoted = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("got") == std::string::npos) continue;
      ++quoted;
      for (const char c : line) {
        const unsigned char b = static_cast<unsigned char>(c);
        ASSERT_TRUE(b >= 0x20 && b < 0x7f) << "a raw byte in: " << line;
      }
    }
    EXPECT_GE(quoted, 1);
  }
}

}  // namespace
