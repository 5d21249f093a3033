// The long-tail canceller's path watch: a changed echo path (the device moved) is found within
// half a second; steady echo and a near-end talker over the echo are not taken for one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "linear_echo_chain.h"
#include "room_echo.h"

namespace {

using room_echo::kRate;
constexpr size_t kLen = 24 * kRate;
constexpr size_t kChange = 12 * kRate;

struct SceneRun {
  std::vector<float> mic, out;   // out aligned with mic
  std::vector<int> changes;      // path changes counted after each block
};

struct SceneRooms {
  double rt60_s = 0.4;
  uint32_t seed = 3;  // room a's; room b's is the next
  uint32_t far_seed = 7;
  double talker_peak = 9000.0;  // the double talk's near end
};

// Far end alone for 24 s through a room; with `change` the path changes at 12 s; with
// `double_talk` a near-end talker (about as loud as the echo at the default peak) speaks over
// 6-9 s; `watch` false
// switches the canceller's path watch off.
SceneRun RunScene(bool change, bool double_talk, bool watch = true, SceneRooms rooms = {},
                  bool shadow = true) {
  const std::vector<float> far = room_echo::SyllableSpeech(kLen, rooms.far_seed);
  const std::vector<float> played = room_echo::Loudspeaker(far);
  room_echo::Room a, b;
  a.rt60_s = b.rt60_s = rooms.rt60_s;
  a.drr_db = 4.0;
  b.drr_db = 1.5;
  a.bulk_delay = 1600;
  b.bulk_delay = 1620;
  a.gain = 0.5;
  b.gain = 0.4;
  a.seed = rooms.seed;
  b.seed = rooms.seed + 1;
  const std::vector<float> ea = room_echo::Convolve(played, room_echo::ImpulseResponse(a));
  const std::vector<float> eb = room_echo::Convolve(played, room_echo::ImpulseResponse(b));
  std::vector<float> mic(kLen);
  const std::vector<float> noise = room_echo::Noise(kLen, 11, 32.8);
  for (size_t i = 0; i < kLen; ++i) mic[i] = (change && i >= kChange ? eb[i] : ea[i]) + noise[i];
  if (double_talk) {
    const std::vector<float> talk = room_echo::SyllableSpeech(kLen, 99, rooms.talker_peak);
    for (size_t i = 6 * kRate; i < 9 * kRate; ++i) mic[i] += talk[i];
  }
  linear_echo::Chain chain;
  linear_echo::ChainOptions o = linear_echo::EngineDefaults();
  o.pwfres = false;
  o.path_watch = watch;
  o.shadow = shadow;
  EXPECT_EQ(chain.Init(o), 0);
  const std::vector<int16_t> mic16 = room_echo::ToPcm(mic), ref16 = room_echo::ToPcm(far);
  std::vector<int16_t> out16(kLen + linear_echo::kLatency, 0);
  SceneRun r;
  for (size_t at = 0; at + linear_echo::kBlock <= kLen; at += linear_echo::kBlock) {
    chain.Process(&mic16[at], &ref16[at], &out16[at]);
    r.changes.push_back(chain.PathChanges());
  }
  r.mic = room_echo::ToFloat(mic16);
  r.out.assign(kLen, 0.0f);
  for (size_t i = 0; i + linear_echo::kLatency < kLen; ++i) r.out[i] = out16[i + linear_echo::kLatency];
  return r;
}

int ChangesWithin(const SceneRun& r, double from_s, double to_s) {
  const size_t a = static_cast<size_t>(from_s * kRate) / linear_echo::kBlock;
  const size_t b = static_cast<size_t>(to_s * kRate) / linear_echo::kBlock;
  return r.changes[b - 1] - r.changes[a - 1];
}

double Erle(const SceneRun& r, double from_s, double to_s) {
  return room_echo::ErleDb(r.mic, r.out, static_cast<size_t>(from_s * kRate), static_cast<size_t>(to_s * kRate));
}

TEST(EchoPathWatch, AChangedPathIsFoundOnceWithinHalfASecond) {
  const SceneRun r = RunScene(true, false);
  EXPECT_EQ(ChangesWithin(r, 4, 12), 0);
  EXPECT_EQ(ChangesWithin(r, 12, 12.5), 1);
  // Level one holds the new path again within a few seconds.
  EXPECT_GE(Erle(r, 16, 23.9), Erle(r, 8, 12) - 6.0);
}

TEST(EchoPathWatch, SteadyEchoAndDoubleTalkAreNoChange) {
  for (bool double_talk : {false, true}) {
    const SceneRun r = RunScene(false, double_talk);
    EXPECT_EQ(ChangesWithin(r, 4, 23.9), 0) << (double_talk ? "double talk" : "steady echo");
  }
}

// Level one restarts from the new path and the guard keeps the stale one from adding echo: the
// linear stage's first second after the change gains on the canceller without the watch.
TEST(EchoPathWatch, TheFirstSecondAfterAChangeGainsOnTheWatchSwitchedOff) {
  // Far ends that talk through the whole second after the change.
  const SceneRooms rooms[] = {{0.2, 3, 1}, {0.4, 13, 22}, {0.7, 23, 23}};
  for (const SceneRooms& room : rooms) {
    // The shadow off in both: it covers part of what the watch gains.
    const SceneRun on = RunScene(true, false, true, room, false);
    const SceneRun off = RunScene(true, false, false, room, false);
    const double gain = Erle(on, 12, 13) - Erle(off, 12, 13);
    std::printf("RT60 %.1f: first second %.1f dB with the watch, %.1f without\n", room.rt60_s,
                Erle(on, 12, 13), Erle(off, 12, 13));
    EXPECT_GE(gain, 3.0) << "RT60 " << room.rt60_s;
    // And the steady echo before the change is not worse for it.
    EXPECT_GE(Erle(on, 4, 12), Erle(off, 4, 12) - 0.5) << "RT60 " << room.rt60_s;
  }
}

// The short shadow filter follows a new path while level one refills, and the echo left just
// after double talk: the first second after a change and the second after the talker stops
// gain on the canceller without it, and the steady echo does not lose.
TEST(EchoPathWatch, TheShadowGainsAfterAChangeAndAfterDoubleTalk) {
  const SceneRooms rooms[] = {{0.2, 3, 1}, {0.4, 13, 22}, {0.7, 23, 23}, {0.2, 23, 15}};
  double first_gain = 0.0, after_talk_gain = 0.0;
  for (const SceneRooms& room : rooms) {
    const SceneRun on = RunScene(true, false, true, room, true);
    const SceneRun off = RunScene(true, false, true, room, false);
    const SceneRun talk_on = RunScene(false, true, true, room, true);
    const SceneRun talk_off = RunScene(false, true, true, room, false);
    std::printf("RT60 %.1f: first second %.1f dB with the shadow, %.1f without; after double "
                "talk %.1f, %.1f; steady %.1f, %.1f\n",
                room.rt60_s, Erle(on, 12, 13), Erle(off, 12, 13), Erle(talk_on, 9.1, 12),
                Erle(talk_off, 9.1, 12), Erle(on, 4, 12), Erle(off, 4, 12));
    EXPECT_GE(Erle(on, 12, 13), Erle(off, 12, 13) - 0.3) << "RT60 " << room.rt60_s;
    EXPECT_GE(Erle(talk_on, 9.1, 12), Erle(talk_off, 9.1, 12) - 0.3) << "RT60 " << room.rt60_s;
    EXPECT_GE(Erle(on, 4, 12), Erle(off, 4, 12) - 0.3) << "RT60 " << room.rt60_s;
    EXPECT_EQ(ChangesWithin(talk_on, 4, 23.9), 0) << "RT60 " << room.rt60_s;
    first_gain += Erle(on, 12, 13) - Erle(off, 12, 13);
    after_talk_gain += Erle(talk_on, 9.1, 12) - Erle(talk_off, 9.1, 12);
  }
  EXPECT_GE(first_gain / 4, 0.4);
  EXPECT_GE(after_talk_gain / 4, 0.4);
}

// The shadow's fast steps learn part of a near-end talker; it must not take the talker away:
// the talker's SI-SDR through double talk, with the shadow, is no lower than without it (a
// tenth of a dB on the mean, 0.3 dB in any scene), with talkers about as loud as the echo
// and 7 dB below.
TEST(EchoPathWatch, TheShadowCostsADoubleTalkerNothing) {
  const SceneRooms rooms[] = {{0.2, 3, 1},        {0.4, 13, 22},       {0.7, 23, 23},
                              {0.2, 23, 15},      {0.2, 3, 1, 4000.0}, {0.4, 13, 22, 4000.0},
                              {0.7, 23, 23, 4000.0}, {0.4, 33, 9, 4000.0}};
  double gain = 0.0;
  for (const SceneRooms& room : rooms) {
    const std::vector<float> talker = room_echo::SyllableSpeech(kLen, 99, room.talker_peak);
    const SceneRun on = RunScene(false, true, true, room, true);
    const SceneRun off = RunScene(false, true, true, room, false);
    const double sdr_on = room_echo::SiSdrDb(talker, on.out, 6 * kRate + 1600, 9 * kRate - 1600);
    const double sdr_off = room_echo::SiSdrDb(talker, off.out, 6 * kRate + 1600, 9 * kRate - 1600);
    std::printf("RT60 %.1f, talker peak %.0f: the talker's SI-SDR %.2f dB with the shadow, %.2f "
                "without\n", room.rt60_s, room.talker_peak, sdr_on, sdr_off);
    EXPECT_GE(sdr_on, sdr_off - 0.3) << "RT60 " << room.rt60_s << " peak " << room.talker_peak;
    gain += sdr_on - sdr_off;
  }
  EXPECT_GE(gain / 8, -0.1);
}

}  // namespace
