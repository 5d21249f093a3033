// The residual-echo mask trained at build time (OlResources/mindaes.bin and its float export)
// on held-out scenes: each scene runs through the linear echo chain and the NN-mask suppressor
// with the three channels the pipeline gives it, against a bias-only mask of 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "linear_echo_chain.h"
#include "qspopt_test_util.h"
#include "support/temp_dir.h"

namespace {

using qsp_test::MaskPtr;
using qsp_test::ModelPtr;

// One block is 160 samples, 10 ms at kRate. The chain and the mask are both driven block by block,
// so every buffer below is sized in multiples of it.
constexpr int kB = 160;
constexpr int kRate = 16000;
constexpr size_t kDelay = 800;  // echo chain 320 + mask 480

std::string Resource(const std::string& name) {
  return std::string(FRONTEND_DSP_RESOURCES) + "/" + name;
}

std::vector<int16_t> Part(const std::string& scene, const std::string& part) {
  return qsp_test::ReadRaw<int16_t>(std::string(FRONTEND_DSP_AES_HELDOUT) + "/" + scene + "_" +
                                    part + ".pcm");
}

// The betas in the file's last 128 bytes: ":main,recognition" and a newline.
bool TailBetas(const std::string& path, float* main_beta, float* recog_beta) {
  // Takes the last colon in the tail, so earlier colons do no harm, and succeeds only when both
  // numbers parse. A file shorter than 128 bytes returns false before the tail is cut.
  const auto bytes = qsp_test::ReadFile(path);
  if (bytes.size() < 128) return false;
  const std::string tail(bytes.end() - 128, bytes.end());
  const size_t colon = tail.rfind(':');
  if (colon == std::string::npos) return false;
  return std::sscanf(tail.c_str() + colon, ":%f,%f", main_beta, recog_beta) == 2;
}

// The mask's two outputs for one scene, and the chain's output and the channels given to it.
struct MaskRun {
  std::vector<int16_t> main, recog;
};

struct Channels {
  std::vector<int16_t> in;  // blocks x 3 x kB: chain output, reference, microphone
  size_t blocks = 0;
};

// The chain yields the first channel and the reference that goes into the second. Integer division
// drops a trailing partial block, and `ref` must be at least as long as the whole blocks of `mic`,
// since both are read at the same offset.
Channels MakeChannels(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref) {
  linear_echo::Chain chain;
  EXPECT_EQ(chain.Init(linear_echo::EngineDefaults()), 0);  // what the mask was trained behind
  Channels c;
  c.blocks = mic.size() / kB;
  c.in.assign(c.blocks * 3 * kB, 0);
  // Each ring holds two blocks and starts at zero, so blocks 0 and 1 get silence as reference and
  // microphone.
  std::vector<int16_t> out(kB), tde_ref(kB), ref_ring(2 * kB, 0), mic_ring(2 * kB, 0);
  for (size_t b = 0; b < c.blocks; ++b) {
    chain.Process(&mic[b * kB], &ref[b * kB], out.data(), nullptr, tde_ref.data());
    int16_t* dst = &c.in[b * 3 * kB];
    std::copy(out.begin(), out.end(), dst);
    // Reference and microphone two blocks late, in line with the chain's output.
    const size_t slot = (b % 2) * kB;
    // The slot is read before it is overwritten, which is what makes the delay two blocks: at b =
    // 5 the slot starts at 160 and still holds block 3. Writing first would hand the mask the
    // current block.
    std::copy(ref_ring.begin() + slot, ref_ring.begin() + slot + kB, dst + kB);
    std::copy(mic_ring.begin() + slot, mic_ring.begin() + slot + kB, dst + 2 * kB);
    std::copy(tde_ref.begin(), tde_ref.end(), ref_ring.begin() + slot);
    std::copy(mic.begin() + b * kB, mic.begin() + (b + 1) * kB, mic_ring.begin() + slot);
  }
  return c;
}

// Each call creates its own mask, so no state passes from one model or scene to the next. If
// creation fails, the result is two empty vectors.
MaskRun RunMask(const QspOptModel* model, const Channels& c, float main_beta, float recog_beta) {
  MaskRun r;
  MaskPtr mask(Qsp_NNmaskInit(model, kRate));
  // EXPECT with an explicit return, because the ASSERT macros only compile in functions returning
  // void.
  EXPECT_NE(mask, nullptr);
  if (!mask) return r;
  EXPECT_EQ(Qsp_NNmaskSetBeta(mask.get(), main_beta, recog_beta), 0);
  r.main.assign(c.blocks * kB, 0);
  r.recog.assign(c.blocks * kB, 0);
  for (size_t b = 0; b < c.blocks; ++b)
    EXPECT_EQ(Qsp_NNmaskRunNs2Chs(mask.get(), &c.in[b * 3 * kB], &r.main[b * kB], &r.recog[b * kB]),
              0);
  return r;
}

// Each product is formed in double, so neither a square nor the sum can overflow an integer. An
// empty vector gives 0.
double Energy(const std::vector<int16_t>& x, size_t from) {
  double e = 0;
  for (size_t i = from; i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

// Scale-invariant SDR of `est` against `ref` delayed by kDelay, over [from, end).
double SiSdr(const std::vector<int16_t>& ref, const std::vector<int16_t>& est, size_t from) {
  // `from` must be at least kDelay, or the unsigned index `i - kDelay` wraps around. `ref` must
  // reach to within kDelay samples of the end of `est` and must not be silent there, since `rr` is
  // a divisor.
  double rr = 0, re = 0;
  for (size_t i = from; i < est.size(); ++i) {
    rr += double(ref[i - kDelay]) * ref[i - kDelay];
    re += double(ref[i - kDelay]) * est[i];
  }
  // The least-squares gain of the reference within the estimate; what it leaves over counts as
  // error. Doubling `est` doubles `a` and multiplies both `s` and `e` by 4, so the ratio stays the
  // same.
  const double a = re / rr;
  double s = 0, e = 0;
  for (size_t i = from; i < est.size(); ++i) {
    const double t = a * ref[i - kDelay];
    s += t * t;
    e += (est[i] - t) * (est[i] - t);
  }
  return 10 * std::log10(s / e);
}

class TrainedMask : public ::testing::Test {
 protected:
  // Runs before each test. The bias-only model is written afresh into the temporary directory and
  // gives the mask of 1 that the levels are measured against.
  void SetUp() override {
    int8_.reset(QspOpt_CreateModelFromBin(Resource("mindaes.bin").c_str()));
    float_.reset(QspOpt_CreateModelFromBin(Resource("mindaes_f32.bin").c_str()));
    ASSERT_NE(int8_, nullptr);
    ASSERT_NE(float_, nullptr);
    ASSERT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy, {"bias", dir_.File("one.bin"), "--in-dim",
                                                          "240", "--out-dim", "321", "--value",
                                                          "1"}));
    one_.reset(QspOpt_CreateModelFromBin(dir_.File("one.bin").c_str()));
    ASSERT_NE(one_, nullptr);
    ASSERT_TRUE(TailBetas(Resource("mindaes.bin"), &main_beta_, &recog_beta_));
  }

  // Declared before the models, so it is destroyed after them and outlives the model loaded from
  // it.
  testing_support::TempDir dir_;
  ModelPtr int8_, float_, one_;
  float main_beta_ = 0, recog_beta_ = 0;
};

TEST_F(TrainedMask, ModelFilesAsExported) {
  // Both exports must agree in shape; 642 outputs are twice the 321 of the bias-only model.
  for (const auto* m : {int8_.get(), float_.get()}) {
    EXPECT_EQ(QspOpt_NnGetInDim(m), 240);
    EXPECT_EQ(QspOpt_NnGetOutDim(m), 642);
    EXPECT_EQ(QspOpt_NnGetLookAhead(m), 0);
  }
  std::printf("betas in the tail: main %.2f, recognition %.2f\n", main_beta_, recog_beta_);
  // The last 128 bytes are the tail alone: padding, ":main,recognition", a newline.
  const auto bytes = qsp_test::ReadFile(Resource("mindaes.bin"));
  ASSERT_GE(bytes.size(), 128u);
  const std::string tail(bytes.end() - 128, bytes.end());
  // Only spaces may precede the first colon. The two searches would also agree if both found
  // nothing, but SetUp has already required a colon.
  EXPECT_EQ(tail.find_first_not_of(' '), tail.find(':'));
  EXPECT_EQ(tail.back(), '\n');
  EXPECT_GE(main_beta_, recog_beta_);
  EXPECT_GE(recog_beta_, 0.0f);
  EXPECT_LE(main_beta_, 2.0f);
  ASSERT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy,
                                  {"info", Resource("mindaes.bin"), dir_.File("int8.txt")}));
  ASSERT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy,
                                  {"info", Resource("mindaes_f32.bin"), dir_.File("f32.txt")}));
  EXPECT_NE(testing_support::ReadFile(dir_.File("int8.txt")).find("kinds=6,9 dims=240,128,642"),
            std::string::npos);
  EXPECT_NE(testing_support::ReadFile(dir_.File("f32.txt")).find("kinds=7,10 dims=240,128,642"),
            std::string::npos);
}

