#ifndef COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H_
#define COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H_

#include <string>

namespace quor {

// What option structures register their settings through. `ptr` points to the caller's
// variable, which must outlive the registry; its value at registration is the default.
class OptionsItf {
 public:
  virtual void Register(const std::string& name, bool* ptr, const std::string& doc) = 0;
  virtual void Register(const std::string& name, int* ptr, const std::string& doc) = 0;
  virtual void Register(const std::string& name, unsigned int* ptr, const std::string& doc) = 0;
  virtual void Register(const std::string& name, float* ptr, const std::string& doc) = 0;
  virtual void Register(const std::string& name, double* ptr, const std::string& doc) = 0;
  virtual void Register(const std::string& name, std::string* ptr, const std::string& doc) = 0;
  virtual ~OptionsItf() = default;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H_
