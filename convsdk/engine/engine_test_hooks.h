#ifndef CONVSDK_ENGINE_ENGINE_TEST_HOOKS_H_
#define CONVSDK_ENGINE_ENGINE_TEST_HOOKS_H_

// Internal, not part of the engine API: the engine's fixed waits and the factories of its
// policy, protocol and audio engine, which tests replace to run the engine against scripted
// components and with short waits. The library's defaults hold until a test changes them.
// Every function is thread-safe; values are read when an operation starts.

#include <functional>
#include <memory>

namespace convsdk {

class AudioEngine;
class BaseInteractionProtocol;
class ConvEngine;
class ConvProcessPolicy;
enum class PolicyKind;

namespace test_hooks {

// Every fixed wait of the engine, in milliseconds.
struct EngineWaits {
  int init_ms = -1;  // below 0: the configured init_timeout (seconds)
  int connect_ms = 16000;
  int start_ms = 14000;
  int stop_ms = 8000;
  int destroy_ms = 8000;
  int interrupt_ms = 8000;
  int command_ms = 8000;  // SetAction, UpdateMessage and UpdateResponseData commands
  int audio_release_ms = 1000;
  int policy_release_ms = 4000;
  // Teardown's whole wait for the host's event callback thread: the events queued before it
  // and a callback in progress. Short, so that Disconnect and Destroy return within 2 s
  // whatever a host callback does.
  int callback_release_ms = 1000;
  int audio_handover_ms = 2000;  // the policy's wait for the audio process thread
  int destroy_connecting_poll_ms = 50;
  int destroy_connecting_polls = 200;
  int pin_release_ms = 5000;  // how long teardown waits for lock-free calls in flight
  // How long an audio push waits for room in a full transfer ring before the oldest audio
  // makes room.
  int push_hold_ms = 1000;
};

EngineWaits GetEngineWaits();
void SetEngineWaitsForTest(const EngineWaits& waits);

// Makes the policy of `kind`; null refuses (the engine then reports 50).
using PolicyFactory = std::function<std::shared_ptr<ConvProcessPolicy>(
    PolicyKind kind, bool enable_voice_interrupt, ConvEngine* engine)>;
// Makes the protocol implementation of `chain`; null leaves the facade without one.
using ProtocolFactory =
    std::function<std::unique_ptr<BaseInteractionProtocol>(int chain, ConvEngine* engine)>;
// Makes the engine's audio engine.
using AudioEngineFactory = std::function<std::shared_ptr<AudioEngine>(ConvEngine* engine)>;

void SetPolicyFactoryForTest(PolicyFactory factory);
void SetProtocolFactoryForTest(ProtocolFactory factory);
void SetAudioEngineFactoryForTest(AudioEngineFactory factory);
// The replacement in force, or an empty function for the library's own.
PolicyFactory GetPolicyFactory();
ProtocolFactory GetProtocolFactory();
AudioEngineFactory GetAudioEngineFactory();

// Back to the library's waits and factories.
void ResetForTest();

}  // namespace test_hooks
}  // namespace convsdk

#endif  // CONVSDK_ENGINE_ENGINE_TEST_HOOKS_H_
