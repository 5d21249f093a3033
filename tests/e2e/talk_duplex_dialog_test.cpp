// Whole dialogs through the engine API against the local dialog service over wss (protocol
// flavour 3): a tap-to-talk turn, a duplex turn with a barge-in, and synthesised answers in
// PCM and Ogg Opus. The host drives voice detection (internal echo cancelling off, external
// voice detection on), as the example host does; the service ends each turn after a fixed
// amount of audio, standing in for its own end-of-speech detection.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/audio_decoder.h"
#include "convsdk/utils/json_utils.h"
#include "host/dialog_host.h"
#include "support/codec_test_audio.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/e2e_dialog_host.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::E2eDialogHost;

constexpr auto kWait = std::chrono::seconds(60);
constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz
constexpr const char* kRecognised = "what time is it";
constexpr const char* kAnswer = "It is time for a test.";

enum { kIdle = 0, kListening = 1, kResponding = 2, kThinking = 3 };

std::string ConfigFor(const DialogService& service, const std::string& mode,
                      const std::string& downstream, int downstream_rate,
                      const std::string& log_level = "warning") {
  example::HostSettings s;
  s.url = service.Url();
  s.api_key = service.api_key();
  s.mode = mode;
  s.upstream_format = "pcm";
  s.downstream_format = downstream;
  s.downstream_rate_hz = downstream_rate;
  s.app_id = "e2e-app";
  s.workspace_id = "e2e-workspace";
  s.log_level = log_level;
  return example::BuildConnectConfig(s);
}

