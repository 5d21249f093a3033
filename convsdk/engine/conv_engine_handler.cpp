/*
 * Runs the engine's commands one at a time: HandleMessage takes the command mutex, settles audio
 * handed over earlier, dispatches through RunCommand, frees the payload and then completes the
 * caller's ticket. INIT starts the audio process thread, then the policy thread, then the codecs
 * and the audio engine; DESTROY takes the audio engine down first and the two threads last. Host
 * pushes arrive through transfer rings plus the shared pushes_pending_ and pushed_bytes_, so one
 * push command can carry the audio of many pushes. Once accepting_ is false, after DESTROY or a
 * failed INIT, later commands are discarded with kInvalidState.
 */
#include "convsdk/engine/conv_engine_handler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEngineHandler";

// The debug words of "HandleMessage[AUDIO CONVERSATION <word>]"; null for silent commands.
struct CommandLog {
  // Must point at a string literal, since the struct is returned by value and frees nothing.
  const char* word;
  // Whether a closing "done" line follows the command; INIT has none here because its handler logs
  // its own outcome.
  bool done_line;
};

// Covers only commands whose text is a fixed word. A response from the user, the monologue mode
// and the local module update come back null here and get their own lines in HandleMessage, as
// they print a value or use another level. The push commands stay silent.
CommandLog GetCommandLog(int what) {
  switch (what) {
    case MSG_CONV_CMD_INIT: return {"INIT", false};
    case MSG_CONV_CMD_DESTROY: return {"DESTROY", true};
    case MSG_CONV_CMD_CONNECT: return {"CONNECT", true};
    case MSG_CONV_CMD_START: return {"START", true};
    case MSG_CONV_CMD_STOP: return {"STOP", true};
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return {"SEND HUMAN SPEECH", true};
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return {"STOP HUMAN SPEECH", true};
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH: return {"CANCEL HUMAN SPEECH", true};
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return {"HUMAN REQUEST TO SPEAK", true};
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return {"HUMAN LISTENING STARTED", true};
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return {"HUMAN LISTENING ENDED", true};
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: return {"REQUEST TO RESPOND", true};
    case MSG_CONV_CMD_CONTINUE_ACTION: return {"CONTINUE ACTION", true};
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN: return {"VOICE DETECTED BEGIN", true};
    case MSG_CONV_CMD_VOICE_DETECTED_END: return {"VOICE DETECTED END", true};
    case MSG_CONV_CMD_KEYWORD_TRUSTED: return {"KEYWORD TRUSTED", true};
    default: return {nullptr, false};
  }
}

// The caller must already hold the lock; it is released while sleeping and held again on return.
// The result is the value of done, so a condition that turns true just at the timeout still counts
// as success. A negative timeout becomes 0: with -5 the condition is checked without any real
// wait.
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int timeout_ms,
             const std::function<bool()>& done) {
  // The predicate form checks done before sleeping and after each wake-up, so an early
  // notification or a spurious wake-up does no harm.
  return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), done);
}

}  // namespace

// The engine pointer is borrowed and not released here. The owner id is copied once, so that log
// lines, the destructor's among them, can be written without touching the engine.
ConvEngineHandler::ConvEngineHandler(ConvEngine* engine) : conv_engine(engine) {
  if (engine != nullptr) owner_id = engine->GetOwnerId();
}

ConvEngineHandler::~ConvEngineHandler() {
  logsdk::Log::d(kTag, __LINE__, "[%p] ConvEngineHandler destructor", owner_id);
  logsdk::Log::d(kTag, __LINE__, "[%p] ConvEngineHandler destructor done", owner_id);
}

