// ConvEngine's lifecycle: Initialize, Connect, Disconnect, Uninitialize, Interrupt.

#include <string>
#include <utility>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_engine_handler.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

// Drives a conversation engine from setup to teardown by turning host calls into commands for one
// engine thread and waiting a bounded time for each answer. A public call first refuses to run on
// the engine thread, then takes api_mutex, so host calls pass one at a time. CheckTaskState on the
// policy decides whether the step may go ahead, and the calls that change the session write
// conv_session_state before they post. Initialize has to come first, because it creates the policy
// the other calls require and the thread that answers them. members_mutex_ is held just long
// enough to copy or swap the shared pointers.
constexpr const char* kTag = "ConvEngine";

// A factory installed through the test hooks takes precedence over the real AudioEngine. Either
// one receives the engine as a raw pointer, so this call gives it no ownership of the engine.
std::shared_ptr<AudioEngine> MakeAudioEngine(ConvEngine* engine) {
  if (auto maker = test_hooks::GetAudioEngineFactory()) return maker(engine);
  return std::make_shared<AudioEngine>(engine);
}

}  // namespace

int ConvEngine::Initialize(ConvConfig& config) {
  // Checked before api_mutex is taken: another host call may hold that mutex while it waits for
  // the engine thread, and the engine thread would then block on the mutex instead of answering.
  // Waiting here for a command that only this same thread could run would also never succeed.
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  return InitializeLocked(config);
}

