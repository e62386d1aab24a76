// Sets or unsets one environment variable for a test and puts the old value
// back.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace fakes {

class ScopedEnvVar {
 public:
  // A null value unsets the variable.
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnvVar() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fakes
