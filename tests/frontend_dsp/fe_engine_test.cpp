// The front end's function interface and the echo-cancellation pipeline behind it: FIFO framing,
// return codes, versions, the stage set-up (latency, betas) and the block steps that can be
// checked sample for sample (start ramp, fades, bypass, taps).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frontend_dsp/noise.h"
#include "qspopt_test_util.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include "frontend_dsp/FeEngine.h"
#include "frontend_dsp/FeKws.h"
}

namespace {

constexpr int kB = 160;

// Bias-only residual-echo models (two channels of 80 mel bands in, 321 gains out), written once.
std::string AesModel(const std::string& tail, double value = 1.0) {
  static testing_support::TempDir dir;
  static int serial = 0;
  const std::string path = dir.File("aes_" + std::to_string(serial++) + ".bin");
  EXPECT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy,
                                  {"bias", path, "--in-dim", "160", "--out-dim", "321", "--value",
                                   std::to_string(value), "--tail", tail}));
  return path;
}

const std::string& TailedModel() {
  static const std::string path = AesModel("            :0.5,1.2\\n");
  return path;
}

const std::string& UntailedModel() {
  static const std::string path = AesModel("");
  return path;
}

fe_config Defaults() {
  fe_config c;
  std::memset(&c, 0x5a, sizeof(c));
  EXPECT_EQ(0, fe_get_defaultParams(&c));
  return c;
}

// Every stage off: what comes out is the input after the start ramp, bypass and fades.
fe_config Bare() {
  fe_config c = Defaults();
  c.alg_TDE_enable = 0;
  c.alg_AEC_enable = 0;
  return c;
}

struct Engine {
  explicit Engine(const fe_config& c) : cfg(c), h(fe_init(&cfg)) {}
  ~Engine() {
    if (h != nullptr) fe_uninit(&h);
  }
  fe_config cfg;
  void* h;
};

// Runs the samples through fe_process one 10 ms frame at a time; returns the main output (and
// the second output in *second when given).
std::vector<int16_t> RunFrames(void* h, const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                         std::vector<int16_t>* second = nullptr, int frame = kB) {
  std::vector<int16_t> out(mic.size());
  if (second != nullptr) second->assign(mic.size(), 0);
  std::vector<char> o(static_cast<size_t>(frame) * 4), o2(static_cast<size_t>(frame) * 4);
  size_t pos = 0;
  for (size_t k = 0; k + frame <= mic.size(); k += frame) {
    int n = 0;
    EXPECT_EQ(0, fe_process(h, reinterpret_cast<const char*>(&mic[k]),
                            reinterpret_cast<const char*>(&ref[k]), frame * 2, o.data(),
                            second != nullptr ? o2.data() : nullptr, &n));
    std::memcpy(&out[pos], o.data(), static_cast<size_t>(n));
    if (second != nullptr) std::memcpy(&(*second)[pos], o2.data(), static_cast<size_t>(n));
    pos += static_cast<size_t>(n) / 2;
  }
  out.resize(pos);
  if (second != nullptr) second->resize(pos);
  return out;
}

int16_t StartRamped(int16_t x, int block) {
  if (block >= 150) return x;
  const int16_t g = static_cast<int16_t>(block * 32439 / 150 + 328);
  return static_cast<int16_t>((g * x + 1) >> 15);
}

float RampGain(int n, int len) {
  const float x = static_cast<float>(n) * 0.99f / static_cast<float>(len) + 0.01f;
  const float g = x * x * x * x * x;
  return g > 0.01f ? g : 0.01f;
}

int16_t Scaled(int16_t s, float g) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(static_cast<float>(s) * g)));
}

// ---- API ----

TEST(FeEngineApiTest, DefaultsAndVersions) {
  fe_config c = Defaults();
  EXPECT_EQ(nullptr, c.aes_model_file);
  EXPECT_EQ(nullptr, c.nnmask_model_file);
  EXPECT_EQ(nullptr, c.vad_model_file);
  EXPECT_EQ(16000, c.sampling_rate);
  EXPECT_EQ(1, c.mic_num);
  EXPECT_EQ(2, c.bytes_per_sample);
  EXPECT_EQ(FE_ALG_TYPE_PIPELINE, c.alg_type);
  // No fixed reference delay and the widest search: echo from 0 to 500 ms is found.
  EXPECT_EQ(0, c.alg_TDE_fixed);
  EXPECT_EQ(500, c.alg_TDE_auto);
  EXPECT_EQ(-1, c.alg_VAD_delay);
  EXPECT_EQ(-1.0f, c.alg_AES_beta_vad);
  EXPECT_STREQ("aes_asr", c.asr_src);
  EXPECT_EQ(1, c.alg_RAMP_enable);
  EXPECT_EQ(-1, fe_get_defaultParams(nullptr));
  EXPECT_STREQ("20200702;fe aec v2.0.202304", fe_get_version(FE_ALG_TYPE_PIPELINE));
  EXPECT_STREQ("20200702;fe rtc v2.1.0.20201026", fe_get_version(FE_ALG_TYPE_RTC));
  EXPECT_STREQ("20200702;alg_type ==> version error", fe_get_version(static_cast<FE_ALG_TYPE>(7)));
  EXPECT_STREQ("fe aec v2.0.202304", fe_kws_get_version());
}