std::vector<std::string> FilesWithSuffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(dir + "/" + name);
      }
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string s = testing_support::ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Microphone audio: speech-like frames, and what of it the engine should send upstream once
// a turn is open (the pre-roll, then every frame pushed after the voice start), per turn.
class Microphone {
 public:
  Microphone() {
    const std::string bytes =
        testing_support::SamplesToBytes(testing_support::MakeSpeechLike(16000, 16000 * 30, 3));
    audio_.assign(bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> NextFrame() {
    if (pos_ + kFrameBytes > audio_.size()) pos_ = 0;
    std::vector<uint8_t> frame(audio_.begin() + pos_, audio_.begin() + pos_ + kFrameBytes);
    pos_ += kFrameBytes;
    if (recording_) turns_.back().insert(turns_.back().end(), frame.begin(), frame.end());
    return frame;
  }
  // A new turn's pre-roll: the next `frames` frames, the start of what goes upstream.
  std::vector<uint8_t> Preroll(size_t frames) {
    turns_.emplace_back();
    recording_ = true;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames; ++i) {
      const std::vector<uint8_t> f = NextFrame();
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  void StopRecording() { recording_ = false; }
  // What each turn may send, in order.
  const std::vector<std::vector<uint8_t>>& turns() const { return turns_; }

 private:
  std::vector<uint8_t> audio_;
  size_t pos_ = 0;
  bool recording_ = false;
  std::vector<std::vector<uint8_t>> turns_;
};

// True when `got` starts with `expected`'s first got.size() bytes.
bool IsPrefixOf(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
  return got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin());
}

// Pushes a frame every 10 ms (twice real time) until `done` holds; false at the deadline.
bool PushUntil(E2eDialogHost* host, Microphone* mic, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    EXPECT_EQ(host->Push(mic->NextFrame()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t CountStates(E2eDialogHost* host, int state) {
  const std::vector<int> s = host->DialogStates();
  return static_cast<size_t>(std::count(s.begin(), s.end(), state));
}

// The text of the content events of `type`.
std::vector<std::string> Texts(E2eDialogHost* host, int type) {
  std::vector<std::string> out;
  for (const auto& e : host->OfType(type)) {
    std::string text;
    bool finished = false;
    if (example::ReadContentText(e.response, &text, &finished)) out.push_back(text);
  }
  return out;
}

std::vector<std::string> CommandsWithoutHeartbeats(const DialogRecord& record) {
  std::vector<std::string> out;
  for (const auto& name : record.CommandNames()) {
    if (name != "HeartBeat") out.push_back(name);
  }
  return out;
}

DialogServiceOptions ServiceOptions(const testing_support::TempDir& upstream_dir,
                                    const std::string& script = std::string()) {
  DialogServiceOptions options;
  options.flavour = 3;
  options.tls = true;
  options.script = script;
  options.extra_args = {"--recognised", kRecognised, "--answer",     kAnswer,
                        "--turn-bytes", "16000",     "--upstream-dir", upstream_dir.path()};
  return options;
}

TEST(TalkDuplexDialog, TapToTalkTurnWithPcmAnswer) {
  testing_support::TempDir upstream_dir;
  DialogService service(ServiceOptions(upstream_dir));
  ASSERT_TRUE(service.Start());
  service.TrustCa();

  E2eDialogHost host;
  Microphone mic;
  // The host's standard output and the SDK's console (standard error), through the dialog.
  testing_support::StdoutCapture host_output;
  testing_support::StderrCapture console;
  ASSERT_EQ(host.Connect(ConfigFor(service, "tap2talk", "pcm", 16000, "debug")), 0);
  ASSERT_TRUE(host.WaitUntil([&] { return CountStates(&host, kListening) >= 1; }, kWait));

  // Audio before the turn goes nowhere.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(host.Push(mic.NextFrame()), 0);
  ASSERT_EQ(host.Begin(mic.Preroll(5)), 0);
  ASSERT_TRUE(PushUntil(&host, &mic, [&] { return !host.OfType(ConvEvent::kSentenceEnd).empty(); }));
  mic.StopRecording();
  ASSERT_TRUE(PushUntil(&host, &mic, [&] { return CountStates(&host, kListening) >= 2; }));
  ASSERT_EQ(host.Disconnect(), 0);
  const std::string console_text = console.Stop();
  const std::string host_output_text = host_output.Stop();

  // What the host saw.
  EXPECT_EQ(host.DialogStates(),
            (std::vector<int>{kListening, kThinking, kResponding, kListening}));
  const std::vector<int> types = host.Types();
  const auto connected = std::find(types.begin(), types.end(), ConvEvent::kConnectionConnected);
  const auto started = std::find(types.begin(), types.end(), ConvEvent::kConversationStarted);
  ASSERT_NE(connected, types.end());
  ASSERT_NE(started, types.end());
  EXPECT_LT(connected - types.begin(), started - types.begin());
  EXPECT_EQ(Texts(&host, ConvEvent::kSpeechContent), std::vector<std::string>{kRecognised});
  EXPECT_EQ(Texts(&host, ConvEvent::kRespondingContent), std::vector<std::string>{kAnswer});
  EXPECT_FALSE(host.OfType(ConvEvent::kDataOutputStarted).empty());
  EXPECT_FALSE(host.OfType(ConvEvent::kDataOutputCompleted).empty());

  // The answer: byte for byte what the service sent.
  const std::vector<std::string> pcm_files = FilesWithSuffix(service.dir() + "/audio", ".pcm");
  ASSERT_EQ(pcm_files.size(), 1u);
  const std::vector<uint8_t> sent = ReadBytes(pcm_files[0]);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(host.Audio() == sent) << "host " << host.Audio().size() << " bytes, service sent "
                                    << sent.size();

  // What the service received: one human speech in the turn, and the turn's audio from its
  // pre-roll on, nothing from before the turn.
  DialogRecord record;
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      service, [](const DialogRecord& r) { return r.CountCommands("Stop") == 1; }, kWait, &record));
  EXPECT_EQ(CommandsWithoutHeartbeats(record), (std::vector<std::string>{"Start", "SendSpeech", "Stop"}));
  const std::vector<uint8_t> upstream = ReadBytes(upstream_dir.File("upstream_1.bin"));
  EXPECT_GE(upstream.size(), 16000u);
  ASSERT_EQ(mic.turns().size(), 1u);
  EXPECT_TRUE(IsPrefixOf(upstream, mic.turns()[0]))
      << "the service received the turn's audio, in order, from its pre-roll";
  EXPECT_EQ(record.AudioBytes(), upstream.size());

  // The credential never reached a log line or the console in the clear.
  EXPECT_EQ(host.LogText().find(service.api_key()), std::string::npos);
  EXPECT_EQ(console_text.find(service.api_key()), std::string::npos);
  EXPECT_NE(console_text.find("Lumora::"), std::string::npos) << "the console was captured";
  // Standard output is the host's own: no SDK line reached it.
  EXPECT_EQ(host_output_text.find("Lumora::"), std::string::npos) << host_output_text.substr(0, 500);
}

TEST(TalkDuplexDialog, DuplexTurnWithBargeIn) {
  testing_support::TempDir upstream_dir;
  // The first answer plays until the user asks to speak: the service then accepts, ends the
  // answer and listens. Later turns are the default dialog's.
  const std::string turn_one = std::string(
      R"({"base":"default","rules":[{"on":"audio","bytes":16000,"times":1,"do":[)"
      R"({"send":"SpeechEnded"},{"send":"SpeechContent","text":")") + kRecognised +
      R"(","finished":true},{"send":"DialogStateChanged","state":"Thinking"},)"
      R"({"send":"DialogStateChanged","state":"Responding"},{"send":"RespondingStarted"},)"
      R"({"send":"RespondingContent","text":")" + kAnswer + R"(","finished":true},)"
      R"({"audio":{"text":")" + kAnswer + R"("}}]},)"
      R"({"on":"command","name":"RequestToSpeak","times":1,"do":[{"send":"RequestAccepted"},)"
      R"({"send":"RespondingEnded"},{"send":"DialogStateChanged","state":"Listening"}]}]})";
  DialogService service(ServiceOptions(upstream_dir, turn_one));
  ASSERT_TRUE(service.Start());
  service.TrustCa();

  E2eDialogHost host;
  Microphone mic;
  ASSERT_EQ(host.Connect(ConfigFor(service, "duplex", "pcm", 16000)), 0);
  ASSERT_TRUE(host.WaitUntil([&] { return CountStates(&host, kListening) >= 1; }, kWait));

  // Turn one.
  ASSERT_EQ(host.Begin(mic.Preroll(5)), 0);
  ASSERT_TRUE(PushUntil(&host, &mic, [&] { return !host.OfType(ConvEvent::kBinary).empty(); }));
  mic.StopRecording();
  ASSERT_EQ(host.DialogStates().back(), kResponding);

  // Barge-in: the user speaks while the answer plays.
  ASSERT_EQ(host.Begin(mic.Preroll(5)), 0);
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kVoiceRequestAccepted, 1, kWait));
  // The answer ends, Listening follows, the owed human speech goes out and the second turn
  // runs to its answer.
  ASSERT_TRUE(PushUntil(&host, &mic, [&] { return CountStates(&host, kListening) >= 3; }));
  mic.StopRecording();
  ASSERT_EQ(host.Disconnect(), 0);

  EXPECT_EQ(host.DialogStates(), (std::vector<int>{kListening, kThinking, kResponding, kListening,
                                                   kThinking, kResponding, kListening}));
  EXPECT_EQ(Texts(&host, ConvEvent::kSpeechContent),
            (std::vector<std::string>{kRecognised, kRecognised}));
  EXPECT_EQ(Texts(&host, ConvEvent::kRespondingContent),
            (std::vector<std::string>{kAnswer, kAnswer}));
  EXPECT_TRUE(host.OfType(ConvEvent::kRequestAccepted).empty()) << "shown as a voice request";

  // Both answers, byte for byte.
  const std::vector<std::string> pcm_files = FilesWithSuffix(service.dir() + "/audio", ".pcm");
  ASSERT_EQ(pcm_files.size(), 1u) << "one answer text, made once";
  std::vector<uint8_t> sent = ReadBytes(pcm_files[0]);
  const size_t one = sent.size();
  sent.insert(sent.end(), sent.begin(), sent.begin() + one);
  EXPECT_TRUE(host.Audio() == sent);

  DialogRecord record;
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      service, [](const DialogRecord& r) { return r.CountCommands("Stop") == 1; }, kWait, &record));
  EXPECT_EQ(CommandsWithoutHeartbeats(record),
            (std::vector<std::string>{"Start", "SendSpeech", "RequestToSpeak", "SendSpeech", "Stop"}));
  // The owed human speech went out only after the service announced Listening again.
  int listening_sent = 0;
  bool speech_after_second_listening = false;
  bool request_seen = false;
  for (const auto& e : record.entries()) {
    const std::string kind = e["kind"].asString();
    if (kind == "send_text" && e["name"].asString() == "DialogStateChanged" &&
        e["text"].asString().find("\"Listening\"") != std::string::npos) {
      ++listening_sent;
    }
    if (kind == "text" && DialogRecord::NameOf(e) == "RequestToSpeak") request_seen = true;
    if (kind == "text" && DialogRecord::NameOf(e) == "SendSpeech" && request_seen) {
      speech_after_second_listening = listening_sent >= 2;
    }
  }
  EXPECT_TRUE(speech_after_second_listening);
  // Every byte the service received belongs to one of the two turns, in order: the first
  // turn's audio came before the request to speak, the second's after it.
  size_t first_turn_bytes = 0;
  for (const auto& e : record.entries()) {
    if (e["kind"].asString() == "text" && DialogRecord::NameOf(e) == "RequestToSpeak") break;
    if (e["kind"].asString() == "binary") first_turn_bytes += e["size"].asUInt64();
  }
  const std::vector<uint8_t> upstream = ReadBytes(upstream_dir.File("upstream_1.bin"));
  ASSERT_EQ(mic.turns().size(), 2u);
  ASSERT_GE(upstream.size(), first_turn_bytes);
  EXPECT_GE(first_turn_bytes, 16000u);
  EXPECT_GE(upstream.size() - first_turn_bytes, 16000u);
  EXPECT_TRUE(IsPrefixOf(std::vector<uint8_t>(upstream.begin(), upstream.begin() + first_turn_bytes),
                         mic.turns()[0]));
  EXPECT_TRUE(IsPrefixOf(std::vector<uint8_t>(upstream.begin() + first_turn_bytes, upstream.end()),
                         mic.turns()[1]))
      << "the barge-in's pre-roll and audio, in order";
}

