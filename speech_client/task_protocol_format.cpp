/*
 * Shapes the JSON of the task protocol without keeping state: callers pass in the values to fill
 * and, for extend parameters, an `add` callback that reports whether it added something. A command
 * is usually made by filling a payload, applying the envelope and writing the root. The envelope
 * keeps members it does not set, so content filled in before it survives.
 */
#include "speech_client/task_protocol_format.h"

#include <utility>

namespace task_protocol {

const char kRunTask[] = "run-task";
const char kContinueTask[] = "continue-task";
const char kFinishTask[] = "finish-task";
const char kStartDirective[] = "Start";

void ApplyEnvelope(convjson::Value* header, convjson::Value* payload, const std::string& directive,
                   const std::string& action, const EnvelopeIds& ids) {
  (*header)["action"] = action;
  // An empty id is left out rather than written as "", so a task id already in the header stays.
  if (!ids.task_id.empty()) (*header)["task_id"] = ids.task_id;
  (*header)["streaming"] = "duplex";

  convjson::Value input(convjson::objectValue);
  const convjson::Value& own = convsdk::json::Member(*payload, "input");
  // Copied before "input" is assigned below, since `own` may refer into the payload. An input that
  // is not an object is dropped for a new one.
  if (own.isObject()) input = own;
  if (!directive.empty()) input["directive"] = directive;
  // Only the opening command names the application and workspace.
  if (directive == kStartDirective) {
    if (!ids.app_id.empty()) input["app_id"] = ids.app_id;
    if (!ids.workspace_id.empty()) input["workspace_id"] = ids.workspace_id;
  }
  if (!ids.dialog_id.empty()) input["dialog_id"] = ids.dialog_id;
  (*payload)["input"] = std::move(input);
}

void FillRunTaskPayload(convjson::Value* payload, const ExtendAdder& add) {
  static const struct {
    const char* key;
    const char* fallback;
  } kDefaults[] = {{"task_group", "aigc"},
                   {"task", "multimodal-generation"},
                   {"function", "generation"},
                   {"model", "veritalk"}};
  for (const auto& item : kDefaults) {
    // If only "model" is given as an extend parameter, its value is used and the other three
    // members take their fallbacks.
    if (!add(payload, item.key, kStartDirective)) (*payload)[item.key] = item.fallback;
  }
  convjson::Value parameters(convjson::objectValue);
  for (const char* key :
       {"upstream", "downstream", "dialog_attributes", "client_info", "biz_params"}) {
    // The result is not needed: an absent parameter is left out, and "parameters" is written even
    // when it stays an empty object.
    add(&parameters, key, kStartDirective);
  }
  (*payload)["parameters"] = parameters;
}

namespace {
constexpr const char* kUpdateDirective = "UpdateInfo";
}  // namespace

void FillUpdateInfoWebSocket(convjson::Value* payload, const ExtendAdder& add) {
  convjson::Value parameters;
  bool any = false;
  for (const char* key : {"images", "client_info", "biz_params"}) {
    // add() stands left of || so that it runs for each key; the other way round, the first hit
    // would skip the rest.
    any = add(&parameters, key, kUpdateDirective) || any;
  }
  convjson::Value whole;
  // A whole "parameters" value replaces the members gathered above. With images [1] and parameters
  // {"a":1}, the result is {"a":1}.
  if (add(&whole, "parameters", kUpdateDirective)) {
    parameters = whole["parameters"];
    any = true;
  }
  if (any) (*payload)["parameters"] = parameters;
}

void FillUpdateInfoRtc(convjson::Value* payload, const ExtendAdder& add) {
  convjson::Value holder;
  // Taken first here, so single members are added on top: the same images [1] and {"a":1} give
  // {"a":1,"images":[1]}.
  bool any = add(&holder, "parameters", kUpdateDirective);
  convjson::Value parameters = any ? holder["parameters"] : convjson::Value();
  for (const char* key : {"images", "client_info", "biz_params"}) {
    // add() leaves a value that is neither an object nor null alone.
    any = add(&parameters, key, kUpdateDirective) || any;
  }
  if (any) (*payload)["parameters"] = parameters;
}

void CopyRespondParams(convjson::Value* payload, const convjson::Value& params) {
  if (!params.isObject()) return;
  for (const std::string& name : params.getMemberNames()) {
    // These two belong inside "input", where AddRespondInput puts them from its own arguments.
    if (name == "type" || name == "text") continue;
    (*payload)[name] = params[name];
  }
}

void AddRespondInput(convjson::Value* payload, const std::string& type, const std::string& text) {
  convjson::Value& input = (*payload)["input"];
  if (!input.isObject()) input = convjson::Value(convjson::objectValue);
  // Empty arguments leave a type or text already in the input unchanged.
  if (!type.empty()) input["type"] = type;
  if (!text.empty()) input["text"] = text;
}

// Both members are optional: {} gives true and two empty objects. On false the outputs may already
// have been reset or filled, so callers must not use them.
bool SplitCustomMessage(const convjson::Value& message, convjson::Value* header,
                        convjson::Value* payload) {
  if (!message.isObject()) return false;
  *header = convjson::Value(convjson::objectValue);
  *payload = convjson::Value(convjson::objectValue);
  if (message.isMember("header")) {
    if (!message["header"].isObject()) return false;
    *header = message["header"];
  }
  if (message.isMember("payload")) {
    if (!message["payload"].isObject()) return false;
    *payload = message["payload"];
  }
  return true;
}

std::string WriteCommand(const convjson::Value& root) { return convsdk::json::WriteCompact(root); }

}  // namespace task_protocol
