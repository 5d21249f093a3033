#ifndef CONVSDK_INTERACTION_PUSH2TALK_TURN_H_
#define CONVSDK_INTERACTION_PUSH2TALK_TURN_H_

// The two messages a push-to-talk policy shows the host in place of the service's own: the
// local Idle message that ends a turn without a response, and the service's Listening held
// back as Idle until the host opens its turn. Shared by the WebSocket and RTC push-to-talk
// policies. Pure; thread-safe.

#include <string>

#include "convsdk/engine/conv_event.h"

namespace convsdk {
namespace push2talk {

// The DialogStateChanged "Idle" service message, built as JSON (every id escaped as JSON
// needs it) and written compactly with sorted members:
//   {"header":{"attributes":{},"event":"result-generated","local_task_id":L,"task_id":T},
//    "payload":{"output":{"dialog_id":D,"event":"DialogStateChanged","state":"Idle"}}}
std::string BuildLocalIdleMessage(const std::string& local_task_id, const std::string& task_id,
                                  const std::string& dialog_id);

// The local Idle message as an engine event (type kDialogStateChanged, dialog state Idle,
// whole response the message).
ConvEvent MakeLocalIdleEvent(const std::string& local_task_id, const std::string& task_id,
                             const std::string& dialog_id);

// `listening` (a DialogStateChanged event) as the host sees it while no turn is open: dialog
// state Idle whatever the message's shape. The state text of the response (payload.state or
// payload.output.state, where present) reads "Idle"; ids, task id and interruption policy are
// kept. Any other event is returned unchanged.
ConvEvent ShowListeningAsIdle(const ConvEvent& listening);

}  // namespace push2talk
}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_PUSH2TALK_TURN_H_
