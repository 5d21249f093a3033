// The command dispatch every mode's HandleMessage runs on "conv_policy_thread".

#include <mutex>

#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

// Each row holds the command id, the word used in its log lines, and whether a second "done" line
// follows the handler. A null word silences both lines, so the two PUSH DATA rows that have one
// run without a trace here. A mode passing this table accepts just these 16 commands: others that
// RunPolicyCommand can route, such as MSG_POLICY_CMD_KWS_SPOTTED, are then treated as unknown. The
// size is fixed, so removing a row without lowering 16 leaves a zeroed entry at the end that
// FindCommand still compares.
const PolicyCommandWord kTurnPolicyCommands[16] = {
    {MSG_POLICY_CMD_INIT, "INIT", false},
    {MSG_POLICY_CMD_DESTROY, "DESTROY", true},
    {MSG_POLICY_CMD_VOICE_START, "VOICE START", false},
    {MSG_POLICY_CMD_VOICE_END, "VOICE END", false},
    {MSG_POLICY_CMD_PUSH_DATA, nullptr, false},
    {MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE, nullptr, false},
    {MSG_POLICY_CMD_PUSH_DATA_TO_QSP, "PUSH DATA TO QSP", true},
    {MSG_POLICY_CMD_START_ENGINE, "START ENGINE", true},
    {MSG_POLICY_CMD_STOP_ENGINE, "STOP ENGINE", true},
    {MSG_POLICY_CMD_SEND_HUMAN_SPEECH, "SEND HUMAN SPEECH", true},
    {MSG_POLICY_CMD_STOP_HUMAN_SPEECH, "STOP HUMAN SPEECH", true},
    {MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH, "CANCEL HUMAN SPEECH", true},
    {MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK, "HUMAN REQUEST TO SPEAK", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_STARTED, "HUMAN LISTENING STARTED", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_ENDED, "HUMAN LISTENING ENDED", true},
    {MSG_POLICY_CMD_AVATAR_STATE_CHANGED, "AVATAR STATE CHANGED", true},
};

namespace {

// Linear scan in table order, so the first of two rows with the same id wins. The result points
// into the caller's table and is null for an unlisted id or a zero count.
const PolicyCommandWord* FindCommand(const PolicyCommandWord* commands, size_t count, int what) {
  for (size_t i = 0; i < count; ++i) {
    if (commands[i].what == what) return &commands[i];
  }
  return nullptr;
}

}  // namespace

// The range check keeps a command without a group, or with an index past the array, from touching
// command_conds. Such a command gets null and wakes nobody.
std::condition_variable* ConvProcessPolicy::CommandDoneCond(int what) {
  const int group = GetPolicyCommandGroup(what);
  return group >= 0 && group < kPolicyCommandGroups ? &command_conds[group] : nullptr;
}

// Routing only: the handler's result passes straight back, and DispatchPolicyCommand stores it in
// command_result. A command listed in a mode's table but without a case here is logged as handled
// yet yields 0, so a new command needs both a row and a case.
int ConvProcessPolicy::RunPolicyCommand(EasyMessage& msg) {
  switch (msg.what) {
    case MSG_POLICY_CMD_INIT: return HandlePolicyCmdInit(msg);
    // The handler sees param1 as zero whatever the sender put there. The message is passed by
    // reference, so the caller's copy changes too.
    case MSG_POLICY_CMD_DESTROY: msg.param1 = 0; return HandlePolicyCmdDestroy(msg);
    case MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP: return HandlePolicyCmdOnVoiceStartKwsAsleep(msg);
    case MSG_POLICY_CMD_VOICE_START_KWS_AWAKE: return HandlePolicyCmdOnVoiceStartKwsAwake(msg);
    case MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP: return HandlePolicyCmdOnVoiceEndKwsAsleep(msg);
    case MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE: return HandlePolicyCmdOnVoiceTimeoutKwsAwake(msg);
    case MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING:
      return HandlePolicyCmdOnVoiceInterruptWhenResponding(msg);
    case MSG_POLICY_CMD_VOICE_START: return HandlePolicyCmdOnVoiceStart(msg);
    case MSG_POLICY_CMD_VOICE_END: return HandlePolicyCmdOnVoiceEnd(msg);
    case MSG_POLICY_CMD_VOICE_TIMEOUT: return HandlePolicyCmdOnVoiceTimeout(msg);
    case MSG_POLICY_CMD_KWS_SPOTTED: return HandlePolicyCmdOnKwsSpotted(msg);
    case MSG_POLICY_CMD_KWS_TRUSTED: return HandlePolicyCmdOnKwsTrusted(msg);
    case MSG_POLICY_CMD_KWS_PROACTIVE_END: return HandlePolicyCmdOnKwsProactiveEnd(msg);
    case MSG_POLICY_CMD_KWS_END: return HandlePolicyCmdOnKwsEnd(msg);
    case MSG_POLICY_CMD_PUSH_DATA: return HandlePolicyCmdPushData(msg);
    case MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE: return HandlePolicyCmdPushDataToEngine(msg);
    case MSG_POLICY_CMD_PUSH_DATA_TO_QSP: return HandlePolicyCmdPushDataToQSP(msg);
    case MSG_POLICY_CMD_START_ENGINE: return HandlePolicyCmdStartEngine(msg);
    case MSG_POLICY_CMD_STOP_ENGINE: return HandlePolicyCmdStopEngine(msg);
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH: return HandlePolicyCmdSendHumanSpeech(msg);
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH: return HandlePolicyCmdStopHumanSpeech(msg);
    case MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH: return HandlePolicyCmdCancelHumanSpeech(msg);
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK: return HandlePolicyCmdHumanRequestToSpeak(msg);
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED: return HandlePolicyCmdHumanListeningStarted(msg);
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED: return HandlePolicyCmdHumanListeningEnded(msg);
    case MSG_POLICY_CMD_AVATAR_STATE_CHANGED: return HandlePolicyAvatarStateChanged(msg);
    case MSG_POLICY_CMD_CONTINUE_ACTION: return HandlePolicyCmdContinueAction(msg);
    default: return 0;
  }
}

