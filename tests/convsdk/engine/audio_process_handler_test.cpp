#include "convsdk/engine/audio_process_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/aec_aligner.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/utils/handler_thread.h"
#include "frontend_dsp/aec_frontend_aligner.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using convsdk::AudioEngine;
using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;

constexpr auto kWait = std::chrono::seconds(10);

const char* const kNoComponents =
    R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
    R"("enable_external_vad_module":true})";

std::string Members(const std::string& extra) { return std::string(kNoComponents) + "," + extra; }

struct BlockLayout {
  size_t blocks = 0;
  uint32_t block_bytes = 0;
};

// Blocks of a resident ring, and the size of each (all alike): the largest write that fits
// in one block is the block size. Leaves the ring empty.
BlockLayout Layout(convsdk::BlockRingBuffer& ring) {
  BlockLayout layout;
  layout.blocks = ring.GetBlockInfo().size();
  const std::vector<uint8_t> bytes(1u << 20, 0);
  uint32_t low = 1, high = 1u << 20;
  while (low < high) {
    const uint32_t mid = (low + high + 1) / 2;
    ring.BlockRingbufferReset();
    ring.BlockRingbufferWrite(bytes.data(), mid, 0);
    size_t used = 0;
    for (const auto& block : ring.GetBlockInfo()) used += block.first > 0 ? 1 : 0;
    if (used == 1) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  ring.BlockRingbufferReset();
  layout.block_bytes = low;
  return layout;
}

struct RingCase {
  int in, out;
  uint32_t mic_block;
  uint32_t ref_block;
};

// The reference rings hold n x out / in bytes rounded up to 32 even blocks, in 64 bits.
TEST(AudioProcessHandlerTest, RingSizesFollowTheRates) {
  const RingCase cases[] = {
      {16000, 48000, 16000, 48000},  // the defaults: 1536000 bytes in 32 blocks of 48000
      {16000, 44100, 16000, 44100},
      {16000, 16000, 16000, 16000},
      {16000, 8000, 16000, 8000},  // below the upstream rate: never an empty ring
      {8000, 48000, 16000, 96000},
      {44100, 48000, 16000, 17416},  // 557280 rounded up to 32 even blocks
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out));
    AudioPathScope scope;
    AudioPathEngine e(Members(
        R"("upstream":{"audio_format":"pcm","sample_rate":)" + std::to_string(c.in) +
        R"(},"downstream":{"audio_format":"pcm","sample_rate":)" + std::to_string(c.out) + "}"));
    ASSERT_EQ(0, e.Initialize());
    ASSERT_EQ(c.in, e.config().GetQspConfig().GetSampleRate());
    ASSERT_EQ(c.out, e.config().GetQspConfig().GetOutSampleRate());
    auto handler = e.handler();
    for (convsdk::BlockRingBuffer* ring :
         {&handler->mic_transfer_ringbuffer_, &handler->mic_ring_buffer_}) {
      const BlockLayout layout = Layout(*ring);
      EXPECT_EQ(32u, layout.blocks);
      EXPECT_EQ(c.mic_block, layout.block_bytes);
    }
    for (convsdk::BlockRingBuffer* ring :
         {&handler->ref_transfer_ringbuffer_, &handler->ref_ring_buffer_}) {
      const BlockLayout layout = Layout(*ring);
      EXPECT_EQ(32u, layout.blocks);
      EXPECT_EQ(c.ref_block, layout.block_bytes);
    }
    EXPECT_EQ(0, handler->GetInitResult());
  }
}

TEST(AudioProcessHandlerTest, RingsThatCannotBeMadeFailTheInit) {
  AudioPathScope scope;
  ConvLogCollector logs;
  // 512000 x 48000 / 1 bytes of reference ring cannot exist.
  AudioPathEngine e(Members(R"("upstream":{"audio_format":"pcm","sample_rate":1})"));
  EXPECT_EQ(-53, e.Initialize());
  EXPECT_TRUE(logs.Contains("init ref transfer ringbuffer failed"));
  EXPECT_TRUE(logs.Contains("audio rings are not initialised (-53)."));
}

