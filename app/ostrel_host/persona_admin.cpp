/*
 * Lists, reads, creates, changes and deletes personas by calling the Ostrel host, and turns
 * refusals and unusable answers into sentences for the caller. Requests with bad input are refused
 * before the host is called; the rest go through one helper that resolves the bound home first.
 * Answers are then checked for shape before their fields are used. Create and update share a path
 * that also remembers the persona's name locally. Deletion takes two calls: the preview yields a
 * digest, and the delete call sends a digest along so the host can refuse if things changed in
 * between.
 */
#include "ostrel_host/persona_admin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/persona_names.h"
#include "ostrel_host/host_calls.h"

namespace tesselin::ostrel_host {
namespace {

using nlohmann::json;

constexpr std::string_view kDeletionChangedSentence =
    "What this persona holds changed since the list was shown. Review the new list and confirm "
    "again.";
// Shown when the host refuses a persona change for a reason that the table below does not hold.
constexpr std::string_view kOtherRefusalSentence = "Ostrel refused the persona change.";
constexpr std::size_t kDigestLength = 64;

// Keyed by the reason the host gives. The size must match the entries: a twelfth entry without a
// new size does not compile, and a size too large leaves an empty pair that would match an empty
// reason and show an empty sentence. The limits on names, descriptions and keywords are only
// worded here; an 81-character name still goes to the host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRefusalSentences{{
    {"invalid_name", "A persona's name must be 1 to 80 characters, on one line."},
    {"invalid_prompt", "A persona's prompt cannot be empty."},
    {"invalid_description",
     "A persona's description must be 1 to 2,000 characters, or empty to remove it."},
    {"invalid_routing_keywords",
     "Routing keywords must be at most 200, each 1 to 80 characters, on one line."},
    {"invalid_persona_id",
     "A persona's id must be lowercase letters, digits and single hyphens, at most 80 "
     "characters."},
    {"persona_exists", "Ostrel already keeps a persona with this id. Choose another."},
    {"unknown_persona", "Ostrel no longer keeps this persona."},
    {"persona_changed",
     "This persona changed in Ostrel after it was opened. Reopen it and try again."},
    {"metadata_unreadable",
     "Ostrel cannot read this persona's details, so it changed none of them. Its prompt alone "
     "can still be saved."},
    {"persona_has_heirs", "Other personas inherit from this one, so Ostrel kept it."},
    {"backup_failed", "Ostrel could not take its backup, so nothing was deleted."},
}};

// The fields that count as a change. A new editable field must be added here and to the update
// keys: missing there, it gets the request refused; missing here, an update of that field alone is
// refused as changing nothing.
constexpr std::array<std::string_view, 4> kChangeKeys{"name", "prompt", "description",
                                                      "routingKeywords"};
constexpr std::array<std::string_view, 5> kCreateKeys{"persona", "name", "prompt", "description",
                                                      "routingKeywords"};
constexpr std::array<std::string_view, 6> kUpdateKeys{
    "persona", "expectedUpdatedAt", "name", "prompt", "description", "routingKeywords"};

PersonaOutcome fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The type is tested first because get_ref throws on a value that is not a string.
bool is_persona_id(const json& value) {
  return value.is_string() && ostrel_home::is_persona_key(value.get_ref<const std::string&>());
}

