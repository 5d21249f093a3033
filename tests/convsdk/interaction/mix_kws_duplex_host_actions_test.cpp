// The keyword-duplex policy driven by the host's own detectors: VoiceDetectedBegin/End,
// KeywordTrusted and the keyword-list update, through the engine's public entry points.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/mix_kws_policy_harness.h"

namespace {

using convsdk::ConvEvent;
using testing_support::MixKwsPolicyHarness;

// Each test puts the policy in a speech state, sends it a host action or keyword update, and
// checks the states, the recorded audio and protocol calls, the ring buffers and the host's
// events. SetUp stores a started, listening session directly, so no service message is needed, and
// clears the audio record so a test sees its own calls. States and recorded calls are mostly
// checked as soon as the action returns, but events reach the host on another thread and need
// WaitForType or Flush first.
class MixKwsHostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.init_result(), 0);
    P().conv_session_state.store(convsdk::kStateConversationStarted);
    P().conv_dialog_state.store(convsdk::kConvDialogListening);
    P().connected.store(1);
    h_.audio().Clear();
  }
  convsdk::MixKwsDuplexProcessPolicy& P() { return h_.P(); }
  // The text goes in as bytes with an explicit length, so no terminator is counted. Without a
  // second argument the length is 0 while the pointer is still non-null.
  int Action(convsdk::ConvAction action, const std::string& data = std::string()) {
    return h_.engine().SetAction(action, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
  }
  // The bytes cycle through seven values, so Pcm(6400, 3) runs 3, 4, up to 9 and then 3 again.
  // Lost or shifted bytes show up in a comparison unless the shift is a multiple of seven.
  static std::string Pcm(size_t bytes, unsigned char first) {
    std::string pcm(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<char>(first + i % 7);
    return pcm;
  }

  MixKwsPolicyHarness h_;
};

TEST_F(MixKwsHostActionsTest, VoiceBeginWhileAsleepStartsTheKeywordSentence) {
  EXPECT_EQ(Action(convsdk::kVoiceDetectedBegin), 0);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAsleep);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceBegin);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceBegin, 1));
  // A sentence that only awaits the keyword opens for the host alone; the service is not told that
  // a human speaks.
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 0);

  // A second begin while the keyword is awaited changes nothing.
  EXPECT_EQ(Action(convsdk::kVoiceDetectedBegin), 0);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAsleep);
  // Flush comes before the count so that a second event still in the queue would be seen.
  ASSERT_TRUE(h_.Flush());
  EXPECT_EQ(h_.events().OfType(ConvEvent::kSentenceBegin).size(), 1u);
}

TEST_F(MixKwsHostActionsTest, TrustedKeywordWakesWithoutStoppingTheSpotter) {
  ASSERT_EQ(Action(convsdk::kVoiceDetectedBegin), 0);
  // Both rings are filled beforehand so that the zero levels below prove the wake-up emptied them.
  MixKwsPolicyHarness::Fill(h_.rings().kws_ring_buffer_, 200);
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 200);
  h_.audio().Clear();
  EXPECT_EQ(Action(convsdk::kKeywordTrusted,
                   R"({"keyword_str":"hello there","keyword_tag":"main_keyword"})"),
            0);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAwake);
  // The whole list is compared, so a call that stopped the spotter would show up as an extra
  // entry.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart"}));
  EXPECT_EQ(h_.rings().kws_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(h_.rings().asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_FALSE(P().kws_hold_on_.load());
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kKeywordTrusted, 1));
  // WaitForType returns once one event is there; the flush lets a duplicate arrive before the size
  // is checked.
  ASSERT_TRUE(h_.Flush());
  const auto trusted = h_.events().OfType(ConvEvent::kKeywordTrusted);
  ASSERT_EQ(trusted.size(), 1u);
  convjson::Value v;
  ASSERT_TRUE(convsdk::json::ParseObject(trusted[0].response, &v));
  // The host's flat JSON comes back wrapped: keyword_str moves from the top level to
  // payload.output.
  EXPECT_EQ(v["payload"]["output"]["keyword_str"].asString(), "hello there");
  EXPECT_EQ(v["payload"]["output"]["keyword_tag"].asString(), "main_keyword");
  EXPECT_EQ(trusted[0].thread, "abs_callback_th");
  // Nothing about the keyword reaches the service.
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 0);
  EXPECT_EQ(h_.protocol().Count("protocol.UpdateInfo"), 0);
}