TEST(FeEngineApiTest, InitRefusesUnsupportedSettings) {
  struct Case {
    const char* what;
    void (*change)(fe_config*);
  } cases[] = {
      {"44.1 kHz", [](fe_config* c) { c->sampling_rate = 44100; }},
      {"two microphones", [](fe_config* c) { c->mic_num = 2; }},
      {"two references", [](fe_config* c) { c->ref_num = 2; }},
      {"two outputs", [](fe_config* c) { c->out_num = 2; }},
      {"4 bytes", [](fe_config* c) { c->bytes_per_sample = 4; }},
      {"type 4", [](fe_config* c) { c->alg_type = FE_ALG_TYPE_NN; }},
      {"missing model", [](fe_config* c) { c->aes_model_file = "/nonexistent/mindaes.bin"; }},
      {"untailed model, file betas", [](fe_config* c) { c->aes_model_file = UntailedModel().c_str(); }},
  };
  for (const Case& k : cases) {
    fe_config c = Bare();
    k.change(&c);
    EXPECT_EQ(nullptr, fe_init(&c)) << k.what;
  }
  EXPECT_EQ(nullptr, fe_init(nullptr));
}

TEST(FeEngineApiTest, RtcSetIsAStubThatSaysSo) {
  fe_config c = Defaults();
  c.alg_type = FE_ALG_TYPE_RTC;
  testing_support::StdoutCapture capture;
  EXPECT_EQ(nullptr, fe_init(&c));
  const std::string text = capture.Stop();
  EXPECT_NE(std::string::npos, text.find("[W] call fe_rtc16k_init() for NULL")) << text;
}

TEST(FeEngineApiTest, ProcessCodesAndFraming) {
  EXPECT_EQ(-2, fe_process(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, fe_process(nullptr, nullptr, nullptr, -5, nullptr, nullptr, nullptr));
  Engine e(Bare());
  ASSERT_NE(nullptr, e.h);
  std::vector<char> in(20000, 1), out(20000), out2(20000);
  int n = -1;
  EXPECT_EQ(-1, fe_process(nullptr, in.data(), in.data(), 10, out.data(), nullptr, &n));
  EXPECT_EQ(-1, fe_process(e.h, nullptr, in.data(), 10, out.data(), nullptr, &n));
  EXPECT_EQ(-1, fe_process(e.h, in.data(), nullptr, 10, out.data(), nullptr, &n));
  EXPECT_EQ(-1, fe_process(e.h, in.data(), in.data(), 10, nullptr, nullptr, &n));
  EXPECT_EQ(-1, fe_process(e.h, in.data(), in.data(), 10, out.data(), nullptr, nullptr));
  // Less than a frame waits for the next call.
  fe_reset(e.h, FE_RESET_FIFO);
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 300, out.data(), out2.data(), &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 20, out.data(), out2.data(), &n));
  EXPECT_EQ(320, n);
  // 1000 bytes give three frames; the 40 left over come with the next call.
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 1000, out.data(), nullptr, &n));
  EXPECT_EQ(960, n);
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 280, out.data(), nullptr, &n));
  EXPECT_EQ(320, n);
  // More than the FIFOs hold in one call: nothing is lost.
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 5000, out.data(), out2.data(), &n));
  EXPECT_EQ(4800, n);
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 16000, out.data(), nullptr, &n));
  EXPECT_EQ(16000, n);  // with the 200 left from before
}

