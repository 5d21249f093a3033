#ifndef COMMON_ENGINE_CORE_BASE_RESULT_CODE_H_
#define COMMON_ENGINE_CORE_BASE_RESULT_CODE_H_

namespace quor {

// Integer results of the speech engine base (option reading, model packs, streams).
enum ResultCode : int {
  kOk = 0,
  kOpenFailed = 4,    // a file or pack cannot be opened
  kStreamBroken = 8,  // a stream read or write failed, or the stream was already bad
  kCheckFailed = 14,  // a format or content check failed (pack header, option line)
  kNoName = 15,       // no pack name set
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_RESULT_CODE_H_
