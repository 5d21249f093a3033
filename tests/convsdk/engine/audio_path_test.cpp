// The engine's audio path end to end: host pushes through ConvEngine::UpdateAudioData, the
// audio process thread frames them, the echo canceller adapter passes them through, the
// routing sends them upstream through the policy to a recording protocol.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/time_utils.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kChunk = 640;  // bytes per push: 20 ms at 16 kHz

std::string Members(const std::string& format) {
  return R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
         R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
         R"("enable_external_vad_module":true},"upstream":{"audio_format":")" +
         format + R"(","sample_rate":16000})";
}

// One second of speech-like 16 kHz audio.
std::string OneSecond() {
  return testing_support::SamplesToBytes(testing_support::MakeSpeechLike(16000, 16000, 7));
}

// Connects an engine whose gates are all open and whose session is speaking.
class AudioPathTest : public ::testing::Test {
 protected:
  void Start(const std::string& format, const std::string& more_members = "") {
    e_.reset(new AudioPathEngine(more_members + Members(format)));
    ASSERT_EQ(0, e_->FillResult());
    ASSERT_EQ(0, e_->Initialize());
    ASSERT_EQ(0, e_->Connect());
    scope_.script->OpenAll(true);
    auto policy = e_->policy();
    policy->conv_session_state.store(convsdk::kStateSentenceBegin);
    policy->qsp_sending_flag.store(true);
  }
  // Pushes in 20-ms chunks (or `size` bytes), each once the audio thread has taken the one
  // before: like a real-time host, never a burst (the transfer ring holds 32 pushes).
  void Push(const std::string& audio, size_t size = kChunk) {
    auto handler = e_->handler();
    for (size_t at = 0; at < audio.size(); at += size) {
      const std::string chunk = audio.substr(at, size);
      ASSERT_EQ(0, e_->engine().UpdateAudioData(chunk.data(), static_cast<int>(chunk.size()), 0));
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (handler->mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked() > 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  std::string AllSent() {
    std::string all;
    for (const auto& f : scope_.script->Frames()) all += f.bytes;
    return all;
  }
  // Holds the audio thread inside its next cycle, before it reads the transfer ring, so the
  // host's pushes pile up there: counted, not timed.
  void HoldAudioThread() {
    scope_.script->SetAskHook([this](const std::string& step) {
      if (step != "UpdateDataOnlyVad") return;  // the cycle's first question, before its read
      std::unique_lock<std::mutex> lock(hold_mutex_);
      if (!hold_) return;
      held_ = true;
      hold_cond_.notify_all();
      hold_cond_.wait(lock, [this] { return !hold_; });
    });
  }
  bool WaitAudioThreadHeld() {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    return hold_cond_.wait_for(lock, kWait, [this] { return held_; });
  }
  void ReleaseAudioThread() {
    {
      std::lock_guard<std::mutex> lock(hold_mutex_);
      hold_ = false;
    }
    hold_cond_.notify_all();
  }
  // A failed assertion must not leave the audio thread held while the engine is torn down.
  void TearDown() override {
    ReleaseAudioThread();
    e_.reset();
  }
  void CheckReleaseSendsHeldAudio(const std::string& format);
  void ExpectBadRecordIsDropped(const std::string& header, const char* line);

  AudioPathScope scope_;
  // Declared before the engine: its threads log until the engine is gone.
  ConvLogCollector logs_;
  std::unique_ptr<AudioPathEngine> e_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cond_;
  bool hold_ = true, held_ = false;  // guarded by hold_mutex_
};

TEST_F(AudioPathTest, PcmArrivesAsFramesEqualToTheInput) {
  Start("pcm");
  const std::string audio = OneSecond();
  Push(audio);
  ASSERT_TRUE(scope_.script->WaitFrameBytes(audio.size(), kWait));
  const auto frames = scope_.script->Frames();
  ASSERT_EQ(50u, frames.size());
  for (const auto& f : frames) EXPECT_EQ(640u, f.bytes.size());
  EXPECT_EQ(audio, AllSent());
}

// Decodes raw Opus packets (after `prefix` bytes each) and returns the samples.
int DecodeRaw(const std::vector<testing_support::AudioPathScript::Frame>& frames, size_t prefix) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  EXPECT_EQ(OPUS_OK, error);
  int samples = 0;
  std::vector<opus_int16> pcm(16000);
  for (const auto& f : frames) {
    if (f.bytes.size() <= prefix) {
      ADD_FAILURE() << "packet of " << f.bytes.size() << " bytes";
      continue;
    }
    const auto* packet = reinterpret_cast<const unsigned char*>(f.bytes.data()) + prefix;
    const int n = opus_decode(decoder, packet, static_cast<opus_int32>(f.bytes.size() - prefix),
                              pcm.data(), static_cast<int>(pcm.size()), 0);
    EXPECT_GT(n, 0);
    if (n > 0) samples += n;
  }
  opus_decoder_destroy(decoder);
  return samples;
}

TEST_F(AudioPathTest, RawOpusArrivesAsFiftyPackets) {
  Start("raw-opus");
  Push(OneSecond());
  ASSERT_TRUE(scope_.script->WaitFrames(50, kWait));
  const auto frames = scope_.script->Frames();
  ASSERT_EQ(50u, frames.size());
  EXPECT_EQ(16000, DecodeRaw(frames, 0));
}

TEST_F(AudioPathTest, OpuPacketsCarryTheirLengthByte) {
  Start("opu");
  Push(OneSecond());
  ASSERT_TRUE(scope_.script->WaitFrames(50, kWait));
  const auto frames = scope_.script->Frames();
  ASSERT_EQ(50u, frames.size());
  for (const auto& f : frames) {
    ASSERT_GE(f.bytes.size(), 2u);
    EXPECT_EQ((f.bytes.size() - 1) % 256, static_cast<unsigned char>(f.bytes[0]));
  }
  EXPECT_EQ(16000, DecodeRaw(frames, 1));
}

std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) out += "\n<exit " + std::to_string(status) + ">";
  return out;
}

