#ifndef COMMON_ENGINE_CORE_VAD_VAD_LOG_H_
#define COMMON_ENGINE_CORE_VAD_VAD_LOG_H_

#include "convsdk/utils/log.h"

// One engine log line: VAD_LOG("Error") << "text";  Needs `kSource` in scope.
#define VAD_LOG(type) ::convsdk::logsdk::LogMessage(type, __func__, kSource, __LINE__)

#endif  // COMMON_ENGINE_CORE_VAD_VAD_LOG_H_
