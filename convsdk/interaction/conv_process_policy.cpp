/*
 * Implements the common part of a dialog policy: commands, incoming events and delivery to the
 * host. Events enter through PolicyOnMessage and pass the stages of RunEventPipeline under
 * event_mutex; events for the host leave through AbsCallbackEventToUser and the callback thread's
 * looper. StartCallbackThread has to succeed before anything can be queued, and
 * ReleaseCallbackThread closes that route for good. Audio commands are passed to the audio process
 * handler, speech and update commands to the interaction protocol, and their result codes travel
 * back to the caller.
 */
#include "convsdk/interaction/conv_process_policy.h"

#include <chrono>
#include <utility>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/callback_abs_layer.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvProcessPolicy";
}  // namespace

ConvProcessPolicy::ConvProcessPolicy(ConvEngine* engine)
    : ConvProcessPolicy(engine, DebugRecordingFlavour::kStandard, kTag) {}

ConvProcessPolicy::ConvProcessPolicy(ConvEngine* engine, DebugRecordingFlavour recording,
                                     const char* log_tag)
    : debug_recorder(recording, log_tag != nullptr ? log_tag : kTag,
                     engine != nullptr ? engine->GetOwnerId() : nullptr),
      log_tag_(log_tag != nullptr ? log_tag : kTag),
      conv_engine(engine) {
  if (engine != nullptr) owner_id = engine->GetOwnerId();
  // The thread object and its layer are only created here. Until StartCallbackThread publishes
  // abs_looper, events for the host are freed instead of queued. The layer is given the thread so
  // that its RELEASE message can ask that thread to exit.
  abs_callback_thread = std::make_shared<HandlerThread>("abs_callback_thread");
  callback_layer = std::make_shared<CallbackAbsLayer>(engine);
  callback_layer->AttachThread(abs_callback_thread);
}

ConvProcessPolicy::~ConvProcessPolicy() {
  // Comes first so that the callback thread has been joined or handed over before the members go
  // away. After an earlier release this call returns at once.
  ReleaseCallbackThread();
  debug_recorder.CloseAll();
  logsdk::Log::d(kTag, __LINE__, "[%p] destroy ConvProcessPolicy done.", owner_id);
}

void ConvProcessPolicy::Discard(EasyMessage& msg) { FreeCommandPayload(msg); }

// Works in three steps: start the thread under the lock, initialise the layer without it, then
// publish the looper under the lock again. Returns 0 when the thread runs or another caller is
// starting it, and 1 when the start failed or the policy has been released.
int ConvProcessPolicy::StartCallbackThread() {
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(callback_start_mutex_);
    // callback_starting_ covers the unlocked middle step, so a second caller does not start the
    // thread twice. Its 0 may therefore arrive shortly before the looper is published.
    if (abs_looper || callback_starting_) return 0;
    // A release is final: the thread is not started again for this policy.
    if (callback_released_) return 1;
    if (abs_callback_thread->Start(abs_callback_thread) != 0) return 1;
    looper = abs_callback_thread->GetLooper();
    if (!looper) return 1;
    callback_starting_ = true;
  }
  // The layer takes its own lock here: never under callback_start_mutex_, which a release
  // from inside a host callback takes while the layer's lock is held.
  EasyMessage init;
  init.what = MSG_CALLBACK_CMD_INIT;
  (void)callback_layer->HandleCallbackInit(init);
  std::lock_guard<std::mutex> lock(callback_start_mutex_);
  callback_starting_ = false;
  // A release may have run while the lock was free. It found no looper, so it sends no RELEASE and
  // just requests the exit and joins; publishing the looper now would queue events on an ending
  // thread.
  if (callback_released_) return 1;
  // Published only now, so that no event reaches the layer before it knows the host.
  abs_looper = std::move(looper);
  return 0;
}

void ConvProcessPolicy::SilenceHost() {
  // What is queued already (a failure event of the load that is left behind) still reaches
  // the host within the teardown's callback bound; then the thread is released as at any
  // teardown.
  ReleaseCallbackThread();
  // Has to come second: set before the release, the flag would make the layer free the queued
  // events unread.
  callback_layer->DropEvents();
}