// An audio engine that records the frames the audio process thread feeds it.
class FrameRecorder : public AudioEngine {
 public:
  struct Frame {
    int mic_len = 0;
    int ref_len = 0;
    int type = 0;
    std::string mic;
  };
  explicit FrameRecorder(convsdk::ConvEngine* engine) : AudioEngine(engine) {}
  int Initialize(const convsdk::ConvEngineListener&) override { return 0; }
  int UpdateAudioData(const uint8_t* mic, int mic_len, uint64_t, const uint8_t*, int ref_len,
                      uint64_t, EngineWorkType type) override {
    std::lock_guard<std::mutex> lock(mutex);
    Frame f;
    f.mic_len = mic_len;
    f.ref_len = ref_len;
    f.type = type;
    if (mic != nullptr) f.mic.assign(reinterpret_cast<const char*>(mic), mic_len);
    frames.push_back(f);
    return fail_after >= 0 && static_cast<int>(frames.size()) > fail_after ? 142 : 0;
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<Frame> frames;  // guarded by mutex
  int fail_after = -1;        // frames accepted before failing (-1: never); set before use
};

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    convsdk::test_hooks::SetAudioEngineFactoryForTest(
        [this](convsdk::ConvEngine* engine) -> std::shared_ptr<AudioEngine> {
          recorder_ = std::make_shared<FrameRecorder>(engine);
          return recorder_;
        });
    e_.reset(
        new AudioPathEngine(Members(R"("upstream":{"audio_format":"pcm","sample_rate":16000})")));
    ASSERT_EQ(0, e_->Initialize());
  }
  void TearDown() override { e_.reset(); }

  AudioPathScope scope_;
  ConvLogCollector logs_;
  std::shared_ptr<FrameRecorder> recorder_;
  std::unique_ptr<AudioPathEngine> e_;
};

TEST_F(FrameLoopTest, PushesAreCutIntoFramesWithTheirReferenceShare) {
  // 1 s of reference at 48 kHz first, then 1000 bytes of microphone audio.
  const std::string ref = testing_support::MakePcm(48000, 7, 3);
  ASSERT_EQ(0, e_->engine().UpdateRefData(ref.data(), static_cast<int>(ref.size()), 0));
  auto handler = e_->handler();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (handler->ref_transfer_ringbuffer_.BlockRingbufferGetFilledLocked() > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  scope_.script->SetGate("UpdateDataOnlyAec", true);
  const std::string mic = testing_support::MakePcm(500, 1, 1);
  ASSERT_EQ(0, e_->engine().UpdateAudioData(mic.data(), 1000, 0));
  while (recorder_->Frames().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto frames = recorder_->Frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(640, frames[0].mic_len);
  EXPECT_EQ(360, frames[1].mic_len);  // the drain's last frame may be short
  EXPECT_EQ(mic, frames[0].mic + frames[1].mic);
  // Each frame takes at most four times the reference of one frame (3840 bytes).
  EXPECT_EQ(3840, frames[0].ref_len);
  EXPECT_EQ(3840, frames[1].ref_len);
  EXPECT_EQ(AudioEngine::kWorkOnlyAec, frames[0].type);
  EXPECT_EQ(96000 - 2 * 3840, handler->ref_ring_buffer_.BlockRingbufferGetFilledLocked());
}

TEST_F(FrameLoopTest, WorkTypeFollowsTheGatesInOrder) {
  struct Case {
    const char* open;
    int type;
  };
  const Case cases[] = {{"", AudioEngine::kWorkNone},
                        {"UpdateDataAecVad", AudioEngine::kWorkAecVad},
                        {"UpdateDataOnlyAec", AudioEngine::kWorkOnlyAec},
                        {"UpdateDataOnlyVad", AudioEngine::kWorkOnlyVad}};
  const std::string mic = testing_support::MakePcm(320);
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    if (*c.open != '\0') scope_.script->SetGate(c.open, true);
    ASSERT_EQ(0, e_->engine().UpdateAudioData(mic.data(), 640, 0));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (recorder_->Frames().size() <= seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto frames = recorder_->Frames();
    ASSERT_GT(frames.size(), seen);
    EXPECT_EQ(c.type, frames[seen].type);
    seen = frames.size();
  }
}

TEST_F(FrameLoopTest, AnAudioEngineFailureEndsTheCycleAndKeepsTheRest) {
  recorder_->fail_after = 1;
  const std::string mic = testing_support::MakePcm(960);  // three frames
  ASSERT_EQ(0, e_->engine().UpdateAudioData(mic.data(), 1920, 0));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!logs_.Contains("UpdateAudioData in audio_engine failed:142") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(logs_.Contains("UpdateAudioData in audio_engine failed:142"));
  EXPECT_EQ(2u, recorder_->Frames().size());
  EXPECT_EQ(640, e_->handler()->mic_ring_buffer_.BlockRingbufferGetFilledLocked());
}

// The engine's own echo-cancelling front end, with what the engine hands it recorded.
class RecordingFrontEnd : public AecAlignerBackend {
 public:
  struct Record {
    std::mutex mutex;
    std::string mic, ref;  // guarded by mutex
  };
  explicit RecordingFrontEnd(std::shared_ptr<Record> record)
      : real_(MakeAecFrontendAligner()), record_(std::move(record)) {}
  int Create(const aec_aligner_config& al, const fe_config& fe, AecAlignerIndexCallback vad_cb,
             AecAlignerIndexCallback asr_cb, AecAlignerIndexCallback vad_asr_cb,
             const std::string& in_dump_path, const std::string& out_dump_path,
             void* user) override {
    return real_->Create(al, fe, vad_cb, asr_cb, vad_asr_cb, in_dump_path, out_dump_path, user);
  }
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                  int ref_len) override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      if (mic != nullptr && mic_len > 0) record_->mic.append(mic, static_cast<size_t>(mic_len));
      if (ref != nullptr && ref_len > 0) record_->ref.append(ref, static_cast<size_t>(ref_len));
    }
    return real_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_len, ref_len);
  }
  size_t ReferenceRoom() override { return real_->ReferenceRoom(); }
  AecAlignerBuffer GetAudioForVADFromBuffer(int i) override {
    return real_->GetAudioForVADFromBuffer(i);
  }
  AecAlignerBuffer GetAudioForASRFromBuffer(int i) override {
    return real_->GetAudioForASRFromBuffer(i);
  }
  AecAlignerBuffer GetAudioForVadAndASRFromBuffer(int i) override {
    return real_->GetAudioForVadAndASRFromBuffer(i);
  }
  int AECAlignApplyScale(int scale) override { return real_->AECAlignApplyScale(scale); }
  void ExternalPlayerStart() override { real_->ExternalPlayerStart(); }
  void ExternalPlayerEnd() override { real_->ExternalPlayerEnd(); }
  void Reset() override { real_->Reset(); }
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out) override {
    real_->UpdateDebugSaveInAec(old_in, old_out, new_in, new_out);
  }

 private:
  std::unique_ptr<AecAlignerBackend> real_;
  std::shared_ptr<Record> record_;
};

