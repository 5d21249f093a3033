// ConvEngine::SetAction: the 21 host actions.

#include <climits>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEngine";

// Names for the log lines of SetActionWaiting. The monologue command is missing here because
// with_arg selects a fixed text for it; another command sent through that method needs a case, or
// it logs as UNKNOWN.
const char* CommandName(int what) {
  switch (what) {
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return "SEND_HUMAN_SPEECH";
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return "STOP_HUMAN_SPEECH";
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH: return "CANCEL_HUMAN_SPEECH";
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN: return "VOICE_DETECTED_BEGIN";
    case MSG_CONV_CMD_VOICE_DETECTED_END: return "VOICE_DETECTED_END";
    case MSG_CONV_CMD_KEYWORD_TRUSTED: return "KEYWORD_TRUSTED";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Sends one command with the common command timeout and logs a timeout or a non-zero result before
// handing it to the host. A timeout ends only the wait: the queued command may still run later,
// and its result then finds no ticket.
int ConvEngine::SetActionWaiting(EasyMessage msg, const char* name, bool with_arg) {
  (void)name;
  // Both values are saved for the log lines because msg is moved away below.
  const int what = msg.what;
  const int arg = msg.param1;
  bool timed_out = false;
  const int result =
      PostAndWait(std::move(msg), Millis(test_hooks::GetEngineWaits().command_ms), &timed_out);
  if (timed_out) {
    if (with_arg) {
      logsdk::Log::e(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_SET_MONOLOGUE_MODE(%d) timeout",
                     owner_id, arg);
    } else {
      logsdk::Log::e(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_%s timeout", owner_id,
                     CommandName(what));
    }
    return kInteractionProtocolTimeout;
  }
  if (result != 0) {
    if (with_arg) {
      logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_SET_MONOLOGUE_MODE(%d) error %d",
                     owner_id, arg, result);
    } else {
      logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_%s error %d", owner_id,
                     CommandName(what), result);
    }
  }
  return result;
}