// Takes ownership of `event`: it either passes to the queued message or is deleted here.
void ConvProcessPolicy::QueueCallbackEvent(ConvEvent* event) {
  std::unique_lock<std::mutex> lock(callback_start_mutex_);
  if (!abs_looper) {
    // callback_released_ is guarded by the mutex, so it is copied before unlocking; the logging
    // and the deletion need no lock.
    const bool released = callback_released_;
    lock.unlock();
    logsdk::Log::w(kTag, __LINE__, "[%p] drop event %s: abs_callback_thread %s", owner_id,
                   event->GetMsgTypeString(), released ? "has been released" : "is not running");
    delete event;
    return;
  }
  EasyMessage trigger;
  trigger.what = MSG_CALLBACK_CMD_TRIGGER;
  trigger.data = event;
  // Sent while the lock is still held. A release takes the looper under the same lock, so an event
  // that gets this far is queued ahead of the RELEASE message.
  abs_looper->SendMessage(callback_layer, trigger);
}

// Ends in one of three ways: called on the callback thread itself, it hands the thread over; if a
// host callback outlasts the wait, it hands the thread over as well; otherwise it joins the
// thread.
void ConvProcessPolicy::ReleaseCallbackThread() {
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(callback_start_mutex_);
    // Released once: the first call joined the thread or handed it over.
    if (callback_released_) return;
    // The flag is set and the looper taken in one locked section. From here on QueueCallbackEvent
    // drops events and StartCallbackThread fails.
    callback_released_ = true;
    looper = std::move(abs_looper);
  }
  if (looper && looper == EasyLooper::GetLooper()) {
    // Torn down from the host's callback: the layer's lock is held below us and the thread
    // cannot join itself. Nothing reaches the host from it after this returns: what is still
    // queued is dropped now, the layer stays silent once the callback returns, and the
    // thread is handed over to be joined by the next owner operation.
    logsdk::Log::w(kTag, __LINE__, "[%p] release abs_callback_thread from itself", owner_id);
    callback_layer->ReleaseFromCallback();
    looper->RemoveMessages(callback_layer, -1);
    abs_callback_thread->RequestExit();
    NThread::HandOver(abs_callback_thread);
    return;
  }
  // Without a looper or a running thread nobody would answer RELEASE, and the wait would just use
  // up its time.
  if (looper && abs_callback_thread->IsRunning()) {
    const int wait_ms = test_hooks::GetEngineWaits().callback_release_ms;
    // Events queued before the release still reach the host (RELEASE runs behind them),
    // within the wait, which no host callback can stretch.
    EasyMessage release;
    release.what = MSG_CALLBACK_CMD_RELEASE;
    looper->SendMessage(callback_layer, release);
    if (!callback_layer->WaitReleased(wait_ms)) {
      // What is still queued then is freed unread, so that the thread ends once the callback
      // in progress (if any) returns.
      callback_layer->DropEvents();
      // dropping_ is already set, so an event the thread picks up before this removal gets to it
      // is freed as well and not delivered.
      const int dropped = looper->RemoveMessages(callback_layer, MSG_CALLBACK_CMD_TRIGGER);
      // RELEASE may still sit behind the callback in progress, so the exit is also requested
      // directly.
      abs_callback_thread->RequestExit();
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] wait abs callback thread release timeout, %d queued events freed "
                     "undelivered",
                     owner_id, dropped);
      // False here means that no further callback can start, because the layer marks in_callback_
      // before it reads dropping_. The join below then has no host code to wait for.
      if (callback_layer->InHostCallback()) {
        // Teardown is not held by the host: the callback is left to finish on its thread,
        // which from then on touches only the layer and the thread object it holds itself,
        // says nothing more, and is reaped once it has ended.
        logsdk::Log::w(kTag, __LINE__,
                       "[%p] a host event callback is still running after %d ms: host callbacks "
                       "must return promptly; its thread is left to end on its own",
                       owner_id, wait_ms);
        callback_layer->ReleaseFromCallback();
        NThread::HandOver(abs_callback_thread, true);
        return;
      }
    }
  }
  abs_callback_thread->RequestExit();
  // Joined: the engine is freed after this. No host callback runs any more, so the thread
  // ends at once.
  abs_callback_thread->Join();
  looper.reset();
}

