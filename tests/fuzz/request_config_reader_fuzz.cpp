// The request configuration file ("key:value" lines, "#" comments) of any bytes read for each
// flavour, then every command built from what it set: never a crash, a throw or a read out of
// bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/request_config_reader.h"

namespace {

void BuildEverything(IQspRequestParam* p) {
  std::string text;
  (void)p->getInitializeCommand();
  (void)p->getInitializeCommandForLog();
  (void)p->getStartCommand();
  (void)p->getStartCommandForLog();
  (void)p->getStopCommand();
  (void)p->getSendHumanSpeechEvent();
  (void)p->getStopHumanSpeechEvent();
  (void)p->getCancelHumanSpeechEvent();
  (void)p->getHumanRequestToSpeakEvent();
  (void)p->getHumanListeningStartedEvent();
  (void)p->getHumanListeningEndedEvent();
  (void)p->getAvatarStateChanged();
  (void)p->getRequestToRespondEvent();
  (void)p->getSendCustomMessageEvent();
  (void)p->getHeartBeatEvent();
  (void)p->getUpdateAttributes(convjson::Value(convjson::objectValue), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  // The reader takes a path: the input is a file that lives only in memory.
  const int fd = memfd_create("request_config", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (int mode = 1; mode <= 3; ++mode) {
    try {
      std::unique_ptr<IQspRequestParam> param(generateRequestFromConfig(path.c_str(), mode, nullptr));
      if (!param) __builtin_trap();  // the file exists
      BuildEverything(param.get());
    } catch (const util::ExceptionWithString&) {
      __builtin_trap();  // only an unknown mode throws
    }
  }
  close(fd);
  return 0;
}
