#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include "frontend_dsp/TDE.h"
}

namespace {

struct TdeDeleter {
  void operator()(TDE* t) const { TDE_free(t); }
};

// An estimator with its scratch memory (1 microphone, 1 reference, 160-sample blocks).
class Estimator {
 public:
  Estimator(int fixed, int range, int nummics = 1, int numrefs = 1) : mics_(nummics), refs_(numrefs) {
    TDE* t = nullptr;
    EXPECT_EQ(TDE_init(nummics, numrefs, 160, fixed, range, &t), 0);
    tde_.reset(t);
    scratch_.resize(static_cast<size_t>(TDE_getTmpMemSize(t)) / sizeof(float) + 1);
    TDE_setTmpMem(t, scratch_.data());
  }
  TDE* get() { return tde_.get(); }
  // Runs one block: mic and ref samples (one channel each, repeated over all channels).
  void Block(const short* mic, const short* ref, short* mic_out, short* ref_out) {
    std::vector<short> work(160 * (mics_ + refs_));
    for (int c = 0; c < mics_; ++c) std::copy_n(mic, 160, work.data() + 160 * c);
    for (int c = 0; c < refs_; ++c) std::copy_n(ref, 160, work.data() + 160 * (mics_ + c));
    TDE_process(tde_.get(), work.data());
    if (mic_out) std::copy_n(work.data(), 160, mic_out);
    if (ref_out && refs_ > 0) std::copy_n(work.data() + 160 * mics_, 160, ref_out);
  }

