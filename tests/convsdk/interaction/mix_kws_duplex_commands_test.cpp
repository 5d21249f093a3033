// The keyword-duplex policy's listener commands: the wake-word state machine, the pre-roll
// on the rings, the local events and what reaches the service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "support/mix_kws_policy_harness.h"

namespace {

using convsdk::ConvEvent;
using testing_support::MixKwsPolicyHarness;

// 16000 samples of 2 bytes are 32000 bytes a second, so 800 ms of audio is 25600 bytes. The fill
// checks below convert with this factor.
constexpr int kBytesPerMs = 32;  // 16 kHz, 16-bit mono

// A test hands one command to the policy through Command, KeywordCommand or Run. On return it can
// check the speech and session states, the rings and the recorded audio calls at once, while
// events to the host arrive through a queue and need WaitForType or Flush. The audio recorder
// keeps the speech state seen at each call, which is how the tests prove the order of a state
// change and a detector restart. The protocol recorder shows what went to the service.
class MixKwsCommandsTest : public ::testing::Test {
 protected:
  // Takes the place of the service's start by storing the states directly, then clears both
  // recorders so that a test counts only what its own commands cause.
  void SetUp() override {
    ASSERT_EQ(h_.init_result(), 0);
    // The dialog is listening and asleep: what the service's start and first Listening do.
    policy()->conv_session_state.store(convsdk::kStateConversationStarted);
    policy()->conv_dialog_state.store(convsdk::kConvDialogListening);
    policy()->connected.store(1);
    h_.audio().Clear();
    h_.events().Clear();
  }

  std::shared_ptr<convsdk::MixKwsDuplexProcessPolicy> policy() { return h_.policy(); }
  int Speech() { return h_.P().conv_speech_state.load(); }
  int Session() { return h_.P().conv_session_state.load(); }
  int HumanSpeechSent() { return h_.protocol().Count("protocol.SendHumanSpeech"); }

  // Every protocol call but the set-up ones: nothing about keywords may be among them.
  std::vector<std::string> ServiceCalls() {
    // Holds a name once for each recorded call, grouped by name and not by time. The tests use it
    // mainly to show that it is empty, which means the service heard nothing.
    std::vector<std::string> out;
    for (const char* name :
         {"protocol.SendHumanSpeech", "protocol.SendHumanRequestToSpeak", "protocol.UpdateInfo",
          "protocol.UpdateCustomMessage", "protocol.SendData", "protocol.UpdateParameters"}) {
      for (int i = 0; i < h_.protocol().Count(name); ++i) out.push_back(name);
    }
    return out;
  }

  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a parse
  // failure the caller goes on with an empty value, and its own checks fail too.
  convjson::Value Json(const std::string& text) {
    convjson::Value root;
    EXPECT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
    return root;
  }

  // Goes from silence through the keyword stage to awake. It leaves traces behind: one
  // SentenceBegin event and the audio calls of the wake, which is why tests that check audio calls
  // clear the recorder afterwards.
  void WakeUp() {
    h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
    h_.Command(convsdk::MSG_POLICY_CMD_KWS_END);
    ASSERT_EQ(Speech(), convsdk::kSpeechKwsAwake);
  }

