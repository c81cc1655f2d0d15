// Test double: a keyring in memory that can be made unusable, as a locked or absent one is.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/secret_service.h"

namespace tesselin::platform::for_testing {

class MemoryKeyring final : public SecretKeyring {
 public:
  support::Status check_usable() override;
  support::Result<std::optional<std::string>> lookup(std::string_view name) override;
  support::Status store(std::string_view name, std::string_view label,
                        std::string_view secret) override;
  support::Status clear(std::string_view name) override;

  // While false every operation fails as a locked keyring does.
  void set_usable(bool usable);
  // While false every operation fails as it does with no Secret Service running.
  void set_running(bool running);
  std::map<std::string, std::string> secrets() const;

 private:
  mutable std::mutex mutex_;
  bool usable_ = true;
  bool running_ = true;
  support::Status failure() const;
  std::map<std::string, std::string> secrets_;
};

}  // namespace tesselin::platform::for_testing