 private:
  std::unique_ptr<TDE, TdeDeleter> tde_;
  std::vector<float> scratch_;
  int mics_, refs_;
};

TEST(TDE, SizesFollowTheRange) {
  struct Case {
    int range;
    int N, H, C, L;
    std::vector<int> bins;
  } cases[] = {
      {4800, 16384, 8192, 5, 16480, {0, 2730, 2731, 2731, 0}},
      {1280, 4096, 2048, 5, 4160, {0, 682, 683, 683, 0}},
      {1, 1024, 512, 3, 1120, {0, 512, 0}},
      {320, 1024, 512, 3, 1120, {0, 512, 0}},
      {639, 1024, 512, 3, 1120, {0, 512, 0}},
      {640, 2048, 1024, 4, 2080, {0, 512, 512, 0}},
      {0, 32768, 16384, 5, 32800, {0, 5461, 5461, 5462, 0}},
  };
  for (const auto& c : cases) {
    Estimator e(0, c.range);
    TDE* t = e.get();
    EXPECT_EQ(t->mode, 2) << c.range;
    EXPECT_EQ(2 * t->half, c.N) << c.range;
    EXPECT_EQ(t->half, c.H) << c.range;
    EXPECT_EQ(t->cycle, c.C) << c.range;
    EXPECT_EQ(t->ringlen, c.L) << c.range;
    EXPECT_EQ(std::vector<int>(t->bins_per_block, t->bins_per_block + t->cycle), c.bins) << c.range;
    EXPECT_EQ(TDE_getTmpMemSize(t), 16 * c.H) << c.range;
  }
  EXPECT_EQ(TDE_getTmpMemSize(nullptr), 0);
}

TEST(TDE, PassThroughAndFixedOnly) {
  struct Case {
    int nummics, numrefs, fixed, range;
    int mode, mic_delay, ref_delay;
  } cases[] = {
      {1, 0, 800, 300, 0, 0, 0},    // no reference: unchanged, fixed delay still reported
      {1, 1, 0, -1, 0, 0, 0},       // nothing to do
      {1, 1, -320, -1, 1, 0, 320},  // fixed only: reference delayed
      {2, 1, 160, -1, 1, 160, 0},   // positive: microphones delayed
  };
  std::mt19937 rng(4);
  for (const auto& c : cases) {
    Estimator e(c.fixed, c.range, c.nummics, c.numrefs);
    EXPECT_EQ(e.get()->mode, c.mode);
    std::vector<short> mic(160 * 8), ref(160 * 8), mo(mic.size()), ro(ref.size());
    for (auto& v : mic) v = static_cast<short>(rng() % 2000);
    for (auto& v : ref) v = static_cast<short>(rng() % 2000);
    for (int b = 0; b < 8; ++b)
      e.Block(&mic[160 * b], &ref[160 * b], &mo[160 * b], &ro[160 * b]);
    for (size_t n = 0; n < mic.size(); ++n) {
      EXPECT_EQ(mo[n], n >= size_t(c.mic_delay) ? mic[n - c.mic_delay] : 0);
      if (c.numrefs > 0) {
        EXPECT_EQ(ro[n], n >= size_t(c.ref_delay) ? ref[n - c.ref_delay] : 0);
      }
    }
    EXPECT_EQ(TDE_delay(e.get()), c.fixed);
  }
}

// White-noise reference; the microphone is the reference delayed by `lag` samples (negative:
// the microphone leads). Returns the applied delay after `blocks` blocks.
struct Scene {
  std::vector<short> ref;
  explicit Scene(size_t n) : ref(n) {
    std::mt19937 rng(12);
    std::normal_distribution<float> g(0.0f, 4000.0f);
    for (auto& v : ref) v = static_cast<short>(g(rng));
  }
  short Mic(long n, int lag) const {
    long k = n - lag;
    return k >= 0 && k < long(ref.size()) ? ref[k] : 0;
  }
};

int RunBlocks(Estimator* e, const Scene& s, long* at, int blocks, int lag, std::vector<short>* ref_out) {
  short mic[160], mo[160], ro[160];
  for (int b = 0; b < blocks; ++b, *at += 160) {
    for (int i = 0; i < 160; ++i) mic[i] = s.Mic(*at + i, lag);
    e->Block(mic, &s.ref[*at], mo, ro);
    if (ref_out) ref_out->insert(ref_out->end(), ro, ro + 160);
  }
  return TDE_delay(e->get());
}

TEST(TDE, SmallOrPositiveLagsChangeNothing) {
  Scene s(160 * 400);
  for (int lag : {50, 80, -100, -400}) {
    Estimator e(0, 1280);
    long at = 0;
    EXPECT_EQ(RunBlocks(&e, s, &at, 120, lag, nullptr), 0) << lag;
    // The peak was found (and ignored).
    EXPECT_EQ(e.get()->last_peak_lag, -lag) << lag;
  }
}

TEST(TDE, AppliesALagAndIgnoresNearbyChanges) {
  Scene s(160 * 800);
  Estimator e(-160, 1280);
  long at = 0;
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 160 + 500, nullptr), -660);
  EXPECT_EQ(e.get()->applied_lag, -500);
  // A later echo within a block and 80 samples of the placement is found but not applied: the
  // canceller's taps cover it.
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 160 + 740, nullptr), -660);
  EXPECT_EQ(e.get()->last_peak_lag, -740);
  // One further away is.
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 160 + 800, nullptr), -960);
  // An echo less than a block earlier stays (the canceller's first tap reaches it); one a
  // block earlier moves the reference.
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 160 + 701, nullptr), -960);
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 160 + 640, nullptr), -800);
  // The reference leaves delayed by the fixed and the applied delay.
  std::vector<short> ro;
  const long start = at;
  RunBlocks(&e, s, &at, 10, 160 + 640, &ro);
  for (size_t i = 0; i < ro.size(); ++i) EXPECT_EQ(ro[i], s.ref[start + i - 800]) << i;
}

// The fixed delay only places the reference at the start: an echo that arrives earlier is found
// (the history holds the reference before the fixed delay) and the reference is delayed less.
TEST(TDE, EchoEarlierThanTheFixedDelayPullsTheReferenceForward) {
  const struct {
    int fixed, echo, want;
  } cases[] = {
      {-1600, 320, -320},   // 20 ms echo behind a 100 ms fixed delay
      {-1600, 1200, -1200},
      {-800, 2400, -2400},  // later than the fixed delay: delayed more
      {-1600, 60, -1600},   // within 5 ms of the undelayed reference: not an echo, kept
  };
  Scene s(160 * 400);
  for (const auto& c : cases) {
    Estimator e(c.fixed, 4800);
    long at = 0;
    EXPECT_EQ(RunBlocks(&e, s, &at, 300, c.echo, nullptr), c.want) << c.fixed << " " << c.echo;
    if (c.want != c.fixed) {
      EXPECT_EQ(TDE_referenceDelay(e.get()), -c.want);
      std::vector<short> ro;
      const long start = at;
      RunBlocks(&e, s, &at, 5, c.echo, &ro);
      for (size_t i = 0; i < ro.size(); i += 37) EXPECT_EQ(ro[i], s.ref[start + i + c.want]) << i;
    }
  }
}