  MixKwsPolicyHarness h_;
};

TEST_F(MixKwsCommandsTest, InitRegistersThePipelineWithTheProtocol) {
  convsdk::IntProListener* listener = h_.engine().GetInteractionProtocol()->GetListener();
  ASSERT_NE(listener, nullptr);
  // The callback is compared by address, so the protocol's events are shown to run into this
  // policy's own pipeline and not into that of another mode.
  EXPECT_EQ(listener->callback, &convsdk::MixKwsDuplexPolicyOnMessage);
  EXPECT_EQ(listener->engine, &h_.engine());
  EXPECT_TRUE(policy()->enable_voice_interrupt.load());
  EXPECT_EQ(Speech(), convsdk::kSpeechSilent);
}

// The command says the voice runs from 300 to 1100 ms, a length of 800 ms. The ring holds 700 +
// 800 = 1500 ms, so the oldest 700 ms are dropped and 25600 bytes stay.
TEST_F(MixKwsCommandsTest, VoiceStartAsleepTrimsTheKwsRingToTheVoice) {
  auto& kws = h_.rings().kws_ring_buffer_;
  MixKwsPolicyHarness::Fill(kws, 700, 1);  // before the voice
  MixKwsPolicyHarness::Fill(kws, 800, 2);  // the voice, from 100 ms before its detection
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 300, 1100), 0);

  EXPECT_EQ(Session(), convsdk::kStateSentenceBegin);
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAsleep);
  ASSERT_EQ(kws.ringbufferGetFilledLocked(), 800 * kBytesPerMs);
  // 16 samples make a millisecond, so this has room for the whole trimmed ring.
  std::vector<int16_t> held(800 * 16);
  ASSERT_EQ(kws.ringbufferCopyChar(reinterpret_cast<uint8_t*>(held.data()), 800 * kBytesPerMs),
            800u * kBytesPerMs);
  // Every sample must come from the second fill, so the cut lies exactly on the border and not
  // merely at the right length.
  for (int16_t v : held) ASSERT_EQ(v, 2);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceBegin, 1));
  // The open route follows from the speech state: once the voice has begun, audio goes to the
  // detector by the awake route and the asleep one is closed.
  EXPECT_TRUE(policy()->CheckAction("SendDataToVadAwake"));
  EXPECT_FALSE(policy()->CheckAction("SendDataToVadAsleep"));
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(MixKwsCommandsTest, VoiceStartAsleepWithoutHistoryStillListensForTheKeyword) {
  // The ring is empty although 300 ms are asked for. There is nothing to trim, but the states must
  // still move on.
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 300), 0);
  EXPECT_EQ(Session(), convsdk::kStateSentenceBegin);
  // Without this the keyword route never opens again and the dialog cannot wake.
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAsleep);
  EXPECT_TRUE(policy()->CheckAction("SendDataToVadAwake"));
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceBegin, 1));
}

TEST_F(MixKwsCommandsTest, VoiceEndingBeforeItsStartIsAnEmptyPreRoll) {
  auto& kws = h_.rings().kws_ring_buffer_;
  MixKwsPolicyHarness::Fill(kws, 1000);
  // The end at 300 lies before the start at 1100, which would give a length of -800 ms. It counts
  // as 0, so the ring is emptied and the state still advances.
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 1100, 300), 0);
  EXPECT_EQ(kws.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAsleep);
}

TEST_F(MixKwsCommandsTest, KeywordReportsBecomeLocalEventsOnly) {
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 300);
  // 127 characters and the terminator fill the field completely, so a copy that cut the text short
  // would be noticed.
  const std::string keyword(127, 'w');  // the listener's whole 128-byte field
  EXPECT_EQ(h_.KeywordCommand(convsdk::MSG_POLICY_CMD_KWS_SPOTTED, keyword, "main_keyword"), 0);
  EXPECT_EQ(h_.KeywordCommand(convsdk::MSG_POLICY_CMD_KWS_TRUSTED, "hello", "other_keyword"), 0);
  // Reports alone do not wake the dialog. Only the separate keyword end command does that.
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAsleep);

  // The trusted report was issued last, so once it has arrived the spotted one is expected to be
  // there already.
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kKeywordTrusted, 1));
  const auto spotted = h_.events().OfType(ConvEvent::kKeywordSpotted);
  ASSERT_EQ(spotted.size(), 1u);
  const convjson::Value a = Json(spotted[0].response);
  EXPECT_EQ(a["payload"]["output"]["event"].asString(), "KeywordSpotted");
  EXPECT_EQ(a["payload"]["output"]["keyword_str"].asString(), keyword);
  EXPECT_EQ(a["payload"]["output"]["keyword_tag"].asString(), "main_keyword");
  EXPECT_EQ(a["payload"]["output"]["dialog_id"].asString(), "dlg-1");
  // The event is made locally but has the same header and payload layout as a service message,
  // including a success status.
  EXPECT_EQ(a["header"]["status_code"].asInt(), 200);
  const convjson::Value b = Json(h_.events().OfType(ConvEvent::kKeywordTrusted)[0].response);
  EXPECT_EQ(b["payload"]["output"]["keyword_str"].asString(), "hello");
  EXPECT_EQ(b["payload"]["output"]["keyword_tag"].asString(), "other_keyword");
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(MixKwsCommandsTest, KeywordFieldWithoutTerminatorIsReadWithinItsBlock) {
  // The message is built by hand, because the blocks must be filled to the last byte with no
  // terminator in them.
  convsdk::EasyMessage msg;
  msg.what = convsdk::MSG_POLICY_CMD_KWS_SPOTTED;
  // Both blocks come from malloc and pass to the policy along with the command, so the test frees
  // neither.
  char* keyword = static_cast<char*>(std::malloc(128));
  char* tag = static_cast<char*>(std::malloc(32));
  std::memset(keyword, 'x', 128);
  std::memset(tag, 't', 32);
  msg.data = keyword;
  msg.data2 = tag;
  h_.Run(msg);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kKeywordSpotted, 1));
  const convjson::Value v = Json(h_.events().OfType(ConvEvent::kKeywordSpotted)[0].response);
  // Reading stops at the size of the block: 128 characters for the keyword and 32 for the tag.
  // Reading up to a terminator would run past the end of the block.
  EXPECT_EQ(v["payload"]["output"]["keyword_str"].asString(), std::string(128, 'x'));
  EXPECT_EQ(v["payload"]["output"]["keyword_tag"].asString(), std::string(32, 't'));
}

