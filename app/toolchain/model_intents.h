// The page's model intents: named purposes, each with up to four model bindings, and the
// ranking of providers; checked per schema version and kept as the page wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"
#include "toolchain/document_store.h"

namespace tesselin::toolchain {

inline constexpr std::uint64_t kModelIntentsMaxBytes = 65'536;

// The first broken rule's message, checked in a fixed order.
support::Result<void, std::string> validate_model_intents(std::string_view text);

// "model-intents.json" in the application data folder.
extern const DocumentStore kModelIntentsStore;

}  // namespace tesselin::toolchain
