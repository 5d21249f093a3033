#ifndef SPEECH_CLIENT_TRANSPORT_SOCKETFUNCS_H_
#define SPEECH_CLIENT_TRANSPORT_SOCKETFUNCS_H_

namespace transport {

// Socket-option helpers on a raw descriptor. Reentrant.
class SocketFuncs {
 public:
  static void Startup() {}
  // Buffer form: a failure is only logged; returns the system call's result.
  static int SetSocketOption(int fd, int level, int name, const char* value, int length);
  // 4-byte value forms: a failure throws util::ExceptionWithString with code 0.
  static int SetSocketOption(int fd, int level, int name, int value);
  static int GetSocketOption(int fd, int level, int name, unsigned* value);
  static int GetSocketOption(int fd, int level, int name, char* value, unsigned* length);
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_SOCKETFUNCS_H_