TEST_F(AudioPathTest, OggOpusPagesDecodeToTheInputAndTheLead) {
  Start("opus");
  Push(OneSecond());
  // Ten 100-ms chunks go out as pages; wait until the last chunk's page has come.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  testing_support::TempDir dir;
  const std::string file = dir.File("up.opus");
  const std::string wav = dir.File("up.wav");
  double seconds = 0.0;
  std::string info;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(testing_support::WriteFile(file, AllSent()));
    const std::string decoded = RunTool("opusdec --quiet --rate 48000 " + file + " " + wav);
    const std::string bytes = testing_support::ReadFile(wav);
    // A 44-byte WAV header, then 48 kHz mono 16-bit samples.
    seconds = bytes.size() > 44 ? static_cast<double>(bytes.size() - 44) / 2 / 48000 : 0.0;
    if (seconds >= 1.08) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NEAR(1.1, seconds, 0.02);
  info = RunTool("opusinfo " + file);
  // opusinfo reads the pages cleanly; the stream is never finished by the send path, so the
  // missing end-of-stream mark is the one warning allowed (and the reason for its exit 1).
  EXPECT_NE(std::string::npos, info.find("Playback length")) << info;
  EXPECT_EQ(std::string::npos, info.find("ERROR")) << info;
  for (size_t at = info.find("WARNING"); at != std::string::npos;
       at = info.find("WARNING", at + 1)) {
    const std::string line = info.substr(at, info.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("EOS not set")) << line;
  }
}

