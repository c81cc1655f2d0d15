/*
 * Checks the text of the settings document and answers with the message of the first broken rule;
 * the text itself is neither changed nor handed back. validate_agent_settings bounds the size,
 * parses, and gives the tree to check_document, which goes through the root, the global profile,
 * the Journey overrides and the conversation overrides in that order and stops at the first
 * refusal. The profile and the overrides share the model and thinking level checks, so a rule
 * changed there changes for both. The store description at the end carries the validator as a
 * function pointer.
 */
#include "toolchain/agent_settings.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/identifiers.h"
#include "support/json_reader.h"

namespace tesselin::toolchain {
namespace {

// The count must match the list: a spare slot would hold an empty view, and is_thinking_level
// would then accept the empty text.
constexpr std::array<std::string_view, 8> kThinkingLevels = {
    "pi-default", "off", "minimal", "low", "medium", "high", "xhigh", "max"};

using Check = support::Result<void, std::string>;

// Builds only the error half, which converts to the Result of whichever check returns it.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> unsupported(std::string_view label) {
  return refuse("Agent settings " + std::string(label) + " contains unsupported fields.");
}

// Whether every key of the object is one of `keys`.
bool has_only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  // An empty object passes, so this proves nothing about presence; required members need their own
  // lookup.
  return std::ranges::all_of(object.items(), [&](const auto& item) {
    return std::ranges::find(keys, std::string_view(item.key())) != keys.end();
  });
}

// A missing member or one that is not a string reads as the empty text.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

// A null pointer means the member is missing and gets the same message as a wrong type. Extra keys
// are refused before the two ids are looked at.
Check check_model_selection(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return refuse("Agent settings model is invalid.");
  if (!has_only_keys(*value, {"provider", "model"})) return unsupported("model");
  const std::string provider = text_member(*value, "provider");
  const std::string model = text_member(*value, "model");
  // A missing or mistyped id arrives here as empty text, which is_model_identifier refuses. The
  // slash is allowed in a model but not in a provider: "a/b" passes as the first and fails as the
  // second.
  if (!is_model_identifier(provider) || provider.find('/') != std::string::npos ||
      !is_model_identifier(model)) {
    return refuse("Agent settings model selection is invalid.");
  }
  return {};
}

Check check_thinking_level(const nlohmann::json* value) {
  // The order matters: get_ref throws on a value that is not a string, so the type test has to
  // come before it.
  if (value == nullptr || !value->is_string() ||
      !is_thinking_level(value->get_ref<const std::string&>())) {
    return refuse("Agent settings thinking level is invalid.");
  }
  return {};
}

// The pointer leads into the object and lasts only as long as that object. A member holding JSON
// null is found, not missing, so callers go on to refuse it by its type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Both members are optional, so {} is a valid override. One that is present must meet the same
// rules as in the global profile.
Check check_agent_profile_override(const nlohmann::json& value, std::string_view label) {
  if (!value.is_object()) return refuse("Agent settings " + std::string(label) + " is invalid.");
  if (!has_only_keys(value, {"model", "thinkingLevel"})) return unsupported(label);
  if (const auto* model = member(value, "model")) {
    if (auto checked = check_model_selection(model); !checked) return checked;
  }
  if (const auto* level = member(value, "thinkingLevel")) {
    if (auto checked = check_thinking_level(level); !checked) return checked;
  }
  return {};
}

