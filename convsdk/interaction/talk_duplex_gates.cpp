// The two gates of the tap-to-talk and duplex policies: CheckTaskState for the engine's
// public operations and CheckAction for the audio routes and triggers.

#include <cstring>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/talk_duplex_policy.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

using logsdk::Log;

// Session states in which no audio is taken: Idle, Connecting, Connected, Starting,
// Stopping, Stopped.
bool NoAudioState(int s) {
  // CheckTaskState uses this to refuse microphone and reference audio. States missing from the
  // list, such as kStateConversationStarted or kStateSentenceBegin, let audio pass as far as the
  // session is concerned.
  return s == kStateConversationIdle || s == kStateConversationConnecting ||
         s == kStateConversationConnected || s == kStateConversationStarting ||
         s == kStateConversationStopping || s == kStateConversationStopped;
}

}  // namespace

// Needs both the duplex trait and the config switch; without an engine it is false. When true,
// CheckAction sends audio upstream without waiting for a detected voice and keeps it away from the
// detector.
bool TalkDuplexPolicy::ContinuousBidirectional() {
  return traits_.duplex && conv_engine != nullptr &&
         conv_engine->GetQspConfig().GetEnableContinuousBidirectionalData();
}

// Any one of three conditions lets a voice start through: the dialog already listens, an
// interruption is under way, or barge-in is switched on. With barge-in off during an answer, the
// start is refused.
bool TalkDuplexPolicy::TriggerVadStartAllowed() {
  if (conv_dialog_state.load() == kConvDialogListening ||
      conv_session_state.load() == kStateConversationInterrupting ||
      enable_voice_interrupt.load()) {
    return true;
  }
  Log::d(tag_, __LINE__, "[%p] reject voice interrupt!!", owner_id);
  return false;
}

// Returns 0 when the named operation may go on and a reason code otherwise. Session and dialog
// state are read once at the top, so the checks of one call that use them agree with each other,
// while the other flags are read as they are needed. A name that matches no branch gets 0.
int TalkDuplexPolicy::CheckTaskState(std::string name) {
  const int s = conv_session_state.load();
  const int dialog = conv_dialog_state.load();
  if (name == "Initialize") return audio_engine_initialized.load() ? kAlreadyInvoked : 0;
  if (name == "Uninitialize") return s == kStateConversationIdle ? kAlreadyInvoked : 0;
  if (name == "Connect") return connected.load() == 1 ? kAlreadyInvoked : 0;
  if (name == "Disconnect") {
    if (s == kStateConversationIdle) return kAlreadyInvoked;
    // Outside Idle there must be something to close: either a failed connection or a non-zero
    // `connected`. That is wider than the Connect check above, which looks for exactly 1.
    return connection_failed.load() || connected.load() != 0 ? 0 : kInvalidState;
  }
  if (name == "Interrupt") {
    // The order matters here. Without a connection the answer depends on whether it failed: after
    // a failure the interrupt is reported as accepted, otherwise the state is invalid. The dialog
    // state and the policy are looked at just for a live connection.
    if (connected.load() == 0) return connection_failed.load() ? kInterruptAccepted : kInvalidState;
    if (dialog == kConvDialogListening) return kInvalidState;
    // `interruption_policy` is refreshed by UpdateDialogState from dialog-state events, so the
    // answer follows the latest such event.
    return interruption_policy.load() == 2 ? kInterruptDenied : 0;
  }
  if (name == "UpdateAudioData" || name == "UpdateRefData") {
    // Audio is skipped if any one condition fails: a session that takes audio, an initialized and
    // started audio engine, no mute, and a dialog that has left Idle.
    if (NoAudioState(s) || !audio_engine_initialized.load() || !audio_engine_started.load() ||
        voice_mute.load() || dialog == kConvDialogIdle) {
      return kActionSkipped;
    }
    // Reference audio has two more reasons to be skipped, both from the configuration: an external
    // AEC module, or a duplex policy set to push-to-talk mode.
    if (name == "UpdateRefData" && conv_engine != nullptr) {
      const ConvConfig& config = conv_engine->GetConvConfig();
      if (config.GetEnableExternalAecModule()) return kActionSkipped;
      if (traits_.duplex && config.GetConvMode() == kModePushToTalk) return kActionSkipped;
    }
    return 0;
  }
  if (name == "UpdateResponseData") return 0;
  if (name == "SetAction") {
    const bool stopping = stopping_flag.load();
    Log::d(tag_, __LINE__, "[%p] set action with session_state %s:%s, stopping flag:%s", owner_id,
           GetSessionState(s).c_str(), GetDialogState(dialog).c_str(), BoolText(stopping));
    // The flag is tested beside the two states, so an action is also refused when stopping has
    // been flagged but the session state has not changed yet.
    if (s == kStateConversationStopping || s == kStateConversationStopped || stopping) {
      Log::w(tag_, __LINE__, "[%p] skip this action!", owner_id);
      return kActionSkipped;
    }
    return 0;
  }
  // `vad_started` marks an open turn, so muting is skipped when no turn is open.
  if (name == "VoiceMute") return vad_started.load() ? 0 : kActionSkipped;
  if (name == "StartHumanSpeech") return kInvalidState;
  if (name == "StopHumanSpeech" || name == "CancelHumanSpeech") {
    const std::string mode =
        conv_engine != nullptr ? conv_engine->GetConvConfig().GetConvModeString() : "";
    Log::d(tag_, __LINE__, "[%p] current conversation mode is %s, return kInvalidState.", owner_id,
           mode.c_str());
    return kInvalidState;
  }
  if (name == "PlayerStarted") {
    if (dialog == kConvDialogListening) {
      Log::w(tag_, __LINE__, "[%p] current dialog state is LISTENING, skip this PlayerStarted.",
             owner_id);
      return kInvalidState;
    }
    return 0;
  }
  if (name == "PlayerStopped") {
    if (dialog == kConvDialogListening) {
      Log::w(tag_, __LINE__, "[%p] current dialog state is LISTENING, skip this PlayerStopped.",
             owner_id);
      return kInvalidState;
    }
    return 0;
  }
  if (name == "EnableMonologue") {
    if (monologue_mode.load()) {
      Log::w(tag_, __LINE__, "[%p] current monologue is enabled, skip ...", owner_id);
      return kInvalidState;
    }
    return 0;
  }
  if (name == "DisableMonologue") {
    if (!monologue_mode.load()) {
      Log::w(tag_, __LINE__, "[%p] current monologue is disabled, skip ...", owner_id);
      return kInvalidState;
    }
    return 0;
  }
  // Unlisted operations pass, unlike in CheckAction, where an unlisted step is refused. A misspelt
  // name therefore goes unnoticed here.
  return 0;
}

