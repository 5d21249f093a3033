// The event pipeline of the duplex and tap-to-talk policies: what the host receives, in
// which order, and what each event does to the dialog's flags and rings.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/audio_decoder.h"
#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/json_utils.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"
#include "support/talk_duplex_harness.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::TalkDuplexHarness;

// Each test runs twice, with GetParam() 0 for tap2talk and 1 for duplex. A test feeds service
// messages in through Emit (JSON text) or EmitEvent (a ready-made event), then compares three
// things: the events the host received, the policy's atomics and the fill of the handler's rings.
// Host events are waited for with WaitForType or Drain. Flags, counters and rings are often read
// straight after Emit with no wait, so those tests also depend on the pipeline having updated them
// by the time Emit returns.
class PipelineTest : public ::testing::TestWithParam<int> {
 protected:
  // extra is a run of JSON configuration members without outer braces, such as "downstream":{...},
  // handed to the harness as it stands. policy_ and handler_ are fetched only after Start has
  // succeeded.
  void Make(const std::string& extra = std::string()) {
    harness_.reset(new TalkDuplexHarness(GetParam(), extra));
    ASSERT_EQ(harness_->Start(), 0);
    policy_ = harness_->policy();
    handler_ = harness_->engine().GetAudioProcessHandler();
  }
  // The fixture's references to the policy and the handler go first, so they no longer keep those
  // objects alive when the harness is destroyed. A second call finds null pointers and does
  // nothing, which lets a test tear down early by itself.
  void TearDown() override {
    policy_.reset();
    handler_.reset();
    harness_.reset();
  }
  // Puts 3200 bytes into each of the four rings, so a later fill of 0 means the pipeline cleared
  // that ring and 3200 means it left it alone. The microphone ring is a block ring with its own
  // write and fill calls.
  void FillRings() {
    const std::vector<uint8_t> bytes(3200, 5);
    handler_->asr_ring_buffer_.ringbufferWrite(bytes.data(), 3200, false);
    handler_->qsp_ring_buffer_.ringbufferWrite(bytes.data(), 3200, false);
    handler_->qsp_encoded_ring_buffer_.ringbufferWrite(bytes.data(), 3200, false);
    handler_->mic_ring_buffer_.BlockRingbufferWrite(bytes.data(), 3200, 1);
  }

  // Declared first and therefore destroyed last, after the two shared pointers below, which
  // matches the order in TearDown.
  std::unique_ptr<TalkDuplexHarness> harness_;
  std::shared_ptr<convsdk::TalkDuplexPolicy> policy_;
  std::shared_ptr<convsdk::AudioProcessHandler> handler_;
};

TEST_P(PipelineTest, StartedIsPrecededByConnected) {
  Make();
  // The test emits no connected event of its own, and the checks use fixed positions, so nothing
  // may reach the host ahead of the connected event either.
  harness_->Emit(TalkDuplexHarness::Started());
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kConversationStarted, 1));
  const std::vector<int> types = harness_->EventTypes();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], ConvEvent::kConnectionConnected);
  EXPECT_EQ(types[1], ConvEvent::kConversationStarted);
}

TEST_P(PipelineTest, TerminatingFailureDisconnectsFirstAndEndsTheTurn) {
  Make();
  harness_->StartListening();
  FillRings();
  // The flags are set to the opposite of what is expected later, so the checks cannot pass on
  // default values.
  policy_->vad_started.store(true);
  policy_->qsp_sending_flag.store(true);
  policy_->should_send_human_speech.store(true);
  harness_->Emit(
      R"({"header":{"event":"task-failed","task_id":"task-1","error_code":44,)"
      R"("error_message":"no quota"},"payload":{"error_code":44,"error_message":"no quota",)"
      R"("terminate":true}})");
  // The event list is taken only after the failure has arrived, so the search below is sure to
  // find it.
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kConversationFailed, 1));
  std::vector<int> types = harness_->EventTypes();
  const auto failed = std::find(types.begin(), types.end(), ConvEvent::kConversationFailed);
  // Guards the step back on the next line: with the failure in first place there would be no
  // element before it to read.
  ASSERT_NE(failed, types.begin());
  EXPECT_EQ(*(failed - 1), ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(handler_->asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(handler_->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked(), 0);
  // Ending the turn means both halves: the rings lose their pending audio and the flags that would
  // keep speech flowing go down.
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());
  EXPECT_FALSE(policy_->should_send_human_speech.load());
}