// Reference pushed far ahead of the microphone (more than the echo canceller buffers: 1.5 s
// of reference at 16 kHz, 4.5 s at 48 kHz) reaches the canceller whole and in order as the
// microphone frames come: each frame takes only what the canceller has room for, and nothing
// is pushed out of its buffer. At 48 kHz the reference is resampled on the way in.
TEST(AudioProcessHandlerReferenceTest, ReferenceFarAheadOfTheMicrophoneReachesTheCancellerWhole) {
  testing_support::TempDir workspace;
  std::ifstream model(std::string(VERITALK_TEST_RESOURCES) + "/mindaes.bin", std::ios::binary);
  ASSERT_TRUE(model.is_open());
  std::ofstream(workspace.File("mindaes.bin"), std::ios::binary) << model.rdbuf();
  struct Case {
    int ref_rate;  // Hz
    int seconds;   // of reference pushed before the microphone, then as much microphone
  };
  for (const Case c : {Case{16000, 4}, Case{48000, 10}}) {
    SCOPED_TRACE(c.ref_rate);
    auto record = std::make_shared<RecordingFrontEnd::Record>();
    AecAlignerBackendFactory previous =
        SetAecAlignerBackendFactory([record]() -> std::unique_ptr<AecAlignerBackend> {
          return std::make_unique<RecordingFrontEnd>(record);
        });
    struct Restore {
      AecAlignerBackendFactory factory;
      ~Restore() { SetAecAlignerBackendFactory(std::move(factory)); }
    } restore{std::move(previous)};
    AudioPathScope scope;
    ConvLogCollector logs;
    AudioPathEngine e(R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                      R"("enable_external_vad_module":true},"workspace":")" +
                      workspace.path() + R"(","downstream":{"audio_format":"pcm","sample_rate":)" +
                      std::to_string(c.ref_rate) + "}");
    ASSERT_EQ(0, e.Initialize());
    ASSERT_TRUE(e.audio()->HasAec());

    const std::string ref = testing_support::MakePcm(c.seconds * c.ref_rate, 5, 7);
    ASSERT_EQ(0, e.engine().UpdateRefData(ref.data(), static_cast<int>(ref.size()), 0));
    auto handler = e.handler();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (handler->ref_transfer_ringbuffer_.BlockRingbufferGetFilledLocked() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // As much microphone audio at 16 kHz, 20 ms a push.
    const std::string mic = testing_support::MakePcm(c.seconds * 16000, 3, 1);
    for (size_t at = 0; at < mic.size(); at += 640) {
      ASSERT_EQ(0, e.engine().UpdateAudioData(mic.data() + at, 640, 0));
    }
    auto handed = [&] {
      std::lock_guard<std::mutex> lock(record->mutex);
      return record->mic.size() >= mic.size() && record->ref.size() >= ref.size();
    };
    while (!handed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard<std::mutex> lock(record->mutex);
      EXPECT_TRUE(mic == record->mic) << record->mic.size() << " of " << mic.size() << " bytes";
      EXPECT_TRUE(ref == record->ref) << record->ref.size() << " of " << ref.size() << " bytes";
    }
    EXPECT_EQ(0, logs.Count("write size is too large"));
  }
}

