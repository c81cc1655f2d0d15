/*
 * Decides whether a text is an acceptable model intents document and offers that check to a
 * document store. validate_model_intents tests the size, parses the JSON and then walks from the
 * root through each intent to its bindings. The first refusal travels up unchanged as the sentence
 * to report, so the order of the checks decides which fault is named. The schema version read at
 * the root is handed down and selects the keys an intent may have. Nothing is rewritten on the
 * way: the result is success or a sentence.
 */
#include "toolchain/model_intents.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/unicode.h"
#include "toolchain/agent_settings.h"

namespace tesselin::toolchain {
namespace {

using Check = support::Result<void, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// In 1.0.0 an intent carries one model and thinking level itself. 2.0.0 replaces them with a list
// of bindings and adds the provider order at the root, and 2.1.0 also permits "whenToUse" in an
// intent.
enum class Version { v1_0, v2_0, v2_1 };

// Stricter than the settings' rule: no "~", and a letter or digit first.
bool is_intent_model_id(std::string_view text) {
  // The limit counts bytes, which are also characters here because only ASCII passes the tests
  // below.
  if (text.empty() || text.size() > 160) return false;
  const auto alphanumeric = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alphanumeric(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) {
    return alphanumeric(c) || std::string_view("+-./:_").find(c) != std::string_view::npos;
  });
}

// "a/b" can therefore be a model id but not a provider.
bool is_intent_provider(std::string_view text) {
  return is_intent_model_id(text) && text.find('/') == std::string_view::npos;
}

// U+0000-U+001F, U+007F-U+009F, U+2028 and U+2029, looked for in valid UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, and the next
    // test would take them for control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // 0xC2 leads U+0080 to U+00BF, and the second byte equals the code point, so 0x80 to 0x9F are
    // the controls. U+00A0, which is C2 A0, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Here char is compared with char, so its sign does
    // not matter.
    if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      return true;
    }
  }
  return false;
}

// The pointer leads into the given object and lasts only as long as that object stays unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key and a value of another type both give null, so callers report the two with one
// sentence.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Keys in byte order: an unsupported one is reported before a missing one. `passed` is a
// key that may stand beside the listed ones without being required.
Check check_keys(const nlohmann::json& object, std::initializer_list<std::string_view> keys,
                 std::string_view label, std::string_view passed = {}) {
  for (const auto& item : object.items()) {
    const std::string_view key = item.key();
    // The test for an empty `passed` matters: without it a key that is the empty string would
    // equal the default and slip through as permitted.
    if (!passed.empty() && key == passed) continue;
    if (std::ranges::find(keys, key) == keys.end()) {
      return refuse("Model intents " + std::string(label) + " contains an unsupported field.");
    }
  }
  for (const std::string_view key : keys) {
    if (!object.contains(key)) {
      return refuse("Model intents " + std::string(label) + " is missing a required field.");
    }
  }
  return {};
}

// An empty list is accepted. The names are not compared with the providers that the intents use.
Check check_provider_order(const nlohmann::json& value) {
  const auto invalid = [] { return refuse("Model intents provider order is invalid."); };
  if (!value.is_array() || value.size() > 48) return invalid();
  std::set<std::string> seen;
  for (const auto& provider : value) {
    // The order of the three tests counts: get_ref throws on a value that is not a string, and
    // insert records the name, returning false in `second` when it was already there.
    if (!provider.is_string() || !is_intent_provider(provider.get_ref<const std::string&>()) ||
        !seen.insert(provider.get<std::string>()).second) {
      return invalid();
    }
  }
  return {};
}

// The model and thinking level of one binding (or of a 1.0.0 intent, which is one).
Check check_intent_binding(const nlohmann::json& binding) {
  // "model" occurs at two levels: the outer one is an object, and its inner "model" is the id, as
  // in {"model":{"provider":"p","model":"m"}}. The thinking level stands beside the outer one.
  const auto* model = member(binding, "model");
  if (model == nullptr || !model->is_object()) return refuse("Model intent model is invalid.");
  if (auto keys = check_keys(*model, {"provider", "model"}, "intent model"); !keys) return keys;
  const auto* provider = string_member(*model, "provider");
  if (provider == nullptr || !is_intent_provider(*provider)) {
    return refuse("Model intent provider is invalid.");
  }
  const auto* id = string_member(*model, "model");
  if (id == nullptr || !is_intent_model_id(*id)) return refuse("Model intent model is invalid.");
  const auto* level = string_member(binding, "thinkingLevel");
  if (level == nullptr || !is_thinking_level(*level)) {
    return refuse("Model intent thinking level is invalid.");
  }
  return {};
}

Check check_intent_bindings(const nlohmann::json* bindings) {
  if (bindings == nullptr || !bindings->is_array() || bindings->empty()) {
    return refuse("Model intent needs a model.");
  }
  if (bindings->size() > 4) return refuse("Model intent has too many models.");
  std::vector<std::string> providers;
  for (const auto& binding : *bindings) {
    if (!binding.is_object()) return refuse("Model intent binding is invalid.");
    if (auto keys = check_keys(binding, {"model", "thinkingLevel"}, "intent binding"); !keys) {
      return keys;
    }
    if (auto checked = check_intent_binding(binding); !checked) return checked;
    // Plain indexing needs the keys to exist in a const object, and the check just above has
    // proved that they do.
    const std::string provider = binding["model"]["provider"].get<std::string>();
    if (std::ranges::find(providers, provider) != providers.end()) {
      return refuse("Model intent uses a provider twice.");
    }
    providers.push_back(provider);
  }
  return {};
}