// Returns 0 whatever became of the command; its real result travels through command_result and the
// ticket.
int ConvEngineHandler::HandleMessage(EasyMessage& msg) {
  // Without an engine there is no ticket to complete, but the payload still has to be freed.
  if (conv_engine == nullptr) {
    FreeCommandPayload(msg);
    return 0;
  }
  // Stored again for each message and before the mutex is taken, so it is in place by the time any
  // handler runs on this thread.
  conv_engine->engine_thread_id_.store(std::this_thread::get_id());
  // Held until the command has ended, teardown waits included. Handlers called from here must not
  // lock this mutex again, as it is not recursive.
  std::lock_guard<std::mutex> lock(conv_engine->command_mutex);
  if (!accepting_.load()) {
    // Queued behind DESTROY (or a failed INIT) in the same turn of the loop: never run.
    logsdk::Log::w(kTag, __LINE__, "[%p] skip msg[%d] after the engine was released", owner_id,
                   msg.what);
    Discard(msg);
    return 0;
  }
  // Cleared before the group check, so an unknown command does not leave the previous command's
  // result standing.
  conv_engine->command_result = 0;
  // The group serves only as a validity test here: a negative one means the number is no known
  // command.
  const int group = GetConvCommandGroup(msg.what);
  if (group < 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] occur unknown msg[%d]", owner_id, msg.what);
    FreeCommandPayload(msg);
    return 0;
  }
  const CommandLog log = GetCommandLog(msg.what);
  if (log.word != nullptr) {
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION %s]", owner_id, log.word);
  } else if (msg.what == MSG_CONV_CMD_GET_RESPONSE_FROM_USER) {
    // Only its length: the text is a service message the host passed on.
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION GET RESPONSE FROM USER] (%dbytes)",
                   owner_id, msg.len > 0 ? msg.len - 1 : 0);
  } else if (msg.what == MSG_CONV_CMD_SET_MONOLOGUE_MODE) {
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION SET MONOLOGUE %d]",
                   owner_id, msg.param1);
  } else if (msg.what == MSG_CONV_CMD_UPDATE_LOCAL_MODULES) {
    logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[UPDATE LOCAL MODEULS]", owner_id);
  }

  // Clears the force flag, so a DESTROY that arrives as a message always releases the protocol
  // with force off. A direct call of HandleConvCmdDestroy passes its own param1.
  if (msg.what == MSG_CONV_CMD_DESTROY) msg.param1 = 0;
  // Nothing this thread runs overtakes the audio of a push it handed over before.
  if (std::shared_ptr<ConvProcessPolicy> policy = conv_engine->GetProcessPolicy()) {
    (void)policy->FinishAudioHandOver();
  }
  // Reference audio still waiting for a microphone push goes before any later command (the
  // end of playback, for one, reads what the reference ring holds).
  if (msg.what != MSG_CONV_CMD_PUSH_DATA && msg.what != MSG_CONV_CMD_PUSH_REF &&
      msg.what != MSG_CONV_CMD_DESTROY &&
      (conv_engine->pushes_pending_.load() & ConvEngine::kPushRef) != 0 &&
      conv_engine->GetProcessPolicy()) {
    // A stand-alone command for HandleConvCmdPushes, which takes the pending bits itself and also
    // hands over microphone audio if that is marked. The length of 1 is overwritten there with the
    // counted bytes. The real reference command, still queued, later finds its bit cleared and
    // hands nothing over.
    EasyMessage held;
    held.what = MSG_CONV_CMD_PUSH_REF;
    held.len = 1;
    (void)HandleConvCmdPushes(held);
  }
  int result = RunCommand(msg);
  if (msg.what == MSG_CONV_CMD_DESTROY) result = 0;
  // Whatever payload the handlers did not take is freed here.
  FreeCommandPayload(msg);
  // The result is stored and the payload freed before the ticket is completed, so a caller that
  // wakes finds both settled.
  conv_engine->command_result = result;
  conv_engine->CompleteTicket(msg, result);

  if (log.word != nullptr && log.done_line) {
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION %s] done", owner_id,
                   log.word);
  } else if (msg.what == MSG_CONV_CMD_GET_RESPONSE_FROM_USER) {
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION GET RESPONSE FROM USER] done",
                   owner_id);
  } else if (msg.what == MSG_CONV_CMD_SET_MONOLOGUE_MODE) {
    logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO CONVERSATION SET MONOLOGUE %d] done",
                   owner_id, msg.param1);
  } else if (msg.what == MSG_CONV_CMD_UPDATE_LOCAL_MODULES) {
    logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[UPDATE LOCAL MODEULS] done", owner_id);
  }
  // Stopping comes after the ticket and the done line. Messages later in the same turn of the loop
  // still reach HandleMessage, where the cleared flag sends them to Discard.
  if (msg.what == MSG_CONV_CMD_DESTROY) {
    accepting_.store(false);
    if (auto thread = conv_engine->engine_thread) thread->RequestExit();
  }
  return 0;
}

