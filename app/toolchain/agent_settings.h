// The page's agent settings document: the global profile and the per-Journey and
// per-conversation overrides, checked key by key and kept as the page wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "toolchain/document_store.h"

namespace tesselin::toolchain {

inline constexpr std::uint64_t kAgentSettingsMaxBytes = 262'144;

// 2 to 80 bytes of a-z, 0-9 and "-", not starting or ending with "-": Journey ids as the
// settings and the model intents name them.
bool is_settings_slug(std::string_view text);

// A thread id as a conversation key names it: the slug's characters, 2 bytes up to the
// longest thread id the program mints (shell::kThreadIdMaxBytes).
bool is_settings_thread_id(std::string_view text);

// 1 to 160 bytes of ASCII letters, digits and "+-./:_~", anywhere.
bool is_model_identifier(std::string_view text);

// "pi-default", "off", "minimal", "low", "medium", "high", "xhigh" or "max", exactly.
bool is_thinking_level(std::string_view text);

// "<journey slug>|<thread id or nothing>".
bool check_conversation_override_key(std::string_view key);

// The first broken rule's message, checked in a fixed order.
support::Result<void, std::string> validate_agent_settings(std::string_view text);

// "agent-settings.json" in the application data folder.
extern const DocumentStore kAgentSettingsStore;

}  // namespace tesselin::toolchain
