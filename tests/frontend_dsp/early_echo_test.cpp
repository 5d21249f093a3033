// Echo at any bulk delay a host may present, through fe_init/fe_process with the engine's
// default configuration and the trained residual-echo mask: a reverberant room behind a
// band-limited, softly clipping loudspeaker, the direct path 20 to 300 ms after the reference.
// With a fixed 100 ms reference delay and an estimator that could only add delay, echo earlier
// than 100 ms could not be modelled and passed almost unreduced.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "frontend_dsp/FeEngine.h"
}
#include "tests/frontend_dsp/room_echo.h"

namespace {

using room_echo::kRate;

struct Case {
  int delay_ms;
  double rt60_s;
};

struct Result {
  double erle_db;        // far end alone, after the first 4 s
  double linear_erle_db; // the same after the linear canceller alone (before the mask)
  double mic_level_db;   // the echo's level in the microphone (not near silence)
};

Result RunScene(const Case& c, bool with_mask) {
  const size_t n = 14 * kRate;
  const std::vector<float> far = room_echo::SyllableSpeech(n, 100 + c.delay_ms);
  room_echo::Room room;
  room.rt60_s = c.rt60_s;
  room.drr_db = 3.0;
  room.bulk_delay = c.delay_ms * kRate / 1000;
  room.seed = 7 + static_cast<uint32_t>(c.delay_ms);
  std::vector<float> mic = room_echo::Convolve(room_echo::Loudspeaker(far), room_echo::ImpulseResponse(room));
  const std::vector<float> noise = room_echo::Noise(n, 3, 30.0);
  for (size_t i = 0; i < n; ++i) mic[i] += noise[i];
  const std::vector<int16_t> mic16 = room_echo::ToPcm(mic), ref16 = room_echo::ToPcm(far);

  fe_config cfg;
  fe_get_defaultParams(&cfg);
  const std::string model = std::string(FRONTEND_DSP_RESOURCES) + "/mindaes.bin";
  if (with_mask) cfg.aes_model_file = model.c_str();
  cfg.asr_src = "aec";  // the second output: the linear canceller's
  void* fe = fe_init(&cfg);
  EXPECT_NE(nullptr, fe);
  if (fe == nullptr) return {0, 0, 0};
  std::vector<int16_t> out(n, 0), out2(n + 160, 0);
  for (size_t at = 0; at + 160 <= n; at += 160) {
    int len = 0;
    EXPECT_EQ(0, fe_process(fe, reinterpret_cast<const char*>(&mic16[at]),
                            reinterpret_cast<const char*>(&ref16[at]), 320,
                            reinterpret_cast<char*>(&out[at]), reinterpret_cast<char*>(&out2[at]), &len));
  }
  fe_uninit(&fe);
  const std::vector<float> m = room_echo::ToFloat(mic16), o = room_echo::ToFloat(out),
                           lin = room_echo::ToFloat(out2);
  double em = 0;
  for (size_t i = 4 * kRate; i < n; ++i) em += double(m[i]) * m[i];
  Result r;
  r.erle_db = room_echo::ErleDb(m, o, 4 * kRate, n);
  r.linear_erle_db = room_echo::ErleDb(m, lin, 4 * kRate, n);
  r.mic_level_db = 10.0 * std::log10(em / double(n - 4 * kRate) / (32768.0 * 32768.0));
  return r;
}

TEST(EarlyEchoTest, EchoIsCancelledAtEveryBulkDelay) {
  const Case cases[] = {{20, 0.3}, {40, 0.3}, {80, 0.3}, {150, 0.3}, {300, 0.3}};
  for (const Case& c : cases) {
    const Result r = RunScene(c, true);
    std::printf("bulk delay %3d ms, RT60 %.1f s: echo at %.1f dBFS, ERLE %.1f dB (linear stage %.1f dB)\n",
                c.delay_ms, c.rt60_s, r.mic_level_db, r.erle_db, r.linear_erle_db);
    EXPECT_GT(r.mic_level_db, -40.0) << c.delay_ms;  // a real echo, not near silence
    // The linear stage models the echo wherever it lies (the mask alone cannot make this).
    EXPECT_GE(r.linear_erle_db, 10.0) << "bulk delay " << c.delay_ms << " ms";
    EXPECT_GE(r.erle_db, 25.0) << "bulk delay " << c.delay_ms << " ms";
  }
}

}  // namespace