// The member, or nothing when the object lacks it.
const json* member(const json& object, std::string_view key) {
  // The result points into the object itself, so it must not outlive that object or be used after
  // the object is moved from.
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Takes what member() returns, so a null pointer means the key is absent, while a JSON null is a
// present value that passes only if null_allowed is set.
bool is_text_or_absent(const json* value, bool null_allowed) {
  return value == nullptr || value->is_string() || (null_allowed && value->is_null());
}

// An empty list passes, but an absent one does not; callers for whom the list is optional test for
// the null pointer themselves.
bool is_list_of_texts(const json* value) {
  return value != nullptr && value->is_array() &&
         std::ranges::all_of(*value, [](const json& item) { return item.is_string(); });
}

// An integer of zero or more; 1.0 and -1 are not.
bool is_count(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  // Unsigned values are accepted before any conversion: 9223372036854775808 would turn negative as
  // an int64_t and be wrongly refused.
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

bool has_counts(const json& object, std::string_view key,
                std::initializer_list<std::string_view> names) {
  const json* counts = member(object, key);
  return counts != nullptr && counts->is_object() &&
         std::ranges::all_of(
             names, [&](std::string_view name) { return is_count(member(*counts, name)); });
}

// One unknown key is enough to refuse the whole request, so a misspelt field is reported instead
// of being passed on. The object must be checked as such beforehand.
template <std::size_t N>
bool only_keys(const json& object, const std::array<std::string_view, N>& allowed) {
  return std::ranges::all_of(object.items(), [&](const auto& item) {
    return std::ranges::find(allowed, std::string_view(item.key())) != allowed.end();
  });
}

// Checks types, not lengths or emptiness, apart from the persona id. Description and keywords may
// be left out, but an explicit null for either is refused.
bool is_create_request(const json& request) {
  if (!request.is_object() || !only_keys(request, kCreateKeys)) return false;
  const json* persona = member(request, "persona");
  const json* name = member(request, "name");
  const json* prompt = member(request, "prompt");
  const json* keywords = member(request, "routingKeywords");
  return persona != nullptr && is_persona_id(*persona) && name != nullptr && name->is_string() &&
         prompt != nullptr && prompt->is_string() &&
         is_text_or_absent(member(request, "description"), false) &&
         (keywords == nullptr || is_list_of_texts(keywords));
}

// Needs a non-empty expectedUpdatedAt and at least one field to change, so a request with only
// persona and token is refused. The types of the changed fields are not tested: a null description
// goes on to the host as it is.
bool is_update_request(const json& request) {
  if (!request.is_object() || !only_keys(request, kUpdateKeys)) return false;
  const json* persona = member(request, "persona");
  const json* token = member(request, "expectedUpdatedAt");
  return persona != nullptr && is_persona_id(*persona) && token != nullptr && token->is_string() &&
         !token->get_ref<const std::string&>().empty() && has_persona_change(request);
}

// Exactly 64 hexadecimal digits, in either case; 63 digits or one 'g' fail.
bool is_digest(std::string_view digest) {
  return digest.size() == kDigestLength && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Everything the preview lists must be present and well typed, or the whole answer is rejected, so
// the user never confirms a deletion from a partial list. Empty lists and zero counts are valid.
bool is_deletion_preview(const json& answer) {
  if (!answer.is_object()) return false;
  const json* persona = member(answer, "persona");
  if (persona == nullptr || !is_persona_id(*persona)) return false;
  if (!is_list_of_texts(member(answer, "heirs"))) return false;
  if (!has_counts(answer, "kept", {"conversations", "memories", "runtime_sessions"})) return false;
  if (!has_counts(answer, "deleted",
                  {"descriptors", "identity_integrations", "extension_bindings"}))
    return false;
  const json* cleared = member(answer, "cleared");
  if (cleared == nullptr || !cleared->is_object()) return false;
  if (!is_list_of_texts(member(*cleared, "journey_defaults"))) return false;
  const json* sticky = member(*cleared, "sticky_default");
  if (sticky == nullptr || !sticky->is_boolean()) return false;
  const json* digest = member(answer, "digest");
  return digest != nullptr && digest->is_string() && !digest->get_ref<const std::string&>().empty();
}

// The reason persona_changed needs other words here: for an edit the user reopens the persona, for
// a deletion they look at a new list. All other errors, such as persona_has_heirs, get the common
// sentence.
std::string deletion_rejection_message(const OstrelHostError& error) {
  const auto* rejected = std::get_if<host_error::Rejected>(&error);
  if (rejected != nullptr && rejected->name == kPersonaRefusalName &&
      rejected->reason == "persona_changed") {
    return std::string(kDeletionChangedSentence);
  }
  return persona_rejection_message(error);
}

// One request for the bound home; a failure is already the command's sentence.
PersonaOutcome ask_host(PersonaAdminContext& context, std::string_view method, const json& params,
                        std::string (*reject)(const OstrelHostError&) = persona_rejection_message) {
  // The home is resolved anew for each request, and if that fails the host is not called.
  auto home = ostrel_home::resolve_bound_ostrel_home(context.app_data_root);
  if (!home) return std::unexpected(std::move(home.error().message));
  auto answer = call_ostrel_host(context.host, context.config, *home, method, params);
  if (!answer) return std::unexpected(reject(answer.error()));
  return std::move(*answer);
}

// A create or change the host applied but answered in another shape is reported as a
// failure all the same, and nothing is remembered of it.
PersonaOutcome changed_persona(PersonaAdminContext& context, std::string_view method,
                               const json& request) {
  auto answer = ask_host(context, method, json{{"request", request}});
  if (!answer) return answer;
  auto persona = check_persona_answer(std::move(*answer));
  if (!persona) return persona;
  // Must come after the shape check, since the name is stored under the answer's id, which is read
  // there without a test.
  remember_persona_name_from_answer(context.app_data_root, *persona);
  return persona;
}

}  // namespace

support::Result<json, std::string> persona_id_request(std::string_view persona) {
  if (!ostrel_home::is_persona_key(persona)) return fail(kPersonaMalformedSentence);
  return json{{"persona", persona}};
}

// Takes the answer by value and hands the same JSON back, so extra fields the host sent are kept.
// The pointers are used only before that return.
support::Result<json, std::string> check_persona_answer(json answer) {
  if (!answer.is_object()) return fail(kPersonaMissingSentence);
  const json* id = member(answer, "id");
  const json* prompt = member(answer, "prompt");
  const json* updated_at = member(answer, "updatedAt");
  if (id == nullptr || !is_persona_id(*id) || prompt == nullptr || !prompt->is_string() ||
      updated_at == nullptr || !updated_at->is_string()) {
    return fail(kPersonaMissingSentence);
  }
  return answer;
}

// Looks at presence only: a key set to null or to empty text counts as a change.
bool has_persona_change(const json& request) {
  return request.is_object() && std::ranges::any_of(kChangeKeys, [&](std::string_view key) {
           return request.contains(key);
         });
}

// Only the id is required; name and description may be absent or null, which persona_summary turns
// into null alike.
bool is_listed_persona(const json& entry) {
  if (!entry.is_object()) return false;
  const json* id = member(entry, "id");
  return id != nullptr && is_persona_id(*id) && is_text_or_absent(member(entry, "name"), true) &&
         is_text_or_absent(member(entry, "description"), true);
}

json persona_summary(const json& entry) {
  const auto value_or_null = [&](std::string_view key) {
    const json* value = member(entry, key);
    return value == nullptr ? json(nullptr) : *value;
  };
  return json{{"id", value_or_null("id")},
              {"name", value_or_null("name")},
              {"description", value_or_null("description")}};
}

// Two tests come before the table: the error must be a rejection, and it must carry the persona
// refusal name. Anything else, such as a failure to reach the host, gets the general host error
// text.
std::string persona_rejection_message(const OstrelHostError& error) {
  const auto* rejected = std::get_if<host_error::Rejected>(&error);
  if (rejected == nullptr || rejected->name != kPersonaRefusalName) {
    return ostrel_host_error_text(error);
  }
  for (const auto& [reason, sentence] : kRefusalSentences) {
    if (rejected->reason == reason) return std::string(sentence);
  }
  return std::string(kOtherRefusalSentence);
}

// Needs a persona that passed check_persona_answer, because at() and get_ref throw on a missing or
// non-text id. It reports no failure: an unresolved folder ends it quietly, and the result of
// storing the name is dropped.
void remember_persona_name_from_answer(const std::filesystem::path& app_data_root,
                                       const json& persona) {
  auto folder = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!folder) return;
  std::optional<std::string_view> name;
  if (const json* given = member(persona, "name"); given != nullptr && given->is_string()) {
    name = given->get_ref<const std::string&>();
  }
  // The names are a convenience for showing ids; the persona itself is saved in Ostrel.
  (void)ostrel_home::remember_persona_name(*folder, persona.at("id").get_ref<const std::string&>(),
                                           name);
}

PersonaOutcome list_personas(PersonaAdminContext& context) {
  auto answer = ask_host(context, "listPersonas", json::object());
  if (!answer) return answer;
  if (!answer->is_array()) return fail(kPersonaListMissingSentence);
  json summaries = json::array();
  for (const json& entry : *answer) {
    // The limit counts accepted entries, not those read, so malformed entries are skipped without
    // using up a place.
    if (summaries.size() == kPersonaListLimit) break;
    if (is_listed_persona(entry)) summaries.push_back(persona_summary(entry));
  }
  return summaries;
}

PersonaOutcome read_persona(PersonaAdminContext& context, std::string_view persona) {
  auto request = persona_id_request(persona);
  if (!request) return request;
  auto answer = ask_host(context, "readPersona", json{{"request", std::move(*request)}});
  if (!answer) return answer;
  return check_persona_answer(std::move(*answer));
}

PersonaOutcome create_persona(PersonaAdminContext& context, const json& request) {
  if (!is_create_request(request)) return fail(kPersonaMalformedSentence);
  return changed_persona(context, "createPersona", request);
}

PersonaOutcome update_persona(PersonaAdminContext& context, const json& request) {
  if (!is_update_request(request)) return fail(kPersonaMalformedSentence);
  return changed_persona(context, "updatePersona", request);
}

PersonaOutcome preview_persona_deletion(PersonaAdminContext& context, std::string_view persona) {
  auto request = persona_id_request(persona);
  if (!request) return request;
  auto answer = ask_host(context, "previewPersonaDeletion", json{{"request", std::move(*request)}});
  if (!answer) return answer;
  // Stays false when the folder cannot be resolved or no image check was supplied, so false does
  // not prove that there is no image.
  bool image = false;
  if (auto folder = ostrel_home::resolve_home_data_dir(context.app_data_root);
      folder && context.image_exists) {
    image = context.image_exists(*folder, persona);
  }
  // Has to come before the image flag is added, since writing a named member into an array or text
  // answer would throw.
  if (!is_deletion_preview(*answer)) return fail(kPersonaPreviewUnreadableSentence);
  (*answer)["image"] = image;
  return answer;
}

PersonaOutcome delete_persona(PersonaAdminContext& context, std::string_view persona,
                              std::string_view expected_digest) {
  // Both values are checked before the host is asked, so a malformed confirmation cannot start a
  // deletion.
  if (!is_digest(expected_digest) || !ostrel_home::is_persona_key(persona)) {
    return fail(kPersonaMalformedSentence);
  }
  const json params{{"request", {{"expectedDigest", expected_digest}, {"persona", persona}}}};
  auto answer = ask_host(context, "deletePersona", params, deletion_rejection_message);
  if (!answer) return answer;

  // From here on the deletion has succeeded, so an odd answer is not turned into an error.
  // {"backup": {"path": "p"}} gives "p"; {"backup": "p"} or no backup gives null.
  json backup = nullptr;
  if (answer->is_object()) {
    const json* taken = member(*answer, "backup");
    const json* path = taken != nullptr && taken->is_object() ? member(*taken, "path") : nullptr;
    if (path != nullptr && path->is_string()) backup = *path;
  }
  // The persona is gone from Ostrel whatever happens to its image here.
  json problem = nullptr;
  // A failure here goes into the problem text of a successful result, because an error would
  // suggest that the persona still exists. Without a remove_image callback nothing is removed and
  // problem stays null.
  if (auto folder = ostrel_home::resolve_home_data_dir(context.app_data_root); !folder) {
    problem = std::string(kPersonaImageKeptPrefix) + folder.error();
  } else if (context.remove_image) {
    if (auto removed = context.remove_image(*folder, persona); !removed) {
      problem = std::string(kPersonaImageKeptPrefix) + removed.error();
    }
  }
  return json{{"backup", std::move(backup)}, {"problem", std::move(problem)}};
}

}  // namespace tesselin::ostrel_host