// A record in the encoded-audio ring whose 9-byte header is not an "OggOpus" record (a bad
// tag, or a length of 0) cannot be framed: the ring is emptied and the encoder soft-restarted,
// nothing of the bad record goes upstream, and the audio after it starts a new Ogg stream.
void AudioPathTest::ExpectBadRecordIsDropped(const std::string& header, const char* line) {
  Start("opus");
  logs_.Clear();  // the start soft-restarts the encoder too
  const std::string bad = header + std::string(16, 'B');
  ASSERT_GT(e_->handler()->qsp_encoded_ring_buffer_.ringbufferWrite(
                reinterpret_cast<const uint8_t*>(bad.data()), static_cast<uint32_t>(bad.size()),
                false),
            0u);
  Push(OneSecond());
  ASSERT_TRUE(scope_.script->WaitFrames(1, kWait));
  EXPECT_EQ(1, logs_.Count(line));
  EXPECT_EQ(1, logs_.Count("Softrestart AudioEncoder ..."));
  const auto frames = scope_.script->Frames();
  for (const auto& f : frames) EXPECT_EQ(std::string::npos, f.bytes.find(std::string(16, 'B')));
  // The first page sent is the first of a new stream.
  EXPECT_EQ(0u, frames[0].bytes.find("OggS"));
  EXPECT_NE(std::string::npos, frames[0].bytes.find("OpusHead"));
}

TEST_F(AudioPathTest, EncodedRecordWithABadTagResetsTheRingAndRestartsTheEncoder) {
  ExpectBadRecordIsDropped(std::string("Garbage\x10\x00", 9),
                           "cannot get package size info of qsp_encoded_ring_buffer! "
                           "package_flag:false");
}

TEST_F(AudioPathTest, EncodedRecordOfLengthZeroResetsTheRingAndRestartsTheEncoder) {
  ExpectBadRecordIsDropped(std::string("OggOpus\x00\x00", 9),
                           "cannot get package size info of qsp_encoded_ring_buffer! "
                           "package_flag:true package_size:0");
}

TEST_F(AudioPathTest, SoundLevelsOnlyWhileListening) {
  Start("pcm");
  const std::string audio = OneSecond();
  int markers = 0;
  // Host events arrive on their own thread; a marker event shows the queue has drained.
  auto drain = [&]() {
    e_->policy()->AbsCallbackEventToUser(
        convsdk::ConvEvent(convsdk::ConvEvent::kConversationStarted), nullptr, 0);
    ASSERT_TRUE(e_->host.WaitType(convsdk::ConvEvent::kConversationStarted, ++markers, kWait));
  };
  e_->policy()->conv_dialog_state.store(convsdk::kConvDialogThinking);
  Push(audio.substr(0, 6400));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(6400, kWait));
  drain();
  EXPECT_EQ(0, e_->host.Count(convsdk::ConvEvent::kSoundLevel));

  e_->policy()->conv_dialog_state.store(convsdk::kConvDialogListening);
  Push(audio.substr(6400, 6400));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(12800, kWait));
  drain();
  const int listening = e_->host.Count(convsdk::ConvEvent::kSoundLevel);
  // One per transfer read: each paced push is one read.
  EXPECT_EQ(10, listening);
  for (const auto& event : e_->host.Events()) {
    if (event.type != convsdk::ConvEvent::kSoundLevel) continue;
    EXPECT_GT(event.level, 0);
    EXPECT_LT(event.db, 0.0f);
  }

  e_->policy()->conv_dialog_state.store(convsdk::kConvDialogResponding);
  Push(audio.substr(12800, 6400));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(19200, kWait));
  drain();
  EXPECT_EQ(listening, e_->host.Count(convsdk::ConvEvent::kSoundLevel));
}