// Maps the command to its handler and returns that handler's result. The local shared pointer
// keeps the policy alive until the handler returns, even if the engine lets go of it meanwhile.
int ConvEngineHandler::RunCommand(EasyMessage& msg) {
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine->GetProcessPolicy();
  // Handlers below use the policy without a null check and rely on this line. INIT is refused too,
  // so the policy must exist before INIT is queued. DESTROY passes because it tests for the policy
  // itself and must release the rest in any case.
  if (!policy && msg.what != MSG_CONV_CMD_DESTROY) return kUninitialized;
  switch (msg.what) {
    case MSG_CONV_CMD_INIT: return HandleConvCmdInit(msg);
    case MSG_CONV_CMD_DESTROY: return HandleConvCmdDestroy(msg);
    case MSG_CONV_CMD_CONNECT: return HandleConvCmdConnect(msg);
    case MSG_CONV_CMD_START: return HandleConvCmdStart(msg);
    case MSG_CONV_CMD_STOP: return HandleConvCmdStop(msg);
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return policy->HandlePolicyCmdSendHumanSpeech(msg);
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return policy->HandlePolicyCmdStopHumanSpeech(msg);
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH: return policy->HandlePolicyCmdCancelHumanSpeech(msg);
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK:
      return policy->HandlePolicyCmdHumanRequestToSpeak(msg);
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED:
      return policy->HandlePolicyCmdHumanListeningStarted(msg);
    // Not sent straight to the policy: reference audio left in the ring has to reach the audio
    // handler before the policy hears that playback ended.
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return HandleConvCmdHumanListeningEnded(msg);
    // Both codes share a handler that works from the pending bits; the code matters only in that
    // PUSH_DATA hands over the microphone side even when its bit is not set.
    case MSG_CONV_CMD_PUSH_DATA:
    case MSG_CONV_CMD_PUSH_REF: return HandleConvCmdPushes(msg);
    case MSG_CONV_CMD_AVATAR_STATE_CHANGED: return policy->HandlePolicyAvatarStateChanged(msg);
    case MSG_CONV_CMD_UPDATE_QSP_PARAMETERS: return policy->HandlePolicyUpdateQspParameters(msg);
    case MSG_CONV_CMD_UPDATE_CUSTOM_QSP_PARAMETERS:
      return policy->HandlePolicyUpdateCustomQspParameters(msg);
    case MSG_CONV_CMD_UPDATE_INFO: return policy->HandlePolicyUpdateInfo(msg);
    case MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE: return policy->HandlePolicyUpdateCustomMessage(msg);
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: return policy->HandlePolicyCmdRequestToRespond(msg);
    case MSG_CONV_CMD_UPDATE_LOCAL_MODULES: return policy->HandlePolicyUpdateLocalModules(msg);
    case MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE: return HandleConvCmdTriggerAecApplyScale(msg);
    case MSG_CONV_CMD_CONTINUE_ACTION: return HandleConvCmdContinueAction(msg);
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN:
      return policy->HandlePolicyCmdExternalVoiceDetectedBegin(msg);
    case MSG_CONV_CMD_VOICE_DETECTED_END:
      return policy->HandlePolicyCmdExternalVoiceDetectedEnd(msg);
    // One host command stands for two policy steps. The keyword end is only reported if the first
    // step returned 0; otherwise the first error is the result.
    case MSG_CONV_CMD_KEYWORD_TRUSTED: {
      const int ret = policy->HandlePolicyCmdExternalKeywordTrusted(msg);
      return ret != 0 ? ret : policy->HandlePolicyCmdExternalKeywordEnd(msg);
    }
    case MSG_CONV_CMD_GET_RESPONSE_FROM_USER: return policy->HandlePolicyCmdGetResponse(msg);
    case MSG_CONV_CMD_SET_MONOLOGUE_MODE:
      // Only the value 1 enables the mode; any other value, 0 or 2 alike, disables it.
      return msg.param1 == 1 ? policy->HandlePolicyCmdEnableMonologueMode(msg)
                             : policy->HandlePolicyCmdDisableMonologueMode(msg);
    default: return 0;
  }
}

