#ifndef COMMON_ENGINE_CORE_FE_FE_LOG_H_
#define COMMON_ENGINE_CORE_FE_FE_LOG_H_

#include "convsdk/utils/log.h"

// One engine log line from the front end: FE_LOG("Error") << "text";  Needs a `kSource`
// text (the source file's short name) in scope.
#define FE_LOG(type) ::convsdk::logsdk::LogMessage(type, __func__, kSource, __LINE__)

#endif  // COMMON_ENGINE_CORE_FE_FE_LOG_H_