TEST_F(AudioPathTest, NoSoundLevelsWhenTheHostTakesNone) {
  Start("pcm", R"("sound_level_events":false,)");
  e_->policy()->conv_dialog_state.store(convsdk::kConvDialogListening);
  const std::string audio = OneSecond();
  Push(audio.substr(0, 6400));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(6400, kWait));
  // A marker event behind the pushes: once it is delivered, any level would have been too.
  e_->policy()->AbsCallbackEventToUser(
      convsdk::ConvEvent(convsdk::ConvEvent::kConversationStarted), nullptr, 0);
  ASSERT_TRUE(e_->host.WaitType(convsdk::ConvEvent::kConversationStarted, 1, kWait));
  EXPECT_EQ(0, e_->host.Count(convsdk::ConvEvent::kSoundLevel));
  // The audio itself goes on as ever.
  EXPECT_EQ(audio.substr(0, 6400), AllSent());
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(AudioPathTest, SpeechStartHoldTimesOutThenSendsEverythingInOrder) {
  ConvLogCollector& logs = logs_;
  Start("pcm");
  auto policy = e_->policy();
  policy->human_speech_start_us.store(convsdk::TimeUtils::GetTimeMicrosecond());
  const std::string audio = OneSecond();
  Push(audio.substr(0, 3200));
  // Keep pushing until the hold gives up; each held frame waits, none is sent.
  size_t at = 3200;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!logs.Contains("Wait SpeechStarted timeout") &&
         std::chrono::steady_clock::now() < deadline && at < audio.size()) {
    Push(audio.substr(at, kChunk));
    at += kChunk;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(logs.Contains("Wait SpeechStarted timeout"));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(at, kWait));
  EXPECT_EQ(audio.substr(0, at), AllSent().substr(0, at));
  EXPECT_EQ(0, policy->human_speech_start_us.load());
  const auto lines = logs.Lines();
  const size_t held = IndexOf(lines, "Didnot get SpeechStarted");
  const size_t timeout = IndexOf(lines, "Wait SpeechStarted timeout");
  const size_t first_send = IndexOf(lines, "data to server, cost");
  EXPECT_LT(held, timeout);
  EXPECT_LT(timeout, first_send);
  EXPECT_EQ(lines.size(), IndexOf(lines, "Didnot get SpeechStarted", timeout));
}

TEST_F(AudioPathTest, SentenceBeginReleasesTheHoldAtOnce) {
  ConvLogCollector& logs = logs_;
  Start("pcm");
  auto policy = e_->policy();
  const std::string audio = OneSecond();
  // The hold lasts 200 ms from the stamp; a machine too slow to see it open tries again.
  bool held = false;
  size_t at = 0;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    const size_t sent_before = AllSent().size();
    const int held_before = logs.Count("Didnot get SpeechStarted");
    policy->human_speech_start_us.store(convsdk::TimeUtils::GetTimeMicrosecond());
    Push(audio.substr(at, kChunk));
    at += kChunk;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (logs.Count("Didnot get SpeechStarted") == held_before &&
           AllSent().size() == sent_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held = logs.Count("Didnot get SpeechStarted") > held_before && AllSent().size() == sent_before;
  }
  ASSERT_TRUE(held);
  const size_t sent_before = AllSent().size();
  const int timeouts_before = logs.Count("Wait SpeechStarted timeout");
  // What the policy does when the service reports the start of speech.
  policy->human_speech_start_us.store(0);
  Push(audio.substr(at, kChunk));
  at += kChunk;
  ASSERT_TRUE(scope_.script->WaitFrameBytes(at, kWait));
  EXPECT_EQ(audio.substr(0, at), AllSent());
  EXPECT_GE(AllSent().size(), sent_before + 2 * kChunk);  // the held audio and the new chunk
  EXPECT_EQ(timeouts_before, logs.Count("Wait SpeechStarted timeout"));
}

