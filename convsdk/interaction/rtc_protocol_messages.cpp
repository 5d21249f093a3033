/*
 * Turns JSON text from the data channel into plain structs and maps mode and state numbers to
 * words. ReadReceivedMessage parses the text once and picks out name, ids and the avatar mark
 * according to the protocol version. ReadAvatarStates takes an already parsed root and fills the
 * three avatar numbers from one of two layouts. Both go by the same key table, and results leave
 * through return values and out parameters, so calls need no particular order.
 */
#include "convsdk/interaction/rtc_protocol_messages.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace convsdk {
namespace rtc_messages {

namespace {

// ReadThree indexes this table by position, so the order from, seq, to must stay as it is.
const char* const kAvatarKeys[] = {"from_state", "seq_id", "to_state"};

// An explicit JSON null counts as absent, which lets a null member send ReadAvatarStates on to the
// header form.
bool PresentNotNull(const convjson::Value& obj, const char* key) {
  return json::Has(obj, key) && !obj[key].isNull();
}

// atoi's reading without its undefined overflow: digits beyond the 32-bit range clamp.
int32_t ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // The limit is 2147483648, one above the largest int32_t, so that "-2147483648" keeps its exact
  // value. For "+2147483648" the check after the sign step brings the result down to 2147483647.
  const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the next value * 10 far inside 64 bits, however long the
    // digit run is. Text without digits, such as "" or "-", leaves 0.
    if (value > limit) value = limit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The three members of `holder`: all texts or all 32-bit integers.
bool ReadThree(const convjson::Value& holder, AvatarStates* out) {
  const convjson::Value& from = holder[kAvatarKeys[0]];
  const convjson::Value& seq = holder[kAvatarKeys[1]];
  const convjson::Value& to = holder[kAvatarKeys[2]];
  // The types are checked before anything is written, so a mix such as "1", 2, 3 matches neither
  // branch and leaves `out` as it was.
  if (from.isString() && seq.isString() && to.isString()) {
    out->from_state = ReadDecimal(from.asString());
    out->seq_id = ReadDecimal(seq.asString());
    out->to_state = ReadDecimal(to.asString());
    return true;
  }
  if (from.isInt() && seq.isInt() && to.isInt()) {
    out->from_state = from.asInt();
    out->seq_id = seq.asInt();
    out->to_state = to.asInt();
    return true;
  }
  return false;
}

bool AllThreePresent(const convjson::Value& obj) {
  for (const char* key : kAvatarKeys) {
    if (!PresentNotNull(obj, key)) return false;
  }
  return true;
}

}  // namespace

bool ReadAvatarStates(const convjson::Value& root, AvatarStates* out) {
  if (out == nullptr || !root.isObject()) return false;
  // Values are collected in a local and copied out on success, so the caller's struct is unchanged
  // whenever the result is false.
  AvatarStates states;
  if (AllThreePresent(root)) {
    if (!ReadThree(root, &states)) return false;
    *out = states;
    return true;
  }
  const convjson::Value& header = json::Member(root, "header");
  std::string name;
  if (!json::GetString(header, "name", &name) || name != "AvatarStateChanged") return false;
  const convjson::Value& payload = json::Member(root, "payload");
  if (!payload.isObject() || !AllThreePresent(payload) || !ReadThree(payload, &states)) {
    return false;
  }
  *out = states;
  return true;
}

// One key is enough here and a null value counts too, so {"seq_id": null} marks a message as
// avatar even though ReadAvatarStates needs all three values.
bool HasAvatarMember(const convjson::Value& root) {
  for (const char* key : kAvatarKeys) {
    if (json::Has(root, key)) return true;
  }
  return false;
}

ReceivedMessage ReadReceivedMessage(const std::string& text, int rtc_version) {
  ReceivedMessage message;
  convjson::Value root;
  if (!json::ParseObject(text, &root)) return message;
  message.is_object = true;
  const convjson::Value& header = json::Member(root, "header");
  const convjson::Value& payload = json::Member(root, "payload");
  const convjson::Value& output = json::Member(payload, "output");
  if (rtc_version == 3) {
    if (json::Has(root, "payload") && json::Has(root, "header")) {
      std::string event;
      // A failed task is recognised by header.event and wins over whatever payload.output.event
      // says.
      if (json::GetString(header, "event", &event) && event == "task-failed") {
        message.name = "TaskFailed";
      } else {
        json::GetString(output, "event", &message.name);
      }
    }
  } else if (json::Has(root, "header")) {
    json::GetString(header, "name", &message.name);
    json::GetString(header, "task_id", &message.task_id);
  }
  // Must follow the name step, because the dialog id is read for this one name and its place
  // depends on the version.
  if (message.name == "Started") {
    if (rtc_version == 3) {
      json::GetString(output, "dialog_id", &message.dialog_id);
    } else if (!json::GetString(header, "dialog_id", &message.dialog_id)) {
      json::GetString(header, "dialogId", &message.dialog_id);
    }
  }
  message.avatar = HasAvatarMember(root) || message.name == "AvatarStateChanged";
  return message;
}

// The returned words are string literals, so callers must not free them and may keep the pointer.
const char* ModeWord(int mode) {
  switch (mode) {
    case 0:
      return "tap2talk";
    case 1:
    case 3:
      return "duplex";
    case 2:
      return "push2talk";
    default:
      return "";
  }
}

const char* ProtocolStateName(int state) {
  switch (state) {
    case 3:
      return "kAcSessionStateStart";
    case 4:
      return "kAcSessionStateStop";
    default:
      return "";
  }
}

}  // namespace rtc_messages
}  // namespace convsdk