// Expects the caller to hold api_mutex. Builds the audio engine and policy, starts the engine
// thread, then the callback thread, and last posts INIT and waits for it.
int ConvEngine::InitializeLocked(ConvConfig& config) {
  logsdk::Log::i(kTag, __LINE__, "[%p] CONVERSATION SDK VER <%s> DATE <%s>", owner_id,
                 VersionUtils::GetVersion().c_str(), __DATE__);
  logsdk::Log::i(kTag, __LINE__, "[%p] CONVERSATION GIT SHA %s", owner_id,
                 VersionUtils::GetGitCommitInfo().c_str());
  if (engine_thread_started_.load()) {
    // A second Initialize would replace the policy and audio engine under running threads.
    logsdk::Log::w(kTag, __LINE__, "[%p] Initialize has been invoked.", owner_id);
    return kSuccess;
  }
  // Copied before any policy exists, so that no other thread reads it while it changes.
  if (&config != &conv_config) conv_config = config;

  // Created before members_mutex_ is taken, so the lock covers just the pointer assignment and not
  // the construction.
  std::shared_ptr<AudioEngine> new_audio_engine = MakeAudioEngine(this);
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    audio_engine = new_audio_engine;
  }

  const int mode = config.GetConvMode();
  const int chain = config.GetConvChainMode();
  const PolicyChoice choice = SelectProcessPolicy(mode, chain);
  // This code has its own branch because it records a cause with the mode word and chain number.
  // Any other nonzero code leaves policy null below and ends as kProcessPolicyFailed, the same as
  // a policy that could not be made.
  if (choice.code == kUnsupportedMode) {
    logsdk::Log::e(kTag, __LINE__, "[%p] unsupport this mode %s with invalid chain_mode(%d)!",
                   owner_id, choice.mode_word, chain);
    NoteFailureCause(std::string("mode \"") + choice.mode_word +
                     "\" is not supported with chain_mode " + std::to_string(chain));
    return kUnsupportedMode;
  }
  std::shared_ptr<ConvProcessPolicy> policy;
  if (choice.code == 0) {
    policy = MakeProcessPolicy(choice.kind, choice.enable_voice_interrupt, this);
  }
  if (!policy) {
    logsdk::Log::e(kTag, __LINE__, "[%p] new process policy failed.", owner_id);
    return kProcessPolicyFailed;
  }
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    process_policy = policy;
  }

  logsdk::Log::i(kTag, __LINE__, "[%p] Initialize with state(%s) and dialog(%s) -->>", owner_id,
                 policy->GetSessionState(-1).c_str(), policy->GetDialogState(-1).c_str());
  // Runs on the newly made policy, which is already published in process_policy. A refusal here
  // returns before any thread is started.
  const int check = policy->CheckTaskState("Initialize");
  if (check == kAlreadyInvoked) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Initialize has been invoked.", owner_id);
    return kSuccess;
  }
  if (check != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] Initialize failed with ret:%d", owner_id, check);
    return check;
  }

  // A command a finished thread dropped takes nothing now.
  pushes_pending_.store(0);
  if (engine_thread->Start(engine_thread) != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] conv_engine_thread start failed", owner_id);
    return kEngineThreadExited;
  }
  // Set only after Start succeeded. ReleaseEngineThread relies on it to know there is a thread to
  // stop, and after a failed Start the next Initialize is not turned away by the check at the top.
  engine_thread_started_.store(true);
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    engine_looper = engine_thread->GetLooper();
  }

  const auto waits = test_hooks::GetEngineWaits();
  const int init_timeout_s = config.GetConvInitTimeout();
  logsdk::Log::d(kTag, __LINE__, "[%p] conversation init timeout:%d secs", owner_id, init_timeout_s);
  // A hook value of zero or more replaces the configured time; a negative one leaves it in force.
  // With init_ms at -1 and a configured timeout of 10 seconds, the wait is 10000 ms.
  const int init_ms = waits.init_ms >= 0 ? waits.init_ms : init_timeout_s * 1000;

  // The callback thread runs before INIT is posted, so that an INIT timeout reaches the host.
  if (policy->StartCallbackThread() != 0) {
    // Only a warning: initialisation carries on without the callback thread.
    logsdk::Log::w(kTag, __LINE__, "[%p] abs_callback_thread start failed", owner_id);
  }

  EasyMessage init;
  init.what = MSG_CONV_CMD_INIT;
  bool timed_out = false;
  // timed_out separates a missing answer from an error code the command itself returned, so it is
  // tested before result is looked at.
  const int result = PostAndWait(init, Millis(init_ms), &timed_out);
  if (timed_out) {
    bool abandoned = false;
    {
      // init_abandoned_ is read under ticket_mutex_ into a local, so that the lock is released
      // before the failure is reported. Both outcomes return kInitTimeout; they differ in the log
      // and in the text given to the host.
      std::lock_guard<std::mutex> ticket_lock(ticket_mutex_);
      abandoned = init_abandoned_;
    }
    if (abandoned) {
      logsdk::Log::w(kTag, __LINE__, "[%p] MSG_CONV_CMD_INIT given up: Disconnect", owner_id);
      ReportDialogFailure("Init given up: Disconnect while initialising.", kInitTimeout,
                          "Initialize");
    } else {
      logsdk::Log::e(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_INIT timeout", owner_id);
      ReportDialogFailure("Init timeout.", kInitTimeout, "Initialize");
    }
    return kInitTimeout;
  }
  if (result != 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_INIT error %d", owner_id, result);
    return result;
  }
  // INIT can answer 0 while the audio engine is still not initialised. The thread is then asked to
  // exit and joined, in that order, because Join waits for the thread to end.
  // engine_thread_started_ stays set, so a later Uninitialize still gets past the first check in
  // ReleaseEngineThread and can release what INIT started.
  if (policy->audio_engine_initialized.load()) return kSuccess;
  logsdk::Log::i(kTag, __LINE__, "[%p] wait conv engine thread exit", owner_id);
  engine_thread->RequestExit();
  engine_thread->Join();
  logsdk::Log::i(kTag, __LINE__, "[%p] conv engine exit", owner_id);
  return kEngineThreadExited;
}

int ConvEngine::Connect(ConvConfig& config) {
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  // Initialize took this engine's copy of the configuration before its threads started;
  // rewriting it now would race with them, and the engine API passes the same one.
  (void)config;
  return ConnectLocked();
}

