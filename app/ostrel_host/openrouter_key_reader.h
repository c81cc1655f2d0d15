// How the companion features reach the OpenRouter key the user keeps in the application.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace tesselin::ostrel_host {

// Nothing when no key is kept, the key's text, or the reader's failure text. The key store
// lies above this library, so its callers hand the reader in.
using OpenRouterKeyReader =
    std::function<support::Result<std::optional<std::string>, std::string>()>;

}  // namespace tesselin::ostrel_host
