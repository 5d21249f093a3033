#ifndef CONVSDK_ENGINE_ENGINE_THREADS_H_
#define CONVSDK_ENGINE_ENGINE_THREADS_H_

// Whether the calling thread belongs to an engine. Teardown calls (Disconnect,
// DestroyConversation, Connect, which may replace an engine) refuse to run on such a thread:
// they would wait for, or join, the very thread they run on.

namespace convsdk {

// True on a thread an engine owns: "conv_engine_thread", "audio_process_thread",
// "conv_policy_thread", "abs_callback_thread", "ws_int_pro_thread" and the threads its
// protocol starts (receive agent, keep-alive, close), recognised by their OS names (the first
// 15 characters). Threads the protocol starts with plain std::thread inherit the name of the
// protocol thread that starts them.
bool IsEngineOwnedThread();

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_ENGINE_THREADS_H_