// Expects api_mutex to be held. Connecting has three stages: CONNECT and START run on the engine
// thread, then the audio engine is started. A failed stage returns the session to the state it had
// just before that stage: s0 for CONNECT, s1 for START or the audio engine.
int ConvEngine::ConnectLocked() {
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  logsdk::Log::i(kTag, __LINE__, "[%p] Connect with state(%s) and dialog(%s) -->>", owner_id,
                 policy->GetSessionState(-1).c_str(), policy->GetDialogState(-1).c_str());
  const int check = policy->CheckTaskState("Connect");
  if (check == kAlreadyInvoked) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Connect has been invoked.", owner_id);
    return kSuccess;
  }
  if (check != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] Connect failed with ret:%d, state:%s", owner_id, check,
                   policy->GetSessionState(-1).c_str());
    return check;
  }
  {
    // A new session's audio starts on a sample: a byte the last session left is not its own.
    std::lock_guard<std::mutex> bytes_lock(host_bytes_mutex_);
    odd_byte_held_[0] = odd_byte_held_[1] = false;
  }
  const int s0 = policy->conv_session_state.load();
  policy->conv_session_state.store(kStateConversationConnecting);
  (void)logsdk::Log::UpdateLogFile();

  const auto waits = test_hooks::GetEngineWaits();
  int result = RunConnectStep(*policy, MSG_CONV_CMD_CONNECT, "MSG_CONV_CMD_CONNECT",
                              waits.connect_ms, s0, "Connection timeout");
  if (result != 0) return result;

  // Read again rather than reusing s0, since the state may have moved on while CONNECT ran. A
  // failed START must not undo that progress.
  const int s1 = policy->conv_session_state.load();
  policy->conv_session_state.store(kStateConversationStarting);
  result = RunConnectStep(*policy, MSG_CONV_CMD_START, "MSG_CONV_CMD_START", waits.start_ms, s1,
                          "Start timeout");
  if (result != 0) return result;

  logsdk::Log::i(kTag, __LINE__, "[%p] audio engine starting with state(%s)...", owner_id,
                 policy->GetSessionState(-1).c_str());
  EasyMessage start_engine;
  start_engine.what = MSG_POLICY_CMD_START_ENGINE;
  // Called directly on the host's thread, not posted, so no timeout applies. Its error code goes
  // back to the caller unchanged, whereas the two steps before it turn every failure into
  // kConnectionFailed.
  result = policy->HandlePolicyCmdStartEngine(start_engine);
  if (result != 0) {
    policy->conv_session_state.store(s1);
    ReportDialogFailure("Audio engine start failed (" + std::to_string(result) + ")", result,
                        "Connect");
  }
  return result;
}

// Posts one command and waits for it. On failure the original code survives only in the log and
// the report text: a CONNECT that answers 7 is reported as "Connection failed (7 ...)", with the
// code's text after the number, while the caller gets kConnectionFailed.
int ConvEngine::RunConnectStep(ConvProcessPolicy& policy, int what, const char* name,
                               int64_t wait_ms, int restore_state, const char* timeout_text) {
  EasyMessage step;
  step.what = what;
  bool timed_out = false;
  const int result = PostAndWait(step, Millis(wait_ms), &timed_out);
  if (!timed_out && result == 0) return kSuccess;
  // The state and the connected flag are reset before the report, so they are already rolled back
  // when the failure is announced.
  policy.conv_session_state.store(restore_state);
  policy.connected.store(0);
  if (timed_out) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wait %s timeout", owner_id, name);
    ReportDialogFailure(timeout_text, kConnectionFailed, "Connect");
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] handle %s error %d", owner_id, name, result);
    // The host hears of every failed connect once, also when the service said nothing.
    ReportDialogFailure(std::string(what == MSG_CONV_CMD_CONNECT ? "Connection failed"
                                                                 : "Start failed") +
                            " (" + std::to_string(result) + " " +
                            GetConvResultCodeText(result) + ")",
                        kConnectionFailed, "Connect");
  }
  return kConnectionFailed;
}

int ConvEngine::Disconnect() {
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  logsdk::Log::i(kTag, __LINE__, "[%p] Disconnect with state(%s) and dialog(%s) -->>", owner_id,
                 policy->GetSessionState(-1).c_str(), policy->GetDialogState(-1).c_str());
  const int check = policy->CheckTaskState("Disconnect");
  if (check == kAlreadyInvoked) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Disconnect has been invoked", owner_id);
    return kSuccess;
  }
  if (check != 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Disconnect failed with ret:%d, state:%s", owner_id, check,
                   policy->GetSessionState(-1).c_str());
    return check;
  }
  const int s0 = policy->conv_session_state.load();
  policy->conv_session_state.store(kStateConversationStopping);
  // Raised before STOP is posted, so the flag is already set when the engine thread gets to the
  // command.
  policy->stopping_flag.store(true);
  ReportUnreportedTransferDrops();

  const auto waits = test_hooks::GetEngineWaits();
  EasyMessage stop;
  stop.what = MSG_CONV_CMD_STOP;
  bool timed_out = false;
  const int result = PostAndWait(stop, Millis(waits.stop_ms), &timed_out);
  if (timed_out) {
    // With no answer the session shows its earlier state again, unlike Interrupt, which keeps its
    // new state after a timeout.
    policy->conv_session_state.store(s0);
    // Whole seconds are logged: a wait of 2500 ms appears as 2.
    logsdk::Log::w(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_STOP timeout(%d).", owner_id,
                   waits.stop_ms / 1000);
    logsdk::Log::i(kTag, __LINE__, "[%p] Disconnect done", owner_id);
    return kInteractionProtocolTimeout;
  }
  if (result != 0) {
    policy->conv_session_state.store(s0);
    logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_STOP error %d", owner_id, result);
    return result;
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Disconnect done", owner_id);
  return kSuccess;
}

