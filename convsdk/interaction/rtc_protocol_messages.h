#ifndef CONVSDK_INTERACTION_RTC_PROTOCOL_MESSAGES_H_
#define CONVSDK_INTERACTION_RTC_PROTOCOL_MESSAGES_H_

// The pure part of the RTC interaction protocol: reading what the host passes in from the
// data channel (a service message, or an avatar-state report) and the protocol's mode and
// state words. No state, no logging, never throws; every function is thread-safe.

#include <cstdint>
#include <string>

#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace rtc_messages {

// The avatar states of an avatar-state report.
struct AvatarStates {
  int32_t from_state = 0;
  int32_t seq_id = 0;
  int32_t to_state = 0;
};

// Reads the three avatar states of `root`: the top-level form {"from_state", "seq_id",
// "to_state"} when all three are present and not null, else the header form (header.name
// exactly "AvatarStateChanged", the three members in "payload"). The three members are either
// all texts (read as decimal integers like atoi, leading blanks and a sign allowed, reading
// stops at the first other character; values beyond 32 bits are clamped) or all integers that
// fit 32 bits. False for anything else, also when a top-level form is present but unreadable
// (the header form is then not tried).
bool ReadAvatarStates(const convjson::Value& root, AvatarStates* out);

// True when `root` is an object with a top-level "from_state", "seq_id" or "to_state".
bool HasAvatarMember(const convjson::Value& root);

// What the protocol reads from a received message.
struct ReceivedMessage {
  bool is_object = false;  // the text parsed as a JSON object
  // The message name. `rtc_version` 3: "TaskFailed" for a header.event "task-failed", else
  // payload.output.event (both read only when "header" and "payload" are present). Other
  // versions: header.name. Empty when none.
  std::string name;
  // Other versions than 3: a non-empty text header.task_id.
  std::string task_id;
  // For a "Started" message: version 3 payload.output.dialog_id; other versions
  // header.dialog_id, else header.dialogId (texts only).
  std::string dialog_id;
  // The message is an avatar-state report: a top-level avatar member, or the name
  // "AvatarStateChanged". Such a message becomes a command for the service.
  bool avatar = false;
};

// Reads a received message `text` for protocol version `rtc_version` (3 the task protocol's
// shapes, any other value flavour 2's). Text that is not a JSON object gives an empty
// message with `is_object` false.
ReceivedMessage ReadReceivedMessage(const std::string& text, int rtc_version);

// The generator's "Mode" word of a ConvMode: "tap2talk" (0), "duplex" (1, 3), "push2talk"
// (2); empty for any other value.
const char* ModeWord(int mode);

// Log names of the protocol states: "kAcSessionStateStart" (3), "kAcSessionStateStop" (4);
// "" for other values.
const char* ProtocolStateName(int state);

}  // namespace rtc_messages
}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_RTC_PROTOCOL_MESSAGES_H_
