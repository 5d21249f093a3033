#ifndef SPEECH_CLIENT_TASK_PROTOCOL_FORMAT_H_
#define SPEECH_CLIENT_TASK_PROTOCOL_FORMAT_H_

#include <functional>
#include <string>

#include "convsdk/utils/json_utils.h"

// The command shapes of the task protocol (flavour 3), shared by the WebSocket parameters
// (CorvaneRequestParam) and the RTC generator (CorvaneRequestGenerator). Pure functions on
// JSON values; the callers own locking and logging.
namespace task_protocol {

extern const char kRunTask[];       // "run-task"
extern const char kContinueTask[];  // "continue-task"
extern const char kFinishTask[];    // "finish-task"
extern const char kStartDirective[];  // "Start"

struct EnvelopeIds {
  std::string task_id;
  std::string dialog_id;
  std::string app_id;        // sent only with the start directive
  std::string workspace_id;  // sent only with the start directive
};

// Header "action", "task_id" (when set) and "streaming" = "duplex"; payload "input" = a copy
// of the payload's own "input" when that is an object, plus "directive" (when not empty),
// "app_id"/"workspace_id" (start directive only, when set) and "dialog_id" (when set).
// `header` and `payload` must be objects (or null, which become objects).
void ApplyEnvelope(convjson::Value* header, convjson::Value* payload, const std::string& directive,
                   const std::string& action, const EnvelopeIds& ids);

// Extend lookup as the caller logs it: sets (*target)[key] from the extend parameters
// (directive + "_" + key first, then key); true when found.
using ExtendAdder = std::function<bool(convjson::Value* target, const std::string& key,
                                       const std::string& directive)>;

// run-task payload: "task_group", "task", "function", "model" (defaults "aigc",
// "multimodal-generation", "generation", "veritalk" unless an extend value exists, a null
// one included) and the object "parameters" with "upstream", "downstream",
// "dialog_attributes", "client_info", "biz_params" when present.
void FillRunTaskPayload(convjson::Value* payload, const ExtendAdder& add);

// update-info "parameters" over WebSocket: "images", "client_info", "biz_params" first, then
// an extend "parameters" value replaces the whole member. No member when none exists.
void FillUpdateInfoWebSocket(convjson::Value* payload, const ExtendAdder& add);
// update-info "parameters" on the RTC chain: the extend "parameters" value first, then
// "images", "client_info", "biz_params" set inside it. A "parameters" value that is neither
// an object nor null is kept as it is.
void FillUpdateInfoRtc(convjson::Value* payload, const ExtendAdder& add);

// Request to respond: every member of `params` (an object) except "type" and "text" is
// copied to the top of `payload`, replacing members of that name ("input" included).
void CopyRespondParams(convjson::Value* payload, const convjson::Value& params);
// Adds "type" and "text" to payload "input" (an object after the envelope), each when set.
void AddRespondInput(convjson::Value* payload, const std::string& type, const std::string& text);

// Splits a custom message into its "header" and "payload" (empty objects when absent).
// False when the message is not an object or either member is present but not an object.
bool SplitCustomMessage(const convjson::Value& message, convjson::Value* header,
                        convjson::Value* payload);

// {"header": header, "payload": payload} as compact text without a line feed.
std::string WriteCommand(const convjson::Value& root);

}  // namespace task_protocol

#endif  // SPEECH_CLIENT_TASK_PROTOCOL_FORMAT_H_