TEST_F(MixKwsHostActionsTest, TrustedKeywordWithoutUsableJsonStillWakes) {
  // The inputs fail at different stages: no text, text that does not parse, JSON that is no
  // object, and an object whose keyword_str is a number.
  for (const std::string& text : {std::string(), std::string("not json"), std::string("[1,2]"),
                                  std::string(R"({"keyword_str":7})")}) {
    // The pass before left the state at awake, so without this reset the check below would hold
    // even if the action did nothing.
    P().conv_speech_state.store(convsdk::kSpeechSilent);
    EXPECT_EQ(Action(convsdk::kKeywordTrusted, text), 0) << text;
    EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAwake) << text;
  }
  // The events add up over the loop, one for each of the four inputs.
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kKeywordTrusted, 4));
}

TEST_F(MixKwsHostActionsTest, VoiceBeginWhileAwakeSendsExactlyTheHostsAudio) {
  P().conv_speech_state.store(convsdk::kSpeechKwsAwake);
  // If these 300 bytes survived, the ring would hold 6700 bytes below instead of 6400.
  MixKwsPolicyHarness::Fill(h_.rings().qsp_ring_buffer_, 300, 9);  // stale audio
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 300, 9);
  const std::string audio = Pcm(6400, 3);
  EXPECT_EQ(Action(convsdk::kVoiceDetectedBegin, audio), 0);
  auto& qsp = h_.rings().qsp_ring_buffer_;
  ASSERT_EQ(qsp.ringbufferGetFilledLocked(), 6400);
  std::string held(6400, '\0');
  // The content is compared as well as the level, since a right level alone would not show whose
  // bytes they are.
  qsp.ringbufferCopyChar(reinterpret_cast<uint8_t*>(&held[0]), 6400);
  EXPECT_EQ(held, audio);
  EXPECT_EQ(h_.rings().asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 1);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechRecognition);
  EXPECT_TRUE(P().vad_started.load());
  EXPECT_FALSE(P().skip_processed_audio.load());
}

// This is the state an answered turn leaves behind. With no audio attached the upstream ring stays
// empty, yet the sentence opens and the service is told of the speech.
TEST_F(MixKwsHostActionsTest, VoiceBeginAwakeAgainOpensASentenceWithoutAudio) {
  P().conv_speech_state.store(convsdk::kSpeechKwsAwakeNew);
  EXPECT_EQ(Action(convsdk::kVoiceDetectedBegin), 0);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceBegin);
  EXPECT_EQ(h_.rings().qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceBegin, 1));
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 1);
}

TEST_F(MixKwsHostActionsTest, VoiceBeginDuringAnAnswerAsksToSpeakWithoutStoppingTheDetector) {
  // These stores stand in for an answer that is being played, so the same action now counts as an
  // interruption and not as a new utterance.
  P().conv_speech_state.store(convsdk::kSpeechRecognition);
  P().conv_dialog_state.store(convsdk::kConvDialogResponding);
  P().conv_session_state.store(convsdk::kStateDataOutputStarted);
  P().player_state.store(2);
  const std::string audio = Pcm(3200, 1);
  EXPECT_EQ(Action(convsdk::kVoiceDetectedBegin, audio), 0);
  // During an answer the policy must ask for the floor first, so the service gets a request to
  // speak.
  const auto asks = h_.protocol().CallsNamed("protocol.SendHumanRequestToSpeak");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].text, "Speak");
  EXPECT_EQ(h_.audio().Count("StopVad"), 0);
  // The host's 3200 bytes are already held in the upstream ring when the request goes out, so the
  // start of the utterance is not lost.
  EXPECT_EQ(h_.rings().qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceBegin);
  // The state that was left is kept, because SentenceBegin has just overwritten it in
  // conv_session_state.
  EXPECT_EQ(P().previous_session_state.load(), convsdk::kStateDataOutputStarted);
}

TEST_F(MixKwsHostActionsTest, VoiceEndChangesNothingInThisMode) {
  P().conv_speech_state.store(convsdk::kSpeechRecognition);
  P().vad_started.store(true);
  // The action is accepted with 0 but moves no state, so a host may report the end of voice
  // without closing the sentence.
  EXPECT_EQ(Action(convsdk::kVoiceDetectedEnd), 0);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechRecognition);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateConversationStarted);
  // The absence of an event means something only after the queue has been drained.
  ASSERT_TRUE(h_.Flush());
  EXPECT_TRUE(h_.events().OfType(ConvEvent::kSentenceEnd).empty());
}