TEST_F(MixKwsCommandsTest, DroppedKeywordCommandsFreeTheirBlocks) {
  convsdk::EasyMessage msg;
  msg.what = convsdk::MSG_POLICY_CMD_KWS_TRUSTED;
  msg.data = MixKwsPolicyHarness::MallocField("hello", 128);
  msg.data2 = MixKwsPolicyHarness::MallocField("tag", 32);
  // Discard is the way out for a command that is never run. It has to release both blocks, since
  // nobody else will, and it clears the pointers so that the message no longer refers to freed
  // memory.
  policy()->Discard(msg);  // the leak check of the sanitizer build sees the rest
  EXPECT_EQ(msg.data, nullptr);
  EXPECT_EQ(msg.data2, nullptr);
}

TEST_F(MixKwsCommandsTest, KeywordEndWakesTheDialog) {
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
  // Both rings get 200 ms so that their clearing can be seen. Audio from before the wake belongs
  // to the keyword and must not be sent as part of the request that follows.
  MixKwsPolicyHarness::Fill(h_.rings().kws_ring_buffer_, 200);
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 200);
  // Values left over from an earlier turn, which the wake has to set back.
  policy()->vad_started.store(true);
  policy()->qsp_sending_flag.store(true);
  policy()->frame_count.store(77);
  h_.audio().Clear();

  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_KWS_END), 0);
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAwake);
  EXPECT_EQ(h_.rings().kws_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(h_.rings().asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_FALSE(policy()->vad_started.load());
  EXPECT_FALSE(policy()->qsp_sending_flag.load());
  EXPECT_EQ(policy()->frame_count.load(), 0u);
  // In the default configuration the dialog goes on by itself after the keyword. The independent
  // mode test further down shows the other case.
  EXPECT_FALSE(policy()->kws_hold_on_.load());
  // The flag is down again once the command is done, although both calls below were recorded while
  // the audio was paused.
  EXPECT_FALSE(policy()->skip_processed_audio.load());
  const auto calls = h_.audio().Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The spotter is stopped before the detector restarts, and no other audio call is allowed in
  // between.
  EXPECT_EQ(calls[0].name, "StopKws");
  EXPECT_EQ(calls[1].name, "VadRestart");
  // The detector's new round reads the awake state, with the processed audio held back.
  EXPECT_EQ(calls[1].speech_state, convsdk::kSpeechKwsAwake);
  EXPECT_TRUE(calls[0].audio_paused);
  EXPECT_TRUE(calls[1].audio_paused);
  // The wake also moves the audio route, from the keyword stage to the one that waits for the
  // request.
  EXPECT_TRUE(policy()->CheckAction("SendDataToKwsAwake"));
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(MixKwsCommandsTest, VoiceStartAwakeSendsTheUtteranceWithItsPreRoll) {
  WakeUp();
  auto& asr = h_.rings().asr_ring_buffer_;
  MixKwsPolicyHarness::Fill(asr, 700, 1);
  MixKwsPolicyHarness::Fill(asr, 800, 2);
  // The last argument names the speech state the start belongs to. The plain awake state continues
  // the sentence opened by the keyword, while the awake-new state opens another.
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 300, 1100,
                       convsdk::kSpeechKwsAwake),
            0);
  // The pre-roll moves from the recognition ring to the send ring: 1100 - 300 = 800 ms arrive
  // there and the source is left empty.
  auto& qsp = h_.rings().qsp_ring_buffer_;
  ASSERT_EQ(qsp.ringbufferGetFilledLocked(), 800 * kBytesPerMs);  // 25600 bytes
  std::vector<int16_t> sent(800 * 16);
  qsp.ringbufferCopyChar(reinterpret_cast<uint8_t*>(sent.data()), 800 * kBytesPerMs);
  for (int16_t v : sent) ASSERT_EQ(v, 2);
  EXPECT_EQ(asr.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(HumanSpeechSent(), 1);
  EXPECT_EQ(Speech(), convsdk::kSpeechRecognition);
  // With the turn marked as started and sending on, the live audio that follows goes straight to
  // the send ring.
  EXPECT_TRUE(policy()->vad_started.load());
  EXPECT_TRUE(policy()->qsp_sending_flag.load());
  EXPECT_TRUE(policy()->CheckAction("SendDataToQsp"));
  // The sentence began with the keyword: no second SentenceBegin.
  ASSERT_TRUE(h_.Flush());
  EXPECT_EQ(h_.events().OfType(ConvEvent::kSentenceBegin).size(), 1u);

  // A second start in the same turn sends no second human-speech command.
  EXPECT_EQ(
      h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 100, convsdk::kSpeechKwsAwake),
      0);
  EXPECT_EQ(HumanSpeechSent(), 1);
}