TEST(TalkDuplexDialog, OpusAnswerIsDecodedForTheHost) {
  testing_support::TempDir upstream_dir;
  DialogService service(ServiceOptions(upstream_dir));
  ASSERT_TRUE(service.Start());
  service.TrustCa();

  E2eDialogHost host;
  Microphone mic;
  ASSERT_EQ(host.Connect(ConfigFor(service, "duplex", "opus", 16000)), 0);
  ASSERT_TRUE(host.WaitUntil([&] { return CountStates(&host, kListening) >= 1; }, kWait));
  ASSERT_EQ(host.Begin(mic.Preroll(5)), 0);
  ASSERT_TRUE(PushUntil(&host, &mic, [&] { return CountStates(&host, kListening) >= 2; }));
  ASSERT_EQ(host.Disconnect(), 0);

  const std::vector<std::string> ogg_files = FilesWithSuffix(service.dir() + "/audio", ".opus");
  ASSERT_EQ(ogg_files.size(), 1u);
  const std::vector<uint8_t> ogg = ReadBytes(ogg_files[0]);

  // Our reader's decode of the whole stream in one slice.
  convsdk::AudioDecoder decoder;
  int err = 0;
  ASSERT_EQ(decoder.TryCreateAudioDecoder("opus", 1, 16000, &err), 0);
  std::vector<uint8_t> one_slice;
  ASSERT_GT(decoder.AudioDecoding(ogg.data(), static_cast<int>(ogg.size()), &one_slice), 0);
  const std::vector<uint8_t> got = host.Audio();
  EXPECT_TRUE(got == one_slice) << "host " << got.size() << " bytes, one-slice decode "
                                << one_slice.size();
  for (const auto& e : host.OfType(ConvEvent::kBinary)) EXPECT_FALSE(e.data.empty());

  // opusdec's reading of the same stream: as long to the sample, sample-aligned and equal
  // within the codec's tolerance (opusdec decodes at 48 kHz and resamples, the reader
  // decodes at 16 kHz: a fraction of a sample apart, which costs spoken answers with much
  // high-frequency energy most of the difference; measured 11 dB).
  testing_support::TempDir out;
  const std::string wav = out.File("opusdec.wav");
  std::string output;
  ASSERT_EQ(testing_support::RunCommand(
                "opusdec --quiet --rate 16000 '" + ogg_files[0] + "' '" + wav + "'", &output),
            0)
      << output;
  std::vector<int16_t> reference;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(wav, &reference, &rate, &channels));
  ASSERT_EQ(rate, 16000);
  ASSERT_EQ(channels, 1);
  const std::vector<int16_t> ours = testing_support::BytesToSamples(got.data(), got.size());
  ASSERT_EQ(ours.size(), reference.size());
  EXPECT_LT(std::fabs(testing_support::AlignmentOffset(ours, reference, 160)), 1.0);
  EXPECT_GT(testing_support::SnrDb(reference, ours), 6.0);
}

}  // namespace
