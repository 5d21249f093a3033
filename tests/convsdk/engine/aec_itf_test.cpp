/*
 * Exercises the Aec adapter, which takes microphone and reference audio and hands results to a
 * table of C callbacks. With cancelling disabled, the raw frame goes out on the calling thread in
 * the order asr, vad, both; with it enabled, the aligner's worker delivers each 10-ms frame in the
 * order both, vad, asr. The tests also cover how Create derives its configuration, how failures
 * are reported, how dump files are named and renamed, and how a re-create replaces a busy worker.
 * The callback tables point at Outputs objects, so those are declared before the adapter and
 * outlive it.
 */
#include "convsdk/engine/aec_itf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_doubles.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using convsdk::Aec;
using convsdk::AecCallbacks;
using convsdk::AecPassThroughFrame;
using testing_support::ConvLogCollector;
using testing_support::ScopedFakeAligner;
using testing_support::TempDir;

// Upper limit for waiting on the worker thread; reaching it fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Records every output the adapter hands on: which callback, bytes, channel count, thread.
struct Outputs {
  struct Call {
    std::string which;
    std::string data;
    int channels = 0;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  // The bytes are copied into a string because the pointer is only relied on during the callback.
  // The lock is needed since the aligner's worker may add a call while the test thread reads the
  // list.
  void Add(const char* which, const uint8_t* data, int len, int channels) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({which, std::string(reinterpret_cast<const char*>(data), len), channels,
                     std::this_thread::get_id()});
  }
  // Returns a copy made under the lock, so a test can walk through it while the worker goes on
  // adding calls.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

void OnAsr(const uint8_t* d, int n, int ch, void* u) {
  static_cast<Outputs*>(u)->Add("asr", d, n, ch);
}
void OnVad(const uint8_t* d, int n, int ch, void* u) {
  static_cast<Outputs*>(u)->Add("vad", d, n, ch);
}
void OnBoth(const uint8_t* d, int n, int ch, void* u) {
  static_cast<Outputs*>(u)->Add("both", d, n, ch);
}

// Fills in all three callbacks and passes the Outputs through the user pointer, which the
// callbacks cast back. The object must therefore outlive every adapter created with this table.
AecCallbacks Table(Outputs* outputs) {
  AecCallbacks table;
  table.asr_callback = &OnAsr;
  table.vad_callback = &OnVad;
  table.vad_asr_callback = &OnBoth;
  table.user = outputs;
  return table;
}

// Fixes the arguments most tests don't care about: 16 kHz microphone, 48 kHz reference, 10-ms
// frames and 200 ms of tolerated delay. What varies is whether cancelling is on, the callback
// table and the dump settings.
int CreateDefault(Aec* aec, bool enable, const AecCallbacks* table, bool save = false,
                  const std::string& id = "", const std::string& path = "") {
  return aec->Create("/ws", enable, 16000, 48000, 10, 200, table, save, id, path, "Avatar");
}

TEST(AecItfTest, PassThroughHandsTheRawFrameToAllThreeInOrder) {
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, &table));
  EXPECT_FALSE(aec.HasAligner());
  EXPECT_FALSE(aec.IsIntoAec());

  const std::string frame = testing_support::MakePcm(320);
  EXPECT_EQ(0, aec.UpdateAudio(frame.data(), nullptr, 5, 0, static_cast<int>(frame.size()), 0));
  const auto calls = outputs.Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("asr", calls[0].which);
  EXPECT_EQ("vad", calls[1].which);
  EXPECT_EQ("both", calls[2].which);
  for (const auto& call : calls) {
    EXPECT_EQ(frame, call.data);
    EXPECT_EQ(1, call.channels);  // the mono frame is never mistaken for two channels
    EXPECT_EQ(std::this_thread::get_id(), call.thread);
  }
}

// When the caller passes a frame object, UpdateAudio only fills it in and calls nothing. The three
// callbacks run inside Deliver, so the caller chooses the moment, for example after releasing a
// lock of its own.
TEST(AecItfTest, PassThroughDefersDeliveryToTheCaller) {
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, &table));
  const std::string frame = testing_support::MakePcm(160);
  AecPassThroughFrame deferred;
  EXPECT_EQ(0, aec.UpdateAudio(frame.data(), nullptr, 0, 0, static_cast<int>(frame.size()), 0,
                               &deferred));
  EXPECT_TRUE(outputs.Calls().empty());
  ASSERT_EQ(static_cast<int>(frame.size()), deferred.len);
  deferred.Deliver();
  EXPECT_EQ(3u, outputs.Calls().size());
}