// The policy thread may run after the ring took in more: the pre-roll still starts at the
// voice (the start carries the ring's written total at the decision).
TEST_F(MixKwsCommandsTest, ALateStartKeepsWhatTheRingTookInAfterTheDecision) {
  // The ring held 1500 ms at the decision and 60 ms more came in before the command ran. Taking
  // just the newest 800 ms would cut off the first 60 ms of the voice, so the length has to grow
  // to 800 + 60 = 860 ms.
  auto& kws = h_.rings().kws_ring_buffer_;
  MixKwsPolicyHarness::Fill(kws, 700, 1);
  MixKwsPolicyHarness::Fill(kws, 800, 2);  // decided here, at 1500 ms written
  MixKwsPolicyHarness::Fill(kws, 60, 3);
  convsdk::EasyMessage asleep;
  asleep.what = convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP;
  asleep.param1 = 300;
  asleep.param2 = 1100;
  // The written total at the decision, in milliseconds. The policy adds whatever the ring has
  // taken in since then to the pre-roll.
  asleep.param5 = 1500;
  EXPECT_EQ(h_.Run(asleep), 0);
  EXPECT_EQ(kws.ringbufferGetFilledLocked(), 860 * kBytesPerMs);
  int16_t first = 0;
  // Reading the oldest sample shows where the cut fell: a 2 is the voice, while a 1 would be the
  // audio before it.
  ASSERT_EQ(kws.ringbufferCopyChar(reinterpret_cast<uint8_t*>(&first), 2), 2u);
  EXPECT_EQ(first, 2);
  h_.Command(convsdk::MSG_POLICY_CMD_KWS_END);
  ASSERT_EQ(Speech(), convsdk::kSpeechKwsAwake);

  auto& asr = h_.rings().asr_ring_buffer_;
  // Starts with an empty ring, so that the 700 and 800 ms below add up to the 1500 given in
  // param5.
  asr.ringbufferReset();
  MixKwsPolicyHarness::Fill(asr, 700, 1);
  MixKwsPolicyHarness::Fill(asr, 800, 2);
  MixKwsPolicyHarness::Fill(asr, 90, 3);
  convsdk::EasyMessage awake;
  awake.what = convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE;
  awake.param1 = 300;
  awake.param2 = 1100;
  awake.param4 = convsdk::kSpeechKwsAwake;
  awake.param5 = 1500;
  EXPECT_EQ(h_.Run(awake), 0);
  auto& qsp = h_.rings().qsp_ring_buffer_;
  // The awake start follows the same rule: 800 ms of voice and 90 ms that came later make 890 ms,
  // or 28480 bytes.
  ASSERT_EQ(qsp.ringbufferGetFilledLocked(), 890 * kBytesPerMs);
  std::vector<int16_t> sent(890 * 16);
  qsp.ringbufferCopyChar(reinterpret_cast<uint8_t*>(sent.data()), 890 * kBytesPerMs);
  // The first sample belongs to the voice and the last to the late audio, so both ends of the
  // stretch are intact.
  EXPECT_EQ(sent.front(), 2);
  EXPECT_EQ(sent.back(), 3);
}