TEST(FeEngineApiTest, ResetAndScaleCodes) {
  Engine e(Bare());
  ASSERT_NE(nullptr, e.h);
  std::vector<char> in(1000, 3), out(2000);
  int n = 0;
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 100, out.data(), nullptr, &n));
  // Mode 0 empties the FIFOs and still says it is not supported.
  EXPECT_EQ(-3, fe_reset(e.h, FE_RESET_FIFO));
  EXPECT_EQ(0, fe_process(e.h, in.data(), in.data(), 220, out.data(), nullptr, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(-2, fe_reset(e.h, static_cast<FE_RESET_MODE>(2)));
  EXPECT_EQ(0, fe_reset(e.h, FE_RESET_ESTIMATOR));  // no estimator: nothing to re-create
  EXPECT_EQ(-1, fe_reset(nullptr, FE_RESET_FIFO));
  EXPECT_EQ(-2, fe_apply_scale(e.h, 0));
  EXPECT_EQ(-2, fe_apply_scale(e.h, -3));
  EXPECT_EQ(-1, fe_apply_scale(nullptr, 5));
  EXPECT_EQ(0, fe_apply_scale(e.h, 5));
  void* none = nullptr;
  EXPECT_EQ(-1, fe_uninit(&none));

  fe_config with_tde = Bare();
  with_tde.alg_TDE_enable = 7;  // stored back as 1
  Engine t(with_tde);
  ASSERT_NE(nullptr, t.h);
  EXPECT_EQ(0, fe_reset(t.h, FE_RESET_ESTIMATOR));
}

TEST(FeEngineApiTest, FifoOverwritesOldestAndWraps) {
  EXPECT_EQ(nullptr, my_fifo_alloc(0));
  my_fifo* f = my_fifo_alloc(8);
  ASSERT_NE(nullptr, f);
  const char* abc = "abcdefghijkl";
  char buf[16] = {};
  EXPECT_EQ(-1, my_fifo_put(nullptr, abc, 3));
  EXPECT_EQ(-1, my_fifo_put(f, nullptr, 3));
  EXPECT_EQ(0, my_fifo_put(f, abc, 0));
  EXPECT_EQ(5, my_fifo_put(f, abc, 5));
  EXPECT_EQ(3, my_fifo_get(f, buf, 3));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(6, my_fifo_put(f, abc + 5, 6));  // wraps: "de" + "fghijk"
  EXPECT_EQ(8, get_fifo_count(f));
  EXPECT_EQ(8, my_fifo_get_nonblock(f, buf, 16));
  EXPECT_EQ("defghijk", std::string(buf, 8));
  EXPECT_EQ(0, get_fifo_count(f));
  // Overflow keeps the newest capacity bytes.
  EXPECT_EQ(5, my_fifo_put(f, abc, 5));
  EXPECT_EQ(5, my_fifo_put(f, abc + 5, 5));
  EXPECT_EQ(8, get_fifo_count(f));
  EXPECT_EQ(8, my_fifo_get(f, buf, 8));
  EXPECT_EQ("cdefghij", std::string(buf, 8));
  EXPECT_EQ(8, my_fifo_put(f, abc, 12));  // only the first capacity bytes of a long write
  EXPECT_EQ(8, my_fifo_get(f, buf, 8));
  EXPECT_EQ("abcdefgh", std::string(buf, 8));
  EXPECT_EQ(1, my_fifo_clear(f));
  EXPECT_EQ(0, my_fifo_get(f, buf, 4));
  EXPECT_EQ(-1, my_fifo_get(nullptr, buf, 4));
  EXPECT_EQ(-1, my_fifo_clear(nullptr));
  EXPECT_EQ(-1, get_fifo_count(nullptr));
  EXPECT_EQ(1, my_fifo_free(f));
  EXPECT_EQ(-1, my_fifo_free(nullptr));
}

// ---- pipeline set-up ----

TEST(FeKwsPipelineTest, LengthCodes) {
  fe_config c = Bare();
  FeAecHandle* h = fe_kws_init(&c);
  ASSERT_NE(nullptr, h);
  std::vector<short> in(960), out(960);
  int n = 7;
  EXPECT_EQ(-2, fe_kws_process_micref(h, reinterpret_cast<char*>(in.data()),
                                      reinterpret_cast<char*>(in.data()), 480, out.data(), nullptr, &n));
  EXPECT_EQ(0, fe_kws_process_micref(h, reinterpret_cast<char*>(in.data()),
                                     reinterpret_cast<char*>(in.data()), 0, out.data(), nullptr, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, fe_kws_process_micref(h, reinterpret_cast<char*>(in.data()),
                                     reinterpret_cast<char*>(in.data()), 640, out.data(), nullptr, &n));
  EXPECT_EQ(640, n);
  EXPECT_EQ(0, fe_kws_uninit(&h));
  EXPECT_EQ(nullptr, h);
}

TEST(FeKwsPipelineTest, LatencyAndBetas) {
  struct Case {
    const char* what;
    bool aec;
    const std::string* model;
    float beta_vad, beta_asr;
    int latency;
    float want_vad, want_asr;
  } cases[] = {
      {"aec only", true, nullptr, -1.0f, -1.0f, 320, -1.0f, -1.0f},
      {"aes from file", true, &TailedModel(), -1.0f, -1.0f, 800, 0.5f, 1.2f},
      {"config main beta wins", true, &TailedModel(), 0.25f, -1.0f, 800, 0.25f, 1.2f},
      {"config betas without tail", true, &UntailedModel(), 0.75f, 0.0f, 800, 0.75f, 0.0f},
      {"aes without aec", false, &TailedModel(), -1.0f, -1.0f, 480, 0.5f, 1.2f},
  };
  for (const Case& k : cases) {
    fe_config c = Defaults();
    c.alg_AEC_enable = k.aec ? 1 : 0;
    c.aes_model_file = k.model != nullptr ? k.model->c_str() : nullptr;
    c.alg_AES_beta_vad = k.beta_vad;
    c.alg_AES_beta_asr = k.beta_asr;
    FeAecHandle* h = fe_kws_init(&c);
    ASSERT_NE(nullptr, h) << k.what;
    EXPECT_EQ(k.latency, fe_kws_latency(h)) << k.what;
    float v = 0, a = 0;
    fe_kws_betas(h, &v, &a);
    EXPECT_FLOAT_EQ(k.want_vad, v) << k.what;
    EXPECT_FLOAT_EQ(k.want_asr, a) << k.what;
    fe_kws_uninit(&h);
  }
}

TEST(FeKwsPipelineTest, BetaTailParsing) {
  struct Case {
    const char* text;
    int rc;
    float v, a;
  } cases[] = {
      {"xxxx:0.5,1.2\n", 0, 0.5f, 1.2f},
      {"xxxx:0.5,1.2", 0, 0.5f, 1.2f},
      {"  :1.0f,0.5f\r\n", 0, 1.0f, 0.5f},
      {":3,4 ", 0, 3.0f, 4.0f},
      {"0.5,1.2\n", -1, 0, 0},
      {":0.5;1.2\n", -1, 0, 0},
      {":,1.2\n", -1, 0, 0},
      {":0.5,\n", -1, 0, 0},
      {"\n", -1, 0, 0},
      {":..,..", -1, 0, 0},
  };
  for (const Case& k : cases) {
    float v = -7, a = -7;
    EXPECT_EQ(k.rc, fe_kws_parse_beta_tail(k.text, static_cast<int>(std::strlen(k.text)), &v, &a))
        << k.text;
    if (k.rc == 0) {
      EXPECT_FLOAT_EQ(k.v, v) << k.text;
      EXPECT_FLOAT_EQ(k.a, a) << k.text;
    }
  }
  float v = 0, a = 0;
  EXPECT_EQ(0, get_beta_from_mdl(TailedModel().c_str(), &v, &a));
  EXPECT_FLOAT_EQ(0.5f, v);
  EXPECT_FLOAT_EQ(1.2f, a);
  EXPECT_EQ(-1, get_beta_from_mdl(UntailedModel().c_str(), &v, &a));
  EXPECT_EQ(-1, get_beta_from_mdl("/nonexistent/model.bin", &v, &a));
  testing_support::TempDir dir;
  const std::string small = dir.File("small.bin");
  FILE* f = std::fopen(small.c_str(), "wb");
  std::fputs(":0.5,1.2\n", f);
  std::fclose(f);
  EXPECT_EQ(-1, get_beta_from_mdl(small.c_str(), &v, &a));  // shorter than the tail
}

// ---- block steps, sample for sample ----

// A far end silent from the start begins bypassed; once it plays, the masked output (a mask of
// one) is the microphone at the stage's 480-sample lag, as when it never bypassed (no fade-in
// ramp, so that the output can be compared sample for sample).
TEST(FeKwsPipelineTest, MaskedOutputKeepsItsLagAfterABypassedStart) {
  fe_config c = Bare();
  c.alg_RAMP_enable = 0;
  c.aes_model_file = TailedModel().c_str();
  Engine e(c);
  ASSERT_NE(nullptr, e.h);
  const size_t n = 5 * 16000, plays = 2 * 16000;
  const std::vector<int16_t> mic = NoisePcm16(n, 41);
  std::vector<int16_t> ref = NoisePcm16(n, 42);
  std::fill(ref.begin(), ref.begin() + plays, 0);
  const std::vector<int16_t> out = RunFrames(e.h, mic, ref);
  ASSERT_EQ(out.size(), n);
  double s = 0, err = 0;
  for (size_t i = plays + 8000; i < n; ++i) {
    s += double(mic[i - 480]) * mic[i - 480];
    err += double(out[i] - mic[i - 480]) * (out[i] - mic[i - 480]);
  }
  const double snr = 10 * std::log10(s / std::max(err, 1.0));
  std::printf("after the far end starts: %.1f dB against the microphone 480 samples late\n", snr);
  EXPECT_GT(snr, 40.0);
}

TEST(FeKwsPipelineTest, StartRampOnTheInput) {
  Engine e(Bare());
  ASSERT_NE(nullptr, e.h);
  const size_t n = 170 * kB;
  std::vector<int16_t> mic = NoisePcm16(n, 1), ref = NoisePcm16(n, 2, 5000);
  const std::vector<int16_t> out = RunFrames(e.h, mic, ref);
  ASSERT_EQ(n, out.size());
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(StartRamped(mic[i], static_cast<int>(i / kB)), out[i]) << "sample " << i;
  }
  EXPECT_EQ(static_cast<int16_t>((328 * mic[0] + 1) >> 15), out[0]);
}

TEST(FeKwsPipelineTest, FortyEightKilohertzFramesAreThreeBlocks) {
  fe_config c = Bare();
  c.sampling_rate = 48000;
  Engine e(c);
  ASSERT_NE(nullptr, e.h);
  const size_t n = 160 * 480;
  std::vector<int16_t> mic = NoisePcm16(n, 3), ref = NoisePcm16(n, 4);
  const std::vector<int16_t> out = RunFrames(e.h, mic, ref, nullptr, 480);
  ASSERT_EQ(n, out.size());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(StartRamped(mic[i], static_cast<int>(i / kB)), out[i]) << i;
}

TEST(FeKwsPipelineTest, ApplyScaleFadesTheOutputIn) {
  Engine e(Bare());
  ASSERT_NE(nullptr, e.h);
  std::vector<int16_t> mic = NoisePcm16(200 * kB, 5), ref = NoisePcm16(200 * kB, 6);
  std::vector<int16_t> head(mic.begin(), mic.begin() + 160 * kB);
  RunFrames(e.h, head, std::vector<int16_t>(ref.begin(), ref.begin() + 160 * kB));  // past the start ramp
  ASSERT_EQ(0, fe_apply_scale(e.h, 500));
  std::vector<int16_t> tail(mic.begin() + 160 * kB, mic.end());
  const std::vector<int16_t> out = RunFrames(e.h, tail, std::vector<int16_t>(ref.begin() + 160 * kB, ref.end()));
  for (size_t i = 0; i < out.size(); ++i) {
    const int block = static_cast<int>(i / kB);
    const int16_t want = block < 50 ? Scaled(tail[i], RampGain(block, 50)) : tail[i];
    ASSERT_EQ(want, out[i]) << "sample " << i;
  }
  EXPECT_EQ(Scaled(tail[0], 0.01f), out[0]);
}

TEST(FeKwsPipelineTest, RampOffLeavesTheOutputWhole) {
  fe_config c = Bare();
  c.alg_RAMP_enable = 0;
  Engine e(c);
  ASSERT_NE(nullptr, e.h);
  std::vector<int16_t> mic = NoisePcm16(200 * kB, 7), ref = NoisePcm16(200 * kB, 8);
  RunFrames(e.h, std::vector<int16_t>(mic.begin(), mic.begin() + 160 * kB),
      std::vector<int16_t>(ref.begin(), ref.begin() + 160 * kB));
  ASSERT_EQ(0, fe_apply_scale(e.h, 500));
  std::vector<int16_t> tail(mic.begin() + 160 * kB, mic.end());
  EXPECT_EQ(tail, RunFrames(e.h, tail, std::vector<int16_t>(ref.begin() + 160 * kB, ref.end())));
}

// With every stage off the bypass has no latency: the fades on leaving it are visible exactly.
TEST(FeKwsPipelineTest, BypassExitFadesFourHundredThenForty) {
  Engine e(Bare());
  ASSERT_NE(nullptr, e.h);
  const std::vector<int16_t> mic = NoisePcm16(1200 * kB, 9);
  const std::vector<int16_t> loud = NoisePcm16(1200 * kB, 10, 8000);
  std::vector<int16_t> ref(mic.size(), 0);
  // Reference: on for 200 blocks, silent 150 (bypass), on 450 (first exit), silent 150, on.
  for (int b = 0; b < 1200; ++b) {
    const bool on = b < 200 || (b >= 350 && b < 800) || b >= 950;
    if (on) std::copy(loud.begin() + b * kB, loud.begin() + (b + 1) * kB, ref.begin() + b * kB);
  }
  const std::vector<int16_t> out = RunFrames(e.h, mic, ref);
  ASSERT_EQ(mic.size(), out.size());
  // Bypass entered after 100 silent blocks; the first exit is seen at the block where the
  // reference returns and fades in over 400 blocks.
  auto exit_block = [&](int from) {
    for (int b = from; b < 1200; ++b) {
      bool faded = false;
      for (int i = 128; i < kB; ++i) faded |= out[b * kB + i] != mic[b * kB + i];
      if (faded) return b;
    }
    return -1;
  };
  const int first = exit_block(350);
  ASSERT_GE(first, 350);
  ASSERT_LE(first, 352);
  for (int k = 1; k < 400; ++k) {
    const int b = first + k;
    for (int i = 0; i < kB; ++i) {
      ASSERT_EQ(Scaled(mic[b * kB + i], RampGain(k, 400)), out[b * kB + i]) << "block " << b;
    }
  }
  for (int b = first + 400; b < 800; ++b) {
    for (int i = 0; i < kB; ++i) ASSERT_EQ(mic[b * kB + i], out[b * kB + i]) << "block " << b;
  }
  // A later exit: the double-talk check runs until the microphone dominates or 40 blocks pass,
  // then a 40-block fade.
  const int second = exit_block(950);
  ASSERT_GE(second, 950);
  ASSERT_LE(second, 1000);
  int faded_blocks = 0;
  for (int b = second; b < 1200; ++b) {
    bool differs = false;
    for (int i = 0; i < kB; ++i) differs |= out[b * kB + i] != mic[b * kB + i];
    faded_blocks += differs ? 1 : 0;
  }
  EXPECT_LE(faded_blocks, 41);
  EXPECT_GE(faded_blocks, 39);
}

// Past the start ramp, a silent reference for 100 blocks switches to the raw microphone delayed
// by the chain's latency (800 samples with the residual-echo suppressor), cross-faded over 128.
TEST(FeKwsPipelineTest, SilentReferenceGivesTheMicrophoneDelayedByTheLatency) {
  fe_config c = Defaults();
  c.alg_TDE_fixed = 50;
  c.aes_model_file = TailedModel().c_str();
  Engine e(c);
  ASSERT_NE(nullptr, e.h);
  // The delay line makes the first blocks' reference silent, so the chain starts bypassed and
  // its first exit fades in over 400 blocks; the reference stops after that.
  const size_t n = 800 * kB;
  std::vector<int16_t> mic = NoisePcm16(n, 11), ref = NoisePcm16(n, 12, 6000);
  std::fill(ref.begin() + 500 * kB, ref.end(), 0);
  const std::vector<int16_t> out = RunFrames(e.h, mic, ref);
  ASSERT_EQ(n, out.size());
  // Bypass is entered once 100 blocks have been silent: the entry block cross-fades over its
  // first 128 samples and is the delayed microphone after them.
  int entry = -1;
  for (int b = 500; b < 800 && entry < 0; ++b) {
    bool raw = true;
    for (int i = 128; i < kB; ++i) raw &= out[b * kB + i] == mic[b * kB + i - 800];
    if (raw) entry = b;
  }
  // 100 blocks after the delayed reference fell silent (50 ms fixed delay plus the estimate,
  // up to 300 ms).
  ASSERT_GE(entry, 600);
  ASSERT_LE(entry, 700);
  int faded = 0;
  for (int i = 0; i < 128; ++i) faded += out[entry * kB + i] != mic[entry * kB + i - 800];
  EXPECT_GT(faded, 64);
  for (size_t i = static_cast<size_t>(entry + 1) * kB; i < n; ++i) {
    ASSERT_EQ(mic[i - 800], out[i]) << "sample " << i;
  }
}

TEST(FeKwsPipelineTest, TapsFillTheSecondOutput) {
  const size_t n = 200 * kB;
  std::vector<int16_t> mic = NoisePcm16(n, 13), ref = NoisePcm16(n, 14);
  {
    // "aes_asr" without the suppressor leaves the pipeline's second output alone.
    fe_config c = Bare();
    FeAecHandle* h = fe_kws_init(&c);
    ASSERT_NE(nullptr, h);
    std::vector<short> o(kB), o2(kB, 0x1111);
    int len = 0;
    ASSERT_EQ(0, fe_kws_process_micref(h, reinterpret_cast<const char*>(mic.data()),
                                       reinterpret_cast<const char*>(ref.data()), 320, o.data(),
                                       o2.data(), &len));
    EXPECT_EQ(std::vector<short>(kB, 0x1111), o2);
    fe_kws_uninit(&h);
  }
  {
    // "tde" with the estimator off: the ramped microphone itself.
    fe_config c = Bare();
    c.asr_src = "tde";
    Engine e(c);
    ASSERT_NE(nullptr, e.h);
    std::vector<int16_t> second;
    const std::vector<int16_t> out = RunFrames(e.h, mic, ref, &second);
    EXPECT_EQ(out, second);
  }
  {
    // "aes" is a copy of the main output before the bypass and fades (fades off here; the
    // chain leaves its initial bypass within the estimator's first blocks).
    fe_config c = Defaults();
    c.aes_model_file = TailedModel().c_str();
    c.asr_src = "aes";
    c.alg_RAMP_enable = 0;
    Engine e(c);
    ASSERT_NE(nullptr, e.h);
    std::vector<int16_t> second;
    const std::vector<int16_t> out = RunFrames(e.h, mic, ref, &second);
    ASSERT_EQ(out.size(), second.size());
    for (size_t i = 40 * kB; i < out.size(); ++i) ASSERT_EQ(out[i], second[i]) << "sample " << i;
    int64_t energy = 0;
    for (size_t i = 40 * kB; i < out.size(); ++i) energy += std::abs(out[i]);
    EXPECT_GT(energy, 0);
  }
}

TEST(FeKwsPipelineTest, RecoverUndoesTheStartRampPiecewise) {
  // The undone count walks block by block through the ramp's gains.
  std::vector<float> x(2 * kB, 1.0f);
  int r = 0;
  recover_var_len(x.data(), 0, kB, &r);
  EXPECT_EQ(kB, r);
  EXPECT_FLOAT_EQ(1.0f / 0.01f, x[0]);
  EXPECT_FLOAT_EQ(1.0f / 0.01f, x[kB - 1]);
  r = 100;
  std::fill(x.begin(), x.end(), 1.0f);
  recover_var_len(x.data(), 10, 100, &r);
  EXPECT_EQ(200, r);
  EXPECT_FLOAT_EQ(1.0f, x[9]);
  EXPECT_FLOAT_EQ(1.0f / 0.01f, x[10]);
  EXPECT_FLOAT_EQ(1.0f / 0.01f, x[69]);
  EXPECT_FLOAT_EQ(1.0f / (0.99f / 150 + 0.01f), x[70]);
  EXPECT_FLOAT_EQ(1.0f / (0.99f / 150 + 0.01f), x[109]);
  EXPECT_FLOAT_EQ(1.0f, x[110]);
  // Nothing past the ramp's end.
  r = 150 * kB - 5;
  std::fill(x.begin(), x.end(), 1.0f);
  recover_var_len(x.data(), 0, kB, &r);
  EXPECT_EQ(150 * kB, r);
  EXPECT_FLOAT_EQ(1.0f, x[5]);
  recover_var_len(x.data(), 0, kB, &r);
  EXPECT_EQ(150 * kB, r);
}

}  // namespace