// Locks nothing itself. HandleMessage calls it with command_mutex held, so taking that mutex here
// would deadlock. The payload goes first, then the waiting caller gets kInvalidState.
void ConvEngineHandler::Discard(EasyMessage& msg) {
  FreeCommandPayload(msg);
  if (conv_engine != nullptr) conv_engine->CompleteTicket(msg, kInvalidState);
}

// Brings the parts up in dependency order on the calling thread. A thread or codec that fails to
// start is logged and the set-up goes on; the returned result is that of the audio engine alone.
int ConvEngineHandler::HandleConvCmdInit(EasyMessage& msg) {
  ConvEngine* engine = conv_engine;
  ConvConfig& config = engine->GetConvConfig();
  logsdk::Log::d(kTag, __LINE__, "[%p] init with file path:%s, save path:%s, log level:%d", owner_id,
                 config.GetWorkspace().c_str(), config.GetDebugPath().c_str(), config.GetLogLevel());
  // RunCommand has already made sure the policy exists. The call that follows discards an earlier
  // refusal, so that a cause read after a failed Initialize belongs to this INIT.
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  (void)TakeInputRefusal();
  engine->init_running_.store(true);
  // Clears init_running_ when the scope is left, by return or by exception, so no exit path can
  // leave the flag set. It holds a reference, so the engine must outlive this call.
  struct InitDone {
    std::atomic<bool>& running;
    ~InitDone() { running.store(false); }
  } init_done{engine->init_running_};

  // The looper is published under members_mutex_ only once the thread has started. If the start
  // fails the member stays as it was, and ReleaseAudioProcessThread later frees the rings itself
  // when it finds no looper or no running thread.
  if (engine->audio_process_thread->Start(engine->audio_process_thread) == 0) {
    std::lock_guard<std::mutex> lock(engine->members_mutex_);
    engine->audio_process_looper = engine->audio_process_thread->GetLooper();
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] audio_process_thread start failed", owner_id);
  }
  // The audio handler is set up by a direct call on this thread, not by a message, so it is
  // finished before the policy thread starts.
  EasyMessage empty;
  (void)engine->audio_process_handler->HandleAudioCmdInit(empty);

  // Same pattern as above: start, then publish the looper under the mutex that ReleasePolicyThread
  // takes to reset it.
  if (engine->policy_thread->Start(engine->policy_thread) == 0) {
    std::lock_guard<std::mutex> lock(engine->members_mutex_);
    engine->policy_looper = engine->policy_thread->GetLooper();
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] conv_policy_thread start failed", owner_id);
  }
  (void)policy->HandlePolicyCmdInit(msg);

  // Codecs are created for the websocket chain only. The decoder takes the output format and rate,
  // the encoder the input ones.
  if (config.GetConvChainMode() == kChainModeWebsocket) {
    QspConfig& qsp = engine->GetQspConfig();
    int err = 0;
    int ret = engine->audio_decoder.TryCreateAudioDecoder(qsp.GetOutFormat(), 1,
                                                          qsp.GetOutSampleRate(), &err);
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] audio decoder create with ret:%d, err_code:%d", owner_id,
                     ret, err);
    }
    // Reset so that a decoder error does not show up in the encoder's log line.
    err = 0;
    ret = engine->audio_encoder.TryCreateAudioEncoder(qsp.GetFormat(), 1, qsp.GetSampleRate(), &err);
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] audio encoder create with ret:%d, err_code:%d", owner_id,
                     ret, err);
    }
  }

  logsdk::Log::i(kTag, __LINE__, "[%p] audio engine init with workspace:%s, debug_path:%s",
                 owner_id, ShortText(config.GetWorkspace()).c_str(),
                 ShortText(config.GetDebugPath()).c_str());
  // A missing audio engine is treated like a failed initialisation and takes the same failure path
  // below.
  std::shared_ptr<AudioEngine> audio_engine = engine->GetAudioEngine();
  const int ret = audio_engine ? audio_engine->Initialize(engine->GetEngineListener())
                               : kUninitialized;
  logsdk::Log::i(kTag, __LINE__, "[%p] audio engine init with ret:%d", owner_id, ret);
  if (ret != 0) {
    // The file a loader refused names the failure for the host.
    const std::string cause = TakeInputRefusal();
    if (!cause.empty()) {
      // The cause is looked up before the lock, so members_mutex_ covers only the assignment.
      std::lock_guard<std::mutex> lock(engine->members_mutex_);
      engine->failure_cause_ = cause;
    }
    policy->audio_engine_initialized.store(false);
    // The thread ends after this command; Uninitialize releases the rest on its own thread.
    accepting_.store(false);
    engine->engine_thread->RequestExit();
  } else {
    logsdk::Log::v(kTag, __LINE__, "[%p] audio engine init done", owner_id);
    policy->audio_engine_initialized.store(true);
  }
  return ret;
}

