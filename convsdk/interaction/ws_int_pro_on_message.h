#ifndef CONVSDK_INTERACTION_WS_INT_PRO_ON_MESSAGE_H_
#define CONVSDK_INTERACTION_WS_INT_PRO_ON_MESSAGE_H_

// The service event relay of the WebSocket protocol: the one handler registered in all 20
// slots of the request's callback table. It turns each service event into an engine event
// and runs the policy's event pipeline with it, synchronously, on the delivering thread
// (the session's receive thread; "ws_int_pro_thread" for the failure events of connect and
// start). It holds no reference to the request and takes none of the protocol's locks.

#include <memory>
#include <string>

#include "convsdk/engine/conv_event.h"
#include "speech_client/qsp_event.h"

namespace convsdk {

class WsInteractionProtocol;

// The engine event for one service event: a binary event (type 9) from the bytes, the
// response text and `local_task_id`; any other event from its response text, `task_id` and
// `local_task_id` when that text is JSON, else a failure event carrying the client's error
// message, code and terminate flag. Never null.
std::unique_ptr<ConvEvent> MakeRelayEvent(const QspEvent& event, const std::string& task_id,
                                          const std::string& local_task_id);

// The relay. `user` is the WsInteractionProtocol that registered it. Drops the event
// (error line) once the protocol has stopped or its Release has begun; otherwise builds
// the engine event and calls the listener's callback with it and the listener's user data,
// then deletes it.
void WsIntProOnMessage(QspEvent* event, void* user);

// True while the calling thread is inside a delivery of `protocol`'s relay, that is,
// running the policy's pipeline for one of its events.
bool WsRelayDeliveringOnThisThread(const WsInteractionProtocol* protocol);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_WS_INT_PRO_ON_MESSAGE_H_