// Only a call on the engine thread or a missing policy ends this early. A refusal by
// CheckTaskState is logged, the release still runs, and the caller gets kSuccess.
int ConvEngine::Uninitialize() {
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  logsdk::Log::i(kTag, __LINE__, "[%p] Uninitialize with state(%s) and dialog(%s) -->>", owner_id,
                 policy->GetSessionState(-1).c_str(), policy->GetDialogState(-1).c_str());
  const int check = policy->CheckTaskState("Uninitialize");
  if (check == kAlreadyInvoked) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Uninitialize has been invoked.", owner_id);
  } else if (check != 0) {
    // Still released: the engine is destroyed right after this, and no thread may outlive it.
    logsdk::Log::e(kTag, __LINE__, "[%p] Uninitialize failed with ret:%d", owner_id, check);
  }
  // Must come before the audio engine is dropped: once the thread is joined, no command running on
  // it can still be using that object.
  ReleaseEngineThread();
  logsdk::Log::d(kTag, __LINE__, "[%p] destructing AudioEngine", owner_id);
  // The pointer is moved out under the lock and released after it. If this is the last reference,
  // the AudioEngine destructor runs without members_mutex_ held, so work it waits for can still
  // take that mutex.
  std::shared_ptr<AudioEngine> old_audio_engine;
  {
    std::lock_guard<std::mutex> members_lock(members_mutex_);
    old_audio_engine = std::move(audio_engine);
  }
  old_audio_engine.reset();
  logsdk::Log::i(kTag, __LINE__, "[%p] Uninitialize Done", owner_id);
  return kSuccess;
}

// Stops the engine thread in steps: drop queued commands, post DESTROY, wait a limited time,
// request exit and join. If DESTROY has still not run, it is carried out here. Returns at once
// when no thread was started or the handler is already destroyed.
void ConvEngine::ReleaseEngineThread() {
  if (!engine_thread_started_.load() || engine_handler->Destroyed()) return;
  std::shared_ptr<ConvProcessPolicy> policy = GetProcessPolicy();
  const auto waits = test_hooks::GetEngineWaits();
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> members_lock(members_mutex_);
    looper = engine_looper;
  }
  // A thread that has already ended would never answer, so posting to it would only use up the
  // whole wait.
  if (looper && EngineThreadRunning()) {
    // Queued commands are dropped unrun; their payloads are freed and their callers get 55.
    looper->RemoveMessages(engine_handler, -1);
    // Held while the ticket is entered and the message sent; wait_for lets go of it while waiting.
    // The ticket is therefore in place before anyone else taking this mutex can look for it.
    std::unique_lock<std::mutex> lock(ticket_mutex_);
    EasyMessage destroy;
    destroy.what = MSG_CONV_CMD_DESTROY;
    destroy.param1 = 1;
    const int64_t ticket = next_ticket_++;
    tickets_[ticket] = Ticket();
    destroy.param5 = ticket;
    looper->SendMessage(engine_handler, destroy);
    // The condition is picked by command group, so a wake-up may belong to another command. The
    // predicate tests this ticket's own done flag, which also covers an answer that came before
    // the wait. A zero or negative destroy_ms means one check without waiting.
    const bool done = command_conds[GetConvCommandGroup(MSG_CONV_CMD_DESTROY)].wait_for(
        lock, Millis(waits.destroy_ms > 0 ? waits.destroy_ms : 0),
        [&] { return tickets_[ticket].done; });
    // Erased whether or not the answer came, and only after the wait, because the predicate's
    // lookup would create the entry anew.
    tickets_.erase(ticket);
    if (!done) {
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] wait MSG_CONV_CMD_DESTROY timeout, exit conv_engine_thread force.",
                     owner_id);
      engine_thread->RequestExit();
    }
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] waiting conv_engine_thread exit, with state(%s).", owner_id,
                 policy ? policy->GetSessionState(-1).c_str() : "");
  engine_thread->RequestExit();
  // The timeout above limits only the wait for DESTROY's answer. Join itself has no limit and
  // lasts until the thread has ended.
  engine_thread->Join();
  {
    std::lock_guard<std::mutex> members_lock(members_mutex_);
    engine_looper.reset();
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] conv_engine_thread exited, with state(%s).", owner_id,
                 policy ? policy->GetSessionState(-1).c_str() : "");
  if (!engine_handler->Destroyed()) {
    // The engine thread ended before DESTROY ran (a failed INIT, or a forced exit): release
    // what INIT started here; nothing else runs engine commands any more.
    std::lock_guard<std::mutex> lock(command_mutex);
    // Carries no ticket, since the handler is called directly and no caller waits for an answer.
    EasyMessage destroy;
    destroy.what = MSG_CONV_CMD_DESTROY;
    (void)engine_handler->HandleConvCmdDestroy(destroy);
  }
}