// Turn start: the service's SentenceBegin releases the hold through the policy's event
// pipeline, and the audio held back is written by that very call, in order, before the host's
// next push; the next push's audio follows it. One SendData per 20-ms push in both formats.
void AudioPathTest::CheckReleaseSendsHeldAudio(const std::string& format) {
  ConvLogCollector& logs = logs_;
  Start(format);
  auto policy = e_->policy();
  const std::string audio = OneSecond();
  constexpr size_t kHeld = 3;
  size_t at = 0;
  for (size_t i = 0; i < kHeld; ++i) {
    const int held_before = logs.Count("Didnot get SpeechStarted");
    // Stamped right before each push, so the 200-ms bound cannot run out under a slow build.
    policy->human_speech_start_us.store(convsdk::TimeUtils::GetTimeMicrosecond());
    Push(audio.substr(at, kChunk));
    at += kChunk;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (logs.Count("Didnot get SpeechStarted") == held_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(logs.Count("Didnot get SpeechStarted"), held_before);
  }
  ASSERT_TRUE(scope_.script->Frames().empty());

  policy->RunEventPipeline(convsdk::ConvEvent(convsdk::ConvEvent::kSentenceBegin));
  // By order of events: when the release returns, the held audio is already written, by the
  // releasing thread, and no push has come since.
  char me[32] = {0};
  pthread_getname_np(pthread_self(), me, sizeof(me));
  const auto released = scope_.script->Frames();
  ASSERT_EQ(released.size(), kHeld);
  for (const auto& f : released) EXPECT_EQ(f.thread, me);
  EXPECT_EQ(0, policy->human_speech_start_us.load());

  Push(audio.substr(at, kChunk));
  at += kChunk;
  ASSERT_TRUE(scope_.script->WaitFrames(kHeld + 1, kWait));
  const auto all = scope_.script->Frames();
  ASSERT_EQ(all.size(), kHeld + 1);
  EXPECT_NE(all.back().thread, me);
  if (format == "pcm") {
    EXPECT_EQ(audio.substr(0, at), AllSent());
  }
  EXPECT_EQ(0, logs.Count("Wait SpeechStarted timeout"));
  // A release with nothing held sends nothing more.
  policy->RunEventPipeline(convsdk::ConvEvent(convsdk::ConvEvent::kSentenceBegin));
  EXPECT_EQ(scope_.script->Frames().size(), all.size());
}

TEST_F(AudioPathTest, ReleaseOfTheHoldSendsHeldPcmBeforeTheNextPush) {
  CheckReleaseSendsHeldAudio("pcm");
}

TEST_F(AudioPathTest, ReleaseOfTheHoldSendsHeldPacketsBeforeTheNextPush) {
  CheckReleaseSendsHeldAudio("raw-opus");
}

TEST_F(AudioPathTest, SessionGateKeepsTheAudioQueued) {
  ConvLogCollector& logs = logs_;
  Start("pcm");
  auto policy = e_->policy();
  policy->conv_session_state.store(convsdk::kStateConversationStarted);
  const std::string audio = OneSecond();
  Push(audio.substr(0, 3200));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (logs.Count("Current session state is kStateConversationStarted, skip sending.") < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(scope_.script->Frames().empty());
  policy->monologue_mode.store(true);  // monologue sends whatever the session state
  Push(audio.substr(3200, kChunk));
  ASSERT_TRUE(scope_.script->WaitFrameBytes(3200 + kChunk, kWait));
  EXPECT_EQ(audio.substr(0, 3200 + kChunk), AllSent());
}

// Makes a push that finds the transfer ring full wait only `ms` for room.
void ShortenPushHold(int ms) {
  convsdk::test_hooks::EngineWaits waits = convsdk::test_hooks::GetEngineWaits();
  waits.push_hold_ms = ms;
  convsdk::test_hooks::SetEngineWaitsForTest(waits);
}

// A host pushing faster than the engine takes audio in (a burst, a file streamed faster than
// real time) is held, not cut: with the audio thread held inside its cycle (before it reads
// the ring) the pushes past the ring's 32 wait, and once the thread goes on every byte is
// sent, in order, and none is counted lost.
TEST_F(AudioPathTest, ABurstBeyondTheTransferRingIsHeldNotDropped) {
  Start("pcm");
  HoldAudioThread();
  constexpr int kPushes = 60;
  const std::string audio = testing_support::SamplesToBytes(
      testing_support::MakeSpeechLike(16000, kPushes * kChunk / 2, 11));
  ASSERT_EQ(0, e_->engine().UpdateAudioData(audio.data(), kChunk, 0));
  ASSERT_TRUE(WaitAudioThreadHeld());
  // Let go of the audio thread while the host is held in its pushes (or before: either way
  // nothing may be lost).
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ReleaseAudioThread();
  });
  for (int i = 1; i < kPushes; ++i) {
    EXPECT_EQ(0, e_->engine().UpdateAudioData(audio.data() + i * kChunk, kChunk, 0));
  }
  release.join();
  ASSERT_TRUE(scope_.script->WaitFrameBytes(audio.size(), kWait));
  scope_.script->SetAskHook(nullptr);
  EXPECT_EQ(0u, e_->engine().GetDroppedHostAudioBytes(false));
  EXPECT_EQ(0, logs_.Count('W', "transfer ring full")) << logs_.All();
  EXPECT_TRUE(AllSent() == audio) << "every push, whole and in order";
}