// Pass-through frames reach the routing after the audio engine has let go of its locks, so
// a routing step may call back into the audio engine.
TEST(AudioProcessHandlerLockTest, PassThroughRoutingRunsOutsideTheAudioEngineLocks) {
  AudioPathScope scope;
  AudioPathEngine e(Members(R"("upstream":{"audio_format":"pcm","sample_rate":16000})"));
  ASSERT_EQ(0, e.Initialize());
  auto audio = e.audio();
  std::mutex mutex;
  std::vector<bool> finished;       // guarded by mutex
  std::vector<std::thread> others;  // joined below, after the routing has returned
  scope.script->SetAskHook([&](const std::string& step) {
    if (step != "SendDataToOutside") return;
    // Another thread takes the audio engine's locks; it finishes only if nobody holds them.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread other([audio, done] { done->set_value(audio->AecReset(true)); });
    const bool in_time = result.wait_for(kWait) == std::future_status::ready;
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(in_time);
    others.push_back(std::move(other));
  });
  scope.script->SetGate("SendDataToOutside", true);
  const std::string frame = testing_support::MakePcm(320);
  ASSERT_EQ(0, audio->UpdateAudioData(reinterpret_cast<const uint8_t*>(frame.data()), 640, 0,
                                      nullptr, 0, 0, AudioEngine::kWorkNone));
  scope.script->SetAskHook(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  for (std::thread& t : others) t.join();
  ASSERT_EQ(1u, finished.size());
  EXPECT_TRUE(finished[0]);
}

}  // namespace

namespace {

// Holds its looper's thread until released, so later messages stay queued.
class BlockingHandler : public convsdk::EasyHandler {
 public:
  int HandleMessage(convsdk::EasyMessage&) override {
    entered.set_value();
    release_future.wait();
    return 0;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
};

}  // namespace

// A queued UPDATE_AUDIO that the policy removes must wake its poster with success at once,
// not leave it waiting out the whole timeout (which would report 63).
TEST(AudioProcessHandlerDiscardTest, RemovedUpdateWakesItsPosterWithSuccess) {
  auto thread = std::make_shared<convsdk::HandlerThread>("discard_test");
  ASSERT_EQ(thread->Start(thread), 0);
  std::shared_ptr<convsdk::EasyLooper> looper = thread->GetLooper();
  ASSERT_TRUE(looper);

  auto blocker = std::make_shared<BlockingHandler>();
  looper->SendMessage(blocker, convsdk::EasyMessage());
  blocker->entered.get_future().wait();

  auto handler = std::make_shared<convsdk::AudioProcessHandler>(nullptr);
  for (int what : {convsdk::MSG_AUDIO_CMD_UPDATE_AUDIO, convsdk::MSG_AUDIO_CMD_UPDATE_REF}) {
    // Long enough that a missed wake-up fails the result, not a timing bound.
    auto poster = std::async(std::launch::async, [&] {
      return handler->PostUpdateAndWait(looper, handler, what, convsdk::EasyMessage(), 120000);
    });
    // The poster has queued its message once RemoveMessages finds it.
    int removed = 0;
    while (removed == 0) {
      removed = looper->RemoveMessages(handler, -1);
      if (removed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(poster.get(), 0) << "message " << what;
  }
  blocker->release.set_value();
  thread->RequestExit();
  thread->Join();
}
