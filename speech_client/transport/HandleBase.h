#ifndef SPEECH_CLIENT_TRANSPORT_HANDLEBASE_H_
#define SPEECH_CLIENT_TRANSPORT_HANDLEBASE_H_

// The one-operation handler interface through which the transport hands received messages
// to the session (T = util::WebsocketFrame) and the session hands events to the controller
// (T = QspEvent). The handler receives its own copy of each value.
template <typename T>
class HandleBaseOneParamWithReturnVoid {
 public:
  virtual ~HandleBaseOneParamWithReturnVoid() = default;
  virtual void HandlerFrame(T value) = 0;
};

#endif  // SPEECH_CLIENT_TRANSPORT_HANDLEBASE_H_
