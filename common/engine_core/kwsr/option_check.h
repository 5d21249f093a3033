#ifndef COMMON_ENGINE_CORE_KWSR_OPTION_CHECK_H_
#define COMMON_ENGINE_CORE_KWSR_OPTION_CHECK_H_

#include <string>

#include "convsdk/utils/log.h"

namespace quor {
namespace option_check {

// Range checks of option values read from a file: false after one Warning that names the
// option. NaN is outside every range.
template <typename T>
bool InRange(const char* prefix, const char* name, T value, T lower, T upper,
             const char* expected) {
  if (value >= lower && value <= upper) return true;
  convsdk::logsdk::LogMessage("Warning", "Validate", "common/engine_core/kwsr/option_check",
                              __LINE__)
      << "option " << prefix << name << " = " << value << " is out of range, expected "
      << expected;
  return false;
}

}  // namespace option_check
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_OPTION_CHECK_H_