// A state word the host does not know (or none at all) is no state: the event is dropped
// with one warning and the dialog stays where it is, instead of reaching the host as Idle.
TEST_P(PipelineTest, DialogStateWithoutAKnownWordIsIgnored) {
  // Made before the engine and kept until it is gone: its threads log meanwhile.
  testing_support::ConvLogCollector logs;
  Make();
  harness_->StartListening();
  // The events caused by StartListening must have been delivered before they are counted, or a
  // late one would look like a reaction to the invalid states below.
  ASSERT_TRUE(harness_->Drain());
  const size_t before = harness_->OfType(ConvEvent::kDialogStateChanged).size();
  // Limits the two log counts below to what the next two events write.
  logs.Clear();
  // The two invalid forms take different branches: an unknown word is quoted in its warning, while
  // an event with no state gets a warning of its own.
  harness_->Emit(TalkDuplexHarness::State("Dreaming"));
  harness_->Emit(TalkDuplexHarness::Event("DialogStateChanged"));
  ASSERT_TRUE(harness_->Drain());
  EXPECT_EQ(before, harness_->OfType(ConvEvent::kDialogStateChanged).size());
  EXPECT_EQ(convsdk::kConvDialogListening, policy_->conv_dialog_state.load());
  EXPECT_EQ(1, logs.Count("Get invalid dialog state Dreaming"));
  EXPECT_EQ(1, logs.Count("Cannot get dialog state when DialogStateChanged."));
  // A known word still moves the dialog.
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  ASSERT_TRUE(harness_->Drain());
  EXPECT_EQ(convsdk::kConvDialogThinking, policy_->conv_dialog_state.load());
  // The collector is a local variable and would be gone before gtest calls TearDown, so the engine
  // and its logging threads are ended here, while the collector still exists.
  TearDown();
}

// The first failure that ends the dialog is the only one the host hears of; what other
// sources report afterwards (a broken socket after the service's own failure) is dropped.
TEST_P(PipelineTest, OnlyTheFirstEndingFailureReachesTheHost) {
  Make();
  harness_->StartListening();
  const std::string failure =
      R"({"header":{"event":"task-failed","task_id":"task-1"},)"
      R"("payload":{"error_code":44,"error_message":"no quota","terminate":true}})";
  harness_->Emit(failure);
  // A failure built directly as an event, standing for one raised on this side of the connection
  // and not parsed from a service message.
  convsdk::ConvEvent broken("recv websocket frame failed socket may closed",
                            "recv websocket frame failed socket may closed", 51, true, "");
  harness_->EmitEvent(&broken);
  // The service's failure comes a second time, so three ending failures go in and one may come
  // out.
  harness_->Emit(failure);
  ASSERT_TRUE(harness_->Drain());
  const auto failures = harness_->OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(1u, failures.size());
  // Checks that the survivor is the service's failure and not the socket's, so the order of
  // arrival decides.
  EXPECT_NE(std::string::npos, failures[0].response.find("no quota")) << failures[0].response;
  EXPECT_TRUE(policy_->dialog_ended.load());
  // The right to report the end has already been taken by the first failure, so a further claim is
  // refused.
  EXPECT_FALSE(policy_->ClaimDialogFailure());
}

TEST_P(PipelineTest, FailureWhileStoppingLeavesRingsAndState) {
  Make();
  harness_->StartListening();
  FillRings();
  policy_->vad_started.store(true);
  // The state is stored directly, which puts the policy in the middle of a stop without running a
  // real one.
  policy_->conv_session_state.store(convsdk::kStateConversationStopping);
  harness_->Emit(
      R"({"header":{"event":"task-failed","task_id":"task-1"},"payload":{"error_code":44}})");
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kConversationFailed, 1));
  // The host still gets the failure, but the cleanup of the turn is skipped: the ring keeps its
  // 3200 bytes, the voice flag stays up and the session remains in stopping.
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200);
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateConversationStopping);
}