TEST(AecItfTest, PassThroughIgnoresEmptyMicrophoneAndMissingTable) {
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, &table));
  const std::string ref(3840, '\x01');
  // Reference audio without microphone audio has nothing to pass through, so it is accepted with 0
  // and produces no callback.
  EXPECT_EQ(0, aec.UpdateAudio(nullptr, ref.data(), 0, 0, 0, static_cast<int>(ref.size())));
  // The length decides, not the pointer: two readable bytes with a length of 0 still count as no
  // audio.
  EXPECT_EQ(0, aec.UpdateAudio("ab", nullptr, 0, 0, 0, 0));
  EXPECT_TRUE(outputs.Calls().empty());

  // Without a callback table the frame has no receiver, and the call must still return 0 without
  // using a null table.
  Aec bare;
  ASSERT_EQ(0, CreateDefault(&bare, false, nullptr));
  EXPECT_EQ(0, bare.UpdateAudio("abcd", nullptr, 0, 0, 4, 0));
}

// A failed Create does not fall back to pass-through. The adapter was asked to cancel echo, so
// with no aligner it drops the audio rather than handing on raw frames, while its calls go on
// returning 0.
TEST(AecItfTest, EnabledWithoutFrontEndFailsAndKeepsNoAligner) {
  testing_support::ScopedNoFrontEnd no_front_end;
  ConvLogCollector logs;
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  EXPECT_EQ(kAecAlignerUnavailable, CreateDefault(&aec, true, &table));
  EXPECT_FALSE(aec.HasAligner());
  EXPECT_TRUE(logs.Contains("create aec engine failed:-1."));
  // Still usable: audio is dropped, not crashed on.
  const std::string frame = testing_support::MakePcm(160);
  EXPECT_EQ(0, aec.UpdateAudio(frame.data(), nullptr, 0, 0, 320, 0));
  EXPECT_EQ(0, aec.AecApplyScale(0));
  EXPECT_TRUE(outputs.Calls().empty());
}

TEST(AecItfTest, FrontEndFailureCodeIsReturned) {
  ScopedFakeAligner fake;
  // 7 is an arbitrary non-zero code; it must come back from Create unaltered, and the half-made
  // aligner must not be kept.
  fake.probe->create_result = 7;
  Aec aec;
  EXPECT_EQ(7, CreateDefault(&aec, true, nullptr));
  EXPECT_FALSE(aec.HasAligner());
}

struct RateCase {
  int mic_in, ref_in;
  int mic, ref, input_buffer_size;
};

// Rates of zero or below fall back to 16000 for the microphone and 48000 for the reference. The
// buffer size depends on the reference rate alone and holds 1.5 seconds of 16-bit mono: 48000
// gives (48000 + 24000) * 2 = 144000 bytes. An odd rate is made even for the size only, so 8001
// gives (8000 + 4000) * 2 = 24000 while the configured rate stays 8001.
TEST(AecItfTest, RatesAndBufferSizeFollowTheArguments) {
  const RateCase cases[] = {
      {0, -1, 16000, 48000, 144000},      {16000, 48000, 16000, 48000, 144000},
      {8000, 44100, 8000, 44100, 132300}, {16000, 16000, 16000, 16000, 48000},
      {16000, 8001, 16000, 8001, 24000},  // rounded down to even before adding half
  };
  for (const RateCase& c : cases) {
    ScopedFakeAligner fake;
    Aec aec;
    ASSERT_EQ(
        0, aec.Create("/w", true, c.mic_in, c.ref_in, 10, 200, nullptr, false, "", "", "Avatar"));
    const aec_aligner_config& al = aec.GetAlignerConfig();
    EXPECT_EQ(c.mic, al.mic_sample_rate) << c.mic_in;
    EXPECT_EQ(c.ref, al.ref_sample_rate) << c.ref_in;
    EXPECT_EQ(c.input_buffer_size, al.input_buffer_size) << c.ref_in;
    EXPECT_EQ(16, al.output_buffer_num);
    EXPECT_EQ(0, al.hardware_mic_delay_ms);
    std::lock_guard<std::mutex> lock(fake.probe->mutex);
    // The backend must see the same size, which shows that the aligner did not change it on the
    // way.
    EXPECT_EQ(c.input_buffer_size, fake.probe->last_al.input_buffer_size);
  }
}

