/*
 * Builds, copies and edits the event record. Constructors that take a response text store it
 * first, then call ParseStoredResponse, which parses the JSON once, fills the fields and last
 * writes the local task id into the stored text. The other constructors set their fields directly.
 * Text and parsed fields are separate state, so a change to one does not reach the other by
 * itself.
 */
#include "convsdk/engine/conv_event.h"

#include <climits>
#include <utility>

#include "convsdk/utils/data_utils.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

const char* const kTag = "ConvEvent";
// Indexed by dialog state number, so 2 gives "Responding". FillFromResponse maps the same words
// back to numbers, and the two must agree.
const char* const kDialogStateTexts[] = {"Idle", "Listening", "Responding", "Thinking"};

}  // namespace

ConvEvent::ConvEvent() = default;

ConvEvent::ConvEvent(ConvEventType type) : msg_type_(type), sub_msg_type_(type) {}

ConvEvent::ConvEvent(ConvEventType type, std::string task_id, std::string session_id,
                     std::string local_task_id)
    : msg_type_(type), sub_msg_type_(type), task_id_(std::move(task_id)) {
  if (!session_id.empty()) {
    dialog_id_ = session_id;
    session_id_ = std::move(session_id);
  }
  if (!local_task_id.empty()) local_task_id_ = std::move(local_task_id);
}

ConvEvent::ConvEvent(std::string response) : ConvEvent(std::move(response), "", "") {}

ConvEvent ConvEvent::FromOwnMessage(std::string response) {
  ConvEvent event;
  event.all_response_ = std::move(response);
  // Silences only the cancelled-speech warning for Idle during the parse. It is reset before
  // returning because a move would carry it along.
  event.own_message_ = true;
  (void)event.ParseStoredResponse();
  event.own_message_ = false;
  return event;
}

ConvEvent::ConvEvent(std::string response, std::string task_id, std::string local_task_id)
    : all_response_(std::move(response)), task_id_(std::move(task_id)) {
  // Has to be set before the parse, which ends by stamping this id into the header.
  if (!local_task_id.empty()) local_task_id_ = std::move(local_task_id);
  (void)ParseStoredResponse();
}

ConvEvent::ConvEvent(std::string response, std::string error_message, int status_code,
                     bool terminate, std::string local_task_id)
    : all_response_(std::move(response)), terminate_(terminate) {
  if (!local_task_id.empty()) local_task_id_ = std::move(local_task_id);
  // The type is still kConversationInvalid here, so a text that is no JSON object makes the parse
  // return false. After a successful parse error_message and status_code are dropped, and the JSON
  // alone decides the type.
  if (!ParseStoredResponse()) {
    msg_type_ = kConversationFailed;
    error_message_ = error_message.empty() ? all_response_ : std::move(error_message);
    if (status_code != 0) status_code_ = status_code;
  }
}

ConvEvent::ConvEvent(std::string response, std::string error_message, int status_code)
    : ConvEvent(std::move(response), std::move(error_message), status_code, false, "") {}

// The type is kBinary before the parse starts, so ReportUnparsable accepts an empty or non-JSON
// text silently. A JSON object without an event name turns the type into kOtherMessage while the
// sub type stays kBinary.
ConvEvent::ConvEvent(std::vector<unsigned char> data, std::string response,
                     std::string local_task_id)
    : all_response_(std::move(response)),
      msg_type_(kBinary),
      sub_msg_type_(kBinary),
      binary_data_(std::move(data)) {
  if (!local_task_id.empty()) local_task_id_ = std::move(local_task_id);
  (void)ParseStoredResponse();
}

ConvEvent::ConvEvent(std::vector<unsigned char> data, ConvEventType type, int sample_rate,
                     int channel_select)
    : msg_type_(type),
      sub_msg_type_(kBinary),
      binary_data_(std::move(data)),
      sample_rate_(sample_rate == 0 ? 16000 : sample_rate),
      channel_select_(channel_select) {
  if (type == kUserBinary) {
    sub_msg_type_ = kUserBinary;
    ComputeUserBinarySoundLevel();
  }
}

ConvEvent::ConvEvent(float db, int level, std::string dialog_id)
    : msg_type_(kSoundLevel), sub_msg_type_(kSoundLevel), sound_db_(db), sound_level_(level) {
  if (!dialog_id.empty()) {
    session_id_ = dialog_id;
    dialog_id_ = std::move(dialog_id);
  }
}

ConvEvent::ConvEvent(const ConvEvent& other) { CopyFields(other); }

ConvEvent::ConvEvent(const ConvEvent& other, std::string task_id, std::string session_id) {
  CopyFields(other);
  if (!task_id.empty()) task_id_ = std::move(task_id);
  if (!session_id.empty()) {
    dialog_id_ = session_id;
    session_id_ = std::move(session_id);
  }
}

ConvEvent& ConvEvent::operator=(const ConvEvent& other) {
  // Copying onto itself would clear msg_type_name_ and so spoil a pointer obtained from
  // GetMsgTypeString.
  if (this != &other) CopyFields(other);
  return *this;
}

ConvEvent::~ConvEvent() = default;

