/*
 * Maps state numbers to fixed texts and command ids to the notification group of a policy. The
 * texts are found by using the number as an index, so each table has to keep the order of its
 * enum. Numbers outside a table give nullptr and ids without a fixed group give -1; callers must
 * handle both.
 */
#include "convsdk/interaction/conv_policy_types.h"

#include <cstddef>

namespace convsdk {

namespace {

// Entry n names state n, for example 5 gives "kStateConversationStopping". A state inserted in the
// enum needs its text at the same position, or the names after it shift.
constexpr const char* kSessionStateNames[] = {
    "kStateConversationIdle",         "kStateConversationConnecting",
    "kStateConversationConnected",    "kStateConversationStarting",
    "kStateConversationStarted",      "kStateConversationStopping",
    "kStateConversationStopped",      "kStateConversationFailed",
    "kStateConversationInterrupting", "kStateConversationRunning",
    "kStateSentenceBegin",            "kStateSentenceEnd",
    "kStateDataOutputStarted",        "kStateDataOutputCompleted",
};
constexpr const char* kDialogStateNames[] = {"Idle", "Listening", "Responding", "Thinking"};
constexpr const char* kSpeechStateNames[] = {"SpeechSilent", "SpeechKwsAsleep", "SpeechKwsAwake",
                                             "SpeechKwsAwakeNew", "SpeechRecognition"};

// N is deduced from the array, so the bound follows the table when it grows. With the four dialog
// names, 3 gives "Thinking", while 4 and -1 (a huge number once unsigned) give nullptr.
template <size_t N>
const char* NameAt(const char* const (&names)[N], int value) {
  // Compared as unsigned so that negative values fall outside too.
  return static_cast<unsigned>(value) < N ? names[value] : nullptr;
}

}  // namespace

const char* GetSessionStateName(int state) { return NameAt(kSessionStateNames, state); }
const char* GetDialogStateName(int state) { return NameAt(kDialogStateNames, state); }
const char* GetSpeechStateName(int state) { return NameAt(kSpeechStateNames, state); }

// Results are 0 to 7 and 11 to 14, all below kPolicyCommandGroups, so they can serve as an index
// once -1 has been ruled out.
int GetPolicyCommandGroup(int what) {
  switch (what) {
    case MSG_POLICY_CMD_START_ENGINE:
    case MSG_POLICY_CMD_STOP_ENGINE:
    case MSG_POLICY_CMD_CONTINUE_ACTION:
      return 0;
    case MSG_POLICY_CMD_INIT:
      return 1;
    case MSG_POLICY_CMD_DESTROY:
      return 2;
    case MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP:
    case MSG_POLICY_CMD_VOICE_START_KWS_AWAKE:
    case MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING:
    case MSG_POLICY_CMD_VOICE_START:
      return 3;
    // The awake timeout shares the group of the voice ends, whereas the plain VOICE_TIMEOUT falls
    // to the default and gets -1.
    case MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP:
    case MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE:
    case MSG_POLICY_CMD_VOICE_END:
      return 4;
    case MSG_POLICY_CMD_PUSH_DATA:
      return 5;
    case MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE:
      return 6;
    case MSG_POLICY_CMD_PUSH_DATA_TO_QSP:
      return 7;
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH:
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH:
    case MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH:
      return 11;
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK:
      return 12;
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED:
      return 13;
    // These two ids share a group, so a waiter on 14 can be woken by either and must check its own
    // condition.
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED:
    case MSG_POLICY_CMD_AVATAR_STATE_CHANGED:
      return 14;
    default:
      return -1;
  }
}

}  // namespace convsdk