// The model path is the workspace folder plus a fixed file name, and it must reach the backend as
// well as the adapter's own copy. The last argument of Create selects the fixed delay: "Avatar"
// sets alg_TDE_fixed to 50, and another name leaves it at 0.
TEST(AecItfTest, FrontEndConfigurationAndLogs) {
  ConvLogCollector logs;
  ScopedFakeAligner fake;
  Aec avatar;
  ASSERT_EQ(0, avatar.Create("/work/space", true, 16000, 48000, 20, 200, nullptr, false, "", "",
                             "Avatar"));
  EXPECT_STREQ("/work/space/mindaes.bin", avatar.GetFeConfig().aes_model_file);
  EXPECT_STREQ("aes_asr", avatar.GetFeConfig().asr_src);
  {
    std::lock_guard<std::mutex> lock(fake.probe->mutex);
    EXPECT_EQ("/work/space/mindaes.bin", fake.probe->last_fe.aes_model_file);
  }
  EXPECT_EQ(50, avatar.GetFeConfig().alg_TDE_fixed);
  EXPECT_EQ(FE_ALG_TYPE_PIPELINE, avatar.GetFeConfig().alg_type);
  EXPECT_EQ(20, avatar.GetAlignerConfig().callback_frame_ms);
  EXPECT_EQ(200, avatar.GetAlignerConfig().tolerate_delay_ms);
  EXPECT_TRUE(avatar.GetAlignerConfig().enable_aec);
  EXPECT_TRUE(logs.Contains("SDK VERSION INFO:"));
  EXPECT_TRUE(logs.Contains("aes_model_file=/work/space/mindaes.bin"));
  EXPECT_TRUE(
      logs.Contains("mic_sample_rate=16000 ref_sample_rate=48000 callback_frame_ms=20 "
                    "tolerate_delay_ms=200 enable_aec=true"));

  Aec other;
  ASSERT_EQ(0, other.Create("/w", true, 16000, 48000, 10, 200, nullptr, false, "", "", "Other"));
  EXPECT_EQ(0, other.GetFeConfig().alg_TDE_fixed);  // the library's default: no fixed delay
}

// 480 samples are 960 bytes, which the worker cuts into three frames of 320 bytes. The fake front
// end halves the samples of its voice-detection output, so that the two outputs can be told apart.
// In the two-channel output the voice-detection sample comes first and the recognition sample
// second.
TEST(AecItfTest, ProcessedFramesComeBackOnTheWorkerInOrder) {
  ScopedFakeAligner fake;
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, true, &table));
  ASSERT_TRUE(aec.HasAligner());
  const std::string audio = testing_support::MakePcm(480, 100, 7);  // three 10-ms frames
  EXPECT_EQ(0, aec.UpdateAudio(audio.data(), nullptr, 0, 0, static_cast<int>(audio.size()), 0));
  ASSERT_TRUE(fake.probe->WaitFrames(3, kWait));

  const auto calls = outputs.Calls();
  // Three callbacks for each of three frames. Reading the list right after the wait relies on a
  // frame being counted only once its callbacks have returned.
  ASSERT_EQ(9u, calls.size());
  for (int f = 0; f < 3; ++f) {
    const std::string frame = audio.substr(static_cast<size_t>(f) * 320, 320);
    const std::string vad = testing_support::HalveSamples(frame);
    const auto& both = calls[3 * f];
    const auto& v = calls[3 * f + 1];
    const auto& a = calls[3 * f + 2];
    EXPECT_EQ("both", both.which);
    EXPECT_EQ(2, both.channels);
    EXPECT_EQ(testing_support::Interleave(vad, frame), both.data);
    EXPECT_EQ("vad", v.which);
    EXPECT_EQ(1, v.channels);
    EXPECT_EQ(vad, v.data);
    EXPECT_EQ("asr", a.which);
    EXPECT_EQ(frame, a.data);
    EXPECT_NE(std::this_thread::get_id(), a.thread);
  }
}

