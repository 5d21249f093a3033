#ifndef SPEECH_CLIENT_TRANSPORT_REQUESTMODE_H_
#define SPEECH_CLIENT_TRANSPORT_REQUESTMODE_H_

namespace util {

// The protocol flavour of a request; the same number is the "ws_version" of the connect
// configuration. Lives with the transport because the connection picks its authorisation
// header and its network-status message by it.
enum RequestMode : int {
  QSP = 0,        // plain session without flavour commands
  DUPLEX = 1,     // flavour 1
  DUPLEX_V2 = 2,  // flavour 2
  CORVANE = 3,    // flavour 3, the task protocol
};

}  // namespace util

#endif  // SPEECH_CLIENT_TRANSPORT_REQUESTMODE_H_