TEST_F(MixKwsCommandsTest, PreRollIsLimitedToTheHistory) {
  WakeUp();
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 500);
  // 800 ms are requested but the ring holds only 500, so 16000 bytes are moved and nothing is made
  // up to fill the gap.
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 300, 1100, convsdk::kSpeechKwsAwake);
  EXPECT_EQ(h_.rings().qsp_ring_buffer_.ringbufferGetFilledLocked(), 500 * kBytesPerMs);
}

TEST_F(MixKwsCommandsTest, OverflowedAsrRingStillGivesItsNewestAudio) {
  WakeUp();
  auto& asr = h_.rings().asr_ring_buffer_;
  // A ring this small cannot hold the 800 ms asked for below and overflows during the first fill.
  ASSERT_EQ(asr.ringbufferInit("asr", 16000, 16000), 0);  // holds just under 500 ms
  MixKwsPolicyHarness::Fill(asr, 1000, 1);
  MixKwsPolicyHarness::Fill(asr, 500, 2);
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 300, 1100, convsdk::kSpeechKwsAwake);
  auto& qsp = h_.rings().qsp_ring_buffer_;
  const int held = qsp.ringbufferGetFilledLocked();
  // A lower bound is enough here, because the ring holds slightly less than its nominal 16000
  // bytes.
  EXPECT_GT(held, 15000);
  // Samples take two bytes, so an odd count would mean a split sample and shift all that follow.
  EXPECT_EQ(held % 2, 0);
  std::vector<int16_t> sent(static_cast<size_t>(held / 2));
  qsp.ringbufferCopyChar(reinterpret_cast<uint8_t*>(sent.data()), static_cast<uint32_t>(held));
  // The overflow must cost the oldest audio only, so not one sample of the first fill may be left.
  for (int16_t v : sent) ASSERT_EQ(v, 2);
}

TEST_F(MixKwsCommandsTest, VoiceStartAwakeAgainOpensANewSentence) {
  // The states are stored directly in place of a finished answer, so no SentenceBegin has been
  // sent before this command.
  policy()->conv_speech_state.store(convsdk::kSpeechKwsAwakeNew);
  policy()->conv_session_state.store(convsdk::kStateDataOutputCompleted);
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 200, convsdk::kSpeechKwsAwakeNew);
  // The earlier sentence ended with the answer, so this start has to open a new one, unlike the
  // first start after a wake.
  EXPECT_EQ(Session(), convsdk::kStateSentenceBegin);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceBegin, 1));
  EXPECT_EQ(HumanSpeechSent(), 1);
  EXPECT_EQ(Speech(), convsdk::kSpeechRecognition);
}

TEST_F(MixKwsCommandsTest, VoiceEndAsleepGoesBackToSilence) {
  // Voice begins while the dialog is asleep, and no keyword follows before it ends.
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
  MixKwsPolicyHarness::Fill(h_.rings().kws_ring_buffer_, 300);
  h_.audio().Clear();
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP), 0);
  EXPECT_EQ(Speech(), convsdk::kSpeechSilent);
  EXPECT_EQ(Session(), convsdk::kStateConversationStarted);
  EXPECT_EQ(h_.rings().kws_ring_buffer_.ringbufferGetFilledLocked(), 0);
  // Only the detector restarts. The keyword spotter was never stopped on this path, so it needs no
  // start.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart"}));
  // The restart was recorded with the silent state, so the state is changed before the detector
  // begins its new round.
  EXPECT_EQ(h_.audio().Calls()[0].speech_state, convsdk::kSpeechSilent);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceEnd, 1));
  // The route is back where it was before the voice, ready for the next one.
  EXPECT_TRUE(policy()->CheckAction("SendDataToVadAsleep"));
}