// Asks for the user's turn to speak. Acceptance becomes kSuccess, while a denial returns
// kInterruptDenied and also sends the host a kRequestDenied event, whether it came from
// CheckTaskState or from the command.
int ConvEngine::Interrupt(std::string action) {
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  logsdk::Log::i(kTag, __LINE__, "[%p] Send HumanRequestToSpeak with state(%s) and dialog(%s) -->>",
                 owner_id, policy->GetSessionState(-1).c_str(), policy->GetDialogState(-1).c_str());
  const int check = policy->CheckTaskState("Interrupt");
  if (check == kInterruptDenied) {
    policy->AbsCallbackEventToUser(ConvEvent(ConvEvent::kRequestDenied), "Interrupt", __LINE__);
    logsdk::Log::w(kTag, __LINE__, "[%p] Interrupt denied with state:%s", owner_id,
                   policy->GetSessionState(-1).c_str());
    return kInterruptDenied;
  }
  // The policy has accepted the request by itself, so nothing is posted and the state is left
  // alone.
  if (check == kInterruptAccepted) {
    logsdk::Log::d(kTag, __LINE__, "[%p] Accept interrupt request.", owner_id);
    return kSuccess;
  }
  if (check != 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Interrupt failed with ret:%d, state:%s, connection:%d",
                   owner_id, check, policy->GetSessionState(-1).c_str(), policy->connected.load());
    return check;
  }
  const int s0 = policy->conv_session_state.load();
  policy->conv_session_state.store(kStateConversationInterrupting);
  const auto waits = test_hooks::GetEngineWaits();
  EasyMessage request;
  request.what = MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK;
  request.str = std::move(action);
  bool timed_out = false;
  const int result = PostAndWait(request, Millis(waits.interrupt_ms), &timed_out);
  if (timed_out) {
    // The session stays Interrupting: the request may still complete.
    logsdk::Log::e(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK timeout(%d).",
                   owner_id, waits.interrupt_ms / 1000);
    return kInteractionProtocolTimeout;
  }
  if (result == kInterruptAccepted) {
    logsdk::Log::d(kTag, __LINE__, "[%p] Interrupt accepted.", owner_id);
    return kSuccess;
  }
  if (result == kInterruptDenied) {
    logsdk::Log::d(kTag, __LINE__, "[%p] Interrupt denied!", owner_id);
    policy->AbsCallbackEventToUser(ConvEvent(ConvEvent::kRequestDenied), "Interrupt", __LINE__);
    return kInterruptDenied;
  }
  if (result != 0) {
    // An error is a finished answer, unlike a timeout, so the state from before the request can be
    // put back.
    policy->conv_session_state.store(s0);
    logsdk::Log::e(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK error %d",
                   owner_id, result);
    return result;
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Interrupt done", owner_id);
  return kSuccess;
}

}  // namespace convsdk
