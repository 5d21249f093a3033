// The aligner and the echo canceller's worker: pairing and resampling (seen in the worker's
// input dump), result rings and callback order (against fe_process run directly), dumps and
// their renames, refusals at Create, the queue bound, and several workers at once.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend_dsp/aec_engine_handler.h"
#include "frontend_dsp/aec_frontend_aligner.h"
#include "tests/frontend_dsp/noise.h"
#include "tests/support/conv_log_collector.h"
#include "tests/support/temp_dir.h"

// The program links with --wrap=fe_process: the worker's calls come here, and a test can make
// the front end answer a frame short (a worker ended by a wrong size).
std::atomic<bool> g_fe_answers_short{false};

extern "C" int __real_fe_process(void* handle, const char* mic, const char* ref, int len, char* out,
                                 char* out2, int* out_len);
extern "C" int __wrap_fe_process(void* handle, const char* mic, const char* ref, int len, char* out,
                                 char* out2, int* out_len) {
  const int r = __real_fe_process(handle, mic, ref, len, out, out2, out_len);
  if (g_fe_answers_short.load() && out_len != nullptr && *out_len > 0) *out_len -= 2;
  return r;
}

namespace {

using testing_support::ConvLogCollector;
using testing_support::TempDir;

// What the worker handed back, per callback kind, in call order.
struct Recorder {
  AecFrontendAligner* aligner = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::string> order;  // "2", "V", "A"
  std::vector<std::string> vad, asr, both;
  std::vector<int> vad_slots;
  std::atomic<int> block_us{0};
  std::atomic<bool> hold{false};

  void Add(const char* kind, std::vector<std::string>* sink, AecAlignerBuffer b, int slot) {
    std::string data(b.first != nullptr ? b.first : "", static_cast<size_t>(b.second));
    delete[] b.first;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int us = block_us.load();
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(kind);
    sink->push_back(data);
    if (sink == &vad) vad_slots.push_back(slot);
    cond.notify_all();
  }
  bool WaitVad(size_t n, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return vad.size() >= n; });
  }
  size_t VadCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return vad.size();
  }
  static void OnVad(int i, void* u) {
    auto* r = static_cast<Recorder*>(u);
    r->Add("V", &r->vad, r->aligner->GetAudioForVADFromBuffer(i), i);
  }
  static void OnAsr(int i, void* u) {
    auto* r = static_cast<Recorder*>(u);
    r->Add("A", &r->asr, r->aligner->GetAudioForASRFromBuffer(i), i);
  }
  static void OnBoth(int i, void* u) {
    auto* r = static_cast<Recorder*>(u);
    r->Add("2", &r->both, r->aligner->GetAudioForVadAndASRFromBuffer(i), i);
  }
};

aec_aligner_config AlConfig(int ref_rate = 48000, int frame_ms = 10) {
  aec_aligner_config al{};
  al.mic_sample_rate = 16000;
  al.ref_sample_rate = ref_rate;
  al.hardware_mic_delay_ms = 0;
  al.input_buffer_size = 2 * ((ref_rate & ~1) + ref_rate / 2);
  al.output_buffer_num = 16;
  al.tolerate_delay_ms = 200;
  al.enable_aec = true;
  al.callback_frame_ms = frame_ms;
  return al;
}

// Every stage off and no fades: the engine's output is its ramped input.
fe_config Bare() {
  fe_config fe;
  fe_get_defaultParams(&fe);
  fe.alg_TDE_enable = 0;
  fe.alg_AEC_enable = 0;
  return fe;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<int16_t> Channel(const std::string& stereo, int ch) {
  std::vector<int16_t> out(stereo.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], stereo.data() + 4 * i + 2 * ch, 2);
  return out;
}

int AecWorkerThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "aec_worker" ? 1 : 0;
  }
  closedir(d);
  return n;
}

struct Rig {
  Recorder rec;
  AecFrontendAligner aligner;
  TempDir dir;
  std::string in_dump, out_dump;