TEST_F(MixKwsCommandsTest, AwakeTimeoutPutsTheDialogToSleepWithTheSpotterRunning) {
  // The wake has stopped the spotter, so going to sleep must start it again or no later keyword
  // would be heard.
  WakeUp();
  h_.audio().Clear();
  MixKwsPolicyHarness::Fill(h_.rings().kws_ring_buffer_, 100);
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 5000, 0, 1), 0);
  EXPECT_EQ(Speech(), convsdk::kSpeechSilent);
  EXPECT_EQ(Session(), convsdk::kStateConversationStarted);
  // The detector restarts first and the spotter follows.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart", "StartKws"}));
  EXPECT_EQ(h_.rings().kws_ring_buffer_.ringbufferGetFilledLocked(), 0);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kVoiceTimeout, 1));
  const convjson::Value v = Json(h_.events().OfType(ConvEvent::kVoiceTimeout)[0].response);
  EXPECT_EQ(v["payload"]["output"]["stage"].asString(), "kws_awake");
  // The event is created locally, so it carries a local task id and does not depend on one from
  // the service.
  EXPECT_FALSE(v["header"]["local_task_id"].asString().empty());
  EXPECT_TRUE(policy()->CheckAction("SendDataToVadAsleep"));
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(MixKwsCommandsTest, TimeoutOfAnUtteranceAfterAWakeRestartsTheSpotter) {
  WakeUp();
  // Puts the dialog into recognition, so the timeout meets a running request and not the wait for
  // one.
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 200, convsdk::kSpeechKwsAwake);
  h_.audio().Clear();
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT, 0, 14400000, 0, 1), 0);
  EXPECT_EQ(Speech(), convsdk::kSpeechSilent);
  // The spotter has been off since the wake, so it is started again here as well, although the
  // timeout comes by the general command.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart", "StartKws"}));
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kVoiceTimeout, 1));
  const convjson::Value v = Json(h_.events().OfType(ConvEvent::kVoiceTimeout)[0].response);
  // The general command reports the stage as kws_asleep, while the awake command in the test above
  // reports kws_awake.
  EXPECT_EQ(v["payload"]["output"]["stage"].asString(), "kws_asleep");
}

TEST_F(MixKwsCommandsTest, TimeoutWhileAsleepLeavesTheRunningSpotterAlone) {
  struct Case {
    int speech;
    int expected;
  };
  // In both states the spotter is already running, so the detector alone is restarted and the
  // speech state stays as it was.
  for (const Case c : {Case{convsdk::kSpeechSilent, convsdk::kSpeechSilent},
                       Case{convsdk::kSpeechKwsAsleep, convsdk::kSpeechKwsAsleep}}) {
    policy()->conv_speech_state.store(c.speech);
    h_.audio().Clear();
    h_.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT, 0, 2000, 0, 1);
    EXPECT_EQ(Speech(), c.expected);
    EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart"}));
    EXPECT_EQ(Session(), convsdk::kStateConversationStarted);
  }
}

TEST_F(MixKwsCommandsTest, TimeoutWhileStoppingChangesNothing) {
  // Both timeout commands have to respect a stop in progress. The states are stored anew in each
  // round, so the second command does not depend on the first.
  for (int what :
       {convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT, convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE}) {
    policy()->conv_speech_state.store(convsdk::kSpeechKwsAwake);
    policy()->conv_session_state.store(convsdk::kStateConversationStopping);
    h_.audio().Clear();
    EXPECT_EQ(h_.Command(what, 0, 5000, 0, 1), 0);
    EXPECT_EQ(Speech(), convsdk::kSpeechKwsAwake);
    EXPECT_EQ(Session(), convsdk::kStateConversationStopping);
    EXPECT_TRUE(h_.audio().Calls().empty());
  }
  // The second half puts the session back to started and raises only the stopping flag, which
  // shows that the flag is enough by itself to hold the timeout back.
  policy()->conv_session_state.store(convsdk::kStateConversationStarted);
  policy()->stopping_flag.store(true);
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 5000, 0, 1);
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAwake);
  // Covers all three timeouts of this test, since the event recorder was not cleared in between.
  EXPECT_TRUE(h_.events().OfType(ConvEvent::kVoiceTimeout).empty());
}