TEST(AecItfTest, NullEntriesOfTheTableAreSkipped) {
  ScopedFakeAligner fake;
  Outputs outputs;
  AecCallbacks table;
  table.vad_asr_callback = &OnBoth;  // the RTC chain installs only this one
  table.user = &outputs;
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, true, &table));
  const std::string audio = testing_support::MakePcm(320);
  aec.UpdateAudio(audio.data(), nullptr, 0, 0, static_cast<int>(audio.size()), 0);
  ASSERT_TRUE(fake.probe->WaitFrames(2, kWait));
  const auto calls = outputs.Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("both", calls[0].which);
  EXPECT_EQ("both", calls[1].which);
}

// The adapter turns a scale of zero or below into 1000 before calling the aligner, which would
// refuse zero with -2; 250 passes unchanged. Both resets reach the backend, and Reset(false) does
// not take the adapter out of cancelling, as the final check shows.
TEST(AecItfTest, PlayerResetAndScalePassThrough) {
  ConvLogCollector logs;
  ScopedFakeAligner fake;
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, true, nullptr));
  aec.PlayerStart();
  aec.PlayerStop();
  EXPECT_EQ(0, aec.AecApplyScale(0));
  EXPECT_EQ(0, aec.AecApplyScale(-3));
  EXPECT_EQ(0, aec.AecApplyScale(250));
  aec.Reset(true);
  aec.Reset(false);
  const auto entries = fake.probe->journal.Entries();
  const std::vector<std::string> expected = {"Create",     "PlayerStart", "PlayerEnd", "Scale:1000",
                                             "Scale:1000", "Scale:250",   "Reset",     "Reset"};
  EXPECT_EQ(expected, entries);
  EXPECT_TRUE(logs.Contains("aec get message of player starting!"));
  EXPECT_TRUE(logs.Contains("aec get message of player ending!"));
  EXPECT_TRUE(logs.Contains("aec reset, into_aec:true/true!"));
  EXPECT_TRUE(logs.Contains("aec reset, into_aec:false/true!"));
  EXPECT_TRUE(aec.IsIntoAec());
}

TEST(AecItfTest, ScaleIsNeutralInPassThrough) {
  ScopedFakeAligner fake;
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, nullptr));
  EXPECT_EQ(0, aec.AecApplyScale(0));
  aec.Reset(true);
  EXPECT_FALSE(aec.IsIntoAec());  // reset keeps pass-through when cancelling is disabled
  // No backend was ever made, so the 0 returned for the scale came from the adapter itself.
  EXPECT_EQ(0, fake.probe->backends_made.load());
}

// Dumps opened with an empty id get names ending in an underscore, and the first id that arrives
// renames them. Audio written before and after the rename ends up in the same file: two reference
// blocks and three microphone blocks under sess-1. A later id must not split the recording, so
// nothing appears under sess-2.
TEST(AecItfTest, DumpsAreRenamedOnceWhenTheSessionIdArrives) {
  TempDir dir;
  ScopedFakeAligner fake;
  const std::string mic = testing_support::MakePcm(160);
  const std::string ref = testing_support::MakePcm(480, 5, 3);
  {
    Aec aec;
    ASSERT_EQ(0, CreateDefault(&aec, true, nullptr, true, "", dir.path()));
    {
      std::lock_guard<std::mutex> lock(fake.probe->mutex);
      EXPECT_EQ(dir.path() + "/aec_in_.pcm", fake.probe->in_dump);
      EXPECT_EQ(dir.path() + "/aec_out_.pcm", fake.probe->out_dump);
    }
    aec.UpdateAudio(mic.data(), ref.data(), 0, 0, static_cast<int>(mic.size()),
                    static_cast<int>(ref.size()));
    aec.UpdateSessionIdForDebug("sess-1");
    EXPECT_FALSE(testing_support::ReadFile(dir.File("ref_in_aec_.pcm")).size() > 0);
    aec.UpdateAudio(mic.data(), ref.data(), 0, 0, static_cast<int>(mic.size()),
                    static_cast<int>(ref.size()));
    aec.UpdateSessionIdForDebug("sess-2");  // renames nothing, only remembers the id
    aec.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0);
  }  // closing the adapter flushes its dumps

  EXPECT_EQ(ref + ref, testing_support::ReadFile(dir.File("ref_in_aec_sess-1.pcm")));
  EXPECT_EQ(mic + mic + mic, testing_support::ReadFile(dir.File("mic_in_aec_sess-1.pcm")));
  EXPECT_TRUE(testing_support::ReadFile(dir.File("mic_in_aec_sess-2.pcm")).empty());
  EXPECT_EQ(1, fake.probe->journal.Count("DebugSave:" + dir.path() + "/aec_in_.pcm>" + dir.path() +
                                         "/aec_in_sess-1.pcm|" + dir.path() + "/aec_out_.pcm>" +
                                         dir.path() + "/aec_out_sess-1.pcm"));
  // Counting by the prefix alone catches a rename to any name, so a total of one proves that the
  // second id sent none to the backend.
  EXPECT_EQ(1, fake.probe->journal.Count("DebugSave:"));
}