  int Create(const aec_aligner_config& al, fe_config fe, bool dumps = true) {
    // Set once: a re-create runs while the previous worker's callbacks still read it.
    if (rec.aligner != &aligner) rec.aligner = &aligner;
    in_dump = dumps ? dir.File("aec_in_.pcm") : "";
    out_dump = dumps ? dir.File("aec_out_.pcm") : "";
    return aligner.Create(al, fe, &Recorder::OnVad, &Recorder::OnAsr, &Recorder::OnBoth, in_dump,
                          out_dump, &rec);
  }
  void Push(const std::vector<int16_t>& mic, const std::vector<int16_t>* ref) {
    aligner.UpdateAudio(reinterpret_cast<const char*>(mic.data()),
                        ref != nullptr ? reinterpret_cast<const char*>(ref->data()) : nullptr, 0, 0,
                        static_cast<int>(mic.size() * 2), ref != nullptr ? static_cast<int>(ref->size() * 2) : 0);
  }
  // Stops the worker (after it has caught up) and returns the input dump.
  std::string StopAndReadInput() {
    aligner.handler().Destroy();
    return ReadAll(in_dump);
  }
};

// ---- rings and buffers ----

TEST(AecRingsTest, ResultSlotsAreReusedAfterTheCount) {
  CircularResultBuffer ring;
  ring.Init(4, 16);
  char out[4];
  for (int i = 0; i < 16; ++i) {
    const char v[4] = {static_cast<char>(i), 0, 0, 0};
    EXPECT_EQ(i, ring.Push(v));
  }
  const char v[4] = {99, 1, 2, 3};
  EXPECT_EQ(0, ring.Push(v));
  ASSERT_TRUE(ring.Get(0, out));
  EXPECT_EQ(0, std::memcmp(out, v, 4));
  ASSERT_TRUE(ring.Get(15, out));
  EXPECT_EQ(15, out[0]);
  EXPECT_FALSE(ring.Get(16, out));
  EXPECT_FALSE(ring.Get(-1, out));
  CircularResultBuffer none;
  none.Init(4, 0);
  EXPECT_EQ(-1, none.Push(v));
}

TEST(AecRingsTest, AlignmentBufferKeepsTheNewestBytes) {
  ConvLogCollector logs;
  CircularBuffer b("mic_buffer");
  b.ResetCapacity(8);
  char out[16];
  EXPECT_FALSE(b.write("x", 0));
  EXPECT_TRUE(b.write("abcdef", 6));
  EXPECT_FALSE(b.readDataOfSize(out, 7));
  EXPECT_TRUE(b.readDataOfSize(out, 4));
  EXPECT_EQ("abcd", std::string(out, 4));
  EXPECT_TRUE(b.write("0123456789AB", 12));  // longer than the buffer
  EXPECT_EQ(8u, b.size());
  EXPECT_TRUE(b.readDataOfSize(out, 8));
  EXPECT_EQ("456789AB", std::string(out, 8));
  EXPECT_TRUE(logs.Contains("aec_input_buffer(mic_buffer) write size is too large!"));
  EXPECT_TRUE(b.write("abcdef", 6));
  EXPECT_TRUE(b.write("ghij", 4));  // overflow by 2: the oldest go
  EXPECT_TRUE(b.readDataOfSize(out, 8));
  EXPECT_EQ("cdefghij", std::string(out, 8));
}

// ---- Create refusals ----

TEST(AecAlignerWorkerTest, CreateRefusals) {
  const int before = AecWorkerThreads();
  {
    ConvLogCollector logs;
    Rig rig;
    fe_config fe = Bare();
    fe.aes_model_file = "/nonexistent/ws/mindaes.bin";
    EXPECT_EQ(-1, rig.Create(AlConfig(), fe));
    EXPECT_EQ(before, AecWorkerThreads());
    const std::string all = logs.All();
    const size_t named = all.find("/nonexistent/ws/mindaes.bin");
    const size_t failed = all.find("fe_init failed!");
    ASSERT_NE(std::string::npos, named) << all;
    ASSERT_NE(std::string::npos, failed) << all;
    EXPECT_LT(named, failed);
  }
  {
    ConvLogCollector logs;
    Rig rig;
    aec_aligner_config al = AlConfig();
    al.mic_sample_rate = 48000;
    EXPECT_EQ(-1, rig.Create(al, Bare()));
    EXPECT_TRUE(logs.Contains("48000")) << logs.All();
    EXPECT_EQ(before, AecWorkerThreads());
  }
  for (int ms : {0, 5, 30, 40}) {
    Rig rig;
    EXPECT_EQ(-1, rig.Create(AlConfig(48000, ms), Bare())) << ms;
  }
  EXPECT_EQ(before, AecWorkerThreads());
}