// The user speaks while an answer is running. With the player stopped, or in monologue mode, the
// speech is sent straight away. With the player still playing, the policy first asks the service
// for the floor and stops the detector, and no speech is sent yet.
TEST_F(MixKwsCommandsTest, BargeInDuringAnAnswer) {
  struct Case {
    const char* name;
    int player;  // 2 playing, 3 stopped
    bool monologue;
    bool human_speech;  // else RequestToSpeak "Speak" and the detector stopped
  };
  const Case cases[] = {
      {"player stopped", 3, false, true},
      {"player playing", 2, false, false},
      {"monologue", 2, true, true},
  };
  for (const auto& c : cases) {
    // One policy serves all the cases, so the recorders and every field a case depends on are set
    // afresh.
    h_.protocol().ClearCalls();
    h_.audio().Clear();
    policy()->conv_speech_state.store(convsdk::kSpeechRecognition);
    policy()->conv_dialog_state.store(convsdk::kConvDialogResponding);
    policy()->target_dialog_state.store(convsdk::kConvDialogListening);
    policy()->conv_session_state.store(convsdk::kStateDataOutputStarted);
    policy()->player_state.store(c.player);
    policy()->monologue_mode.store(c.monologue);
    // The first case leaves this flag true, and the second expects it to be false.
    policy()->qsp_sending_flag.store(false);
    EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, 0, 300), 0)
        << c.name;
    EXPECT_EQ(Session(), convsdk::kStateSentenceBegin) << c.name;
    // The state before the barge-in is kept, so it remains known that an answer was under way.
    EXPECT_EQ(policy()->previous_session_state.load(), convsdk::kStateDataOutputStarted) << c.name;
    EXPECT_EQ(Speech(), convsdk::kSpeechRecognition) << c.name;
    EXPECT_TRUE(policy()->vad_started.load()) << c.name;
    EXPECT_EQ(HumanSpeechSent(), c.human_speech ? 1 : 0) << c.name;
    // Sending is switched on together with the human speech command, so the flag and the command
    // count must agree in every case.
    EXPECT_EQ(policy()->qsp_sending_flag.load(), c.human_speech) << c.name;
    const auto asks = h_.protocol().CallsNamed("protocol.SendHumanRequestToSpeak");
    if (c.human_speech) {
      EXPECT_TRUE(asks.empty()) << c.name;
      EXPECT_EQ(h_.audio().Count("StopVad"), 0) << c.name;
    } else {
      // Exactly one request is made, and stopping the detector goes with it.
      ASSERT_EQ(asks.size(), 1u) << c.name;
      EXPECT_EQ(asks[0].text, "Speak");
      EXPECT_EQ(h_.audio().Count("StopVad"), 1) << c.name;
    }
  }
}

// This command stops the spotter without ending the keyword stage, so the speech state stays
// asleep and no detector restart is recorded.
TEST_F(MixKwsCommandsTest, ProactiveEndStopsTheSpotterOnly) {
  policy()->conv_speech_state.store(convsdk::kSpeechKwsAsleep);
  EXPECT_EQ(h_.Command(convsdk::MSG_POLICY_CMD_KWS_PROACTIVE_END), 0);
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"StopKws"}));
  EXPECT_EQ(Speech(), convsdk::kSpeechKwsAsleep);
  // The voice end that follows puts the dialog to sleep with the spotter running again.
  h_.audio().Clear();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP);
  // In the plain voice end test the same command gives VadRestart alone. StartKws is added here
  // because the spotter was stopped beforehand.
  EXPECT_EQ(h_.audio().Names(), std::vector<std::string>({"VadRestart", "StartKws"}));
}