TEST_F(MixKwsHostActionsTest, KeywordListUpdateReachesTheSpotter) {
  const std::string update =
      R"({"type":"update_local_modules","work":"update_keywords_list",)"
      R"("wuw":{"word_list":[{"activation":true,"name":"hey there","type":"wakeup"}]}})";
  EXPECT_EQ(h_.engine().UpdateMessage(update.c_str()), 0);
  const auto calls = h_.audio().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "SetKeywords");
  // Only the object under "wuw" is handed on, without "type" and "work". It is compared as text,
  // so key order and spacing count too.
  EXPECT_EQ(calls[0].text,
            R"({"word_list":[{"activation":true,"name":"hey there","type":"wakeup"}]})");
}

TEST_F(MixKwsHostActionsTest, KeywordListUpdateRefusals) {
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  // A JSON object that asks for other work or lacks a usable list is ignored with 0; text that is
  // not a JSON object is an error. Neither may reach the spotter, which the count after the loop
  // checks for all cases together.
  const std::vector<Case> cases = {
      {"no work", R"({"wuw":{"word_list":[]}})", 0},
      {"other work", R"({"work":"update_vad","wuw":{"word_list":[]}})", 0},
      {"work not a string", R"({"work":3,"wuw":{"word_list":[]}})", 0},
      {"no list", R"({"work":"update_keywords_list"})", 0},
      {"list not an object", R"({"work":"update_keywords_list","wuw":[1]})", 0},
      {"null list", R"({"work":"update_keywords_list","wuw":null})", 0},
      {"not json", "{work", convsdk::kInvalidParameters},
      {"not an object", "[1]", convsdk::kInvalidParameters},
  };
  for (const auto& c : cases) {
    // A new message is needed for each case because the handler takes the payload out of it.
    convsdk::EasyMessage msg;
    ASSERT_TRUE(convsdk::AttachTextPayload(msg, c.text.c_str()));
    EXPECT_EQ(P().HandlePolicyUpdateLocalModules(msg), c.expected) << c.name;
    EXPECT_EQ(msg.data, nullptr) << c.name;  // taken and freed
  }
  // A message that never had a payload is told apart from bad text by its own code.
  convsdk::EasyMessage empty;
  EXPECT_EQ(P().HandlePolicyUpdateLocalModules(empty), convsdk::kOutOfMemory);
  EXPECT_EQ(h_.audio().Count("SetKeywords"), 0);
}

// The error lines of a host's keyword update of megabytes that does no such work quote it cut.
TEST_F(MixKwsHostActionsTest, LongKeywordListUpdateRefusalsAreQuotedCut) {
  // 2u << 20 is 2097152 bytes, so the first text below is 2097182 bytes long with its 30 bytes of
  // JSON around the padding.
  const std::string big(2u << 20, 'x');
  for (const std::string& text :
       {R"({"work":"update_vad","pad":")" + big + R"("})",
        R"({"work":"update_keywords_list","pad":")" + big + R"("})"}) {
    testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
    // The collector is made anew for each text, so the single error line counted below belongs to
    // that text.
    testing_support::ConvLogCollector logs;
    convsdk::EasyMessage msg;
    ASSERT_TRUE(convsdk::AttachTextPayload(msg, text.c_str()));
    EXPECT_EQ(0, P().HandlePolicyUpdateLocalModules(msg));
    // The line gives the size of the whole text, not of the part it quotes, for example 2097182
    // for the first one.
    EXPECT_EQ(1, logs.Count('E', "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)"));
    // No line may exceed 1280 characters, however long the update was.
    EXPECT_LE(logs.Longest("IWE"), 1024u + 256u);
  }
}

TEST_F(MixKwsHostActionsTest, RefusedKeywordListIsRestartedAtTheNextSleep) {
  // The recorded audio side will answer SetKeywords with 171, and the handler must return that
  // value unchanged.
  h_.audio().set_keywords_result = 171;
  convsdk::EasyMessage msg;
  ASSERT_TRUE(convsdk::AttachTextPayload(
      msg, R"({"work":"update_keywords_list","wuw":{"word_list":[{"name":"x"}]}})"));
  EXPECT_EQ(P().HandlePolicyUpdateLocalModules(msg), 171);
  // The spotter is left stopped by the refused list; going back to sleep starts it again.
  P().conv_speech_state.store(convsdk::kSpeechKwsAsleep);
  h_.audio().Clear();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP);
  // The order matters to this check: the detector's new round comes first, then the spotter.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart", "StartKws"}));
}

TEST_F(MixKwsHostActionsTest, ContinueReleasesTheHoldThroughThePolicyThread) {
  P().kws_hold_on_.store(true);
  EXPECT_EQ(Action(convsdk::kContinue), 0);
  // Posted to "conv_policy_thread": wait for its effect.
  for (int i = 0; i < 1000 && P().kws_hold_on_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(P().kws_hold_on_.load());
}

}  // namespace