// ---- pairing ----

TEST(AecAlignerWorkerTest, ResampledReferenceGivesOnePairPerCall) {
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(48000), Bare()));
  const auto mic = NoisePcm16(160 * 50, 1);
  const auto ref = NoisePcm16(480 * 50, 2);
  for (int k = 0; k < 50; ++k) {
    std::vector<int16_t> m(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
    std::vector<int16_t> r(ref.begin() + 480 * k, ref.begin() + 480 * (k + 1));
    rig.Push(m, &r);
  }
  EXPECT_EQ(50u * 320, rig.aligner.ReferenceBytesWritten());
  ASSERT_TRUE(rig.rec.WaitVad(50));
  const std::string in = rig.StopAndReadInput();
  ASSERT_EQ(50u * 640, in.size());
  EXPECT_EQ(mic, Channel(in, 0));
}

TEST(AecAlignerWorkerTest, PairingRules) {
  const auto mic = NoisePcm16(160 * 40, 3);
  {
    // No player and no reference ever: every frame goes with silence.
    Rig rig;
    ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare()));
    rig.Push(mic, nullptr);
    ASSERT_TRUE(rig.rec.WaitVad(40));
    const std::string in = rig.StopAndReadInput();
    EXPECT_EQ(mic, Channel(in, 0));
    EXPECT_EQ(std::vector<int16_t>(mic.size(), 0), Channel(in, 1));
  }
  {
    // No player, 100 bytes of reference: one frame with them first and silence after; the
    // second microphone frame waits.
    Rig rig;
    ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare()));
    std::vector<int16_t> two(mic.begin(), mic.begin() + 320);
    std::vector<int16_t> ref = NoisePcm16(50, 4);
    rig.aligner.UpdateAudio(reinterpret_cast<const char*>(two.data()),
                            reinterpret_cast<const char*>(ref.data()), 0, 0, 640, 100);
    ASSERT_TRUE(rig.rec.WaitVad(1));
    const std::string in = rig.StopAndReadInput();
    ASSERT_EQ(640u, in.size());
    std::vector<int16_t> want(160, 0);
    std::copy(ref.begin(), ref.end(), want.begin());
    EXPECT_EQ(want, Channel(in, 1));
  }
  {
    // Player running, reference missing: frames wait for the frame plus 200 ms (6720 bytes),
    // then go one by one with silence.
    Rig rig;
    ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare()));
    rig.aligner.ExternalPlayerStart();
    for (int k = 0; k < 30; ++k) {
      std::vector<int16_t> m(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
      rig.Push(m, nullptr);
    }
    ASSERT_TRUE(rig.rec.WaitVad(10));
    const std::string in = rig.StopAndReadInput();
    EXPECT_EQ(10u * 640, in.size());
    EXPECT_EQ(std::vector<int16_t>(mic.begin(), mic.begin() + 1600), Channel(in, 0));
  }
  {
    // Echo cancelling off: the reference is ignored.
    Rig rig;
    aec_aligner_config al = AlConfig(16000);
    al.enable_aec = false;
    ASSERT_EQ(0, rig.Create(al, Bare()));
    const auto ref = NoisePcm16(mic.size(), 5);
    rig.Push(mic, &ref);
    ASSERT_TRUE(rig.rec.WaitVad(40));
    const std::string in = rig.StopAndReadInput();
    EXPECT_EQ(std::vector<int16_t>(mic.size(), 0), Channel(in, 1));
  }
  {
    // A null or empty reference adds nothing, at any rate.
    Rig rig;
    ASSERT_EQ(0, rig.Create(AlConfig(48000), Bare()));
    rig.aligner.UpdateAudio(reinterpret_cast<const char*>(mic.data()), nullptr, 0, 0, 320, 960);
    std::vector<int16_t> r(480, 7);
    rig.aligner.UpdateAudio(reinterpret_cast<const char*>(mic.data()),
                            reinterpret_cast<const char*>(r.data()), 0, 0, 320, 0);
    EXPECT_EQ(0u, rig.aligner.ReferenceBytesWritten());
  }
}

