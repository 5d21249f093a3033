// ConvProcessPolicy's shared event steps: the drop test, the session state, the connection
// flags, the downstream audio change, the ids of a started session, the player wait, the
// operating data and the debug recordings. Their pure part is in policy_event_steps.cpp.

#include <chrono>
#include <memory>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/policy_event_steps.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvProcessPolicy";
// Longest time WaitPlayerStoppedByInterruption blocks its calling thread. When it runs out, the
// wait logs a warning and the caller goes on.
constexpr int kPlayerStoppedWaitMs = 800;

// Runs the audio process handler's release and re-init as one command on its own thread, so
// that they never interleave with the audio commands, and reports to one waiter.
class RingReinitTask : public EasyHandler {
 public:
  explicit RingReinitTask(std::shared_ptr<AudioProcessHandler> handler)
      : handler_(std::move(handler)) {}

  int HandleMessage(EasyMessage& msg) override {
    int result;
    {
      // Held over both commands, so no other holder of the handler's mutex sees the rings between
      // the release and the init. The release result is dropped; the waiter gets only the init
      // result.
      std::lock_guard<std::mutex> lock(handler_->mutex_);
      (void)handler_->HandleAudioCmdRelease(msg);
      result = handler_->HandleAudioCmdInit(msg);
    }
    // The handler's mutex is already released here, so the woken waiter does not find it held and
    // the two mutexes are never nested.
    Finish(result);
    return 0;
  }
  // Dropped unrun (the thread is ending): the waiter need not wait any longer.
  void Discard(EasyMessage& msg) override {
    (void)msg;
    Finish(kUninitialized);
  }
  // Waits up to `timeout_ms`; false on timeout.
  bool Wait(int timeout_ms, int* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    // done_ is the predicate, so a task that finished before the wait began returns at once and a
    // spurious wake-up goes back to waiting. A zero or negative timeout only polls. `*result` is
    // left untouched on a timeout.
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                        [this] { return done_; })) {
      return false;
    }
    *result = result_;
    return true;
  }

 private:
  // Both ends of the task, run or discarded, come through here. done_ and result_ change under one
  // lock, so a waiter that sees done_ also reads the matching result.
  void Finish(int result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      result_ = result;
    }
    cond_.notify_all();
  }

  // Shared ownership keeps the handler alive as long as the task, even when the waiter gave up
  // before the task ran.
  const std::shared_ptr<AudioProcessHandler> handler_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;  // guarded by mutex_
  int result_ = 0;     // guarded by mutex_
};

}  // namespace

// Returns true when the event is to be dropped. The verdict rests on `session_state`, the state
// the caller passes in, while GetSessionState(-1) names the current one; the log shows both
// because the state may have moved in between.
bool ConvProcessPolicy::CheckInvalidEventType(ConvEvent event, int session_state) {
  if (!policy_steps::IsOutOfTurnEvent(event.GetMsgType(), session_state)) return false;
  const std::string current = GetSessionState(-1);
  const std::string type = event.GetMsgTypeString();
  logsdk::Log::w(kTag, __LINE__,
                 "[%p] Current session state %s, ignore event %s. Old session state is %s.",
                 owner_id, current.c_str(), type.c_str(), GetSessionState(session_state).c_str());
  return true;
}

// Carries out the verdict of MapEventToSessionState: only kStore writes conv_session_state, the
// other actions leave it as it is and at most log. The mapping receives the caller's
// `session_state` together with fresh loads of the session and dialog states, so it can weigh the
// earlier state against the current one.
void ConvProcessPolicy::UpdateConvState(ConvEvent event, int session_state) {
  const int type = event.GetMsgType();
  const policy_steps::SessionStateUpdate update = policy_steps::MapEventToSessionState(
      type, session_state, conv_session_state.load(), conv_dialog_state.load());
  switch (update.action) {
    case policy_steps::SessionStateAction::kNone:
      break;
    case policy_steps::SessionStateAction::kStore:
      logsdk::Log::v(kTag, __LINE__, "[%p] Storing conv_session_state from %s to %s", owner_id,
                     GetSessionState(session_state).c_str(), GetSessionState(update.state).c_str());
      conv_session_state.store(update.state);
      break;
    case policy_steps::SessionStateAction::kSkipWhileInterrupting:
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] Currently getting event type is kDataOutputStarted when "
                     "conv_session_state %s, will skip UpdateConvState.",
                     owner_id, GetSessionState(-1).c_str());
      break;
    case policy_steps::SessionStateAction::kSkipWhileStopping:
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] Currently getting event type is kDataOutputCompleted when "
                     "conv_session_state(%s) and dialog_state(RESPONDING), occurs at the time of "
                     "interruption, will skip UpdateConvState.",
                     owner_id, GetSessionState(session_state).c_str());
      break;
    case policy_steps::SessionStateAction::kInvalidType:
      // Such events never name a session state: the dialog goes on where it is.
      logsdk::Log::e(kTag, __LINE__, "[%p] get invalid ConvEventType:%d", owner_id, type);
      break;
  }
}

