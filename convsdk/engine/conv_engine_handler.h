#ifndef CONVSDK_ENGINE_CONV_ENGINE_HANDLER_H_
#define CONVSDK_ENGINE_CONV_ENGINE_HANDLER_H_

// Handler of "conv_engine_thread": runs each engine command (conv_engine.h, ConvCommand)
// under the engine's command mutex, completes the caller's result slot and wakes the
// command's group. Most commands are carried out by the policy's handlers, called directly
// on this thread; the engine-level ones (set-up, teardown, connect, start, stop, player
// stopped, audio hand-over, echo canceller scale, continue) are here.
//
// A command's payload (command_payload.h) still attached when it ends, or when it is dropped
// unrun, is freed here. Commands that arrive after DESTROY are not run: their callers get 55.

#include <atomic>

#include "convsdk/utils/easy_handler.h"

namespace convsdk {

class ConvEngine;

class ConvEngineHandler : public EasyHandler {
 public:
  explicit ConvEngineHandler(ConvEngine* engine);
  ~ConvEngineHandler() override;

  // On "conv_engine_thread".
  int HandleMessage(EasyMessage& msg) override;
  // A command dropped unrun: frees its payload and gives its waiting caller 55. Any thread.
  void Discard(EasyMessage& msg) override;

  int HandleConvCmdInit(EasyMessage& msg);
  // Releases the audio engine, codec, protocol, audio process thread and policy thread.
  // Runs on the engine thread, or on the uninitialising thread once the engine thread has
  // ended without running it; the caller holds the engine's command mutex.
  int HandleConvCmdDestroy(EasyMessage& msg);
  int HandleConvCmdConnect(EasyMessage& msg);
  int HandleConvCmdStart(EasyMessage& msg);
  int HandleConvCmdStop(EasyMessage& msg);
  int HandleConvCmdHumanListeningEnded(EasyMessage& msg);
  // A queued push command: runs the reference and the microphone hand-over for every push
  // that arrived meanwhile.
  int HandleConvCmdPushes(EasyMessage& msg);
  int HandleConvCmdPushData(EasyMessage& msg);
  int HandleConvCmdPushRef(EasyMessage& msg);
  int HandleConvCmdTriggerAecApplyScale(EasyMessage& msg);
  int HandleConvCmdContinueAction(EasyMessage& msg);

  // False once DESTROY has run or INIT has ended the thread: nothing more is run.
  bool Accepting() const { return accepting_.load(); }
  bool Destroyed() const { return destroyed_.load(); }

 private:
  int RunCommand(EasyMessage& msg);
  void ReleaseAudioProcessThread();
  void ReleasePolicyThread();

  ConvEngine* conv_engine = nullptr;
  void* owner_id = nullptr;
  std::atomic<bool> accepting_{true};
  std::atomic<bool> destroyed_{false};
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONV_ENGINE_HANDLER_H_