// Regression: with no player state from the host, a reference that came a few frames after
// its microphone (a late playback thread, or the engine reading the microphone first) left
// those frames with silence and paired every later frame with an older reference, for good:
// 100 ms of lateness put the echo before its reference and the canceller gained nothing. The
// pairing follows the sample counts of both streams, whatever order the blocks come in.
TEST(AecAlignerWorkerTest, LateReferenceKeepsItsPlace) {
  constexpr int kFrames = 60;
  const auto mic = NoisePcm16(160 * kFrames, 11);
  const auto ref48 = NoisePcm16(480 * kFrames, 12);
  // Delivery orders, each block a 10 ms pair: from block `from` on, `blocks` references held
  // back, then caught up at once. Where both streams start is where their first blocks come.
  struct Late {
    const char* what;
    int from, blocks;
    bool player;
  } cases[] = {
      {"in order", 0, 0, false},
      {"one block late", 20, 1, false},
      {"eight blocks late (80 ms)", 20, 8, false},
      {"up to the tolerance (190 ms)", 10, 19, false},
      {"player running, eight blocks late", 20, 8, true},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_EQ(0, rig.Create(AlConfig(48000), Bare()));
    if (c.player) rig.aligner.ExternalPlayerStart();
    int sent_ref = 0;
    auto send_ref_upto = [&](int n) {
      for (; sent_ref < n; ++sent_ref) {
        std::vector<int16_t> r(ref48.begin() + 480 * sent_ref, ref48.begin() + 480 * (sent_ref + 1));
        rig.aligner.UpdateAudio(nullptr, reinterpret_cast<const char*>(r.data()), 0, 0, 0, 960);
      }
    };
    for (int k = 0; k < kFrames; ++k) {
      const bool held = k >= c.from && k < c.from + c.blocks;
      if (!held) send_ref_upto(k + 1);
      std::vector<int16_t> m(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
      rig.Push(m, nullptr);
    }
    send_ref_upto(kFrames);
    ASSERT_TRUE(rig.rec.WaitVad(kFrames));
    const std::string in = rig.StopAndReadInput();
    ASSERT_EQ(static_cast<size_t>(kFrames) * 640, in.size());
    EXPECT_EQ(mic, Channel(in, 0));
    // The same resampler over the same reference, as one piece: block k's reference is what
    // went with microphone block k.
    Rig whole;
    ASSERT_EQ(0, whole.Create(AlConfig(48000), Bare()));
    whole.aligner.ExternalPlayerStart();
    whole.Push(mic, &ref48);
    ASSERT_TRUE(whole.rec.WaitVad(kFrames));
    EXPECT_EQ(Channel(whole.StopAndReadInput(), 1), Channel(in, 1));
  }
}

TEST(AecAlignerWorkerTest, ReferenceAt44100OverTenSeconds) {
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(44100), Bare(), false));
  const auto ref = NoisePcm16(441 * 1000, 6);
  std::vector<int16_t> mic(160, 0);
  for (int k = 0; k < 1000; ++k) {
    std::vector<int16_t> r(ref.begin() + 441 * k, ref.begin() + 441 * (k + 1));
    rig.Push(mic, &r);
  }
  const double samples = static_cast<double>(rig.aligner.ReferenceBytesWritten()) / 2.0;
  EXPECT_NEAR(160000.0, samples, 160.0);
  std::printf("44.1 kHz reference, 10 s: %.0f samples at 16 kHz (target 160000 +- 160)\n", samples);
}