TEST_F(TrainedMask, HeldOutScenes) {
  // 48000 samples, or 300 blocks, are left out of the measurement.
  const size_t settle = 3 * kRate;  // the delay estimator's settling
  double worst_int8_gap = 0;
  for (const char* scene : {"echo_only_a", "echo_only_b"}) {
    // The channels are made once per scene, so all three models see identical input and differ
    // only in their masks.
    const Channels c = MakeChannels(Part(scene, "mic"), Part(scene, "ref"));
    const MaskRun i8 = RunMask(int8_.get(), c, main_beta_, recog_beta_);
    const MaskRun f32 = RunMask(float_.get(), c, main_beta_, recog_beta_);
    const MaskRun one = RunMask(one_.get(), c, main_beta_, recog_beta_);
    const double base = Energy(one.main, settle);
    // Dividing by the run with mask 1 cancels whatever the chain and the mask's own signal path do
    // to the level.
    const double level = 10 * std::log10(Energy(i8.main, settle) / base);
    const double level_f = 10 * std::log10(Energy(f32.main, settle) / base);
    const double level_r = 10 * std::log10(Energy(i8.recog, settle) / base);
    std::printf("%s: echo-only level against mask 1: %.1f dB (int8, main), %.1f dB (float, "
                "main), %.1f dB (int8, recognition)\n",
                scene, level, level_f, level_r);
    // -6 dB means about a quarter of the energy is left. Only the int8 main output is held to
    // this; the others are printed.
    EXPECT_LE(level, -6.0) << scene;
    worst_int8_gap = std::max(worst_int8_gap, std::fabs(level - level_f));
  }
  {
    const auto near = Part("near_only", "near");
    const Channels c = MakeChannels(Part("near_only", "mic"), Part("near_only", "ref"));
    const MaskRun i8 = RunMask(int8_.get(), c, main_beta_, recog_beta_);
    const MaskRun f32 = RunMask(float_.get(), c, main_beta_, recog_beta_);
    const MaskRun one = RunMask(one_.get(), c, main_beta_, recog_beta_);
    // kDelay is the earliest start SiSdr accepts, so this scene is measured without a settling
    // period.
    const double sdr = SiSdr(near, i8.main, kDelay), sdr_f = SiSdr(near, f32.main, kDelay);
    std::printf("near_only: SI-SDR against the near end %zu samples late: %.1f dB (int8, main), "
                "%.1f dB (float, main), %.1f dB (int8, recognition), %.1f dB (mask 1)\n",
                kDelay, sdr, sdr_f, SiSdr(near, i8.recog, kDelay), SiSdr(near, one.main, kDelay));
    EXPECT_GE(sdr, 15.0);
    worst_int8_gap = std::max(worst_int8_gap, std::fabs(sdr - sdr_f));
  }
  {
    const auto near = Part("double_talk", "near");
    // This scene is only reported: it has no limit of its own and does not enter the int8 gap.
    const Channels c = MakeChannels(Part("double_talk", "mic"), Part("double_talk", "ref"));
    const MaskRun i8 = RunMask(int8_.get(), c, main_beta_, recog_beta_);
    const MaskRun f32 = RunMask(float_.get(), c, main_beta_, recog_beta_);
    const MaskRun one = RunMask(one_.get(), c, main_beta_, recog_beta_);
    std::printf("double_talk: SI-SDR %.1f dB (int8, main), %.1f dB (float, main), %.1f dB (int8, "
                "recognition), %.1f dB (mask 1)\n",
                SiSdr(near, i8.main, settle), SiSdr(near, f32.main, settle),
                SiSdr(near, i8.recog, settle), SiSdr(near, one.main, settle));
  }
  std::printf("int8 against float export: largest difference %.2f dB\n", worst_int8_gap);
  // Covers the level gaps of both echo-only scenes and the SI-SDR gap of near_only. Half a dB is
  // about 12% in energy.
  EXPECT_LE(worst_int8_gap, 0.5);
}

}  // namespace