// An engine that takes nothing in for the whole hold loses the oldest pushes once the
// transfer ring's 32 are full, and says so: the counter and a warning account for every byte
// that the service never got, and what is sent is the newest audio, whole and in order. The
// audio thread is held inside its cycle (before it reads the ring) while the host pushes on:
// counted, not timed.
TEST_F(AudioPathTest, PushesTheEngineCannotTakeInAreCountedAndReported) {
  Start("pcm");
  ShortenPushHold(20);
  HoldAudioThread();
  constexpr int kPushes = 41, kRingPushes = 32;
  const std::string audio = OneSecond().substr(0, kPushes * kChunk);
  ASSERT_EQ(0, e_->engine().UpdateAudioData(audio.data(), kChunk, 0));
  ASSERT_TRUE(WaitAudioThreadHeld());
  for (int i = 1; i < kPushes; ++i) {
    ASSERT_EQ(0, e_->engine().UpdateAudioData(audio.data() + i * kChunk, kChunk, 0));
  }
  // The held cycle has not read its push yet: the ring holds the newest 32 of the 41.
  const size_t dropped = (kPushes - kRingPushes) * kChunk;
  EXPECT_EQ(dropped, e_->engine().GetDroppedHostAudioBytes(false));
  EXPECT_EQ(0u, e_->engine().GetDroppedHostAudioBytes(true));
  EXPECT_GE(logs_.Count('W', "mic transfer ring full"), 1) << logs_.All();
  ReleaseAudioThread();
  ASSERT_TRUE(scope_.script->WaitFrameBytes(audio.size() - dropped, kWait));
  scope_.script->SetAskHook(nullptr);
  const std::string sent = AllSent();
  EXPECT_EQ(audio.size(), sent.size() + dropped);
  EXPECT_TRUE(sent == audio.substr(dropped)) << "the newest pushes, in order";
}

// A host may push any number of bytes, odd ones too; the engine works on 16-bit samples.
// What it discards (the rings a new turn empties, the oldest pushes of a full transfer ring)
// must be whole samples: one odd byte lost turns every later sample of the dialog into noise
// (each made of one sample's high byte and the next one's low byte).
constexpr int kOddChunk = 641;

TEST_F(AudioPathTest, OddSizedPushesStayWholeSamplesAcrossANewTurn) {
  Start("pcm");
  const std::string audio = OneSecond();
  Push(audio.substr(0, kOddChunk), kOddChunk);  // one frame goes out, one byte is left
  ASSERT_TRUE(scope_.script->WaitFrameBytes(640, kWait));
  // The next Listening empties these rings (ResetRingsForListening).
  e_->handler()->asr_ring_buffer_.ringbufferReset();
  e_->handler()->mic_ring_buffer_.BlockRingbufferReset();
  e_->handler()->ref_ring_buffer_.BlockRingbufferReset();
  Push(audio.substr(kOddChunk, 9 * 640), kOddChunk);
  ASSERT_TRUE(scope_.script->WaitFrameBytes(10 * 640, kWait));
  const std::string after = AllSent().substr(640);
  const size_t at = audio.find(after);
  ASSERT_NE(std::string::npos, at) << "the audio after the new turn is the host's, in order";
  EXPECT_EQ(0u, at % 2) << "the audio after the new turn starts at byte " << at
                        << " of the host's, inside a sample";
}