// Looks the command up in the mode's own table, runs it, publishes the result and wakes the
// waiters. The return value is 0 on both paths; the outcome of the handler is found in
// command_result.
int ConvProcessPolicy::DispatchPolicyCommand(EasyMessage& msg, const PolicyCommandWord* commands,
                                             size_t count, bool owner_prefix) {
  using logsdk::Log;
  // Held while the handler runs, so a handler must not lock command_mutex again on this thread:
  // std::mutex is not recursive. It also hides the interim zero in command_result from anyone
  // reading under the lock.
  std::lock_guard<std::mutex> lock(command_mutex);
  // Cleared first so that an unknown command leaves 0 behind and not the result of the command
  // before it.
  command_result = 0;
  const PolicyCommandWord* command = FindCommand(commands, count, msg.what);
  if (command == nullptr) {
    if (owner_prefix) {
      Log::w(log_tag_, __LINE__, "[%p] occur unknown msg[%d]", owner_id, msg.what);
    } else {
      Log::w(log_tag_, __LINE__, "occur unknown msg[%d]", msg.what);
    }
    // A command dropped unrun still owns its payload.
    FreeCommandPayload(msg);
    return 0;
  }
  const char* word = command->word;
  if (word != nullptr) {
    // The request to speak is the one command whose text is added to the log line.
    const bool with_text = msg.what == MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK;
    if (owner_prefix && with_text) {
      Log::d(log_tag_, __LINE__, "[%p] HandleMessage[CONVERSATION POLICY %s] with %s", owner_id,
             word, msg.str.c_str());
    } else if (owner_prefix) {
      Log::d(log_tag_, __LINE__, "[%p] HandleMessage[CONVERSATION POLICY %s]", owner_id, word);
    } else if (with_text) {
      Log::d(log_tag_, __LINE__, "HandleMessage[CONVERSATION POLICY %s] with %s", word,
             msg.str.c_str());
    } else {
      Log::d(log_tag_, __LINE__, "HandleMessage[CONVERSATION POLICY %s]", word);
    }
  }
  // Stored before the notify below, so a woken waiter finds this command's result. Handlers must
  // leave msg.what as it is, because the condition, the done line and the destroy check all read
  // it afterwards.
  command_result = RunPolicyCommand(msg);
  // Wakes every waiter of the group, as several threads may share one condition.
  if (std::condition_variable* cond = CommandDoneCond(msg.what)) cond->notify_all();
  if (word != nullptr && command->done_line) {
    // The avatar command's done line has always read "CHANGE".
    const char* done_word =
        msg.what == MSG_POLICY_CMD_AVATAR_STATE_CHANGED ? "AVATAR STATE CHANGE" : word;
    if (owner_prefix) {
      Log::d(log_tag_, __LINE__, "[%p] HandleMessage[CONVERSATION POLICY %s] done", owner_id,
             done_word);
    } else {
      Log::d(log_tag_, __LINE__, "HandleMessage[CONVERSATION POLICY %s] done", done_word);
    }
  }
  // The engine's teardown waits for the exit request, made before the lock is released.
  if (msg.what == MSG_POLICY_CMD_DESTROY && conv_engine != nullptr) {
    // Reached after the destroy handler has returned, so the exit is requested once that work has
    // run. Both the engine and its thread may be null.
    if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
  }
  return 0;
}

}  // namespace convsdk