TEST_P(PipelineTest, SpeechEndedWhileStoppedIsDeliveredWithoutReset) {
  Make();
  harness_->StartListening();
  FillRings();
  // Set after StartListening, so the event meets a session that was running and has since stopped.
  policy_->conv_session_state.store(convsdk::kStateConversationStopped);
  harness_->Emit(TalkDuplexHarness::Event("SpeechEnded"));
  // The service's SpeechEnded reaches the host under the type kSentenceEnd. Delivery goes on in
  // the stopped state, and only the reset of the send ring is left out.
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kSentenceEnd, 1));
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200);
}

TEST_P(PipelineTest, PcmDownstreamReachesTheHostUnchanged) {
  Make(R"("downstream":{"audio_format":"pcm","sample_rate":16000})");
  harness_->StartListening();
  harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));
  const std::vector<unsigned char> pcm = {1, 2, 3, 4, 5, 6};
  // An event constructed from bytes is a binary one, the form in which answer audio enters the
  // pipeline.
  ConvEvent binary(pcm, "", "");
  harness_->EmitEvent(&binary);
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kBinary, 1));
  // With pcm configured there is nothing to decode, so the six bytes must come out identical and
  // in a single event.
  EXPECT_EQ(harness_->OfType(ConvEvent::kBinary)[0].data, pcm);
}

// A second decoder, outside the engine, is fed the same chunks in the same order. Its joined
// output is the reference for everything the host receives, so lost, doubled or reordered audio
// shows up as a difference, and so would undecoded Ogg bytes.
TEST_P(PipelineTest, OpusDownstreamReachesTheHostOnlyAsItsDecodedPcm) {
  Make(R"("downstream":{"audio_format":"opus","sample_rate":16000})");
  harness_->StartListening();
  harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));

  // One second of speech-like audio as the service would send it: Ogg pages.
  const std::vector<int16_t> speech = testing_support::MakeSpeechLike(16000, 16000, 7);
  const std::string speech_bytes = testing_support::SamplesToBytes(speech);
  convsdk::AudioEncoder encoder;
  int err = 0;
  ASSERT_EQ(encoder.TryCreateAudioEncoder("opus", 1, 16000, &err), 0);
  std::vector<std::vector<unsigned char>> chunks;
  // One second of 16-bit mono at 16 kHz is 32000 bytes, so this makes ten steps of 3200 bytes, or
  // 100 ms each.
  for (size_t pos = 0; pos + 3200 <= speech_bytes.size(); pos += 3200) {
    std::vector<unsigned char> out(16000);
    const int n =
        encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(speech_bytes.data()) + pos,
                              3200, out.data(), static_cast<int>(out.size()));
    ASSERT_GE(n, 0);
    // The encoder may take in a step and return 0 because no output is ready yet. Such a step
    // yields no chunk to send.
    if (n > 0) chunks.emplace_back(out.begin(), out.begin() + n);
  }
  // Several chunks are needed so that decoder state has to carry over from one binary event to the
  // next.
  ASSERT_GE(chunks.size(), 3u);

  convsdk::AudioDecoder reference;
  ASSERT_EQ(reference.TryCreateAudioDecoder("opus", 1, 16000, &err), 0);
  std::vector<uint8_t> expected;
  // The reference output gathers in expected across all chunks. How much a single chunk gives does
  // not matter, since only the joined result is compared.
  for (const auto& c : chunks) {
    (void)reference.AudioDecoding(c.data(), static_cast<int>(c.size()), &expected);
    ConvEvent binary(c, "", "");
    harness_->EmitEvent(&binary);
  }
  // An empty binary event reaches the host not at all.
  ConvEvent empty(std::vector<unsigned char>(), "", "");
  harness_->EmitEvent(&empty);
  // All decoded audio has to be delivered before it is collected, and the absence of an event for
  // the empty input can only be judged once the queue has run dry.
  ASSERT_TRUE(harness_->Drain());

  std::vector<uint8_t> got;
  for (const auto& e : harness_->OfType(ConvEvent::kBinary)) {
    // Holds for every delivered event: a chunk that decodes to nothing must not show up at the
    // host as an empty one.
    EXPECT_FALSE(e.data.empty());
    got.insert(got.end(), e.data.begin(), e.data.end());
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);
  // The counter measures decoded bytes, not the much smaller encoded ones that arrived.
  EXPECT_EQ(policy_->recv_round_pcm_bytes.load(), expected.size());
}