// Lists the members by hand, so a new field has to be added here or copies lose it; the defaulted
// moves pick it up by themselves. own_message_ is left out, as it matters only inside
// FromOwnMessage.
void ConvEvent::CopyFields(const ConvEvent& other) {
  status_code_ = other.status_code_;
  all_response_ = other.all_response_;
  error_message_ = other.error_message_;
  msg_type_ = other.msg_type_;
  sub_msg_type_ = other.sub_msg_type_;
  // The type-name buffer belongs to the caller of GetMsgTypeString on that object.
  msg_type_name_.clear();
  dialog_state_changed_ = other.dialog_state_changed_;
  dialog_state_known_ = other.dialog_state_known_;
  interruption_policy_ = other.interruption_policy_;
  task_id_ = other.task_id_;
  local_task_id_ = other.local_task_id_;
  session_id_ = other.session_id_;
  dialog_id_ = other.dialog_id_;
  round_id_ = other.round_id_;
  terminate_ = other.terminate_;
  binary_data_ = other.binary_data_;
  sound_db_ = other.sound_db_;
  sound_level_ = other.sound_level_;
  sample_rate_ = other.sample_rate_;
  channel_select_ = other.channel_select_;
  network_event_ = other.network_event_;
  network_latency_ = other.network_latency_;
}

void ConvEvent::UpdateAllResponse(const char* response) {
  // The parsed fields keep their values. Null needs its own case because a std::string cannot be
  // assigned from a null pointer.
  all_response_ = response != nullptr ? response : "";
}

const char* ConvEvent::GetErrorMessage() const {
  // error_message_ can be filled for other types too, since payload.error_message is read whatever
  // the type.
  return msg_type_ == kConversationFailed ? error_message_.c_str() : "";
}

const unsigned char* ConvEvent::GetBinaryDataInChar() const {
  return binary_data_.empty() ? nullptr : binary_data_.data();
}

int ConvEvent::GetBinaryDataSize() const {
  return binary_data_.size() > static_cast<size_t>(INT_MAX) ? INT_MAX
                                                            : static_cast<int>(binary_data_.size());
}

// One frame is 4 bytes, two for each channel. Of 8 bytes numbered 0 to 7, bytes 2, 3, 6 and 7 go
// into the level; with 6 bytes the level keeps its default.
void ConvEvent::ComputeUserBinarySoundLevel() {
  // Only whole interleaved stereo frames count; the level is taken from the second channel.
  if (binary_data_.empty() || binary_data_.size() % 4 != 0) return;
  std::vector<char> second;
  second.reserve(binary_data_.size() / 2);
  for (size_t i = 0; i + 3 < binary_data_.size(); i += 4) {
    second.push_back(static_cast<char>(binary_data_[i + 2]));
    second.push_back(static_cast<char>(binary_data_[i + 3]));
  }
  const int len =
      second.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(second.size());
  DataUtils::CalSoundLevelInDB(second.data(), len, &sound_level_, &sound_db_);
}

// The checks run before the first change, so a refused call leaves text and state as they were.
// Setting the state already stored counts as refused.
void ConvEvent::SetDialogStateChanged(int state) {
  if (msg_type_ != kDialogStateChanged || state == dialog_state_changed_) {
    logsdk::Log::w(kTag, __LINE__, "current msg_type:%d, ori dialog state %d, new %d", msg_type_,
                   dialog_state_changed_, state);
    return;
  }
  convjson::Value root;
  if (!json::ParseObject(all_response_, &root) || !json::Member(root, "payload").isObject()) {
    logsdk::Log::w(kTag, __LINE__, "cannot find payload obj in root");
    return;
  }
  convjson::Value& payload = root["payload"];
  if (!json::Member(payload, "output").isObject() || !json::Has(payload["output"], "state")) {
    logsdk::Log::w(kTag, __LINE__, "cannot find state obj in payload");
    return;
  }
  // A number outside 0 to 3 leaves the old word in the text; HasDialogState then returns false.
  if (state >= 0 && state <= 3) payload["output"]["state"] = kDialogStateTexts[state];
  all_response_ = json::WriteCompact(root);
  logsdk::Log::d(kTag, __LINE__, "change dialog state from %d to %d, new response:%s",
                 dialog_state_changed_, state, all_response_.c_str());
  dialog_state_changed_ = state;
  dialog_state_known_ = state >= 0 && state <= 3;
}

void ConvEvent::InsertLocalTaskId(const std::string& response) {
  if (local_task_id_.empty()) return;
  convjson::Value root;
  if (!json::ParseObject(response, &root)) return;
  InsertLocalTaskId(&root);
}

void ConvEvent::InsertLocalTaskId(convjson::Value* root) {
  // Returning here keeps the stored text byte for byte; past this point the compact form of the
  // parsed tree replaces it.
  if (local_task_id_.empty() || !json::Member(*root, "header").isObject()) return;
  (*root)["header"]["local_task_id"] = local_task_id_;
  all_response_ = json::WriteCompact(*root);
}

bool ConvEvent::ParseStoredResponse() {
  // One parse serves both the reading and the local task id stamp.
  convjson::Value root;
  if (!json::ParseObject(all_response_, &root)) return ReportUnparsable(all_response_);
  // Filling reads the tree before the stamp alters it, and the stamp is attempted even when
  // filling reports false.
  const bool ok = FillFromResponse(root);
  InsertLocalTaskId(&root);
  return ok;
}

}  // namespace convsdk