// Each part may be absent: the policy and the audio engine are tested for null, and the thread
// releases cope with threads that are not running. The caller must hold the engine's command
// mutex. The two threads are joined here, so it must not be called from either of them.
int ConvEngineHandler::HandleConvCmdDestroy(EasyMessage& msg) {
  ConvEngine* engine = conv_engine;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  logsdk::Log::i(kTag, __LINE__, "[%p] Force cancel audio engine and then release", owner_id);
  // Cancel comes before Uninitialize so that work in progress is told to stop before the engine is
  // torn down. The results of both are ignored, because teardown goes on regardless.
  if (std::shared_ptr<AudioEngine> audio_engine = engine->GetAudioEngine()) {
    (void)audio_engine->Cancel();
    logsdk::Log::i(kTag, __LINE__, "[%p] AudioEngine uninitialize", owner_id);
    (void)audio_engine->Uninitialize();
  }
  if (policy) policy->audio_engine_initialized.store(false);
  logsdk::Log::i(kTag, __LINE__, "[%p] AudioEngine uninitialize done.", owner_id);

  (void)engine->audio_decoder.DestroyAudioDecoder();
  (void)engine->audio_encoder.DestroyAudioEncoder();

  logsdk::Log::i(kTag, __LINE__, "[%p] Release qsp audio conversation with force(%d)", owner_id,
                 msg.param1);
  engine->interaction_protocol.Release(msg.param1 != 0);
  logsdk::Log::i(kTag, __LINE__, "[%p] Release qsp audio conversation done", owner_id);
  if (policy) policy->connected.store(0);

  ReleaseAudioProcessThread();
  ReleasePolicyThread();

  if (policy) policy->conv_session_state.store(kStateConversationIdle);
  // Set here as well as in HandleMessage, because this method can also be called directly.
  // destroyed_ is set last, after both threads are joined, so Destroyed() returning true means the
  // whole release has run.
  accepting_.store(false);
  destroyed_.store(true);
  return 0;
}

