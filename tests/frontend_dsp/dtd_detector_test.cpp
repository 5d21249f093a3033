// The double-talk detector: log-mel features and the adaptive HMM endpointer against numpy
// references (make_dtd_cases.py), the detector's model checks, the 20 ms decisions of a
// hand-built network on a double-talk scene, and its place in the echo-cancelling pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"
#include "qspopt_test_util.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include "frontend_dsp/DtdDetector.h"
#include "frontend_dsp/DtdVad.h"
#include "frontend_dsp/FeEngine.h"
#include "frontend_dsp/FeKws.h"
}

namespace {

std::string CasePath(const std::string& name) { return std::string(FRONTEND_DSP_DTD_CASES) + "/" + name; }

TEST(DtdFeaturesTest, BandEdgesOfTheDetectorsSettings) {
  FeatFBank* bank = nullptr;
  ASSERT_EQ(0, FeatFBank_init(16000, 2, 320, FBANK_SIZE, 0, &bank, 0.0f, 0.0f));
  // The edges are bin indexes. The first and last, 4 and 312, are 0.0125 x 320 and 0.975 x 320,
  // the range passed explicitly further down. The spacing widens from 2 bins at the low end to 19
  // at the top.
  const int want[42] = {4,   6,   8,   10,  12,  15,  17,  20,  23,  26,  29,  32,  36,  40,
                        44,  48,  52,  57,  62,  68,  73,  79,  86,  92,  100, 107, 115, 124,
                        133, 142, 152, 163, 174, 186, 199, 213, 227, 242, 258, 275, 293, 312};
  const int* edges = FeatFBank_edges(bank);
  for (int i = 0; i < 42; ++i) EXPECT_EQ(want[i], edges[i]) << i;
  // Freed here because the next init stores a new bank in the same pointer.
  FeatFBank_free(bank);
  // fs 0 is 16000, and the explicit default range gives the same edges.
  ASSERT_EQ(0, FeatFBank_init(0, 1, 320, FBANK_SIZE, 0, &bank, 0.0125f, 0.975f));
  for (int i = 0; i < 42; ++i) EXPECT_EQ(want[i], FeatFBank_edges(bank)[i]) << i;
  FeatFBank_free(bank);
}

// Each call puts one argument out of range: a negative rate (0 would mean 16000), no channels, no
// bins, no bands, mode 3 when the modes are 0 to 2, a range that ends before it starts, and an end
// past 1. The pointer is still null after all of them, so there is nothing to free.
TEST(DtdFeaturesTest, RangesAreChecked) {
  FeatFBank* bank = nullptr;
  EXPECT_EQ(-97, FeatFBank_init(-1, 1, 320, 40, 0, &bank, 0, 0));
  EXPECT_EQ(-97, FeatFBank_init(16000, 0, 320, 40, 0, &bank, 0, 0));
  EXPECT_EQ(-97, FeatFBank_init(16000, 1, 0, 40, 0, &bank, 0, 0));
  EXPECT_EQ(-97, FeatFBank_init(16000, 1, 320, 0, 0, &bank, 0, 0));
  EXPECT_EQ(-97, FeatFBank_init(16000, 1, 320, 40, 3, &bank, 0, 0));
  EXPECT_EQ(-97, FeatFBank_init(16000, 1, 320, 40, 0, &bank, 0.5f, 0.4f));
  EXPECT_EQ(-97, FeatFBank_init(16000, 1, 320, 40, 0, &bank, 0.1f, 1.5f));
  EXPECT_EQ(nullptr, bank);
}

TEST(DtdFeaturesTest, ModesMatchNumpy) {
  dsp_test::ArraySet ref;
  ASSERT_TRUE(dsp_test::ReadArrays(CasePath("fbank.bin"), &ref));
  const dsp_test::Array& spec = ref["spectra"];
  // The spectra are stored flat as blocks x channels x bins, hence the index (t * C + c) * K + k
  // below. The features use the same layout with FBANK_SIZE in place of K.
  const int T = spec.shape[0], C = spec.shape[1], K = spec.shape[2];
  for (int mode = 0; mode < 3; ++mode) {
    FeatFBank* bank = nullptr;
    ASSERT_EQ(0, FeatFBank_init(16000, C, K, FBANK_SIZE, mode, &bank, 0, 0));
    auto s = dsp_test::MakeComplexMatrix(C, K);
    auto f = dsp_test::MakeMatrix(C, FBANK_SIZE);
    const dsp_test::Array& want = ref["mode" + std::to_string(mode)];
    double worst = 0;
    // One bank processes all the blocks in order, so anything it carries from block to block is
    // part of the comparison.
    for (int t = 0; t < T; ++t) {
      for (int c = 0; c < C; ++c)
        for (int k = 0; k < K; ++k) {
          const std::complex<float> v = spec.At((t * C + c) * K + k);
          s->rows[c][k] = {v.real(), v.imag()};
        }
      FeatFBank_process(bank, s.get(), f.get());
      for (int c = 0; c < C; ++c)
        for (int j = 0; j < FBANK_SIZE; ++j) {
          const double w = want.data[(t * C + c) * FBANK_SIZE + j];
          // Dividing by 1 + |w| makes the error absolute for small features and relative for large
          // ones, so one bound serves all three modes.
          worst = std::fmax(worst, std::fabs(f->rows[c][j] - w) / (1.0 + std::fabs(w)));
        }
    }
    EXPECT_LT(worst, 1e-5) << "mode " << mode;
    FeatFBank_free(bank);
  }
}

TEST(DtdHmmTest, ResetNormaliseAndEmptyLikelihoods) {
  float three[3] = {0, 0, 0};
  // Values that sum to zero cannot be scaled to sum to 1; they become the uniform distribution
  // instead.
  normalizeProb_fv(three, 3);
  for (float v : three) EXPECT_FLOAT_EQ(1.0f / 3.0f, v);
  HMMTran* h = nullptr;
  EXPECT_EQ(-97, HMMTran_init(1, 10, &h, 0.0f));
  // A back size of 0 selects the default, which reads back as 100.
  ASSERT_EQ(0, HMMTran_init(2, 0, &h, 0.0f));
  EXPECT_EQ(100, HMMTran_backSize(h));
  const float* T = HMMTran_tranProb(h);
  // The diagonal holds the probability of staying in a state, the other two entries that of
  // switching. Each row sums to 1.
  EXPECT_NEAR(0.59996, T[0], 1e-5);
  EXPECT_NEAR(0.40004, T[1], 1e-5);
  EXPECT_NEAR(0.40004, T[2], 1e-5);
  EXPECT_NEAR(0.59996, T[3], 1e-5);
  const float zero[2] = {0, 0};
  // With both likelihoods zero the block says nothing about the state, and the result has to be an
  // even split rather than 0 / 0.
  const float* g = HMMTran_update(h, zero);
  EXPECT_FLOAT_EQ(0.5f, g[0]);
  EXPECT_FLOAT_EQ(0.5f, g[1]);
  HMMTran_free(h);
}

TEST(DtdHmmTest, AdaptiveViterbiMatchesNumpy) {
  dsp_test::ArraySet ref;
  ASSERT_TRUE(dsp_test::ReadArrays(CasePath("hmm.bin"), &ref));
  const dsp_test::Array& obs = ref["obs"];
  // The back size is taken from the width of the stored paths, so both sides trace back over the
  // same number of blocks.
  const int T = obs.shape[0], B = ref["path"].shape[1];
  HMMTran* h = nullptr;
  ASSERT_EQ(0, HMMTran_init(2, B, &h, 0.99f));
  for (int t = 0; t < T; ++t) {
    const float o[2] = {obs.data[2 * t], obs.data[2 * t + 1]};
    const float* g = HMMTran_update(h, o);
    EXPECT_NEAR(ref["gamma"].data[2 * t], g[0], 1e-5) << t;
    EXPECT_NEAR(ref["gamma"].data[2 * t + 1], g[1], 1e-5) << t;
    // The whole path is compared after every update, because a new observation can change which
    // earlier states lie on the best path.
    const int* path = HMMTran_bestPath(h);
    for (int i = 0; i < B; ++i) EXPECT_EQ(static_cast<int>(ref["path"].data[t * B + i]), path[i]) << t << " " << i;
  }
  // The transition probabilities adapt during the run, so their final values reflect all the
  // updates before.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(ref["tran"].data[i], HMMTran_tranProb(h)[i], 1e-5);
  HMMTran_free(h);
}

// Rows of (inactive, active) likelihoods fed to a one-channel endpointer; its flag after each.
std::vector<float> Endpoint(int a, int b, const std::vector<int>& states) {
  // The first count is the number of active blocks needed to switch the flag on, the second the
  // number of inactive blocks needed to switch it off.
  HMMEPD* e = nullptr;
  EXPECT_EQ(0, HMMEPD_init(1, a, b, &e, 0.0f));
  auto lik = dsp_test::MakeMatrix(1, 2);
  std::vector<float> flags;
  for (int s : states) {
    // The likelihoods are far apart, so the state is clear in each block and a delay in the flag
    // comes from the minimum durations.
    lik->rows[0][0] = s ? 0.01f : 0.99f;
    lik->rows[0][1] = s ? 0.99f : 0.01f;
    HMMEPD_update(e, lik.get());
    flags.push_back(HMMEPD_isActive(e)[0]);
  }
  HMMEPD_free(e);
  return flags;
}

TEST(DtdHmmTest, MinimumDurationsSwitchTheFlag) {
  // Blocks 0 to 4 are inactive, 5 to 19 active and 20 to 29 inactive, so the flag may change only
  // at block 19 and at block 29.
  std::vector<int> states(5, 0);
  states.insert(states.end(), 15, 1);
  states.insert(states.end(), 10, 0);
  const std::vector<float> flags = Endpoint(15, 10, states);
  // Fourteen active blocks keep the channel inactive; the fifteenth switches it on.
  EXPECT_EQ(0.0f, flags[5 + 13]);
  EXPECT_EQ(1.0f, flags[5 + 14]);
  // Nine inactive blocks keep it on; the tenth switches it off.
  EXPECT_EQ(1.0f, flags[20 + 8]);
  EXPECT_EQ(0.0f, flags[20 + 9]);
  // A short burst never switches on.
  std::vector<int> burst(10, 0);
  // Eight active blocks are fewer than the fifteen needed, and the inactive blocks that follow end
  // the burst.
  burst.insert(burst.end(), 8, 1);
  burst.insert(burst.end(), 10, 0);
  for (float f : Endpoint(15, 10, burst)) EXPECT_EQ(0.0f, f);
}

// Writes model files into a temporary directory that it owns, so it must stay alive while the
// returned paths are in use.
struct ModelText {
  testing_support::TempDir dir;
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir.File(name);
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
};

// Copies the file character by character, white space included. A file that cannot be opened gives
// an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DtdDetectorTest, InitChecksTheModelAgainstTheDetector) {
  ModelText t;
  const std::string good = ReadText(CasePath("dtd_dense.txt"));
  NNDTDParams p = {16000, 1, 1, 1, 320, 0.0f, 0.3f, 0.2f, nullptr};
  NNDTD* d = nullptr;
  // The path is held as a std::string so that the pointer placed in p.model_file stays valid
  // during the init call. The last three rows name files that parse correctly, so their refusal
  // comes from checking the model against the detector's settings.
  struct Case {
    const char* what;
    std::string path;
    int nummics, numrefs, numouts;
    int rc;
  } cases[] = {
      {"good", CasePath("dtd_dense.txt"), 1, 1, 1, 0},
      {"missing file", t.dir.File("none.txt"), 1, 1, 1, -97},
      {"empty path", "", 1, 1, 1, -97},
      {"one value too many", t.Write("long.txt", good + "0\n"), 1, 1, 1, -97},
      {"80 inputs without a reference", CasePath("dtd_dense.txt"), 1, 0, 1, -97},
      {"numouts differs from nummics", CasePath("dtd_dense.txt"), 1, 1, 2, -97},
      {"a network with three outputs", CasePath("dense.txt"), 2, 1, 2, -97},
  };
  for (const Case& k : cases) {
    p.model_file = k.path.c_str();
    p.nummics = k.nummics;
    p.numrefs = k.numrefs;
    p.numouts = k.numouts;
    EXPECT_EQ(k.rc, NNDTD_init(&p, &d)) << k.what;
    // The handle must be set exactly when init reports success.
    EXPECT_EQ(k.rc == 0, d != nullptr) << k.what;
    NNDTD_free(d);
    // Reset so that a handle left from this case cannot pass for the result of the next one.
    d = nullptr;
  }
  // This wrapper has no error code to return; a missing file and a null path both show as a null
  // handle.
  EXPECT_EQ(nullptr, dtd_vad_ns_init(t.dir.File("none.txt").c_str()));
  EXPECT_EQ(nullptr, dtd_vad_ns_init(nullptr));
}

