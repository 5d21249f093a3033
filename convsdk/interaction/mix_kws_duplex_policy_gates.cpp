// MixKwsDuplexProcessPolicy: the call gate and the audio route gate. The decisions are the
// pure functions of mix_kws_duplex_policy_steps.h; this file takes the snapshot and logs.

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "MixKwsDuplexProcessPolicy";

const char* Enable(bool value) { return value ? "enable" : "disable"; }

}  // namespace

// Each atomic is loaded on its own, so a writer on another thread can change one field between two
// loads. What the copy guarantees is that a decision and its log line use the same values. A new
// gate condition belongs in this copy, not in a second load made after the decision.
kws_steps::GateSnapshot MixKwsDuplexProcessPolicy::TakeGateSnapshot() {
  kws_steps::GateSnapshot s;
  s.session_state = conv_session_state.load();
  s.dialog_state = conv_dialog_state.load();
  s.speech_state = conv_speech_state.load();
  s.connected = connected.load();
  s.connection_failed = connection_failed.load();
  s.stopping = stopping_flag.load();
  s.initialized = audio_engine_initialized.load();
  s.started = audio_engine_started.load();
  s.voice_mute = voice_mute.load();
  s.vad_started = vad_started.load();
  s.monologue = monologue_mode.load();
  s.enable_voice_interrupt = enable_voice_interrupt.load();
  s.interruption_policy = interruption_policy.load();
  s.aec_ready = aec_ready.load();
  s.kws_ready = kws_ready.load();
  s.vad_ready = vad_ready.load();
  s.kws_hold_on = kws_hold_on_.load();
  // Without an engine both configuration flags keep their default false, so reference audio is not
  // skipped for external echo cancellation and a keyword hold-on does not close the awake route.
  if (conv_engine != nullptr) {
    const ConvConfig& config = conv_engine->GetConvConfig();
    s.external_aec = config.GetEnableExternalAecModule();
    s.independent_kws = config.GetEnableIndependentKwsMode();
  }
  return s;
}

// The result is fixed before the branches, which only choose a log line and never change it. For
// example, "PlayerStarted" while Listening gets kInvalidState and a warning, while the same call
// when Responding returns 0 silently.
int MixKwsDuplexProcessPolicy::CheckTaskState(std::string operation) {
  const kws_steps::GateSnapshot s = TakeGateSnapshot();
  const int result = kws_steps::CheckTaskState(operation, s);
  // This is the one call logged on acceptance as well as refusal; the warning below is added only
  // for a refusal.
  if (operation == "SetAction") {
    logsdk::Log::d(kTag, __LINE__, "[%p] set action with session_state %s:%s, stopping flag:%s",
                   owner_id, GetSessionState(s.session_state).c_str(),
                   GetDialogState(s.dialog_state).c_str(), BoolText(s.stopping));
    if (result != 0) logsdk::Log::w(kTag, __LINE__, "[%p] skip this action!", owner_id);
  } else if (operation == "StopHumanSpeech" || operation == "CancelHumanSpeech") {
    // The text can name the result without testing it because the pure gate refuses both calls in
    // any state.
    logsdk::Log::d(kTag, __LINE__, "[%p] current conversation mode is %s, return kInvalidState.",
                   owner_id, "kws_duplex");
  } else if (result != 0 && (operation == "PlayerStarted" || operation == "PlayerStopped")) {
    // Listening is the only condition that refuses these two calls, so a nonzero result is enough
    // to name that state.
    logsdk::Log::w(kTag, __LINE__, "[%p] current dialog state is LISTENING, skip this %s.",
                   owner_id, operation.c_str());
  } else if (result != 0 && operation == "EnableMonologue") {
    logsdk::Log::w(kTag, __LINE__, "[%p] current monologue is enabled, skip ...", owner_id);
  } else if (result != 0 && operation == "DisableMonologue") {
    logsdk::Log::w(kTag, __LINE__, "[%p] current monologue is disabled, skip ...", owner_id);
  }
  return result;
}

bool MixKwsDuplexProcessPolicy::CheckAction(const std::string& step) {
  const kws_steps::GateSnapshot s = TakeGateSnapshot();
  const bool open = kws_steps::CheckAction(step, s);
  if (open) return true;
  // Tested before the trace switch, so a refused voice trigger is logged even when frame tracing
  // is off.
  if (step == "TriggerVadStart" || step == "TriggerVadTimeout") {
    logsdk::Log::d(kTag, __LINE__, "[%p] reject voice interrupt!!", owner_id);
    return false;
  }
  // The strings below serve only the trace lines, so a closed route returns here before building
  // them.
  if (!trace_frame.load()) return false;
  // The names come from the snapshot rather than the live atomics, so the line shows the states
  // that closed the route.
  const std::string dialog = GetDialogState(s.dialog_state);
  const std::string session = GetSessionState(s.session_state);
  const std::string speech = GetSpeechState(s.speech_state);
  const char* interrupt = BoolText(s.enable_voice_interrupt);
  if (step == "SendDataToQsp") {
    logsdk::Log::v(kTag, __LINE__, "[%p] reject to push audio data to ASR, with %s and %s",
                   owner_id, dialog.c_str(), session.c_str());
  } else if (step == "SendDataToVad") {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
                   owner_id, dialog.c_str(), session.c_str(), interrupt);
  } else if (step == "SendDataToVadAsleep") {
    logsdk::Log::v(
        kTag, __LINE__,
        "[%p] reject to push audio data to VAD-asleep, with (%s | %s | %s), voice_interrupt (%s)",
        owner_id, dialog.c_str(), session.c_str(), speech.c_str(), interrupt);
  } else if (step == "SendDataToVadAwake") {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] reject to push audio data to VAD-awake and KWS-asleep, with (%s | %s | "
                   "%s), voice_interrupt %s",
                   owner_id, dialog.c_str(), session.c_str(), speech.c_str(), interrupt);
  } else if (step == "SendDataToKwsAwake") {
    // Hold-on closes this route only in kSpeechKwsAwake with independent keyword mode on. With the
    // state kSpeechKwsAwakeNew, an "enable hold-on" in this line is not the cause; look at the
    // dialog or session state instead.
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] reject to push audio data to KWS-awake and VAD-alseep, with (%s | %s | "
                   "%s), and %s hold-on, %s voice_interrupt.",
                   owner_id, dialog.c_str(), session.c_str(), speech.c_str(), Enable(s.kws_hold_on),
                   Enable(s.enable_voice_interrupt));
  } else if (step == "SendDataToKwsAwakeResponding") {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] reject to push audio data to VAD-alseep when RECOGNIZING, with (%s | %s | "
                   "%s), voice_interrupt %s",
                   owner_id, dialog.c_str(), session.c_str(), speech.c_str(), interrupt);
  }
  // Closed routes without a branch above, such as "StartKwsEngine" with the spotter not ready, end
  // here with no log line even when tracing.
  return false;
}

}  // namespace convsdk
