/*
 * Turns a configuration file into a request parameter object: the whole text is read first, then
 * the mode picks the class, then the lines go to its setParam in file order. Since reading comes
 * before the mode check, an unreadable file gives null even with an unsupported mode.
 */
#include "speech_client/request_config_reader.h"

#include <sstream>
#include <memory>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/task_protocol_commands.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspClient";
constexpr int kUnsupportedMode = 310;
}  // namespace

IQspRequestParam* generateRequestFromConfig(const char* path, int mode, void* user) {
  std::string text;
  std::string why;
  // Bounded and regular files only: a device or FIFO here would never end or never answer.
  if (path == nullptr || !convsdk::ReadInputFile(path, convsdk::limits::kMaxConfigFileBytes,
                                                 "request configuration", &text, &why)) {
    Log::e(kTag, __LINE__, " file: %s is not exist.", path == nullptr ? "(null)" : path);
    return nullptr;
  }
  std::istringstream in(text);
  // Owns the object until the return, so an exception while the lines are applied frees it.
  std::unique_ptr<IQspRequestParam> param;
  switch (mode) {
    case 3:
      param.reset(new CorvaneRequestParam(user));
      break;
    case 2:
      param.reset(new DuplexRequestParamV2());
      break;
    case 1:
      param.reset(new DuplexRequestParam());
      break;
    default:
      throw util::ExceptionWithString("not support mode", kUnsupportedMode);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    const std::string key = colon == std::string::npos ? line : line.substr(0, colon);
    // "A: b:c" gives key "A" and value " b:c". getline removes only the line feed, so a carriage
    // return before it stays in the value.
    const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    (void)param->setParam(key.c_str(), value.c_str());
  }
  return param.release();
}