// Returns true when the named step may run. The branches read the atomics one by one, so an answer
// holds for the moment of the call; callers that need it to stay true must arrange that
// themselves.
bool TalkDuplexPolicy::CheckAction(const std::string& step) {
  const int s = conv_session_state.load();
  const char* name = step.c_str();
  if (std::strcmp(name, "SendDataToQsp") == 0) {
    // Audio goes upstream during an open turn, or all the time in continuous mode. MarkTurnOpen
    // sets `vad_started`; the end of a turn or the service's thinking and responding states clear
    // it.
    if (ContinuousBidirectional() || vad_started.load()) return true;
    Log::v(tag_, __LINE__, "[%p] reject to push audio data to ASR, with %s and %s", owner_id,
           GetDialogState(-1).c_str(), GetSessionState(s).c_str());
    return false;
  }
  if (std::strcmp(name, "SendDataToVad") == 0) {
    if (ContinuousBidirectional()) {
      Log::v(tag_, __LINE__,
             "[%p] reject to push audio data to VAD, with continuous bidirectional data mode.",
             owner_id);
      return false;
    }
    const int dialog = conv_dialog_state.load();
    const bool voice_interrupt = enable_voice_interrupt.load();
    // During an answer the detector is fed just when barge-in is on, since a voice found then
    // could not start a turn otherwise.
    if (dialog == kConvDialogResponding && voice_interrupt) return true;
    // kStateSentenceEnd is not in this list. That is why ProcessDialogStateChanged turns it into
    // kStateConversationStarted when a new listening round begins.
    if (dialog == kConvDialogListening &&
        (s == kStateConversationStarted || s == kStateConversationInterrupting ||
         s == kStateDataOutputCompleted)) {
      return true;
    }
    // Keeps the detector running after a connection failure while `connected` is still 1, whatever
    // the session state.
    if (dialog == kConvDialogListening && connection_failed.load() && connected.load() == 1) {
      return true;
    }
    // The service heard speech that this side did not send as a turn (audio of the previous
    // turn still in flight when the service ended that turn): without the detector nothing
    // would ever be sent again, so it keeps listening until it finds the user's next turn.
    if (dialog == kConvDialogListening && s == kStateSentenceBegin && !vad_started.load()) {
      return true;
    }
    Log::v(tag_, __LINE__, "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
           owner_id, GetDialogState(dialog).c_str(), GetSessionState(s).c_str(),
           BoolText(voice_interrupt));
    return false;
  }
  if (std::strcmp(name, "StartVadEngine") == 0 || std::strcmp(name, "StopVadEngine") == 0) {
    return vad_ready.load();
  }
  if (std::strcmp(name, "StartAecEngine") == 0 || std::strcmp(name, "StopAecEngine") == 0) {
    return aec_ready.load();
  }
  // The three UpdateData steps exclude one another: detector alone, AEC alone, or both. With
  // neither ready, all three are refused.
  if (std::strcmp(name, "UpdateDataOnlyVad") == 0) return vad_ready.load() && !aec_ready.load();
  if (std::strcmp(name, "UpdateDataOnlyAec") == 0) return aec_ready.load() && !vad_ready.load();
  if (std::strcmp(name, "UpdateDataAecVad") == 0) return vad_ready.load() && aec_ready.load();
  if (std::strcmp(name, "TriggerVadStart") == 0) return TriggerVadStartAllowed();
  if (std::strcmp(name, "TriggerVadStartManually") == 0) {
    // A start reported by the host counts only if the external detector is configured; after that
    // it must pass the same barge-in check as a local one.
    if (conv_engine == nullptr || !conv_engine->GetConvConfig().GetEnableExternalVadModule()) {
      return false;
    }
    return TriggerVadStartAllowed();
  }
  if (std::strcmp(name, "TriggerVadEndManually") == 0) {
    // HandlePolicyCmdExternalVoiceDetectedEnd relies on the null check here and uses the engine
    // without testing it again.
    return traits_.duplex && conv_engine != nullptr &&
           conv_engine->GetConvConfig().GetEnableExternalVadModule();
  }
  return false;
}

}  // namespace convsdk