// Rounds spread out after a warm-up: the first placement comes as quickly as with rounds back
// to back, a later change of the echo only when a round decides, and it is still found.
TEST(TDE, SpacedRoundsStillFollowTheEcho) {
  Scene s(160 * 1200);
  Estimator fast(0, 4800), spaced(0, 4800);
  TDE_setInterval(spaced.get(), 5, 20, 40);
  long at_fast = 0, at_spaced = 0;
  EXPECT_EQ(RunBlocks(&fast, s, &at_fast, 60, 2400, nullptr), -2400);
  EXPECT_EQ(RunBlocks(&spaced, s, &at_spaced, 60, 2400, nullptr), -2400);
  RunBlocks(&spaced, s, &at_spaced, 100, 2400, nullptr);
  // The echo moves 60 ms later. Rounds are 40 blocks apart now: the placement changes once, when
  // the second-long frames and the smoothed cross-spectrum have taken the new echo in.
  int moves = 0, last = TDE_delay(spaced.get()), block = 0, found_at = -1;
  for (; block < 400; ++block) {
    const int d = RunBlocks(&spaced, s, &at_spaced, 1, 3360, nullptr);
    if (d != last) ++moves;
    last = d;
    if (d == -3360 && found_at < 0) found_at = block;
  }
  EXPECT_GE(found_at, 40);  // not within the first round after the change
  EXPECT_GE(found_at, 0);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(TDE_delay(spaced.get()), -3360);
  // Silence does not use the warm-up up: a far end that starts late gets the quick rounds.
  Estimator late(0, 4800);
  TDE_setInterval(late.get(), 5, 20, 40);
  std::vector<short> zeros(160, 0);
  for (int b = 0; b < 400; ++b) late.Block(zeros.data(), zeros.data(), nullptr, nullptr);
  long at_late = 0;
  EXPECT_EQ(RunBlocks(&late, s, &at_late, 60, 2400, nullptr), -2400);
}

// A fresh estimator can start from an earlier placement (the owner re-creates it after a
// pause of the far end).
TEST(TDE, PlacementCarriesOver) {
  Estimator e(-1600, 4800);
  TDE_placeReference(e.get(), 2400);
  EXPECT_EQ(TDE_delay(e.get()), -2400);
  EXPECT_EQ(TDE_referenceDelay(e.get()), 2400);
  TDE_placeReference(e.get(), 1 << 20);  // clamped to what the lines hold
  EXPECT_EQ(TDE_referenceDelay(e.get()), 1600 + e.get()->half);
}

// Paused, the blocks are still delayed and recorded but no round runs; unpaused, the rounds go
// on where they stopped and find the echo as an estimator that never paused.
TEST(TDE, PausedRunsNoRoundsAndResumes) {
  Scene s(160 * 1200);
  Estimator e(0, 4800);
  long at = 0;
  EXPECT_EQ(RunBlocks(&e, s, &at, 60, 2400, nullptr), -2400);
  TDE_setPaused(e.get(), 1);
  const int cycle_index = e.get()->cycle_index, next_bin = e.get()->next_bin;
  const float energy = e.get()->energy;
  std::vector<short> ref(160, 1000), mic(160, 0), mic_out(160), ref_out(160);
  for (int b = 0; b < 200; ++b) e.Block(mic.data(), ref.data(), mic_out.data(), ref_out.data());
  EXPECT_EQ(e.get()->cycle_index, cycle_index);
  EXPECT_EQ(e.get()->next_bin, next_bin);
  EXPECT_EQ(e.get()->energy, energy);
  EXPECT_EQ(ref_out, ref);  // the constant reference leaves through the 2400-sample line
  EXPECT_EQ(TDE_delay(e.get()), -2400);
  TDE_setPaused(e.get(), 0);
  EXPECT_EQ(RunBlocks(&e, s, &at, 100, 3360, nullptr), -3360);
}

TEST(TDE, SilenceSkipsTheDecision) {
  Estimator e(0, 1280);
  std::vector<short> zeros(160, 0);
  for (int b = 0; b < 60; ++b) e.Block(zeros.data(), zeros.data(), nullptr, nullptr);
  EXPECT_EQ(TDE_delay(e.get()), 0);
  EXPECT_EQ(e.get()->last_peak_lag, 0);
  EXPECT_EQ(e.get()->energy, 0.0f);
}

}  // namespace
