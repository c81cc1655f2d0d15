// Small secrets kept in the user's keyring through the desktop's Secret Service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::platform {

// Text secrets, each found by its name under one schema of the program's. Every operation
// talks to the service afresh, so a keyring locked or unlocked meanwhile is seen at once.
//
// Error codes: "keyring_locked" when the default collection is locked; "keyring_unavailable"
// for every other failure (the context says why: no session bus, no Secret Service on it,
// no default collection). A missing or locked keyring is never reported as "no such secret".
class SecretKeyring {
 public:
  virtual ~SecretKeyring() = default;

  // Success when a secret could be stored now.
  virtual support::Status check_usable() = 0;
  // The secret of that name, or nothing when the usable keyring holds none.
  virtual support::Result<std::optional<std::string>> lookup(std::string_view name) = 0;
  // Stores (or replaces) the secret in the default collection; `label` is what the user's
  // keyring manager shows. The secret must be UTF-8 text without NUL.
  virtual support::Status store(std::string_view name, std::string_view label,
                                std::string_view secret) = 0;
  // Removes the secret; one that is not there counts as removed.
  virtual support::Status clear(std::string_view name) = 0;
};

// The user's Secret Service on the session bus, under the schema `schema_name` (a dotted
// name such as "org.example.app.Secret") with the one attribute "name".
std::unique_ptr<SecretKeyring> secret_service_keyring(std::string schema_name);

}  // namespace tesselin::platform
