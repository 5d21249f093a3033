// Service messages of any shape into ConvEvent: parsing, the failure and audio
// constructors, the dialog-state rewrite and copies must never crash or leak.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  convsdk::ConvEvent event(text, "task", "local");
  (void)event.GetMsgTypeString();
  (void)event.GetErrorMessage();
  for (int state = -1; state <= 4; ++state) event.SetDialogStateChanged(state);
  convsdk::ConvEvent copy(event, "t2", "s2");
  copy = event;

  convsdk::ConvEvent failed(text, "", static_cast<int>(size), size % 2 == 0, "L");
  (void)failed.GetAllResponse();

  const std::vector<unsigned char> bytes(data, data + size);
  convsdk::ConvEvent audio(bytes, text, "L");
  convsdk::ConvEvent user(bytes, convsdk::ConvEvent::kUserBinary, 0, static_cast<int>(size % 3));
  (void)user.GetSoundLevel();
  return 0;
}
