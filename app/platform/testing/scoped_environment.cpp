/*
 * Changes environment variables and puts their earlier values back on destruction. Both setters
 * call save() before they touch a variable, and the destructor walks what was saved.
 */
#include "platform/testing/scoped_environment.h"

#include <cstdlib>

namespace tesselin::platform::for_testing {

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnvironment::save(const std::string& name) {
  // The first save wins: after set("A", "1") and set("A", "2") the value from before both is
  // restored.
  if (saved_.contains(name)) return;
  const char* value = std::getenv(name.c_str());
  // A null result means the variable was unset, so it is later removed instead of being set to
  // empty text.
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace tesselin::platform::for_testing
