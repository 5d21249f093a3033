#ifndef CONVSDK_UTILS_EASY_MESSAGE_H_
#define CONVSDK_UTILS_EASY_MESSAGE_H_

#include <cstdint>
#include <string>

namespace convsdk {

// One message for an EasyHandler, copied by value into a looper's queue and out of it again
// before dispatch. Every field starts zeroed and `str` empty, so a poster fills in only what
// its command needs.
//
// Payloads behind `data` and `data2` belong to the message: the poster allocates them and the
// receiving handler frees them, either in HandleMessage or, when the message is dropped
// before dispatch, in EasyHandler::Discard.
struct EasyMessage {
  int32_t what = 0;    // message id; each handler has its own id table
  int32_t param1 = 0;  // integer arguments
  int32_t param2 = 0;
  int32_t param3 = 0;
  int64_t param4 = 0;  // time stamp in ms of `data`, or a state value
  int64_t param5 = 0;  // time stamp in ms of `data2`, a ticket, or a ring's written ms
  void* data = nullptr;
  void* data2 = nullptr;
  int32_t len = 0;   // bytes behind `data`
  int32_t len2 = 0;  // bytes behind `data2`
  std::string str;   // text carried by value
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_EASY_MESSAGE_H_