void ConvProcessPolicy::AbsCallbackEventToUser(ConvEvent event, const char* caller, int line) {
  // The event is moved to the heap because it outlives this call: the queue owns it until the
  // layer has delivered or dropped it.
  auto* copy = new ConvEvent(std::move(event));
  // Logging has to precede the queueing, since the callback thread may deliver and delete the
  // event as soon as it is queued. `caller` and `line` serve the log only and are both needed for
  // it.
  if (caller != nullptr && line != 0) {
    logsdk::Log::v(log_tag_, __LINE__, "[%p] Trigger %s in %s/%d", owner_id,
                   copy->GetMsgTypeString(), caller, line);
  }
  QueueCallbackEvent(copy);
}

// Static entry point for events; `engine` is the ConvEngine passed through as an untyped pointer.
void ConvProcessPolicy::PolicyOnMessage(ConvEvent* event, void* engine) {
  auto* conv = static_cast<ConvEngine*>(engine);
  if (conv == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "conv_engine pointer in QSP is nullptr");
    return;
  }
  // The shared pointer keeps the policy alive for the whole pipeline, even if the engine lets go
  // of it meanwhile.
  std::shared_ptr<ConvProcessPolicy> policy = conv->GetProcessPolicy();
  if (!policy || event == nullptr) return;
  policy->RunEventPipeline(*event);
}

// Runs one event through all stages. event_mutex lets one event through at a time, so the state
// changes of two events cannot interleave. Without a host listener the event is ignored before any
// state is touched.
void ConvProcessPolicy::RunEventPipeline(const ConvEvent& event) {
  if (conv_engine == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "conv_engine pointer in QSP is nullptr");
    return;
  }
  if (conv_engine->GetEngineListener().on_event == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] conv_engine_callback is nullptr", owner_id);
    return;
  }
  // Carries the outcome out of the locked block, because the held audio must be sent after
  // event_mutex has been released.
  bool hold_released = false;
  {
    std::lock_guard<std::mutex> lock(event_mutex);
    if (ScreenEvent(event)) return;
    // Snapshot taken before any stage runs. The stages that take a state are all given this old
    // value, even after TaskStateProcess has changed the current one, and the closing log prints
    // it as the "from" state.
    const int session_state = conv_session_state.load();
    // The stages work on a copy built with the task and session ids; the caller's event stays as
    // it came.
    ConvEvent working(event, conv_engine->GetQspConfig().GetTaskId(),
                      conv_engine->GetConvConfig().GetSessionId());
    // A rejected event ends here: it changes no state in the later stages and is not passed to the
    // host.
    if (CheckInvalidEventType(working, session_state)) return;
    InterruptionPreprocess(working, session_state);
    // A non-zero human_speech_start_us means that a hold is active. Comparing it before and after
    // TaskStateProcess catches just the release: 1500000 turning to 0 sets hold_released, while 0
    // staying 0 does not.
    const bool held = human_speech_start_us.load() != 0;
    TaskStateProcess(working, session_state);
    hold_released = held && human_speech_start_us.load() == 0;
    CallbackEventToUser(working, session_state);
    UpdateSpeechContentFinished(working);
    InterruptionProcess(working);
    // Reached only by events that passed both checks, so a rejected completion does not mark the
    // dialog as ended.
    NoteDialogEnd(working);
    const int type = working.GetMsgType();
    if (type != ConvEvent::kBinary && type != ConvEvent::kDialogStateChanged &&
        type != ConvEvent::kNetworkStatus) {
      logsdk::Log::v(kTag, __LINE__, "[%p] Updated session state from %s to %s when %s", owner_id,
                     GetSessionState(session_state).c_str(), GetSessionState(-1).c_str(),
                     working.GetMsgTypeString());
    }
  }
  if (hold_released) SendHeldAudio();
}

void ConvProcessPolicy::SendHeldAudio() {
  // Outside `event_mutex`: the send may wait on the socket.
  if (conv_engine == nullptr) return;
  if (std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler()) {
    handler->SendHeldAudio();
  }
}