// Every Opus framing the engine has a decoder for reaches the host as PCM, not only "opus"
// and "opu": a host asking for "opu2" or "raw-opus" would otherwise get Opus packets as PCM.
TEST_P(PipelineTest, RawOpusFramingsAreDecodedToo) {
  // Each format gets a harness of its own, because the downstream format is part of the
  // configuration given at construction.
  for (const char* format : {"opu", "opu2", "raw-opus"}) {
    Make(std::string(R"("downstream":{"audio_format":")") + format + R"(","sample_rate":16000})");
    harness_->StartListening();
    harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));
    const std::string pcm = testing_support::SamplesToBytes(
        testing_support::MakeSpeechLike(16000, 16000 / 2, 11));
    convsdk::AudioEncoder encoder;
    convsdk::AudioDecoder reference;
    int err = 0;
    ASSERT_EQ(encoder.TryCreateAudioEncoder(format, 1, 16000, &err), 0) << format;
    ASSERT_EQ(reference.TryCreateAudioDecoder(format, 1, 16000, &err), 0) << format;
    std::vector<uint8_t> expected;
    // Half a second is 16000 bytes, and 640 bytes are 20 ms, so 25 packets are sent, one in each
    // binary event.
    for (size_t pos = 0; pos + 640 <= pcm.size(); pos += 640) {
      std::vector<unsigned char> packet(4000);
      const int n = encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data()) + pos,
                                          640, packet.data(), static_cast<int>(packet.size()));
      // Unlike the Ogg case above, each 20 ms frame must give a packet at once, so 0 counts as an
      // error here.
      ASSERT_GT(n, 0) << format;
      packet.resize(static_cast<size_t>(n));
      (void)reference.AudioDecoding(packet.data(), n, &expected);
      ConvEvent binary(packet, "", "");
      harness_->EmitEvent(&binary);
    }
    ASSERT_TRUE(harness_->Drain());
    std::vector<uint8_t> got;
    for (const auto& e : harness_->OfType(ConvEvent::kBinary)) {
      got.insert(got.end(), e.data.begin(), e.data.end());
    }
    // 25 packets of 640 decoded bytes make 16000 again, so no frame was dropped and none was
    // added.
    EXPECT_EQ(got.size(), pcm.size()) << format;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers element by element.
    EXPECT_TRUE(got == expected) << format;
    // The same order as in TearDown. Make replaces the harness, and the old policy and handler
    // should not outlive it into the next round.
    policy_.reset();
    handler_.reset();
    harness_.reset();
  }
}