namespace {

// The pending shift and the start-ramp undo, block by block, against an independent model
// (tests/frontend_dsp/start_ramp_model.py) over delay reports that rise, fall, repeat and
// drop to zero or below.
TEST(FeKwsPipelineTest, PendingShiftAndUndoFollowTheModel) {
  constexpr int kBlocks = 260;
  std::mt19937 rng(31);
  std::vector<int32_t> delays(kBlocks);
  int d = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const int pick = static_cast<int>(rng() % 10);
    if (pick < 3) {
      // keep the last report
    } else if (pick < 5) {
      d = -static_cast<int>(rng() % 400);  // not a usable delay: ignored
    } else if (pick < 7) {
      d = 1 + static_cast<int>(rng() % 40);  // a small one: undo from inside the block
    } else {
      d = 1 + static_cast<int>(rng() % 900);
    }
    delays[b] = d;
  }
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> rows(static_cast<size_t>(kBlocks) * kB);
  for (auto& v : rows) v = u(rng);

  testing_support::TempDir dir;
  ASSERT_TRUE(qsp_test::WriteRaw(dir.File("delays.bin"), delays));
  ASSERT_TRUE(qsp_test::WriteRaw(dir.File("rows.bin"), rows));
  ASSERT_TRUE(qsp_test::RunPython("tests/frontend_dsp/start_ramp_model.py",
                                  {dir.File("delays.bin"), dir.File("rows.bin"),
                                   dir.File("want_rows.bin"), dir.File("want_counts.bin")}));
  const auto want_rows = qsp_test::ReadRaw<float>(dir.File("want_rows.bin"));
  const auto want_counts = qsp_test::ReadRaw<int32_t>(dir.File("want_counts.bin"));
  ASSERT_EQ(rows.size(), want_rows.size());
  ASSERT_EQ(static_cast<size_t>(2 * kBlocks), want_counts.size());

