#ifndef CONVSDK_UTILS_RANDOM_UTILS_H_
#define CONVSDK_UTILS_RANDOM_UTILS_H_

#include <string>

namespace convsdk {

class RandomUtils {
 public:
  // A new random 128-bit identifier (libuuid) as 32 lower-case hexadecimal digits without
  // separators: the form of the engine's task, request and message ids. Thread-safe.
  static std::string random_uuid();
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_RANDOM_UTILS_H_