// With audio saving on, the answer as received and as decoded lands in the debug folder.
TEST_P(PipelineTest, SavedAnswerAudioIsWhatArrivedAndWhatTheHostGot) {
  testing_support::TempDir debug;
  // The extra members are joined by hand: the raw string opens the debug_path value and the final
  // piece closes its quote.
  Make(R"("downstream":{"audio_format":"opu","sample_rate":16000},"save_wav":true,)"
       R"("debug_path":")" + debug.path() + "\"");
  harness_->StartListening();
  harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));
  // A fifth of a second is 3200 samples or 6400 bytes, which gives ten packets of 20 ms.
  const std::string pcm = testing_support::SamplesToBytes(
      testing_support::MakeSpeechLike(16000, 16000 / 5, 5));
  convsdk::AudioEncoder encoder;
  int err = 0;
  ASSERT_EQ(encoder.TryCreateAudioEncoder("opu", 1, 16000, &err), 0);
  // Sums the encoded packet sizes, which the dump of the received audio must match.
  size_t received = 0;
  for (size_t pos = 0; pos + 640 <= pcm.size(); pos += 640) {
    std::vector<unsigned char> packet(4000);
    const int n = encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data()) + pos, 640,
                                        packet.data(), static_cast<int>(packet.size()));
    ASSERT_GT(n, 0);
    packet.resize(static_cast<size_t>(n));
    received += packet.size();
    ConvEvent binary(packet, "", "");
    harness_->EmitEvent(&binary);
  }
  harness_->Emit(TalkDuplexHarness::Event("RespondingEnded"));  // closes the received dumps
  ASSERT_TRUE(harness_->Drain());
  std::vector<uint8_t> host_pcm;
  for (const auto& e : harness_->OfType(ConvEvent::kBinary)) {
    host_pcm.insert(host_pcm.end(), e.data.begin(), e.data.end());
  }
  std::string recv_file, decoded_file;
  // If the folder cannot be opened, both names stay empty and the assertions below report it.
  if (DIR* d = opendir(debug.path().c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the file name is left open.
      if (name.rfind("recv_", 0) == 0) recv_file = debug.File(name);
      if (name.rfind("decoded_ti_", 0) == 0) decoded_file = debug.File(name);
    }
    closedir(d);
  }
  ASSERT_FALSE(recv_file.empty());
  ASSERT_FALSE(decoded_file.empty());
  // The received dump has exactly as many bytes as the packets together, so nothing is written
  // around them.
  EXPECT_EQ(testing_support::ReadFile(recv_file).size(), received);
  const std::string decoded = testing_support::ReadFile(decoded_file);
  EXPECT_FALSE(host_pcm.empty());
  // The decoded dump equals the host's PCM byte for byte, so it holds bare samples with no WAV
  // header.
  EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.end()), host_pcm);
}

TEST_P(PipelineTest, FirstAudioOfAResponseStartsItsCounterOnce) {
  Make(R"("downstream":{"audio_format":"pcm","sample_rate":16000})");
  harness_->StartListening();
  // The flag is true before any audio of the answer has come. The first binary event is what turns
  // it false.
  EXPECT_TRUE(policy_->output_started.load());
  harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));
  // 99 is a marker. The first audio event brings it to 0, which shows the counter being restarted,
  // and the second leaves a fresh 99 alone. The four PCM bytes themselves are not added in either
  // case, as they pass through without decoding.
  policy_->recv_round_pcm_bytes.store(99);
  ConvEvent binary(std::vector<unsigned char>(4, 1), "", "");
  harness_->EmitEvent(&binary);
  EXPECT_FALSE(policy_->output_started.load());
  EXPECT_EQ(policy_->recv_round_pcm_bytes.load(), 0u);
  policy_->recv_round_pcm_bytes.store(99);
  harness_->EmitEvent(&binary);
  EXPECT_EQ(policy_->recv_round_pcm_bytes.load(), 99u);
}

TEST_P(PipelineTest, RequestAcceptedDuringAHostInterruptStaysAsItIs) {
  Make();
  harness_->StartListening();
  harness_->Emit(TalkDuplexHarness::State("Responding"));
  // Models an interruption begun by the host while the answer is still running.
  policy_->conv_session_state.store(convsdk::kStateConversationInterrupting);
  harness_->Emit(TalkDuplexHarness::Event("RequestAccepted"));
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kRequestAccepted, 1));
  // The acceptance must not be turned into the voice variant, and it must not release human
  // speech, since the interruption did not come from the user's voice.
  EXPECT_TRUE(harness_->OfType(ConvEvent::kVoiceRequestAccepted).empty());
  EXPECT_FALSE(policy_->should_send_human_speech.load());
}