// Asks the audio thread to release itself, waits a limited time for it to begin exiting, then
// joins it. The timeout bounds only the first wait; Join lasts until the thread has really ended.
void ConvEngineHandler::ReleaseAudioProcessThread() {
  ConvEngine* engine = conv_engine;
  const auto waits = test_hooks::GetEngineWaits();
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_process_handler;
  std::shared_ptr<HandlerThread> thread = engine->audio_process_thread;
  std::shared_ptr<EasyLooper> looper = engine->GetAudioProcessLooper();
  if (looper && thread->IsRunning()) {
    // Held from clearing the queue until the wait gives it up, so a worker that signals under this
    // mutex cannot do so before the wait has begun. The lock ends with this block; keeping it
    // during Join would hang if the worker still needed it.
    std::unique_lock<std::mutex> lock(handler->mutex_);
    // Drops what is still queued for the handler, so the release does not wait behind old audio
    // work.
    looper->RemoveMessages(handler, -1);
    EasyMessage release;
    release.what = MSG_AUDIO_CMD_RELEASE;
    looper->SendMessage(handler, release);
    // The condition is the thread's pending exit and not a result of the release message. On a
    // timeout the exit is requested directly, so that Join can end.
    if (!WaitFor(handler->init_cond_, lock, waits.audio_release_ms,
                 [&] { return thread->ExitPending(); })) {
      thread->RequestExit();
      logsdk::Log::w(kTag, __LINE__, "[%p] wait audio process thread release timeout", owner_id);
    }
  } else {
    // The thread never ran (or has ended): free the rings here.
    EasyMessage release;
    // The release runs with the handler's mutex held here too; this direct call needs no looper.
    std::lock_guard<std::mutex> lock(handler->mutex_);
    (void)handler->HandleAudioCmdRelease(release);
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Wait audio process worker exit", owner_id);
  thread->Join();
  logsdk::Log::i(kTag, __LINE__, "[%p] Audio process looper exit", owner_id);
  {
    // Reset only after Join, so the looper stays reachable through the engine for as long as its
    // thread lives.
    std::lock_guard<std::mutex> lock(engine->members_mutex_);
    engine->audio_process_looper.reset();
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Audio process worker exit", owner_id);
}

// Follows the same steps as ReleaseAudioProcessThread. If the policy, looper or running thread is
// absent no message is sent, and only the join and the looper reset remain.
void ConvEngineHandler::ReleasePolicyThread() {
  ConvEngine* engine = conv_engine;
  const auto waits = test_hooks::GetEngineWaits();
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  std::shared_ptr<HandlerThread> thread = engine->policy_thread;
  std::shared_ptr<EasyLooper> looper = engine->GetPolicyLooper();
  if (policy && looper && thread->IsRunning()) {
    // This is the policy's mutex, taken while the engine's mutex of the same name is already held.
    // Code that needs both must take them in this order.
    std::unique_lock<std::mutex> lock(policy->command_mutex);
    looper->RemoveMessages(policy, -1);
    EasyMessage destroy;
    destroy.what = MSG_POLICY_CMD_DESTROY;
    destroy.param1 = 1;
    looper->SendMessage(policy, destroy);
    // The policy keeps one condition per command group, so the wait must use the group of the very
    // command sent above.
    if (!WaitFor(policy->command_conds[GetPolicyCommandGroup(MSG_POLICY_CMD_DESTROY)], lock,
                 waits.policy_release_ms, [&] { return thread->ExitPending(); })) {
      thread->RequestExit();
      logsdk::Log::w(kTag, __LINE__, "[%p] wait conv policy thread release timeout", owner_id);
    }
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Wait conversation policy worker exiting ...", owner_id);
  thread->Join();
  logsdk::Log::i(kTag, __LINE__, "[%p] Conversation policy worker exited.", owner_id);
  {
    std::lock_guard<std::mutex> lock(engine->members_mutex_);
    engine->policy_looper.reset();
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Conversation policy looper exited.", owner_id);
}

int ConvEngineHandler::HandleConvCmdConnect(EasyMessage& msg) {
  (void)msg;
  logsdk::Log::i(kTag, __LINE__, "[%p] qsp audio conversation connecting to server.", owner_id);
  ConvEngine* engine = conv_engine;
  // The session state moves to connected only if the protocol accepted the call; on failure it
  // keeps its value and the error goes back to the caller.
  const int ret = engine->interaction_protocol.Connect(engine->GetQspConfig(),
                                                       engine->GetConvConfig().GetConvMode());
  if (ret == 0) {
    if (auto policy = engine->GetProcessPolicy()) {
      policy->conv_session_state.store(kStateConversationConnected);
    }
  }
  return ret;
}

// Empties the working rings before the protocol starts, so no audio from an earlier round enters
// the new one. The host's transfer rings are not touched here.
int ConvEngineHandler::HandleConvCmdStart(EasyMessage& msg) {
  (void)msg;
  ConvEngine* engine = conv_engine;
  AudioProcessHandler& audio = *engine->audio_process_handler;
  audio.mic_ring_buffer_.BlockRingbufferReset();
  audio.ref_ring_buffer_.BlockRingbufferReset();
  audio.asr_ring_buffer_.ringbufferReset();
  audio.qsp_ring_buffer_.ringbufferReset();
  // Only the websocket chain created an encoder in INIT, so only there is one restarted.
  if (engine->GetConvConfig().GetConvChainMode() == kChainModeWebsocket) {
    (void)engine->audio_encoder.AudioEncoderSoftRestart();
  }
  const int ret = engine->interaction_protocol.Start(engine->GetQspConfig(),
                                                     engine->GetConvConfig().GetConvMode());
  // As with connect, a failed start leaves the session state unchanged.
  if (ret == 0) {
    if (auto policy = engine->GetProcessPolicy()) {
      policy->conv_session_state.store(kStateConversationStarted);
    }
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] interaction protocol start done(%d).", owner_id, ret);
  return ret;
}

int ConvEngineHandler::HandleConvCmdStop(EasyMessage& msg) {
  (void)msg;
  // The session state is not changed here; a failure is logged and returned.
  const int ret = conv_engine->interaction_protocol.Stop();
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] int_pro stop failed(%d), force quit.", owner_id, ret);
  }
  return ret;
}

int ConvEngineHandler::HandleConvCmdHumanListeningEnded(EasyMessage& msg) {
  ConvEngine* engine = conv_engine;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  const ConvConfig& config = engine->GetConvConfig();
  // Leftover reference audio matters only when the built-in echo canceller runs; with an external
  // one the ring is not read here.
  if (config.GetEnableAecModule() && !config.GetEnableExternalAecModule()) {
    AudioProcessHandler& audio = *engine->audio_process_handler;
    // The fill level only sizes the buffer. The read below reports what it really delivered, and
    // just that many bytes are passed on.
    const int remainder = audio.ref_ring_buffer_.BlockRingbufferGetFilledLocked();
    if (remainder > 0) {
      logsdk::Log::i(kTag, __LINE__, "[%p] remainder %dbytes reference data in ref_ring_buffer.",
                     owner_id, remainder);
      std::vector<uint8_t> ref(static_cast<size_t>(remainder));
      uint64_t timestamp = 0;
      const uint32_t got = audio.ref_ring_buffer_.BlockRingbufferReadChar(
          ref.data(), static_cast<uint32_t>(ref.size()), &timestamp);
      if (got > 0) {
        EasyMessage push;
        push.param1 = AudioEngine::kWorkAecVad;
        // Points into the local vector, which is enough because the handler is called directly and
        // the vector outlives that call.
        push.data2 = ref.data();
        push.len2 = static_cast<int32_t>(got);
        push.param5 = static_cast<int64_t>(timestamp);
        (void)audio.HandleAudioCmdPushRef(push);
      }
    }
    logsdk::Log::d(kTag, __LINE__, "[%p] SKIP send 10ms silence for RTC", owner_id);
  }
  // The policy hears of the end after the leftover reference is delivered and before the echo
  // canceller is told. Its result is the one returned; the canceller's is ignored.
  const int ret = policy->HandlePolicyCmdHumanListeningEnded(msg);
  if (std::shared_ptr<AudioEngine> audio_engine = engine->GetAudioEngine()) {
    (void)audio_engine->HandleAecCmdPlayerStop(msg);
  }
  {
    // Notifying under the mutex keeps a waiter that tests its condition under the same mutex from
    // missing the signal between the test and falling asleep.
    std::lock_guard<std::mutex> lock(policy->player_mutex);
    policy->player_stopped_cond.notify_all();
  }
  return ret;
}

// Takes all pending marks at once and hands over each marked side, reference first. When both
// sides run, the microphone result is the one returned.
int ConvEngineHandler::HandleConvCmdPushes(EasyMessage& msg) {
  // A reference command still waiting has nothing left to take once this one has run:
  // removed before the bits are taken, so a reference push in between is taken here.
  if (msg.what == MSG_CONV_CMD_PUSH_DATA &&
      (conv_engine->pushes_pending_.load() & ConvEngine::kRefQueued) != 0) {
    if (std::shared_ptr<EasyLooper> looper = EasyLooper::GetLooper()) {  // this thread's
      (void)looper->RemoveMessages(conv_engine->engine_handler, MSG_CONV_CMD_PUSH_REF,
                                   [](EasyMessage&) {});
    }
  }
  // Taken before the rings are read. A push that writes later sets its bits again and, finding no
  // queued mark, posts a new command, so its audio is not stranded. Clearing after reading could
  // wipe the mark of audio not yet read.
  const uint32_t pending = conv_engine->pushes_pending_.exchange(0);
  // A reference command that finds its audio taken already hands nothing over.
  const bool ref = (pending & ConvEngine::kPushRef) != 0;
  const bool mic = msg.what == MSG_CONV_CMD_PUSH_DATA || (pending & ConvEngine::kPushMic) != 0;
  // The rings are read whole whatever the counts say; a count only has to name some audio.
  // A side not handed over now keeps its count for the command that hands it over: a push
  // counts its bytes before it marks itself pending, so this command may see bytes whose
  // mark comes after it.
  const int64_t mic_bytes = mic ? conv_engine->pushed_bytes_[0].exchange(0) : 0;
  // Index 0 counts microphone bytes and index 1 reference bytes, as in ConvEngine::QueueHostAudio.
  const int64_t ref_bytes = ref ? conv_engine->pushed_bytes_[1].exchange(0) : 0;
  // Fits the 64-bit count into the message length: 0 becomes 1, 640 stays 640, and anything above
  // INT32_MAX becomes INT32_MAX.
  auto count = [](int64_t bytes) {
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(bytes, 1), INT32_MAX));
  };
  // A copy, so the caller's message keeps its own length while the handed-over length changes
  // between the two sides.
  EasyMessage push = msg;
  int ret = 0;
  // The reference first: the microphone frames cut next find their share of it in the ring.
  if (ref) {
    push.len = count(ref_bytes);
    ret = HandleConvCmdPushRef(push);
  }
  if (mic) {
    push.len = count(mic_bytes);
    ret = HandleConvCmdPushData(push);
    // 1.5 frames at the configured rate, for the next reference push to wait.
    const ConvConfig& config = conv_engine->GetConvConfig();
    // Guards the division below: a configured rate under 1 falls back to the default rate.
    const int rate = config.qsp_config.GetSampleRate() >= 1 ? config.qsp_config.GetSampleRate()
                                                            : ConvConfig::kDefaultInSampleRate;
    // The multiplication comes before the division to keep precision. With a frame length of 320
    // at 16000 Hz, 1500000 * 320 / 16000 gives 30000 microseconds, and times 1000 that is 30000000
    // ns, or 30 ms for a 20 ms frame.
    const int64_t hold_ns = int64_t{1500000} * config.GetFrameLen() / rate * 1000;
    // A frame length of 0 gives no usable delay, so the earlier value is kept.
    if (hold_ns > 0) conv_engine->ref_hold_ns_.store(hold_ns);
  }
  return ret;
}

