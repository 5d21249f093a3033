#ifndef CONVSDK_INTERACTION_CONV_POLICY_TYPES_H_
#define CONVSDK_INTERACTION_CONV_POLICY_TYPES_H_

// The dialog policies' vocabulary: the three state variables and the policy command ids.
// Plain 32-bit integers; the name functions are pure and thread-safe.

#include <cstdint>

namespace convsdk {

// Session state of a policy (atomic in the policy). GetSessionStateName gives the texts.
enum ConvSessionState : int32_t {
  kStateConversationIdle = 0,
  kStateConversationConnecting = 1,
  kStateConversationConnected = 2,
  kStateConversationStarting = 3,
  kStateConversationStarted = 4,
  kStateConversationStopping = 5,
  kStateConversationStopped = 6,
  kStateConversationFailed = 7,
  kStateConversationInterrupting = 8,
  kStateConversationRunning = 9,
  kStateSentenceBegin = 10,
  kStateSentenceEnd = 11,
  kStateDataOutputStarted = 12,
  kStateDataOutputCompleted = 13,
};

// Dialog state; the engine's GetState(kDialogState) returns it as a number.
enum ConvDialogState : int32_t {
  kConvDialogIdle = 0,
  kConvDialogListening = 1,
  kConvDialogResponding = 2,
  kConvDialogThinking = 3,
};

// Speech state (keyword-duplex mode).
enum ConvSpeechState : int32_t {
  kSpeechSilent = 0,
  kSpeechKwsAsleep = 1,
  kSpeechKwsAwake = 2,
  kSpeechKwsAwakeNew = 3,
  kSpeechRecognition = 4,
};

// "kStateConversationIdle" .. "kStateDataOutputCompleted"; nullptr outside 0..13.
const char* GetSessionStateName(int state);
// "Idle", "Listening", "Responding", "Thinking"; nullptr outside 0..3.
const char* GetDialogStateName(int state);
// "SpeechSilent" .. "SpeechRecognition"; nullptr outside 0..4.
const char* GetSpeechStateName(int state);

// Policy command ids (the `what` of a message for a policy). An id labels a command both
// when it is posted to "conv_policy_thread" and when the engine calls the handler directly.
// 5 and 18..20 are unassigned.
enum PolicyCommand : int32_t {
  MSG_POLICY_CMD_INIT = 0,
  MSG_POLICY_CMD_DESTROY = 1,
  MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP = 2,
  MSG_POLICY_CMD_VOICE_START_KWS_AWAKE = 3,
  MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP = 4,
  MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE = 6,
  MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING = 7,
  MSG_POLICY_CMD_VOICE_START = 8,
  MSG_POLICY_CMD_VOICE_END = 9,
  MSG_POLICY_CMD_VOICE_TIMEOUT = 10,
  MSG_POLICY_CMD_KWS_SPOTTED = 11,
  MSG_POLICY_CMD_KWS_TRUSTED = 12,
  MSG_POLICY_CMD_KWS_PROACTIVE_END = 13,
  MSG_POLICY_CMD_KWS_END = 14,
  MSG_POLICY_CMD_PUSH_DATA = 15,
  MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE = 16,
  MSG_POLICY_CMD_PUSH_DATA_TO_QSP = 17,
  // The engine labels its direct reference hand-over 18; the policy looper has no case for it.
  MSG_POLICY_CMD_PUSH_REF_LABEL = 18,
  MSG_POLICY_CMD_START_ENGINE = 21,
  MSG_POLICY_CMD_STOP_ENGINE = 22,
  MSG_POLICY_CMD_SEND_HUMAN_SPEECH = 23,
  MSG_POLICY_CMD_STOP_HUMAN_SPEECH = 24,
  MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH = 25,
  MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK = 26,
  MSG_POLICY_CMD_HUMAN_LISTENING_STARTED = 27,
  MSG_POLICY_CMD_HUMAN_LISTENING_ENDED = 28,
  MSG_POLICY_CMD_AVATAR_STATE_CHANGED = 29,
  MSG_POLICY_CMD_CONTINUE_ACTION = 30,
};

// Number of command groups (`command_conds`) of a policy.
constexpr int kPolicyCommandGroups = 15;
// The group notified after a command of `what`, or -1 for ids without a fixed group (the
// keyword handlers 10..14 use their mode's own, unknown ids none).
int GetPolicyCommandGroup(int what);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_CONV_POLICY_TYPES_H_