// Walks through the payload variants of the service's Initialized message. When the host has not
// named the mode, "tap2talk" switches barge-in off and any other value given here, even the number
// 7, switches it on. When the host has named it, or the payload has no mode, the flag keeps its
// constructed value: false for tap2talk, true for duplex.
TEST_P(PipelineTest, ServiceModeSetsBargeInUnlessTheHostNamedTheMode) {
  struct Case {
    const char* mode_member;  // payload member, or "" for none
    bool host_named_mode;
    bool expected_tap;
    bool expected_duplex;
  };
  // The row with host_named_mode true and "duplex" shows the rule best: the tap2talk policy stays
  // at false although the service asks for duplex.
  const Case cases[] = {
      {R"("mode":"tap2talk")", false, false, false},
      {R"("mode":"duplex")", false, true, true},
      {R"("mode":"push2talk")", false, true, true},
      {R"("mode":7)", false, true, true},
      {R"("mode":"tap2talk")", true, false, true},
      {R"("mode":"duplex")", true, false, true},
      {"", false, false, true},  // no mode: the flag stays as constructed
  };
  for (const auto& c : cases) {
    harness_.reset(new TalkDuplexHarness(GetParam(), "", c.host_named_mode));
    ASSERT_EQ(harness_->Start(), 0);
    policy_ = harness_->policy();
    // Makes sure the harness option really reached the configuration, as the expectations below
    // depend on it.
    ASSERT_EQ(harness_->engine().GetConvConfig().GetModeSettingFlag(), c.host_named_mode);
    std::string payload;
    // With no mode the whole payload member is left out, so the message has only a header.
    if (c.mode_member[0] != '\0') payload = std::string("\"payload\":{") + c.mode_member + "}";
    const std::string json = std::string(R"({"header":{"name":"Initialized","task_id":"task-1"})") +
                             (payload.empty() ? "" : "," + payload) + "}";
    convsdk::ConvEvent initialized(json);
    // The type is set by hand, so the test does not depend on how the name in the header is mapped
    // to a type.
    initialized.SetMsgType(ConvEvent::kConversationInitialized);
    harness_->EmitEvent(&initialized);
    EXPECT_EQ(policy_->enable_voice_interrupt.load(),
              GetParam() == 0 ? c.expected_tap : c.expected_duplex)
        << json << " host named mode: " << c.host_named_mode;
    policy_.reset();
    harness_.reset();
  }
}

TEST_P(PipelineTest, ListeningClearsTheDetectorsRingsUnlessBargeInIsFullyOn) {
  Make();
  harness_->StartListening();
  // The dialog has to leave Listening first, because a repeated state is not treated as a change
  // and would clear nothing.
  harness_->Emit(TalkDuplexHarness::State("Responding"));
  FillRings();
  policy_->enable_voice_interrupt.store(true);
  // Barge-in counts as fully on only when both the current flag and the future one are true. Here
  // the future one is false, so the detector's rings are emptied on entering Listening.
  policy_->voice_interrupt_future.store(false);
  harness_->Emit(TalkDuplexHarness::State("Listening"));
  EXPECT_EQ(handler_->asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(handler_->mic_ring_buffer_.BlockRingbufferGetFilledLocked(), 0);
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200) << "not a detector ring";

  harness_->Emit(TalkDuplexHarness::State("Responding"));
  FillRings();
  // With both flags true the audio gathered during the answer is kept, since it may already hold
  // the start of the user's speech.
  policy_->voice_interrupt_future.store(true);
  harness_->Emit(TalkDuplexHarness::State("Listening"));
  EXPECT_EQ(handler_->asr_ring_buffer_.ringbufferGetFilledLocked(), 3200);
  EXPECT_EQ(handler_->mic_ring_buffer_.BlockRingbufferGetFilledLocked(), 3200);
}

TEST_P(PipelineTest, PendingBargeInSwitchWaitsForTheNextDialogStateChange) {
  Make();
  harness_->StartListening();
  harness_->calls().Clear();
  const bool initial = policy_->enable_voice_interrupt.load();
  // voice_interrupt_future holds the wanted value and voice_interrupt_pending marks that it has
  // yet to be applied. Using the opposite of the initial value makes the switch visible in both
  // modes.
  policy_->voice_interrupt_future.store(!initial);
  policy_->voice_interrupt_pending.store(true);
  harness_->Emit(TalkDuplexHarness::State("Listening"));  // no change of state
  EXPECT_EQ(policy_->enable_voice_interrupt.load(), initial);
  EXPECT_TRUE(policy_->voice_interrupt_pending.load());
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  // The real change of state applies the value, clears the pending mark and resets the echo
  // canceller exactly once.
  EXPECT_EQ(policy_->enable_voice_interrupt.load(), !initial);
  EXPECT_FALSE(policy_->voice_interrupt_pending.load());
  EXPECT_EQ(harness_->calls().Count("audio.AecReset"), 1);
}

