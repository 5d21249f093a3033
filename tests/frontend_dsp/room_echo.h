// Echo scenes of real rooms for the echo canceller's tests and comparison benchmark: room
// impulse responses as a direct path with early reflections and an exponentially decaying
// noise tail of a given RT60 and direct-to-reverberant ratio, a loudspeaker that band-limits
// and soft-clips, FFT convolution, and the measures (ERLE, SI-SDR). 16 kHz float samples in
// 16-bit units throughout. Deterministic for a given seed.
#ifndef TESTS_FRONTEND_DSP_ROOM_ECHO_H_
#define TESTS_FRONTEND_DSP_ROOM_ECHO_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace room_echo {

constexpr int kRate = 16000;

struct Room {
  double rt60_s = 0.4;       // reverberation time
  double drr_db = 3.0;       // direct path over the whole tail
  int bulk_delay = 1280;     // samples from the reference to the direct path
  double gain = 0.5;         // direct-path gain (acoustic coupling)
  uint32_t seed = 1;
};

// The impulse response, bulk delay included; tail length 1.2 x RT60.
std::vector<float> ImpulseResponse(const Room& room);

// y = x * h, cut to x's length.
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h);

// A small loudspeaker: high-pass at 150 Hz, low-pass at 6 kHz, and soft clipping whose knee
// starts at `knee` (16-bit units).
std::vector<float> Loudspeaker(const std::vector<float>& x, double knee = 12000.0);

// Speech-like far end without voices: voiced syllables (harmonics of a drifting pitch through
// moving formants) in a 3-5 Hz rhythm with pauses, peak `level`.
std::vector<float> SyllableSpeech(size_t samples, uint32_t seed, double level = 16000.0);

// Gaussian noise of the given RMS.
std::vector<float> Noise(size_t samples, uint32_t seed, double rms);

std::vector<int16_t> ToPcm(const std::vector<float>& x);
std::vector<float> ToFloat(const std::vector<int16_t>& x);

// 10 log10 of mic energy over output energy in [from, to), the output read `lag` samples later.
double ErleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to,
              size_t lag = 0);

// Scale-invariant SDR (dB) of `est` (read `lag` samples later) against `ref` over [from, to).
double SiSdrDb(const std::vector<float>& ref, const std::vector<float>& est, size_t from, size_t to,
               size_t lag = 0);

}  // namespace room_echo

#endif  // TESTS_FRONTEND_DSP_ROOM_ECHO_H_