// Returns true when the event is to be dropped. Two types are screened: dialog state changes
// without a known state, and failures that come after the dialog has ended.
bool ConvProcessPolicy::ScreenEvent(const ConvEvent& event) {
  const int type = event.GetMsgType();
  if (type == ConvEvent::kDialogStateChanged && !event.HasDialogState()) {
    // Taken as Idle it would stall the dialog without a word; the state stays as it is. The
    // event's own parse has warned once already.
    logsdk::Log::d(kTag, __LINE__, "[%p] ignore DialogStateChanged without a known state: %s",
                   owner_id, ShortText(event.GetAllResponse()).c_str());
    return true;
  }
  if (type != ConvEvent::kConversationFailed) return false;
  // A terminating failure tests and sets the flag in one atomic step. The first one gets false and
  // passes, and a second gets true and is dropped. A failure that does not terminate reads the
  // flag without setting it, so it passes while the dialog is still open.
  const bool ended = event.GetTerminate() ? dialog_ended.exchange(true) : dialog_ended.load();
  if (ended) {
    logsdk::Log::w(kTag, __LINE__, "[%p] the dialog has ended already, drop failure %d: %s",
                   owner_id, event.GetStatusCode(), ShortText(event.GetAllResponse()).c_str());
  }
  return ended;
}

void ConvProcessPolicy::NoteDialogEnd(const ConvEvent& event) {
  // Once this is set, ScreenEvent drops later failures. The completion itself is not screened, so
  // it still passes after a terminating failure.
  if (event.GetMsgType() == ConvEvent::kConversationCompleted) dialog_ended.store(true);
}

void ConvProcessPolicy::SetPlayerState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(player_mutex);
    // The state is atomic, yet it is stored under player_mutex: a waiter that checks it under that
    // mutex cannot miss the notification between its check and its sleep.
    player_state.store(state);
  }
  player_stopped_cond.notify_all();
}

int ConvProcessPolicy::HandlePolicyCmdDestroy(EasyMessage& msg) {
  (void)msg;
  // Only a policy that is stopping reports the completion. As the state moves to Stopped before
  // the event is queued, a repeated command returns here and the host gets no second completion
  // from this handler.
  if (conv_session_state.load() != kStateConversationStopping) return 0;
  logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdDestroy callback kConversationCompleted ->",
                 owner_id);
  conv_session_state.store(kStateConversationStopped);
  AbsCallbackEventToUser(ConvEvent(ConvEvent::kConversationCompleted), "HandlePolicyCmdDestroy",
                         __LINE__);
  logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdDestroy callback kConversationCompleted done",
                 owner_id);
  return 0;
}

#define POLICY_NOOP_HANDLER(name)                 \
  int ConvProcessPolicy::name(EasyMessage& msg) { \
    (void)msg;                                    \
    return 0;                                     \
  }
// These commands are accepted without effect here: the body returns 0 and leaves the message, with
// its payload, untouched.
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceStartKwsAsleep)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceStartKwsAwake)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceEndKwsAsleep)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceTimeoutKwsAwake)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceInterruptWhenResponding)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceStart)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceEnd)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnVoiceTimeout)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnKwsSpotted)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnKwsTrusted)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnKwsProactiveEnd)
POLICY_NOOP_HANDLER(HandlePolicyCmdOnKwsEnd)
POLICY_NOOP_HANDLER(HandlePolicyCmdCallbackOldAndSendHumanSpeech)
POLICY_NOOP_HANDLER(HandlePolicyUpdateLocalModules)
POLICY_NOOP_HANDLER(HandlePolicyCmdGetResponse)
POLICY_NOOP_HANDLER(HandlePolicyCmdContinueAction)
POLICY_NOOP_HANDLER(HandlePolicyCmdExternalVoiceDetectedBegin)
POLICY_NOOP_HANDLER(HandlePolicyCmdExternalVoiceDetectedEnd)
POLICY_NOOP_HANDLER(HandlePolicyCmdExternalKeywordTrusted)
POLICY_NOOP_HANDLER(HandlePolicyCmdExternalKeywordEnd)
#undef POLICY_NOOP_HANDLER

int ConvProcessPolicy::HandlePolicyCmdPushData(EasyMessage& msg) {
  if (trace_frame.load()) {
    logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdPushData trigger in %s", owner_id,
                   GetSessionState(-1).c_str());
  }
  // An empty frame counts as success and is not passed on. For microphone data it leaves a
  // warning; the reference variant below skips it silently.
  if (msg.len == 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] push emtpy data!!!", owner_id);
    return 0;
  }
  return HandlePolicyCmdPushDataToEngine(msg);
}