TEST_P(PipelineTest, RepeatedDialogStateOnlyUpdatesTheInterruptionPolicy) {
  Make();
  harness_->StartListening();
  policy_->vad_started.store(true);
  harness_->calls().Clear();
  // The state is the one the dialog is already in, so only the policy field carries news. "Deny"
  // is stored as 2.
  harness_->Emit(TalkDuplexHarness::Event("DialogStateChanged", R"("state":"Listening")",
                                          R"("interruption_policy":"Deny")"));
  EXPECT_TRUE(policy_->vad_started.load());
  // No recorded call at all: neither the detector nor the service connection is touched by a
  // repeated state.
  EXPECT_TRUE(harness_->calls().All().empty());
  EXPECT_EQ(policy_->conv_dialog_state.load(), convsdk::kConvDialogListening);
  EXPECT_EQ(policy_->interruption_policy.load(), 2);
}

TEST_P(PipelineTest, ThinkingAndRespondingEndTheTurnUnlessMonologue) {
  Make();
  harness_->StartListening();
  policy_->vad_started.store(true);
  policy_->qsp_sending_flag.store(true);
  // In monologue mode the user's turn goes on while the service is thinking, so the voice flag
  // must survive the change.
  policy_->monologue_mode.store(true);
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  EXPECT_TRUE(policy_->vad_started.load());
  policy_->monologue_mode.store(false);
  // The same flags now go down, because monologue mode was switched off before this state arrived.
  harness_->Emit(TalkDuplexHarness::State("Responding"));
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());
  EXPECT_EQ(policy_->conv_dialog_state.load(), convsdk::kConvDialogResponding);
}

TEST_P(PipelineTest, EventsAboveTheKnownTypesAreNotDelivered) {
  Make();
  ConvEvent odd(ConvEvent::kConversationInvalid);
  // Replaces the type given to the constructor with a number that the checks treat as unknown.
  odd.SetMsgType(static_cast<ConvEvent::ConvEventType>(77));
  harness_->EmitEvent(&odd);
  // Without waiting for the queue to empty, the absence of the event would prove nothing.
  ASSERT_TRUE(harness_->Drain());
  for (int type : harness_->EventTypes()) EXPECT_NE(type, 77);
}

TEST_P(PipelineTest, NetworkStatusCarriesTheRoundsFiguresInDuplexOnly) {
  Make();
  harness_->StartListening();
  // A known figure, 20 ms of microphone audio, that can be recognised again in the event delivered
  // to the host.
  policy_->mic_round_bytes.store(640);
  // The payload already has an upstream member, and a plain string at that. Duplex replaces it
  // with an object holding its own figures, while tap2talk passes it on as "old".
  harness_->Emit(R"({"header":{"name":"NetworkStatus","task_id":"task-1"},)"
                 R"("payload":{"latency":5,"upstream":"old"}})");
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kNetworkStatus, 1));
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(harness_->OfType(ConvEvent::kNetworkStatus)[0].response,
                                         &root));
  const convjson::Value& payload = root["payload"];
  if (GetParam() == 1) {
    EXPECT_EQ(payload["upstream"]["mic_round_bytes"].asUInt64(), 640u);
    EXPECT_TRUE(payload["downstream"].isMember("recv_round_pcm_bytes"));
    EXPECT_EQ(payload["state"]["dialog_state"].asString(), "Listening");
  } else {
    EXPECT_EQ(payload["upstream"].asString(), "old");
    // In tap2talk nothing is added either, so the host sees only what the service sent.
    EXPECT_FALSE(payload.isMember("state"));
  }
}

// The parameter doubles as the mode number passed to the harness. The lambda turns it into a
// readable suffix, so a failing case ends in tap2talk or duplex and not in an index.
INSTANTIATE_TEST_SUITE_P(BothModes, PipelineTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "tap2talk" : "duplex");
                         });

}  // namespace