TEST(AecAlignerWorkerTest, SoxToneKeepsPeakAndLevel) {
  TempDir dir;
  const std::string tone = dir.File("tone.raw");
  const std::string cmd = "sox -n -r 48000 -b 16 -e signed -c 1 -t raw '" + tone +
                          "' synth 1 sine 1000 vol 0.5 2>/dev/null";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  const std::string raw = ReadAll(tone);
  ASSERT_EQ(96000u, raw.size());
  std::vector<int16_t> ref(raw.size() / 2);
  std::memcpy(ref.data(), raw.data(), raw.size());
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(48000), Bare()));
  std::vector<int16_t> mic(160, 0);
  for (int k = 0; k < 100; ++k) {
    std::vector<int16_t> r(ref.begin() + 480 * k, ref.begin() + 480 * (k + 1));
    rig.Push(mic, &r);
  }
  ASSERT_TRUE(rig.rec.WaitVad(95));
  const std::vector<int16_t> out = Channel(rig.StopAndReadInput(), 1);
  ASSERT_GE(out.size(), 14000u);
  auto stats = [](const int16_t* x, size_t n, double* peak, double* rms) {
    double p = 0, s = 0;
    for (size_t i = 0; i < n; ++i) {
      p = std::max(p, std::fabs(static_cast<double>(x[i])));
      s += static_cast<double>(x[i]) * x[i];
    }
    *peak = p;
    *rms = std::sqrt(s / static_cast<double>(n));
  };
  double pin, rin, pout, rout;
  stats(ref.data() + 4800, 38400, &pin, &rin);
  stats(out.data() + 1600, 12000, &pout, &rout);
  const double peak_db = 20 * std::log10(pout / pin), rms_db = 20 * std::log10(rout / rin);
  EXPECT_LT(std::fabs(peak_db), 0.5);
  EXPECT_LT(std::fabs(rms_db), 0.5);
  std::printf("1 kHz tone 48 -> 16 kHz: peak %+.3f dB, RMS %+.3f dB (target within 0.5 dB)\n",
              peak_db, rms_db);
}

// ---- worker ----

TEST(AecAlignerWorkerTest, CallbacksCarryWhatFeProcessGives) {
  fe_config fe = Bare();
  fe.asr_src = "tde";
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(16000), fe));
  const int N = 40;
  const auto mic = NoisePcm16(160 * N, 7), ref = NoisePcm16(160 * N, 8);
  rig.Push(mic, &ref);
  ASSERT_TRUE(rig.rec.WaitVad(N));
  rig.aligner.handler().Destroy();

  // The same frames through the engine directly.
  fe_config direct = fe;
  void* h = fe_init(&direct);
  ASSERT_NE(nullptr, h);
  fe_reset(h, FE_RESET_ESTIMATOR);
  std::lock_guard<std::mutex> lock(rig.rec.mutex);
  ASSERT_EQ(static_cast<size_t>(3 * N), rig.rec.order.size());
  for (int k = 0; k < N; ++k) {
    EXPECT_EQ("2", rig.rec.order[3 * k]);
    EXPECT_EQ("V", rig.rec.order[3 * k + 1]);
    EXPECT_EQ("A", rig.rec.order[3 * k + 2]);
    char out[640], out2[640];
    int n = 0;
    ASSERT_EQ(0, fe_process(h, reinterpret_cast<const char*>(&mic[160 * k]),
                            reinterpret_cast<const char*>(&ref[160 * k]), 320, out, out2, &n));
    ASSERT_EQ(320, n);
    EXPECT_EQ(std::string(out, 320), rig.rec.vad[k]) << k;
    EXPECT_EQ(std::string(out2, 320), rig.rec.asr[k]) << k;
    std::string both(640, 0);
    for (int i = 0; i < 160; ++i) {
      std::memcpy(&both[4 * i], out + 2 * i, 2);
      std::memcpy(&both[4 * i + 2], out2 + 2 * i, 2);
    }
    EXPECT_EQ(both, rig.rec.both[k]) << k;
    EXPECT_EQ(k % 16, rig.rec.vad_slots[k]);
  }
  fe_uninit(&h);
  // A bad slot gives nothing.
  EXPECT_EQ(nullptr, rig.aligner.GetAudioForVADFromBuffer(16).first);
}