TEST_F(MixKwsCommandsTest, UnassignedIdsAndVoiceStartEndOfOtherModesChangeNothing) {
  // Recognition is used because it differs from the silent start state, so an unwanted reset would
  // show.
  policy()->conv_speech_state.store(convsdk::kSpeechRecognition);
  for (int what : {5, 8, 9, 18, 19, 20, 31, -1}) {
    // The arguments look like a valid voice range, and still the ids are accepted with 0 and have
    // no effect.
    EXPECT_EQ(h_.Command(what, 100, 200), 0) << what;
    EXPECT_EQ(Speech(), convsdk::kSpeechRecognition) << what;
    EXPECT_EQ(Session(), convsdk::kStateConversationStarted) << what;
  }
  EXPECT_TRUE(h_.audio().Calls().empty());
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST(MixKwsIndependentMode, HoldOnUntilTheHostContinues) {
  MixKwsPolicyHarness::Options options;
  // In independent mode the keyword end sets a hold, which keeps the awake route closed although
  // the dialog has woken.
  options.extra_config = R"("key_words_spotting_attributes":{"independent_kws_mode":true})";
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  auto policy = h.policy();
  policy->conv_session_state.store(convsdk::kStateConversationStarted);
  policy->conv_dialog_state.store(convsdk::kConvDialogListening);
  h.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
  h.Command(convsdk::MSG_POLICY_CMD_KWS_END);
  EXPECT_TRUE(policy->kws_hold_on_.load());
  EXPECT_FALSE(policy->CheckAction("SendDataToKwsAwake"));
  // The continue command lifts the hold, and the route opens without another keyword.
  EXPECT_EQ(h.Command(convsdk::MSG_POLICY_CMD_CONTINUE_ACTION), 0);
  EXPECT_FALSE(policy->kws_hold_on_.load());
  EXPECT_TRUE(policy->CheckAction("SendDataToKwsAwake"));
}

TEST(MixKwsNoCallback, StatesMoveWithoutEvents) {
  MixKwsPolicyHarness::Options options;
  // No host callback is registered, so there are no events to wait for and only the states can be
  // checked.
  options.event_callback = false;
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  auto policy = h.policy();
  policy->conv_session_state.store(convsdk::kStateConversationStarted);
  policy->conv_dialog_state.store(convsdk::kConvDialogListening);
  h.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
  EXPECT_EQ(policy->conv_speech_state.load(), convsdk::kSpeechKwsAsleep);
  // The keyword report exists only to make an event, and without a receiver it must still succeed.
  EXPECT_EQ(h.KeywordCommand(convsdk::MSG_POLICY_CMD_KWS_SPOTTED, "hi", "main_keyword"), 0);
  h.Command(convsdk::MSG_POLICY_CMD_KWS_END);
  EXPECT_EQ(policy->conv_speech_state.load(), convsdk::kSpeechKwsAwake);
  h.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 5000, 0, 1);
  // The full round from asleep to awake and back to silent works without anyone listening.
  EXPECT_EQ(policy->conv_speech_state.load(), convsdk::kSpeechSilent);
  EXPECT_EQ(policy->conv_session_state.load(), convsdk::kStateConversationStarted);
}

// With ws_version 2 the local events have another layout: the header carries a namespace and a
// name, and the values lie directly in the payload without the output level used in the tests
// above.
TEST(MixKwsOtherVersion, KeywordEventsInTheNamespaceShape) {
  MixKwsPolicyHarness::Options options;
  options.ws_version = 2;
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.KeywordCommand(convsdk::MSG_POLICY_CMD_KWS_SPOTTED, "hello", "main_keyword");
  h.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 5000, 0, 1);
  // Both events are waited for by type, so the test does not depend on the order in which they
  // arrive.
  ASSERT_TRUE(h.events().WaitForType(ConvEvent::kVoiceTimeout, 1));
  ASSERT_TRUE(h.events().WaitForType(ConvEvent::kKeywordSpotted, 1));
  convjson::Value k;
  ASSERT_TRUE(
      convsdk::json::ParseObject(h.events().OfType(ConvEvent::kKeywordSpotted)[0].response, &k));
  EXPECT_EQ(k["header"]["namespace"].asString(), "VoiceChat");
  EXPECT_EQ(k["header"]["name"].asString(), "KeywordSpotted");
  EXPECT_EQ(k["payload"]["keyword_str"].asString(), "hello");
  convjson::Value t;
  ASSERT_TRUE(
      convsdk::json::ParseObject(h.events().OfType(ConvEvent::kVoiceTimeout)[0].response, &t));
  EXPECT_EQ(t["header"]["name"].asString(), "VoiceTimeout");
  // The stage keeps the same value as in the other layout. Only its place in the message differs.
  EXPECT_EQ(t["payload"]["stage"].asString(), "kws_awake");
}

}  // namespace