  int last = 0, pending = 0, undone = 0;
  int partial = 0, skipped = 0, moved_back = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const int before = undone;
    fe_kws_note_delay(delays[b], &last, &pending, &undone);
    moved_back += undone != before ? 1 : 0;
    const int from = fe_kws_take_pending(&pending);
    partial += from > 0 && from < kB ? 1 : 0;
    skipped += from == kB ? 1 : 0;
    if (from < kB) recover_var_len(&rows[static_cast<size_t>(b) * kB], from, kB - from, &undone);
    ASSERT_EQ(want_counts[2 * b], pending) << "block " << b;
    ASSERT_EQ(want_counts[2 * b + 1], undone) << "block " << b;
  }
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(want_rows[i], rows[i]) << "sample " << i;
  // The sequence reached every branch of the rule, and the ramp's end (a reference that moves
  // back counts on past it).
  EXPECT_GT(partial, 0);
  EXPECT_GT(skipped, 0);
  EXPECT_GT(moved_back, 0);
  EXPECT_GE(undone, 150 * kB);
}

// In the pipeline the estimator reports the reference's delay (never a positive value with
// the fixed reference delay), so the suppressor's microphone channel is restored block by
// block: the undone count follows the blocks until the ramp's end and nothing stays pending.
TEST(FeKwsPipelineTest, ThreeChannelSuppressorRestoresTheRampBlockByBlock) {
  fe_config c = Defaults();
  const std::string model = std::string(FRONTEND_DSP_RESOURCES) + "/mindaes.bin";
  c.aes_model_file = model.c_str();
  FeAecHandle* h = fe_kws_init(&c);
  ASSERT_NE(nullptr, h);
  const std::vector<int16_t> mic = NoisePcm16(170 * kB, 41), ref = NoisePcm16(170 * kB, 42);
  std::vector<short> o(kB), o2(kB);
  for (int b = 0; b < 170; ++b) {
    int n = 0;
    ASSERT_EQ(0, fe_kws_process_micref(h, reinterpret_cast<const char*>(&mic[b * kB]),
                                       reinterpret_cast<const char*>(&ref[b * kB]), 320, o.data(),
                                       o2.data(), &n));
    ASSERT_EQ(0, fe_kws_pending(h));
    ASSERT_EQ(std::min(b + 1, 150) * kB, fe_kws_undone_count(h)) << "block " << b;
  }
  fe_kws_uninit(&h);
}