// A network that always says "active": the decision is re-made on every second call only, so
// the fifteen active blocks that switch it on are complete at call 30.
TEST(DtdDetectorTest, DecisionsComeEverySecondCall) {
  DtdVadNs* v = dtd_vad_ns_init(CasePath("dtd_always.txt").c_str());
  ASSERT_NE(nullptr, v);
  std::vector<float> mic(160, 100.0f), ref(160, 0.0f);
  // After call 29 only 14 blocks of two calls are complete, one short of the fifteen needed.
  for (int call = 1; call <= 40; ++call)
    EXPECT_EQ(call < 30 ? 0.0f : 1.0f, dtd_vad_ns(v, mic.data(), ref.data())) << call;
  dtd_vad_ns_free(v);
}

// The hand-built network (microphone minus reference log energy) on a scene of echo-only and
// double-talk stretches: share of 20 ms blocks decided right, latencies included.
TEST(DtdDetectorTest, HandBuiltModelFindsNearEndTalk) {
  dsp_test::ArraySet scene;
  ASSERT_TRUE(dsp_test::ReadArrays(CasePath("dtd_scene.bin"), &scene));
  const dsp_test::Array& mic = scene["mic"];
  const dsp_test::Array& ref = scene["ref"];
  const dsp_test::Array& truth = scene["truth"];
  DtdVadNs* v = dtd_vad_ns_init(CasePath("dtd_dense.txt").c_str());
  ASSERT_NE(nullptr, v);
  // There is one truth value for each block of 320 samples, which is fed as two calls of 160.
  const size_t blocks = truth.data.size();
  size_t right = 0, near_right = 0, near_blocks = 0;
  for (size_t b = 0; b < blocks; ++b) {
    float decision = 0;
    // The first half's return value is overwritten: the decision for this block is made only on
    // the second call.
    for (int half = 0; half < 2; ++half)
      decision = dtd_vad_ns(v, &mic.data[b * 320 + half * 160], &ref.data[b * 320 + half * 160]);
    const bool want = truth.data[b] > 0.5f;
    // The first counter rewards agreement in both directions; the other two follow only the
    // near-end blocks, where a late switch-on shows.
    right += (decision > 0.5f) == want;
    near_blocks += want;
    near_right += want && decision > 0.5f;
  }
  dtd_vad_ns_free(v);
  const double share = static_cast<double>(right) / blocks;
  // The near-end share is printed for information; the test passes or fails on the overall share
  // alone.
  std::printf("double-talk decisions right: %.1f%% of %zu blocks (near-end blocks %.1f%%, target 90%%)\n",
              100.0 * share, blocks, 100.0 * near_right / near_blocks);
  EXPECT_GE(share, 0.90);
}