TEST(AecAlignerWorkerTest, DumpsAreStereoRawAndMoveWhenRenamed) {
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(16000, 20), Bare()));
  const auto mic = NoisePcm16(320 * 25, 9), ref = NoisePcm16(320 * 25, 10);
  rig.Push(mic, &ref);
  ASSERT_TRUE(rig.rec.WaitVad(25));
  {
    std::lock_guard<std::mutex> lock(rig.rec.mutex);
    EXPECT_EQ(1280u, rig.rec.both[0].size());  // 20 ms, two channels
  }
  const std::string new_in = rig.dir.File("aec_in_dialog.pcm");
  const std::string new_out = rig.dir.File("aec_out_dialog.pcm");
  ConvLogCollector logs;
  // Outside the dump directory: refused.
  rig.aligner.UpdateDebugSaveInAec(rig.in_dump, rig.out_dump, "/tmp/../tmp/aec_in_x.pcm",
                                   rig.dir.path() + "/../aec_out_x.pcm");
  EXPECT_EQ(2, logs.Count("not moved"));
  rig.aligner.UpdateDebugSaveInAec(rig.in_dump, rig.out_dump, new_in, new_out);
  rig.Push(mic, &ref);
  ASSERT_TRUE(rig.rec.WaitVad(50));
  rig.aligner.handler().Destroy();
  struct stat st;
  EXPECT_NE(0, ::stat(rig.in_dump.c_str(), &st));
  for (const std::string& path : {new_in, new_out}) {
    const std::string cmd = "sox -t raw -r 16000 -e signed -b 16 -c 2 '" + path + "' -n stat 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    pclose(p);
    // Two channels of 50 x 320 samples.
    EXPECT_NE(std::string::npos, text.find("Samples read:             32000")) << path << "\n" << text;
  }
  const std::vector<int16_t> recorded = Channel(ReadAll(new_in), 0);
  ASSERT_EQ(2 * mic.size(), recorded.size());
  EXPECT_EQ(mic, std::vector<int16_t>(recorded.begin(), recorded.begin() + static_cast<long>(mic.size())));
}

TEST(AecAlignerWorkerTest, SlowCallbacksWarnAndTheQueueIsBounded) {
  ConvLogCollector logs;
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare(), false));
  const int bound = rig.aligner.handler().MaxQueuedFrames();
  EXPECT_EQ(1600, bound);  // 16 s of 10 ms frames
  rig.rec.hold = true;
  const auto mic = NoisePcm16(160, 11);
  for (int k = 0; k < bound + 200; ++k) rig.Push(mic, &mic);
  EXPECT_LE(rig.aligner.handler().QueueLength(), bound);
  EXPECT_GE(rig.aligner.handler().QueueLength(), bound - 1);
  EXPECT_EQ(1, logs.Count("dropping the oldest"));
  rig.rec.hold = false;
  ASSERT_TRUE(rig.rec.WaitVad(150));
  rig.rec.hold = true;  // stop with a full queue
  for (int k = 0; k < 300; ++k) rig.Push(mic, &mic);
  rig.rec.hold = false;
  rig.aligner.handler().Destroy();
  EXPECT_TRUE(logs.Contains("Too much data(input_queue:")) << logs.All();
  EXPECT_TRUE(logs.Contains("aec engine stop, skip looper."));
  EXPECT_EQ(0, rig.aligner.handler().QueueLength());
}