std::vector<int16_t> Scene(const std::string& name, const std::string& part) {
  return qsp_test::ReadRaw<int16_t>(std::string(FRONTEND_DSP_SCENES) + "/" + name + "_" + part + ".pcm");
}

// Echo reduction (dB) over [3 s, end of the far end) of `out`, which lags the microphone by
// `lag` samples.
double ErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
              const std::vector<int16_t>& out, size_t lag) {
  size_t far_end = ref.size();
  while (far_end > 0 && ref[far_end - 1] == 0) --far_end;
  double em = 0, eo = 0;
  for (size_t i = 3 * 16000; i < far_end && i + lag < out.size(); ++i) {
    em += double(mic[i]) * mic[i];
    eo += double(out[i + lag]) * out[i + lag];
  }
  return 10.0 * std::log10(em / std::max(eo, 1.0));
}

// What each stage takes off an echo-only scene, read through the second output's taps, with
// the trained suppressor.
TEST(FeKwsPipelineTest, EchoReductionPerStageThroughTheTaps) {
  const std::vector<int16_t> mic = Scene("echo_d2000", "mic"), ref = Scene("echo_d2000", "ref");
  ASSERT_GT(mic.size(), 5u * 16000);
  ASSERT_EQ(mic.size(), ref.size());
  const std::string model = std::string(FRONTEND_DSP_RESOURCES) + "/mindaes.bin";
  struct Tap {
    const char* name;
    size_t lag;
    double erle;
  } taps[] = {{"tde", 0, 0}, {"aec", 320, 0}, {"aes_asr", 800, 0}, {"aes", 800, 0}};
  for (Tap& t : taps) {
    fe_config c = Defaults();
    c.aes_model_file = model.c_str();
    c.asr_src = t.name;
    Engine e(c);
    ASSERT_NE(nullptr, e.h) << t.name;
    std::vector<int16_t> second;
    RunFrames(e.h, mic, ref, &second);
    t.erle = ErleDb(mic, ref, second, t.lag);
    std::printf("echo_d2000: ERLE after 3 s at tap \"%s\": %.1f dB\n", t.name, t.erle);
  }
  // The estimator only delays the reference: its tap is the microphone itself.
  EXPECT_NEAR(0.0, taps[0].erle, 0.5);
  EXPECT_GT(taps[1].erle, taps[0].erle + 3.0) << "the linear canceller takes echo off";
  EXPECT_GT(taps[2].erle, taps[1].erle) << "the suppressor takes more";
  EXPECT_GE(taps[3].erle, taps[2].erle) << "the main output is suppressed at least as hard";
}