// A new session is a new stream: a byte the last one left over must not start it.
TEST_F(AudioPathTest, AByteLeftByTheLastSessionDoesNotShiftTheNext) {
  Start("pcm");
  const std::string audio = OneSecond();
  Push(audio.substr(0, kOddChunk), kOddChunk);  // one frame goes out, one byte is left
  ASSERT_TRUE(scope_.script->WaitFrameBytes(640, kWait));
  ASSERT_EQ(0, e_->engine().Disconnect());
  ASSERT_EQ(0, e_->Connect());
  scope_.script->OpenAll(true);
  auto policy = e_->policy();
  policy->conv_session_state.store(convsdk::kStateSentenceBegin);
  policy->qsp_sending_flag.store(true);
  const std::string next = audio.substr(6400, 10 * 640);
  Push(next);
  ASSERT_TRUE(scope_.script->WaitFrameBytes(11 * 640, kWait));
  const std::string sent = AllSent().substr(640);
  EXPECT_TRUE(sent == next) << "the new session's audio starts at byte " << next.find(sent)
                            << " of what the host pushed";
}

TEST_F(AudioPathTest, OddSizedPushesLostToAFullRingLeaveWholeSamples) {
  Start("pcm");
  ShortenPushHold(20);
  HoldAudioThread();
  constexpr int kPushes = 41;
  const std::string audio = OneSecond().substr(0, kPushes * kOddChunk);
  ASSERT_EQ(0, e_->engine().UpdateAudioData(audio.data(), kOddChunk, 0));
  ASSERT_TRUE(WaitAudioThreadHeld());
  for (int i = 1; i < kPushes; ++i) {
    ASSERT_EQ(0, e_->engine().UpdateAudioData(audio.data() + i * kOddChunk, kOddChunk, 0));
  }
  const uint64_t dropped = e_->engine().GetDroppedHostAudioBytes(false);
  EXPECT_GT(dropped, 0u);
  ReleaseAudioThread();
  ASSERT_TRUE(scope_.script->WaitFrameBytes(32 * 640, kWait));
  scope_.script->SetAskHook(nullptr);
  const std::string sent = AllSent();
  const size_t at = audio.find(sent);
  ASSERT_NE(std::string::npos, at) << "the newest pushes, in order";
  EXPECT_EQ(dropped, at);
  EXPECT_EQ(0u, at % 2) << "the audio after the loss starts at byte " << at
                        << " of the host's, inside a sample";
}

// A push larger than the transfer ring holds (16 s at 16 kHz) could never be queued: it is
// refused with 53 and a warning, not answered 0 with nothing sent, and the audio pushed before
// and after it goes out as if it had not been made.
TEST_F(AudioPathTest, APushLargerThanTheTransferRingIsRefused) {
  Start("pcm");
  const int limit = 32 * 16000;
  const std::string audio = OneSecond();
  const std::string big(static_cast<size_t>(limit) + 2, 'B');
  Push(audio.substr(0, 3201), 3201);  // an odd byte is held across the refused push
  EXPECT_EQ(convsdk::kInvalidParameters,
            e_->engine().UpdateAudioData(big.data(), static_cast<int>(big.size()), 0));
  EXPECT_EQ(1, logs_.Count('W', "microphone push of 512002 bytes refused")) << logs_.All();
  EXPECT_EQ(0u, e_->engine().GetDroppedHostAudioBytes(false));
  Push(audio.substr(3201, 3199), 3199);
  ASSERT_TRUE(scope_.script->WaitFrameBytes(6400, kWait));
  EXPECT_TRUE(audio.substr(0, 6400) == AllSent()) << "the audio around the refused push, whole";
  // The largest push the ring holds is taken.
  EXPECT_EQ(0, e_->engine().UpdateAudioData(big.data(), limit, 0));
}

TEST_F(AudioPathTest, UserBinaryEventsCarryThePushedMonoAudio) {
  Start("pcm");
  ASSERT_EQ(1, e_->config().GetChannelSelect());  // internal echo cancelling off
  const std::string audio = OneSecond();
  Push(audio);
  ASSERT_TRUE(scope_.script->WaitEvents(50, kWait));
  std::string all;
  for (const auto& event : scope_.script->Events()) {
    EXPECT_EQ(convsdk::ConvEvent::kUserBinary, event.type);
    all += event.bytes;
  }
  EXPECT_EQ(audio, all);
  ASSERT_TRUE(e_->host.WaitType(convsdk::ConvEvent::kUserBinary, 50, kWait));
}

}  // namespace