int ConvProcessPolicy::HandlePolicyCmdPushRef(EasyMessage& msg) {
  if (trace_frame.load()) {
    logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdPushRef trigger in %s", owner_id,
                   GetSessionState(-1).c_str());
  }
  if (msg.len == 0) return 0;
  return HandlePolicyCmdPushRefToEngine(msg);
}

int ConvProcessPolicy::HandlePolicyCmdPushDataToEngine(EasyMessage& msg) {
  return HandOverAudio(msg, MSG_AUDIO_CMD_UPDATE_AUDIO, "MSG_AUDIO_CMD_UPDATE_AUDIO");
}

int ConvProcessPolicy::HandlePolicyCmdPushRefToEngine(EasyMessage& msg) {
  return HandOverAudio(msg, MSG_AUDIO_CMD_UPDATE_REF, "MSG_AUDIO_CMD_UPDATE_REF");
}

// Passes one buffer to the audio process thread in one of two ways. On the engine thread it posts
// and returns 0 at once, leaving the result to FinishAudioHandOver; on other threads it posts,
// waits for at most audio_handover_ms and returns the handler's result.
int ConvProcessPolicy::HandOverAudio(EasyMessage& msg, int what, const char* name) {
  if (conv_engine == nullptr) return kUninitialized;
  std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler();
  std::shared_ptr<EasyLooper> looper = conv_engine->GetAudioProcessLooper();
  // Posting needs both the handler and its looper, and either can be absent.
  if (!handler || !looper) return kUninitialized;
  EasyMessage update;
  // The pointer is passed on as it is; no copy is made at this point.
  update.data = msg.data;
  update.len = msg.len;
  update.param4 = msg.param4;
  const int wait_ms = test_hooks::GetEngineWaits().audio_handover_ms;
  // There is a single pending slot. The result of the earlier hand-over is ignored here, so a
  // timeout of that one shows up in the log but not in this call's return value.
  if (conv_engine->OnEngineThread()) {
    // One hand-over in flight: the one before is finished (or given up) first.
    (void)FinishAudioHandOver();
    PendingHandOver& pending = pending_hand_over_;
    // The deadline is fixed before posting, so time spent between the post and the finish counts.
    // With a wait of 200 ms and a finish 150 ms later, 50 ms remain. A negative wait is treated as
    // zero.
    pending.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
    pending.ticket = handler->PostUpdate(looper, handler, what, update);
    pending.what = what;
    pending.name = name;
    // Moved last, because PostUpdate above still needs the handler. A non-null handler is also
    // what marks the slot as occupied.
    pending.handler = std::move(handler);
    return 0;
  }
  const int ret = handler->PostUpdateAndWait(looper, handler, what, update, wait_ms);
  if (ret == kInitTimeout) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wait %s timeout with %s", owner_id, name,
                   GetSessionState(-1).c_str());
  }
  return ret;
}

// Collects the result of the hand-over that HandOverAudio left pending; returns 0 when there is
// none.
int ConvProcessPolicy::FinishAudioHandOver() {
  if (!pending_hand_over_.handler) return 0;
  // The slot is emptied before the wait, so it is free again whatever the result is, and a second
  // call does not wait for the same ticket. The local copy keeps the handler alive meanwhile.
  PendingHandOver pending = std::move(pending_hand_over_);
  pending_hand_over_ = PendingHandOver();
  const int ret = pending.handler->WaitUpdate(pending.what, pending.ticket, pending.deadline);
  if (ret == kInitTimeout) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wait %s timeout with %s", owner_id, pending.name,
                   GetSessionState(-1).c_str());
  }
  return ret;
}