// A bias-only noise suppressor of gain 0.5 after a pass-through residual-echo suppressor
// (bias-only, gain 1): on an echo scene its tap is the suppressor's output 6 dB down and 480
// samples later, and it takes 6 dB more echo off.
TEST(FeKwsPipelineTest, BiasOnlyNoiseSuppressorTap) {
  const std::vector<int16_t> mic = Scene("echo_d2000", "mic"), ref = Scene("echo_d2000", "ref");
  ASSERT_GT(mic.size(), 5u * 16000);
  static testing_support::TempDir dir;
  const std::string ns = dir.File("ns_half.bin");
  ASSERT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy, {"bias", ns, "--in-dim", "80", "--out-dim",
                                                        "321", "--value", "0.5"}));
  std::vector<int16_t> taps[2];
  double erle[2];
  for (int k = 0; k < 2; ++k) {
    fe_config c = Defaults();
    c.aes_model_file = TailedModel().c_str();
    c.nnmask_model_file = ns.c_str();
    c.asr_src = k == 0 ? "aes" : "nnmask";
    FeAecHandle* h = fe_kws_init(&c);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1280, fe_kws_latency(h));
    fe_kws_uninit(&h);
    Engine e(c);
    ASSERT_NE(nullptr, e.h);
    RunFrames(e.h, mic, ref, &taps[k]);
    erle[k] = ErleDb(mic, ref, taps[k], k == 0 ? 800 : 1280);
  }
  std::printf("echo_d2000: ERLE after 3 s at tap \"aes\" (bias-only, 1) %.1f dB, at \"nnmask\" "
              "(bias-only, 0.5) %.1f dB\n", erle[0], erle[1]);
  EXPECT_NEAR(erle[0] + 6.02, erle[1], 0.3);
  // After the start ramp: the noise suppressor's tap against the suppressor's.
  double ea = 0, en = 0, cross = 0;
  for (size_t i = 3 * 16000; i + 480 < taps[1].size(); ++i) {
    ea += double(taps[0][i]) * taps[0][i];
    en += double(taps[1][i + 480]) * taps[1][i + 480];
    cross += double(taps[0][i]) * taps[1][i + 480];
  }
  ASSERT_GT(ea, 0.0);
  const double level = 10.0 * std::log10(en / ea);
  std::printf("echo_d2000: \"nnmask\" tap %.2f dB against \"aes\" (gain 0.5: -6.02 dB)\n", level);
  EXPECT_NEAR(-6.02, level, 0.3);
  // The residual is small: rounding to 16 bits twice costs some of the likeness.
  EXPECT_GT(cross / std::sqrt(ea * en), 0.95) << "the same signal, 480 samples later";
}

}  // namespace