// Keeps two separate flags. A failure sets connection_failed but clears `connected` only when the
// event is terminating; a completion clears `connected` and leaves connection_failed alone. After
// a terminating failure followed by a completion, `connected` is 0 and connection_failed stays
// true until the next kConversationStarted.
void ConvProcessPolicy::UpdateConnection(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationStarted:
      logsdk::Log::i(kTag, __LINE__, "[%p] connected ...", owner_id);
      connected.store(1);
      connection_failed.store(false);
      break;
    case ConvEvent::kConversationCompleted:
      logsdk::Log::i(kTag, __LINE__, "[%p] disconnected ...", owner_id);
      connected.store(0);
      break;
    case ConvEvent::kConversationFailed:
      logsdk::Log::e(kTag, __LINE__, "[%p] disconnected with FAILED ...", owner_id);
      connection_failed.store(true);
      if (event.GetTerminate()) connected.store(0);
      break;
    default:
      break;
  }
}

// Rebuilds the rings on the audio process thread and blocks until that is done. Returns the init
// result, kUninitialized when there is no handler or looper or the task was discarded, and
// kInitTimeout when no answer came in time. Do not call it on the looper's own thread: the task
// could not run until the wait had given up.
int ConvProcessPolicy::ReinitAudioProcessRings() {
  std::shared_ptr<AudioProcessHandler> handler =
      conv_engine != nullptr ? conv_engine->GetAudioProcessHandler() : nullptr;
  std::shared_ptr<EasyLooper> looper =
      conv_engine != nullptr ? conv_engine->GetAudioProcessLooper() : nullptr;
  if (!handler || !looper) {
    logsdk::Log::w(kTag, __LINE__, "[%p] audio_process_thread is not running, rings not reset",
                   owner_id);
    return kUninitialized;
  }
  // Shared rather than local to this stack frame, because a timeout ends only the wait: the queued
  // task is not cancelled and may still rebuild the rings after this method has returned.
  auto task = std::make_shared<RingReinitTask>(handler);
  EasyMessage msg;
  looper->SendMessage(task, msg);
  int result = 0;
  if (!task->Wait(test_hooks::GetEngineWaits().audio_handover_ms, &result)) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wait audio process re-init timeout with %s", owner_id,
                   GetSessionState(-1).c_str());
    return kInitTimeout;
  }
  if (result != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] audio process re-init failed(%d)", owner_id, result);
  }
  return result;
}