// Works in three stages: a policy must exist, its general state check must pass, then the action
// either changes policy flags on the calling thread or becomes an engine command. Some actions ask
// the policy again under their own name. Only the voice detection and keyword actions read data;
// for the others it is ignored.
int ConvEngine::SetAction(ConvAction action, const unsigned char* data, unsigned long len) {
  // This copy keeps the policy alive to the end of the call, even if Uninitialize drops the member
  // meanwhile.
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  const int check = policy->CheckTaskState("SetAction");
  // A skipped action is no error for the host: nothing is done and success is returned.
  if (check == kActionSkipped) return kSuccess;
  if (check != 0) return check;
  logsdk::Log::i(kTag, __LINE__, "[%p] SetAction %d with %lubytes data.", owner_id,
                 static_cast<int>(action), len);

  // Gate X: the policy's answer to X, when it refuses.
  auto gate = [&policy](const char* operation) { return policy->CheckTaskState(operation); };
  EasyMessage msg;
  int rc = 0;
  switch (static_cast<int>(action)) {
    case kMicStarted:
    case kMicStopped:
      policy->mic_state.store(action);
      return kSuccess;
    case kPlayerStarted: {
      if ((rc = gate("PlayerStarted")) != 0) return rc;
      // The state changes before the command is queued, so the engine thread finds it already set
      // when it handles the message.
      policy->SetPlayerState(kPlayerStarted);
      msg.what = MSG_CONV_CMD_HUMAN_LISTENING_STARTED;
      rc = Post(msg);
      // The audio engine, if there is one, is told directly on the calling thread, without waiting
      // for the queue and even if Post refused the command. The host still gets Post's result.
      if (std::shared_ptr<AudioEngine> audio = GetAudioEngine()) {
        (void)audio->HandleAecCmdPlayerStart(msg);
      }
      return rc;
    }
    case kPlayerStopped:
      if ((rc = gate("PlayerStopped")) != 0) return rc;
      policy->SetPlayerState(kPlayerStopped);
      msg.what = MSG_CONV_CMD_HUMAN_LISTENING_ENDED;
      return Post(msg);
    case kAppEnterBackground:
    case kAppEnterForeground:
      policy->app_state.store(action);
      return kSuccess;
    case kEnableVoiceInterruption:
      // Voice barge-in needs the internal echo canceller; push-to-talk has none.
      if (conv_config.GetConvMode() != kModePushToTalk && conv_config.GetEnableAecModule()) {
        // The wanted value is stored before the pending flag, so a reader that sees the flag set
        // also sees this value. Keep that order here and in the disable case. If the condition
        // fails, nothing changes and the host still gets success.
        policy->voice_interrupt_future.store(true);
        policy->voice_interrupt_pending.store(true);
      }
      return kSuccess;
    case kDisableVoiceInterruption:
      // Unlike enabling, switching off does not depend on the echo canceller.
      if (conv_config.GetConvMode() != kModePushToTalk) {
        policy->voice_interrupt_future.store(false);
        policy->voice_interrupt_pending.store(true);
      }
      return kSuccess;
    // Muting also stops the current human speech, but the flag is set on every path, including a
    // refused gate or a failed stop, whose code is still returned. A repeated mute sends no
    // command and returns success.
    case kVoiceMute:
      if (policy->voice_mute.load()) {
        logsdk::Log::w(kTag, __LINE__, "voice has mute!");
      } else if ((rc = gate("VoiceMute")) == 0) {
        msg.what = MSG_CONV_CMD_STOP_HUMAN_SPEECH;
        rc = SetActionWaiting(msg, "STOP_HUMAN_SPEECH", false);
      }
      policy->voice_mute.store(true);
      return rc;
    case kVoiceUnmute:
      if (!policy->voice_mute.load()) {
        logsdk::Log::w(kTag, __LINE__, "[%p] voice is unmute!", owner_id);
      }
      // Clears the flag only; no command is sent to start speech again.
      policy->voice_mute.store(false);
      return kSuccess;
    case kStartHumanSpeech: {
      if ((rc = gate("StartHumanSpeech")) != 0) return rc;
      const int dialog = policy->conv_dialog_state.load();
      // While the dialog is responding or thinking, the request has to break in, so it goes
      // through Interrupt, which takes the API lock. In the other states the dialog is put into
      // listening and the host informed before the command is sent.
      if (dialog == kConvDialogResponding || dialog == kConvDialogThinking) {
        rc = Interrupt("Push2Talk");
      } else {
        policy->conv_dialog_state.store(kConvDialogListening);
        policy->CallbackEventToUser(policy->GetLastEvent(), policy->conv_session_state.load());
        msg.what = MSG_CONV_CMD_SEND_HUMAN_SPEECH;
        rc = SetActionWaiting(msg, "SEND_HUMAN_SPEECH", false);
      }
      // Set whether or not the command succeeded; the stop and cancel actions clear it in the same
      // way. A refused gate returns earlier and leaves it untouched.
      policy->human_speech_active.store(true);
      if (!policy->voice_mute.load()) policy->human_speech_unmuted.store(false);
      return rc;
    }
    case kStopHumanSpeech:
      if ((rc = gate("StopHumanSpeech")) != 0) return rc;
      msg.what = MSG_CONV_CMD_STOP_HUMAN_SPEECH;
      rc = SetActionWaiting(msg, "STOP_HUMAN_SPEECH", false);
      policy->human_speech_active.store(false);
      return rc;
    case kCancelHumanSpeech:
      if ((rc = gate("CancelHumanSpeech")) != 0) return rc;
      msg.what = MSG_CONV_CMD_CANCEL_HUMAN_SPEECH;
      rc = SetActionWaiting(msg, "CANCEL_HUMAN_SPEECH", false);
      policy->human_speech_active.store(false);
      return rc;
    case kPullOutHeadphones:
      // Without the echo canceller there is no scale to apply, so the action succeeds without a
      // command.
      if (conv_config.GetEnableAecModule()) {
        msg.what = MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE;
        return Post(msg);
      }
      return kSuccess;
    case kContinue:
      msg.what = MSG_CONV_CMD_CONTINUE_ACTION;
      return Post(msg);
    case kVoiceDetectedBegin:
    case kVoiceDetectedEnd:
    case kKeywordTrusted: {
      const bool keyword = action == kKeywordTrusted;
      msg.what = keyword ? MSG_CONV_CMD_KEYWORD_TRUSTED
                         : (action == kVoiceDetectedBegin ? MSG_CONV_CMD_VOICE_DETECTED_BEGIN
                                                          : MSG_CONV_CMD_VOICE_DETECTED_END);
      // Compared as unsigned long, before any narrowing: 2147483646 bytes pass where int has 32
      // bits, 2147483647 are refused.
      if (len >= static_cast<unsigned long>(INT_MAX)) return kInvalidParameters;
      // Nothing has been posted at this point, so a failed attach can simply return. Once
      // attached, the payload travels with the message, and PostAndWait frees it if the engine
      // thread cannot take the command.
      if (!AttachBytesPayload(msg, data, len, keyword)) return kOutOfMemory;
      return SetActionWaiting(msg, CommandName(msg.what), false);
    }
    case kEnableMonologueMode:
    case kDisableMonologueMode: {
      const bool enable = action == kEnableMonologueMode;
      if ((rc = gate(enable ? "EnableMonologue" : "DisableMonologue")) != 0) return rc;
      msg.what = MSG_CONV_CMD_SET_MONOLOGUE_MODE;
      // The mode travels in param1, which SetActionWaiting also prints in its log lines.
      msg.param1 = enable ? 1 : 0;
      return SetActionWaiting(msg, "SET_MONOLOGUE_MODE", true);
    }
    // Rejected like an unknown number. The policy checks above come first, so without a policy
    // even an invalid action returns kUninitialized.
    case kVoiceTimeout:
    default:
      logsdk::Log::e(kTag, __LINE__, "[%p] invalid ConvAction!", owner_id);
      return kInvalidAction;
  }
}

}  // namespace convsdk
