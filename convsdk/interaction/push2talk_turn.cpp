/*
 * Composes dialog-state messages as JSON text and turns that text into engine events. One path
 * builds an Idle message from three ids; the other edits the state inside an event's own response
 * and reads the result anew. No state is kept between calls.
 */
#include "convsdk/interaction/push2talk_turn.h"

#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace push2talk {

std::string BuildLocalIdleMessage(const std::string& local_task_id, const std::string& task_id,
                                  const std::string& dialog_id) {
  convjson::Value root(convjson::objectValue);
  convjson::Value& header = root["header"];
  header["attributes"] = convjson::Value(convjson::objectValue);
  header["event"] = "result-generated";
  header["local_task_id"] = local_task_id;
  header["task_id"] = task_id;
  convjson::Value& output = root["payload"]["output"];
  output["dialog_id"] = dialog_id;
  output["event"] = "DialogStateChanged";
  output["state"] = "Idle";
  return json::WriteCompact(root);
}

ConvEvent MakeLocalIdleEvent(const std::string& local_task_id, const std::string& task_id,
                             const std::string& dialog_id) {
  return ConvEvent::FromOwnMessage(BuildLocalIdleMessage(local_task_id, task_id, dialog_id));
}

ConvEvent ShowListeningAsIdle(const ConvEvent& listening) {
  if (listening.GetMsgType() != ConvEvent::kDialogStateChanged) return listening;
  convjson::Value root;
  std::string text = listening.GetAllResponse();
  // Text that is no JSON object, or has no object payload, skips the rewrite and is reread exactly
  // as it came.
  if (json::ParseObject(text, &root) && json::Member(root, "payload").isObject()) {
    convjson::Value& payload = root["payload"];
    // A state is overwritten where present, never added, so the message keeps its shape.
    if (json::Has(payload, "state")) payload["state"] = "Idle";
    if (json::Member(payload, "output").isObject() && json::Has(payload["output"], "state")) {
      payload["output"]["state"] = "Idle";
    }
    text = json::WriteCompact(root);
  }
  // Read afresh, so that every field follows the text; then the stamped ids again.
  ConvEvent reread = ConvEvent::FromOwnMessage(text);
  // Set explicitly, so the type does not depend on what the reread text yields.
  reread.SetMsgType(ConvEvent::kDialogStateChanged);
  ConvEvent shown(reread, listening.GetTaskId(), listening.GetSessionId());
  return shown;
}

}  // namespace push2talk
}  // namespace convsdk