// Adopts the downstream format and rate the server announces. Config and protocol are updated
// first, then the rings, and last the decoder, encoder and audio engine. An announcement equal to
// the current settings changes nothing. Once it is accepted, a failing step is logged or ignored
// and the later steps still run.
void ConvProcessPolicy::ResetAboutOutbound(ConvEvent event) {
  if (event.GetMsgType() != ConvEvent::kConversationInitialized || conv_engine == nullptr) return;
  policy_steps::OutboundAnnouncement announced;
  if (!policy_steps::ParseOutboundAnnouncement(event.GetAllResponse(), &announced)) return;
  QspConfig& qsp = conv_engine->GetQspConfig();
  // Copied before any setter runs, because `qsp` refers to the live config; both change tests
  // below compare against these values.
  const std::string current_format = qsp.GetOutFormat();
  const int current_rate = qsp.GetOutSampleRate();
  logsdk::Log::i(kTag, __LINE__,
                 "[%p] Current outbound format(%s) and sample_rate(%d), the outbound format(%s) "
                 "and sample_rate(%d) from server.",
                 owner_id, current_format.c_str(), current_rate,
                 ShortText(announced.format).c_str(), announced.sample_rate);
  std::string reason;
  if (!policy_steps::IsAcceptableOutbound(announced, &reason)) {
    // A rate of 0 or one past the rings' arithmetic would break the audio path: keep ours.
    logsdk::Log::w(kTag, __LINE__, "[%p] ignore outbound format(%s) and sample_rate(%d): %s",
                   owner_id, ShortText(announced.format).c_str(), announced.sample_rate,
                   reason.c_str());
    return;
  }
  const bool format_changed = announced.format != current_format;
  const bool rate_changed = announced.sample_rate != current_rate;
  InteractionProtocol* protocol = conv_engine->GetInteractionProtocol();
  const bool flavour2 = qsp.GetWsProtocolVer() == 2;
  // Merges one key into the stored attributes and sends the whole object. Reading it back from
  // `qsp` on each call keeps the key of an earlier one: going from pcm at 16000 to opus at 24000
  // sends outbound_format first, then outbound_format and outbound_sample_rate together. A value
  // that is no object is replaced by an empty one.
  auto update_dialog_attributes = [&](const char* key, const convjson::Value& value) {
    convjson::Value attributes = qsp.GetExtendParams("dialog_attributes");
    if (!attributes.isObject()) attributes = convjson::Value(convjson::objectValue);
    attributes[key] = value;
    qsp.SetExtendParams("dialog_attributes", attributes);
    (void)protocol->UpdateParameters(json::WriteCompact(attributes));
  };
  if (format_changed) {
    logsdk::Log::i(kTag, __LINE__, "[%p] reset outbound format %s", owner_id,
                   announced.format.c_str());
    qsp.SetOutFormat(announced.format);
    (void)protocol->SetQspParameter("OutboundFormat", announced.format);
    if (flavour2) update_dialog_attributes("outbound_format", convjson::Value(announced.format));
  }
  // Only a rate change rebuilds the rings; a new format alone leaves them. The rate is stored
  // before the rebuild, so whatever reads the config during it finds the new value.
  if (rate_changed) {
    logsdk::Log::i(kTag, __LINE__, "[%p] reset outbound sample rate %d", owner_id,
                   announced.sample_rate);
    qsp.SetOutSampleRate(announced.sample_rate);
    (void)protocol->SetQspParameter("OutboundSampleRate", std::to_string(announced.sample_rate));
    if (flavour2) {
      update_dialog_attributes("outbound_sample_rate", convjson::Value(announced.sample_rate));
    }
    (void)ReinitAudioProcessRings();
  }
  if (!format_changed && !rate_changed) return;
  logsdk::Log::i(kTag, __LINE__, "[%p] reset all about outbound_format and outbound_sample_rate",
                 owner_id);
  int error = 0;
  // Reads both values back from `qsp`, so the one that did not change keeps its setting: if only
  // the rate goes from 16000 to 24000, the decoder is rebuilt with the old format at 24000.
  int ret = conv_engine->GetAudioDecoder()->RecreateAudioDecoder(qsp.GetOutFormat(), 1,
                                                                 qsp.GetOutSampleRate(), &error);
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] audio decoder recreate with ret:%d, err_code:%d", owner_id,
                   ret, error);
  }
  error = 0;
  // The encoder takes the upstream format and rate, which this method does not change, yet it is
  // rebuilt whenever the decoder is.
  ret = conv_engine->GetAudioEncoder()->RecreateAudioEncoder(qsp.GetFormat(), 1,
                                                             qsp.GetSampleRate(), &error);
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] audio encoder recreate with ret:%d, err_code:%d", owner_id,
                   ret, error);
  }
  // Comes last, once the decoder and encoder have been rebuilt. The local shared_ptr keeps the
  // engine alive during the call; without an engine the step is skipped.
  if (std::shared_ptr<AudioEngine> audio = conv_engine->GetAudioEngine()) {
    ret = audio->Reinitialize(conv_engine->GetEngineListener());
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] Reinitialize AudioEngine failed %d", owner_id, ret);
    }
  }
}

// Returns 1 only when the flavour's main id was stored: the session id for flavour 1, the dialog
// id otherwise. Another event, no engine, a response that does not parse or an empty main id gives
// 0.
int ConvProcessPolicy::UpdateSessionId(ConvEvent event) {
  if (event.GetMsgType() != ConvEvent::kConversationStarted || conv_engine == nullptr) return 0;
  ConvConfig& config = conv_engine->GetConvConfig();
  QspConfig& qsp = conv_engine->GetQspConfig();
  const int flavour = qsp.GetWsProtocolVer();
  policy_steps::StartedIds ids;
  if (!policy_steps::ParseStartedIds(event.GetAllResponse(), flavour, &ids)) return 0;
  if (flavour == 1) {
    if (ids.session_id.empty()) return 0;
    config.SetSessionId(ids.session_id);
    return 1;
  }
  // The task id is stored even if the method then returns 0. With task_id "t1" and an empty
  // dialog_id, t1 is set, the dialog and session ids stay as they were, and the result is 0.
  if (!ids.task_id.empty()) qsp.SetTaskId(ids.task_id);
  if (ids.dialog_id.empty()) return 0;
  config.SetDialogId(ids.dialog_id);
  if (!ids.session_id.empty()) config.SetSessionId(ids.session_id);
  return 1;
}