// Trimmed at both ends for the count, but a control character anywhere is refused.
bool is_intent_text(const std::string* text, std::size_t min_scalars, std::size_t max_scalars) {
  if (text == nullptr || has_control_character(*text)) return false;
  // Counts code points instead of bytes, so a two-byte letter is one. A text of spaces counts 0,
  // which is enough for "whenToUse" with its minimum of 0 but not for a label.
  const std::size_t count = support::count_scalars(support::trim_white_space(*text));
  return count >= min_scalars && count <= max_scalars;
}

// `ids` is shared by the intents of one document and filled here, which is how a repeated identity
// is found.
Check check_intent(const nlohmann::json& intent, Version version, std::set<std::string>& ids) {
  if (!intent.is_object()) return refuse("Model intent is invalid.");
  if (version == Version::v1_0) {
    if (auto keys = check_keys(intent, {"id", "label", "model", "thinkingLevel"}, "intent");
        !keys) {
      return keys;
    }
  } else if (auto keys = check_keys(intent, {"id", "label", "bindings"}, "intent",
                                    version == Version::v2_1 ? "whenToUse" : "");
             !keys) {
    return keys;
  }
  // is_intent_text refuses null even with a minimum of 0, so an absent "whenToUse" has to be
  // sorted out first. In 2.0.0 the key was already refused as unsupported.
  if (version == Version::v2_1 && intent.contains("whenToUse") &&
      !is_intent_text(string_member(intent, "whenToUse"), 0, 160)) {
    return refuse("Model intent use is invalid.");
  }
  const auto* id = string_member(intent, "id");
  if (id == nullptr || !is_settings_slug(*id)) return refuse("Model intent identity is invalid.");
  if (!ids.insert(*id).second) return refuse("Model intent identity is already used.");
  if (!is_intent_text(string_member(intent, "label"), 1, 80)) {
    return refuse("Model intent label is invalid.");
  }
  // A 1.0.0 intent is passed whole, since it holds "model" and "thinkingLevel" directly.
  if (version == Version::v1_0) return check_intent_binding(intent);
  return check_intent_bindings(member(intent, "bindings"));
}

Check check_document(const nlohmann::json& root) {
  if (!root.is_object()) return refuse("Model intents root is invalid.");
  // The version decides which keys belong, so it is read before them.
  const auto* version_text = string_member(root, "schemaVersion");
  // The three texts are matched exactly, so "2.0" or a number is unsupported.
  Version version{};
  if (version_text != nullptr && *version_text == "1.0.0") {
    version = Version::v1_0;
  } else if (version_text != nullptr && *version_text == "2.0.0") {
    version = Version::v2_0;
  } else if (version_text != nullptr && *version_text == "2.1.0") {
    version = Version::v2_1;
  } else {
    return refuse("Model intents schema version is unsupported.");
  }
  if (version == Version::v1_0) {
    if (auto keys = check_keys(root, {"schemaVersion", "intents"}, "root"); !keys) return keys;
  } else {
    if (auto keys = check_keys(root, {"schemaVersion", "providerOrder", "intents"}, "root");
        !keys) {
      return keys;
    }
    // This lookup and the one for "intents" below rely on check_keys having found the keys.
    if (auto order = check_provider_order(root["providerOrder"]); !order) return order;
  }
  const auto& intents = root["intents"];
  if (!intents.is_array()) return refuse("Model intents collection is invalid.");
  // Twelve intents pass and so does an empty list.
  if (intents.size() > 12) return refuse("Model intents reached their limit.");
  std::set<std::string> ids;
  for (const auto& intent : intents) {
    if (auto checked = check_intent(intent, version, ids); !checked) return checked;
  }
  return {};
}

}  // namespace

support::Result<void, std::string> validate_model_intents(std::string_view text) {
  // Comes before the parser, so an oversized text is never parsed. A text of exactly the limit
  // passes.
  if (text.size() > kModelIntentsMaxBytes) return refuse("Model intents exceed the storage limit.");
  // Of a repeated key the last value is the one checked. The depth limit leaves ample room: a
  // valid document nests six levels, from the root down to a binding's model.
  auto root =
      support::parse_json_strict(text, {.duplicate_keys = support::DuplicateKeys::keep_last,
                                        .max_depth = 128,
                                        .lone_surrogates = support::LoneSurrogates::replace});
  if (!root) return refuse("Model intents contain malformed JSON.");
  return check_document(*root);
}

// The store's limit is the same constant the validator tests, so the two cannot drift apart.
const DocumentStore kModelIntentsStore{.file_name = "model-intents.json",
                                       .max_bytes = kModelIntentsMaxBytes,
                                       .name = "Model intents",
                                       .lower_name = "model intents",
                                       .validate = &validate_model_intents};

}  // namespace tesselin::toolchain