// Calls the audio handler directly on the current thread instead of posting to its looper. A frame
// refused by CheckAction is logged and answered with 0, so the caller cannot tell it from a sent
// one by the return value.
int ConvProcessPolicy::HandlePolicyCmdPushDataToQSP(EasyMessage& msg) {
  const bool trace = trace_frame.load();
  if (trace) logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdPushDataToQSP -->", owner_id);
  int ret = 0;
  if (CheckAction("SendDataToQsp")) {
    EasyMessage send;
    send.what = MSG_AUDIO_CMD_SEND_AUDIO;
    send.param1 = msg.param1;
    send.data = msg.data;
    send.len = msg.len;
    if (conv_engine != nullptr) {
      if (auto handler = conv_engine->GetAudioProcessHandler()) {
        ret = handler->HandleAudioCmdSendAudio(send);
      }
    }
  } else {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] skip this audio frame, donnot send audio to QSP with current state %s",
                   owner_id, GetSessionState(-1).c_str());
  }
  if (trace) logsdk::Log::v(kTag, __LINE__, "[%p] HandlePolicyCmdPushDataToQSP done", owner_id);
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdStartEngine(EasyMessage& msg) {
  (void)msg;
  if (audio_engine_started.load()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] Audio Engine has started.", owner_id);
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = conv_engine ? conv_engine->GetAudioEngine() : nullptr;
  // A missing audio engine is an error when starting, whereas HandlePolicyCmdStopEngine treats it
  // as stopped.
  const int ret = audio ? audio->Start() : kUninitialized;
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] AudioEngine start failed(%d)", owner_id, ret);
  } else {
    // Set on success only, so a failed start can be tried again.
    audio_engine_started.store(true);
    logsdk::Log::i(kTag, __LINE__, "[%p] AudioEngine start success.", owner_id);
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] ready to reset ringbuffer of mic&ref&vad&asr", owner_id);
  if (conv_engine != nullptr) {
    if (auto handler = conv_engine->GetAudioProcessHandler()) {
      // The rings are reset whether or not the start succeeded, which clears what an earlier run
      // left in them. The early return above skips this, so a repeated start does not disturb
      // audio already flowing.
      handler->mic_ring_buffer_.BlockRingbufferReset();
      handler->ref_ring_buffer_.BlockRingbufferReset();
      handler->asr_ring_buffer_.ringbufferReset();
    }
  }
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdStopEngine(EasyMessage& msg) {
  (void)msg;
  if (!audio_engine_started.load()) {
    logsdk::Log::v(kTag, __LINE__, "[%p] AudioEngine has stopped.", owner_id);
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = conv_engine ? conv_engine->GetAudioEngine() : nullptr;
  const int ret = audio ? audio->Stop() : 0;
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] AudioEngine stop failed(%d)", owner_id, ret);
  } else {
    // Cleared on success only: after a failed stop the engine still counts as started and a later
    // stop command tries again.
    audio_engine_started.store(false);
  }
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->SendHumanSpeech() : kNoInteractionProtocol;
  // The time stamp opens the hold that RunEventPipeline watches. It is set only when the protocol
  // accepted the request; after a failure the previous value stays.
  if (ret == 0) human_speech_start_us.store(TimeUtils::GetTimeMicrosecond());
  logsdk::Log::d(kTag, __LINE__, "[%p] SendHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

// Only forwards the request; unlike the send, neither stopping nor cancelling touches
// human_speech_start_us here.
int ConvProcessPolicy::HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->StopHumanSpeech() : kNoInteractionProtocol;
  logsdk::Log::d(kTag, __LINE__, "[%p] StopHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdCancelHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->CancelHumanSpeech() : kNoInteractionProtocol;
  logsdk::Log::d(kTag, __LINE__, "[%p] CancelHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdHumanRequestToSpeak(EasyMessage& msg) {
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->SendHumanRequestToSpeak(msg.str) : kNoInteractionProtocol;
  logsdk::Log::d(kTag, __LINE__, "[%p] SendHumanRequestToSpeak done, ret:%d, action:%s", owner_id,
                 ret, msg.str.c_str());
  // The local flags are reset only after the protocol accepted the request, and only for this
  // exact, case-sensitive action text. Other actions leave the voice and sending flags alone.
  if (ret == 0 && msg.str == "Push2Talk") {
    vad_started.store(false);
    qsp_sending_flag.store(false);
  }
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdHumanListeningStarted(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->SendHumanListeningStarted() : kNoInteractionProtocol;
  logsdk::Log::d(kTag, __LINE__, "[%p] SendHumanListeningStarted done, ret:%d.", owner_id, ret);
  return ret;
}

int ConvProcessPolicy::HandlePolicyCmdHumanListeningEnded(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol ? protocol->SendHumanListeningEnded() : kNoInteractionProtocol;
  logsdk::Log::d(kTag, __LINE__, "[%p] SendHumanListeningEnded done, ret:%d.", owner_id, ret);
  return ret;
}

// The JSON handlers: the text payload is taken (and freed) before the protocol call.
#define POLICY_JSON_HANDLER(name, call)                                         \
  int ConvProcessPolicy::name(EasyMessage& msg) {                               \
    if (msg.data == nullptr) return kOutOfMemory;                               \
    std::string text = TakeTextPayload(msg);                                    \
    InteractionProtocol* protocol = ProtocolOf(conv_engine);                    \
    return protocol ? protocol->call(std::move(text)) : kNoInteractionProtocol; \
  }
// A null payload is answered with kOutOfMemory before the protocol is looked up. If there is no
// protocol, the text has been consumed all the same, so the message holds nothing to resend.
POLICY_JSON_HANDLER(HandlePolicyAvatarStateChanged, SendAvatarStateChanged)
POLICY_JSON_HANDLER(HandlePolicyUpdateQspParameters, UpdateParameters)
POLICY_JSON_HANDLER(HandlePolicyUpdateCustomQspParameters, UpdateCustomParameters)
POLICY_JSON_HANDLER(HandlePolicyUpdateCustomMessage, UpdateCustomMessage)
POLICY_JSON_HANDLER(HandlePolicyUpdateInfo, UpdateInfo)
POLICY_JSON_HANDLER(HandlePolicyCmdRequestToRespond, SendRequestToRespond)
#undef POLICY_JSON_HANDLER

int ConvProcessPolicy::HandlePolicyCmdEnableMonologueMode(EasyMessage& msg) {
  (void)msg;
  // Only the local flag changes and nothing goes to the protocol, so repeating the command has no
  // further effect.
  monologue_mode.store(true);
  return 0;
}

int ConvProcessPolicy::HandlePolicyCmdDisableMonologueMode(EasyMessage& msg) {
  (void)msg;
  monologue_mode.store(false);
  return 0;
}

// Does nothing in this class. The event comes by value, so changes made to it here would not reach
// the copy that RunEventPipeline passes on to the next stages.
void ConvProcessPolicy::UpdateSpeechContentFinished(ConvEvent event) { (void)event; }

// A negative `state` asks for the current one, hence the many calls with -1. A number without a
// name, such as 14, is logged and gives "Unknown", so the result can go straight into a log line.
std::string ConvProcessPolicy::GetSessionState(int state) {
  if (state < 0) state = conv_session_state.load();
  const char* name = GetSessionStateName(state);
  if (name != nullptr) return name;
  logsdk::Log::w(kTag, __LINE__, "[%p] get invalid session state:%d", owner_id, state);
  return "Unknown";
}

// Follows the same convention as GetSessionState, for dialog states 0 to 3.
std::string ConvProcessPolicy::GetDialogState(int state) {
  if (state < 0) state = conv_dialog_state.load();
  const char* name = GetDialogStateName(state);
  if (name != nullptr) return name;
  logsdk::Log::w(kTag, __LINE__, "[%p] get invalid dialog state:%d", owner_id, state);
  return "Unknown";
}

// Same convention for speech states 0 to 4; the voice listener calls it from the detector's
// thread, and it reads the state from an atomic.
std::string ConvProcessPolicy::GetSpeechState(int state) {
  if (state < 0) state = conv_speech_state.load();
  const char* name = GetSpeechStateName(state);
  if (name != nullptr) return name;
  logsdk::Log::w(kTag, __LINE__, "[%p] get invalid speech state:%d", owner_id, state);
  return "Unknown";
}

ConvEvent ConvProcessPolicy::GetLastEvent() {
  std::lock_guard<std::mutex> lock(last_event_mutex_);
  // The copy is made while the lock is held, so the caller gets a complete event that later
  // updates do not change.
  return last_event;
}

void ConvProcessPolicy::SetLastEvent(const ConvEvent& event) {
  std::lock_guard<std::mutex> lock(last_event_mutex_);
  last_event = event;
}

}  // namespace convsdk
