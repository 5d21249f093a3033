#ifndef CONVSDK_ENGINE_AEC_ROUTING_H_
#define CONVSDK_ENGINE_AEC_ROUTING_H_

// Where the audio that leaves the echo canceller goes. The audio engine puts these three
// functions into the output table of the echo canceller adapter (aec_itf.h); each asks the
// dialog policy's CheckAction gates which route is open and then buffers the frame in one
// of the audio process handler's rings, feeds it to the voice detector or keyword spotter,
// sends it upstream, or hands it to the host as a UserBinary event.
//
// `data`: `len` bytes of 16-bit PCM at the microphone rate with `channels` interleaved
// channels, valid only during the call. `user`: the owning ConvEngine (null: nothing
// happens). They run on the aligner's worker thread, or on the audio process thread when
// the adapter passes audio through, never under the audio engine's locks.

#include <cstdint>

namespace convsdk {

// The recognition output: pre-roll and keyword rings, then the upstream send path.
void AecToAsrCallback(const uint8_t* data, int len, int channels, void* user);
// The voice-detection output: counts frames (one in ten is traced) and feeds the detector.
void AecToVadCallback(const uint8_t* data, int len, int channels, void* user);
// Both outputs (or the mono pass-through frame): a UserBinary event for the host, with the
// selected channel of a two-channel frame.
void AecToVadAndAsrCallback(const uint8_t* data, int len, int channels, void* user);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AEC_ROUTING_H_