Check check_document(const nlohmann::json& root) {
  if (!root.is_object()) return refuse("Agent settings root is invalid.");
  // Unknown keys come before the version, so a document with both faults is reported for its
  // fields.
  if (!has_only_keys(
          root, {"schemaVersion", "globalProfile", "journeyOverrides", "conversationOverrides"})) {
    return unsupported("root");
  }
  const auto* version = member(root, "schemaVersion");
  // The number 2 is refused like an unknown text. Both accepted versions go through the same rules
  // from here on.
  if (version == nullptr || !version->is_string() || (*version != "1.0.0" && *version != "1.1.0")) {
    return refuse("Agent settings schema version is unsupported.");
  }

  const auto* profile = member(root, "globalProfile");
  if (profile == nullptr || !profile->is_object()) {
    return refuse("Agent settings global profile is invalid.");
  }
  if (!has_only_keys(*profile, {"model", "thinkingLevel", "invocationMode"})) {
    return unsupported("global profile");
  }
  // An absent member is passed on as null and refused, which makes both members required here,
  // unlike in an override.
  if (auto checked = check_model_selection(member(*profile, "model")); !checked) return checked;
  if (auto checked = check_thinking_level(member(*profile, "thinkingLevel")); !checked) {
    return checked;
  }
  const auto* mode = member(*profile, "invocationMode");
  if (mode == nullptr || !mode->is_string() || (*mode != "raw" && *mode != "ostrel")) {
    return refuse("Agent settings invocation mode is invalid.");
  }

  // Objects keep their keys in byte order, so the first bad key reported is the least.
  const auto* journeys = member(root, "journeyOverrides");
  if (journeys == nullptr || !journeys->is_object()) {
    return refuse("Agent settings Journey overrides are invalid.");
  }
  // The key is judged before its value, so a bad id with a bad override is reported as a bad id.
  for (const auto& [key, value] : journeys->items()) {
    if (!is_settings_slug(key)) return refuse("Agent settings Journey ID is invalid.");
    if (auto checked = check_agent_profile_override(value, "Journey override"); !checked) {
      return checked;
    }
  }

  const auto* conversations = member(root, "conversationOverrides");
  // Only a missing member is let through; an explicit null goes on to the object test and fails
  // there.
  if (conversations == nullptr) return {};
  if (!conversations->is_object()) {
    return refuse("Agent settings conversation overrides are invalid.");
  }
  for (const auto& [key, value] : conversations->items()) {
    if (!check_conversation_override_key(key)) {
      return refuse("Agent settings conversation key is invalid.");
    }
    if (auto checked = check_agent_profile_override(value, "conversation override"); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace

namespace {

// The slug rule's characters, from `min` to `max` bytes.
bool is_slug_of(std::string_view text, std::size_t min, std::size_t max) {
  // This must come first, and `min` must be at least 1, because front() and back() are undefined
  // on an empty view.
  if (text.size() < min || text.size() > max) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  return std::ranges::all_of(
      text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

bool is_settings_slug(std::string_view text) { return is_slug_of(text, 2, 80); }

bool is_settings_thread_id(std::string_view text) {
  return is_slug_of(text, 2, shell::kThreadIdMaxBytes);
}

bool is_model_identifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  // Plain byte ranges do not depend on the locale, and the bytes of a non-ASCII character are
  // refused.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+-./:_~").find(c) != std::string_view::npos;
  });
}

bool is_thinking_level(std::string_view text) {
  return std::ranges::find(kThinkingLevels, text) != kThinkingLevels.end();
}

bool check_conversation_override_key(std::string_view key) {
  // "ab|" splits into the slug "ab" and no thread, "ab|cd" into both. A key without a bar, or with
  // a second one, is refused.
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos || key.find('|', bar + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view thread = key.substr(bar + 1);
  return is_settings_slug(key.substr(0, bar)) && (thread.empty() || is_settings_thread_id(thread));
}

support::Result<void, std::string> validate_agent_settings(std::string_view text) {
  // The limit is inclusive, and testing it first keeps larger texts away from the parser.
  if (text.size() > kAgentSettingsMaxBytes) {
    return refuse("Agent settings exceed the storage limit.");
  }
  // With keep_last a repeated key is no error, and only its last value reaches the checks.
  auto root =
      support::parse_json_strict(text, {.duplicate_keys = support::DuplicateKeys::keep_last,
                                        .max_depth = 128,
                                        .lone_surrogates = support::LoneSurrogates::replace});
  if (!root) return refuse("Agent settings contain malformed JSON.");
  return check_document(*root);
}

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this source.
const DocumentStore kAgentSettingsStore{.file_name = "agent-settings.json",
                                        .max_bytes = kAgentSettingsMaxBytes,
                                        .name = "Agent settings",
                                        .lower_name = "agent settings",
                                        .validate = &validate_agent_settings};

}  // namespace tesselin::toolchain
