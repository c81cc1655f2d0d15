// Test helper: sets or clears environment variables for one test and restores them after.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tesselin::platform::for_testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tesselin::platform::for_testing
