// Keyword duplex end to end with the engine's own keyword service: the recognizer of the
// keyword test kit (tones a and b make the keyword "A B") wakes a dialog with the local dialog
// service over wss; the host reports where voice begins.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/json_utils.h"
#include "support/kws_duplex_e2e.h"

namespace {

using convsdk::ConvEvent;
using testing_support::KwsDialogOptions;
using testing_support::KwsDuplexDialog;
using testing_support::RampPcm;

const std::string kKit = KWS_KIT_DIR;
constexpr int kLongWaitMs = 30000;
constexpr int kPreRollBytes = 6400;

convjson::Value Json(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
  return root;
}

// The dialog states the host was told, repeats folded.
std::vector<std::string> DialogStates(KwsDuplexDialog& d) {
  std::vector<std::string> states;
  for (const auto& e : d.events.OfType(ConvEvent::kDialogStateChanged)) {
    const std::string state = Json(e.response)["payload"]["output"]["state"].asString();
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  return states;
}

TEST(KwsDuplexToneKeyword, ToneWakesTheDialogAndTheHostsUtteranceReachesTheService) {
  KwsDialogOptions options;
  options.real_spotter = true;
  options.workspace = kKit + "/service/dir";
  options.kws_attributes = R"("word_list":[{"name":"A B","is_main":true}])";
  options.extra_args = {"--turn-bytes", "48000", "--turn-frames", "75"};
  KwsDuplexDialog d(options);
  ASSERT_TRUE(d.Start());
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("AB"), std::string::npos)
      << d.engine().GetParameter("keywords_list");

  // The host hears a voice: the dialog listens for the keyword.
  ASSERT_EQ(d.Speech(), convsdk::kSpeechSilent);
  ASSERT_EQ(d.engine().SetAction(convsdk::kVoiceDetectedBegin, nullptr, 0), 0);
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAsleep; }));
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kSentenceBegin, 1));

  // Tone a, then tone b, between stretches of near-silence; more near-silence until the
  // service has closed the keyword.
  const std::string tones = testing_support::ReadFile(kKit + "/rec/tone/utt/ab.pcm");
  ASSERT_FALSE(tones.empty());
  const std::string quiet = tones.substr(0, 16000);  // the first 0.5 s
  ASSERT_TRUE(d.Push(tones));
  for (int i = 0; i < 10 && d.Speech() != convsdk::kSpeechKwsAwake; ++i) {
    ASSERT_TRUE(d.Push(quiet));
  }
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwake; }));
  d.WaitCommandsIdle();

  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordSpotted, 1));
  const convjson::Value spotted = Json(d.events.OfType(ConvEvent::kKeywordSpotted)[0].response);
  EXPECT_EQ(spotted["payload"]["output"]["event"].asString(), "KeywordSpotted");
  EXPECT_EQ(spotted["payload"]["output"]["keyword_str"].asString(), "AB");
  EXPECT_EQ(spotted["payload"]["output"]["keyword_tag"].asString(), "main_keyword");
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kKeywordTrusted, 1));
  const convjson::Value trusted = Json(d.events.OfType(ConvEvent::kKeywordTrusted)[0].response);
  EXPECT_EQ(trusted["payload"]["output"]["event"].asString(), "KeywordTrusted");
  EXPECT_EQ(trusted["payload"]["output"]["keyword_str"].asString(), "AB");

  // The next utterance begins with the host's pre-roll.
  const std::string pre_roll = RampPcm(kPreRollBytes / 32, 5000);
  ASSERT_EQ(pre_roll.size(), static_cast<size_t>(kPreRollBytes));
  ASSERT_EQ(d.engine().SetAction(convsdk::kVoiceDetectedBegin,
                                 reinterpret_cast<const unsigned char*>(pre_roll.data()),
                                 pre_roll.size()),
            0);
  ASSERT_TRUE(
      KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechRecognition; }));
  const std::string speech = RampPcm(2000, 20000);
  ASSERT_TRUE(d.Push(speech));

  // The service answers after 48000 bytes; the answer ran to its end: awake again.
  ASSERT_TRUE(d.events.WaitForType(ConvEvent::kDataOutputCompleted, 1, kLongWaitMs));
  ASSERT_TRUE(KwsDuplexDialog::WaitUntil([&] { return d.Speech() == convsdk::kSpeechKwsAwakeNew; },
                                         std::chrono::milliseconds(kLongWaitMs)));
  // The host hears of the last Listening on its callback thread, after the policy.
  const std::vector<std::string> answered = {"Listening", "Thinking", "Responding", "Listening"};
  EXPECT_TRUE(
      KwsDuplexDialog::WaitUntil([&] { return DialogStates(d).size() >= answered.size(); }));
  EXPECT_EQ(DialogStates(d), answered);

  // Upstream: the pre-roll and the utterance, byte for byte.
  const std::string expected = pre_roll + speech;
  const std::string upstream = d.Upstream();
  ASSERT_GE(upstream.size(), 48000u);
  ASSERT_LE(upstream.size(), expected.size());
  EXPECT_TRUE(upstream == expected.substr(0, upstream.size()));

  // Nothing of the keyword went to the service.
  const testing_support::DialogRecord record = d.Record();
  EXPECT_EQ(record.CountCommands("SendSpeech"), 1u);
  for (const auto& e : record.Of("text")) {
    const std::string text = e["text"].asString();
    EXPECT_EQ(text.find("eyword"), std::string::npos) << text;
    EXPECT_EQ(text.find("A B"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"AB\""), std::string::npos) << text;
  }
  EXPECT_NE(d.engine().GetParameter("keywords_list").find("AB"), std::string::npos);
}

}  // namespace