// Delays a change to Listening during an interruption until the player is no longer started. It
// waits only if the target is Listening, the session is interrupting, barge-in is off and the
// player is started; otherwise it returns at once. The caller cannot tell a timeout from a stop,
// as only the log differs.
void ConvProcessPolicy::WaitPlayerStoppedByInterruption(ConvDialogState target) {
  // Barge-in counts as on only when both flags are set; with just one of them the wait still
  // applies.
  const bool barge_in_on = enable_voice_interrupt.load() && voice_interrupt_future.load();
  const int player = player_state.load();
  if (target != kConvDialogListening ||
      conv_session_state.load() != kStateConversationInterrupting || barge_in_on ||
      player != kPlayerStarted) {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] Skip waiting kPlayerStopped, new dialog state(%s), current dialog "
                   "state(%s) and session state(%s), enable voice-interrupt(%s) and "
                   "voice-interrupt-future(%s), player state(%d)",
                   owner_id, GetDialogState(target).c_str(), GetDialogState(-1).c_str(),
                   GetSessionState(-1).c_str(), BoolText(enable_voice_interrupt.load()),
                   BoolText(voice_interrupt_future.load()), player);
    return;
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Waiting kPlayerStopped ...", owner_id);
  bool stopped;
  {
    // The predicate reads the state stored under this lock (SetPlayerState), so a report that
    // comes before the wait begins is not missed.
    std::unique_lock<std::mutex> lock(player_mutex);
    // Any state other than kPlayerStarted ends the wait. If the player left that state after the
    // check above, this returns without blocking.
    stopped =
        player_stopped_cond.wait_for(lock, std::chrono::milliseconds(kPlayerStoppedWaitMs),
                                     [this] { return player_state.load() != kPlayerStarted; });
  }
  if (!stopped) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Waiting kPlayerStopped timeout(%d)!", owner_id,
                   kPlayerStoppedWaitMs);
  } else {
    logsdk::Log::i(kTag, __LINE__, "[%p] Waiting kPlayerStopped done.", owner_id);
  }
}

// Takes the event by reference because it rewrites the response text, and only when
// AddOperatingData returns true. Each counter is loaded on its own, so the figures need not belong
// to one instant, and none of them is reset here.
void ConvProcessPolicy::AnalyzeOperatingData(ConvEvent& event) {
  policy_steps::OperatingData data;
  data.mic_round_bytes = mic_round_bytes.load();
  data.ref_round_bytes = ref_round_bytes.load();
  data.qsp_round_pcm_bytes = qsp_round_pcm_bytes.load();
  data.qsp_encoded_round_bytes = qsp_encoded_round_bytes.load();
  data.recv_round_pcm_bytes = recv_round_pcm_bytes.load();
  data.vad_started = vad_started.load();
  data.dialog_state = GetDialogState(-1);
  data.session_state = GetSessionState(-1);
  std::string text = event.GetAllResponse();
  if (policy_steps::AddOperatingData(&text, data)) event.UpdateAllResponse(text.c_str());
}

void ConvProcessPolicy::DebugDiskGovernance() {
  if (conv_engine == nullptr) return;
  (void)debug_recorder.Governance(conv_engine->GetConvConfig());
}

// Passes the session state stored at the moment of the call. SaveByEvent closes the upstream turn
// dumps when that is kStateSentenceEnd, so a state set by this same event counts only if
// UpdateConvState ran before.
void ConvProcessPolicy::ProcessDataSavingForDebug(const ConvEvent& event) {
  if (conv_engine == nullptr) return;
  debug_recorder.SaveByEvent(event.GetMsgType(), conv_session_state.load(),
                             conv_engine->GetConvConfig());
}

// Empties the capture rings for a new Listening phase, except with barge-in on, when their content
// is kept. `owner_prefix` changes only the log text. The line is logged before the engine and
// handler are checked, so it does not prove that a reset took place.
void ConvProcessPolicy::ResetRingsForListening(bool owner_prefix) {
  if (enable_voice_interrupt.load() && voice_interrupt_future.load()) return;
  if (owner_prefix) {
    logsdk::Log::d(log_tag_, __LINE__, "[%p] reset mic_ringbuf&asr_ringbuf&ref_ringbuf.", owner_id);
  } else {
    logsdk::Log::d(log_tag_, __LINE__, "reset mic_ringbuf&asr_ringbuf&ref_ringbuf.");
  }
  if (conv_engine == nullptr) return;
  if (std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler()) {
    // Resets the rings in place on the calling thread, whereas ReinitAudioProcessRings releases
    // and re-inits them through the looper.
    handler->asr_ring_buffer_.ringbufferReset();
    handler->mic_ring_buffer_.BlockRingbufferReset();
    handler->ref_ring_buffer_.BlockRingbufferReset();
  }
}

}  // namespace convsdk