TEST(AecAlignerWorkerTest, TwoWorkersAndARenameUnderLoad) {
  Rig a, b;
  ASSERT_EQ(0, a.Create(AlConfig(48000, 10), Bare()));
  ASSERT_EQ(0, b.Create(AlConfig(48000, 20), Bare()));
  // Each worker names itself once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (AecWorkerThreads() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(AecWorkerThreads(), 2);
  const auto mic = NoisePcm16(160 * 200, 12), ref = NoisePcm16(480 * 200, 13);
  std::thread ta([&] {
    for (int k = 0; k < 200; ++k) {
      std::vector<int16_t> m(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
      std::vector<int16_t> r(ref.begin() + 480 * k, ref.begin() + 480 * (k + 1));
      a.Push(m, &r);
      if (k == 100) a.aligner.UpdateDebugSaveInAec(a.in_dump, a.out_dump, a.dir.File("in2.pcm"), a.dir.File("out2.pcm"));
    }
  });
  std::thread tb([&] {
    for (int k = 0; k < 200; ++k) {
      std::vector<int16_t> m(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
      std::vector<int16_t> r(ref.begin() + 480 * k, ref.begin() + 480 * (k + 1));
      b.Push(m, &r);
      b.aligner.AECAlignApplyScale(100);
    }
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.rec.WaitVad(200));
  ASSERT_TRUE(b.rec.WaitVad(100));
  a.aligner.handler().Destroy();
  b.aligner.handler().Destroy();
  EXPECT_EQ(200u * 640, ReadAll(a.dir.File("in2.pcm")).size());
}

// A worker ended by a wrong output size says so once; every later UpdateAudio answers -1
// and queues nothing, and stopping is clean.
TEST(AecAlignerWorkerTest, DeadWorkerRefusesLaterAudio) {
  ConvLogCollector logs;
  Rig rig;
  ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare(), false));
  const auto mic = NoisePcm16(160, 21);
  rig.Push(mic, &mic);
  ASSERT_TRUE(rig.rec.WaitVad(1));
  g_fe_answers_short = true;
  EXPECT_EQ(0, rig.aligner.UpdateAudio(reinterpret_cast<const char*>(mic.data()),
                                       reinterpret_cast<const char*>(mic.data()), 0, 0, 320, 320));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rig.aligner.handler().WorkerFailed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_fe_answers_short = false;
  ASSERT_TRUE(rig.aligner.handler().WorkerFailed());
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(-1, rig.aligner.UpdateAudio(reinterpret_cast<const char*>(mic.data()),
                                          reinterpret_cast<const char*>(mic.data()), 0, 0, 320, 320));
    EXPECT_EQ(-1, rig.aligner.handler().UpdateAudio(reinterpret_cast<const char*>(mic.data()),
                                                    reinterpret_cast<const char*>(mic.data()), 320));
  }
  EXPECT_EQ(0, rig.aligner.handler().QueueLength());
  EXPECT_EQ(1u, rig.rec.VadCount()) << "nothing after the short frame reached the callbacks";
  EXPECT_EQ(1, logs.Count("Error! input 320 bytes and output 318 bytes!")) << logs.All();
  rig.aligner.handler().Destroy();
}

}  // namespace

// The worker sleeps on its condition: an idle stretch costs no wake-ups, a pushed frame at
// most one, a stop one; and the worker can be stopped and created again on the same handler.
TEST(AecAlignerWorkerTest, WorkerWakesAtMostOncePerFrameAndRecreates) {
  const int threads_before = AecWorkerThreads();
  Rig rig;
  const auto mic = NoisePcm16(160, 31);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(0, rig.Create(AlConfig(16000), Bare(), false)) << round;
    const size_t before = rig.rec.VadCount();
    constexpr int kFrames = 20;
    for (int k = 0; k < kFrames; ++k) {
      rig.Push(mic, &mic);
      ASSERT_TRUE(rig.rec.WaitVad(before + static_cast<size_t>(k) + 1)) << round << " " << k;
      // An idle gap: a worker that polled would wake here without a frame.
      if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int64_t wakeups = rig.aligner.handler().WakeUps();
    EXPECT_LE(wakeups, kFrames) << "round " << round;
    EXPECT_GE(wakeups, 1) << "round " << round;
    if (round == 1) rig.aligner.handler().Destroy();  // an explicit stop before re-creating
  }
  rig.aligner.handler().Destroy();
  EXPECT_EQ(threads_before, AecWorkerThreads());
}