// Rebuilds the command under the policy's own code with just the fields copied here. It is called
// directly, so the hand-over ends before this returns, and it expects a policy to exist.
int ConvEngineHandler::HandleConvCmdPushData(EasyMessage& msg) {
  EasyMessage push;
  push.what = MSG_POLICY_CMD_PUSH_DATA;
  push.param1 = msg.param1;
  push.param4 = msg.param4;
  push.data = msg.data;
  push.len = msg.len;
  return conv_engine->GetProcessPolicy()->HandlePolicyCmdPushData(push);
}

// Reference counterpart of HandleConvCmdPushData, with the same precondition.
int ConvEngineHandler::HandleConvCmdPushRef(EasyMessage& msg) {
  EasyMessage push;
  push.what = MSG_POLICY_CMD_PUSH_REF_LABEL;
  push.param1 = msg.param1;
  push.param4 = msg.param4;
  push.data = msg.data;
  push.len = msg.len;
  return conv_engine->GetProcessPolicy()->HandlePolicyCmdPushRefToEngine(push);
}

int ConvEngineHandler::HandleConvCmdTriggerAecApplyScale(EasyMessage& msg) {
  (void)msg;
  std::shared_ptr<AudioEngine> audio_engine = conv_engine->GetAudioEngine();
  // Without an audio engine there is nothing to scale, which counts as success.
  return audio_engine ? audio_engine->AecApplyScale() : 0;
}

// Posts to the policy thread and returns 0 without waiting for the action. With no policy or no
// looper nothing is sent, and the result is still 0.
int ConvEngineHandler::HandleConvCmdContinueAction(EasyMessage& msg) {
  (void)msg;
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine->GetProcessPolicy();
  std::shared_ptr<EasyLooper> looper = conv_engine->GetPolicyLooper();
  if (policy && looper) {
    EasyMessage cont;
    cont.what = MSG_POLICY_CMD_CONTINUE_ACTION;
    looper->SendMessage(policy, cont);
  }
  return 0;
}

}  // namespace convsdk