// In the echo-cancelling pipeline a double-talk stage with no delay line (alg_VAD_delay -1)
// takes 16 samples off the chain's latency.
TEST(DtdDetectorTest, PipelineLatencyWithTheDetector) {
  testing_support::TempDir dir;
  const std::string aes = dir.File("aes.bin");
  // The echo stage loads its model from a file, so one with 160 inputs and 321 outputs is
  // generated before either pipeline is built.
  ASSERT_TRUE(qsp_test::RunPython(qsp_test::kQspOptPy, {"bias", aes, "--in-dim", "160", "--out-dim",
                                                        "321", "--value", "1.0", "--tail", ""}));
  const std::string dtd = CasePath("dtd_dense.txt");
  for (bool with_dtd : {false, true}) {
    fe_config c;
    ASSERT_EQ(0, fe_get_defaultParams(&c));
    c.alg_AEC_enable = 1;
    c.aes_model_file = aes.c_str();
    c.alg_AES_beta_vad = 1.0f;
    c.alg_AES_beta_asr = 1.0f;
    // A null path leaves the detector out of the chain. Both model paths are strings declared
    // outside the loop, so the pointers in the config stay valid.
    c.vad_model_file = with_dtd ? dtd.c_str() : nullptr;
    c.alg_VAD_delay = -1;
    FeAecHandle* h = fe_kws_init(&c);
    ASSERT_NE(nullptr, h) << with_dtd;
    EXPECT_EQ(with_dtd ? 784 : 800, fe_kws_latency(h));
    std::vector<short> in(3200, 0), out(3200);
    int n = 0;
    // Sizes are in bytes: 3200 samples of 2 bytes make 6400, and n comes back in the same unit.
    // One silent buffer serves as both microphone and reference.
    EXPECT_EQ(0, fe_kws_process_micref(h, reinterpret_cast<char*>(in.data()), reinterpret_cast<char*>(in.data()),
                                       6400, out.data(), nullptr, &n));
    EXPECT_EQ(6400, n);
    fe_kws_uninit(&h);
  }
  // A configured detector whose model is missing fails the pipeline.
  fe_config c;
  ASSERT_EQ(0, fe_get_defaultParams(&c));
  const std::string missing = dir.File("missing.txt");
  // Everything else keeps its default, so the missing model is the only setting that can make init
  // fail.
  c.vad_model_file = missing.c_str();
  EXPECT_EQ(nullptr, fe_kws_init(&c));
}

}  // namespace