// The id becomes part of a file name, so each slash in it is replaced by an underscore: "../a/b"
// turns into ".._a_b", which can't climb out of the folder. Dumps are written here with cancelling
// disabled, so they don't depend on the aligner.
TEST(AecItfTest, DumpNamesNeverLeaveTheSaveFolder) {
  TempDir dir;
  const std::string mic = testing_support::MakePcm(160);
  {
    Aec aec;
    ASSERT_EQ(0, CreateDefault(&aec, false, nullptr, true, "../a/b", dir.path()));
    aec.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0);
  }
  EXPECT_EQ(mic, testing_support::ReadFile(dir.File("mic_in_aec_.._a_b.pcm")));
}

TEST(AecItfTest, DumpsWithoutSavingOrIdStayUntouched) {
  TempDir dir;
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, nullptr, false, "", dir.path()));
  aec.UpdateSessionIdForDebug("x");
  const std::string mic = testing_support::MakePcm(160);
  aec.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0);
  EXPECT_TRUE(testing_support::ReadFile(dir.File("mic_in_aec_.pcm")).empty());
  EXPECT_TRUE(testing_support::ReadFile(dir.File("mic_in_aec_x.pcm")).empty());
}

// Create still returns 0 when neither dump file can be opened, and the frame still reaches all
// three callbacks. Recording is a debugging aid and must not stop the audio.
TEST(AecItfTest, UnwritableDumpFolderOnlyWarns) {
  ConvLogCollector logs;
  Outputs outputs;
  AecCallbacks table = Table(&outputs);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, false, &table, true, "d", "/nonexistent/dir"));
  EXPECT_TRUE(logs.Contains("for recording reference data failed in aec."));
  EXPECT_TRUE(logs.Contains("for recording mic data failed in aec."));
  const std::string mic = testing_support::MakePcm(160);
  aec.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0);
  EXPECT_EQ(3u, outputs.Calls().size());
}

// The worker is joined before a re-create changes what its callbacks read.
TEST(AecItfTest, RecreateUnderLoadIsClean) {
  // The fake, both Outputs and both tables are declared before the adapter, so they are destroyed
  // after it and its worker never calls into a dead object.
  ScopedFakeAligner fake;
  // At 200 microseconds a frame, the 100 queued frames take at least 20 ms, so the re-create
  // normally finds the worker still busy.
  fake.probe->per_frame_delay_us = 200;
  Outputs first;
  Outputs second;
  AecCallbacks table_a = Table(&first);
  AecCallbacks table_b = Table(&second);
  Aec aec;
  ASSERT_EQ(0, CreateDefault(&aec, true, &table_a));
  const std::string audio = testing_support::MakePcm(16000);  // 100 frames queued
  for (int round = 0; round < 20; ++round) {
    aec.UpdateAudio(audio.data(), nullptr, 0, 0, static_cast<int>(audio.size()), 0);
    std::this_thread::yield();
    // The first Create used table_a, so starting with table_b on even rounds makes each re-create
    // switch the table the callbacks read.
    ASSERT_EQ(0, CreateDefault(&aec, true, round % 2 == 0 ? &table_b : &table_a));
    EXPECT_EQ(1, fake.probe->live_workers.load());
  }
  aec.UpdateAudio(audio.data(), nullptr, 0, 0, 320, 0);
  const int before = fake.probe->FramesProcessed();
  ASSERT_TRUE(fake.probe->WaitFrames(before + 1, kWait));
}

}  // namespace
