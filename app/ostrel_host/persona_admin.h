// The persona commands below the desktop lock: list, read, create, change, preview and delete.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_client.h"
#include "ostrel_host/ostrel_host_state.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

inline constexpr std::string_view kPersonaMalformedSentence = "Persona request is malformed.";
inline constexpr std::string_view kPersonaMissingSentence = "Ostrel answered without the persona.";
inline constexpr std::string_view kPersonaListMissingSentence =
    "Ostrel answered without its personas.";
inline constexpr std::string_view kPersonaPreviewUnreadableSentence =
    "Ostrel's list of what this persona holds could not be read.";
inline constexpr std::string_view kPersonaImageKeptPrefix =
    "Ostrel deleted the persona, but Tesselin kept its image: ";
inline constexpr std::string_view kPersonaRefusalName = "PersonaCallRejectedError";
// The list keeps at most this many of the host's entries.
inline constexpr std::size_t kPersonaListLimit = 512;

// What the persona commands need of the application around them. The desktop fills it in
// while it holds the desktop command lock and keeps the lock until the answer is ready.
struct PersonaAdminContext {
  OstrelHostState& host;
  const OstrelHostConfig& config;
  // The application data folder.
  std::filesystem::path app_data_root;
  // Whether this device keeps an image of the persona in the home data folder; an empty
  // function answers no.
  std::function<bool(const std::filesystem::path&, std::string_view)> image_exists;
  // Removes that image; a missing one is success. An empty function removes nothing.
  std::function<support::Result<void, std::string>(const std::filesystem::path&, std::string_view)>
      remove_image;
};

// The answer for the front end, or the sentence it shows.
using PersonaOutcome = support::Result<nlohmann::json, std::string>;

// Each command checks its arguments first: a malformed one answers
// kPersonaMalformedSentence with no home resolved and nothing sent. Then it resolves the
// bound home (its failure text is the answer), sends one request and shapes the answer.

// Summaries {id, name, description} of the host's personas, in its order, at most 512.
PersonaOutcome list_personas(PersonaAdminContext& context);
// The host's persona object, unchanged.
PersonaOutcome read_persona(PersonaAdminContext& context, std::string_view persona);
// `request` is forwarded whole; once the answer is a persona, its name is remembered.
PersonaOutcome create_persona(PersonaAdminContext& context, const nlohmann::json& request);
// `request` carries the persona's last read "updatedAt" as "expectedUpdatedAt", which the
// host compares; the values to change are forwarded as they came, null included.
PersonaOutcome update_persona(PersonaAdminContext& context, const nlohmann::json& request);
// The host's preview with "image" set to whether this device keeps an image of the persona.
PersonaOutcome preview_persona_deletion(PersonaAdminContext& context, std::string_view persona);
// Forwards the confirmed preview's digest in the case it came. Answers {backup, problem}:
// the host's backup path (or null), and why the persona's image stayed here (or null).
PersonaOutcome delete_persona(PersonaAdminContext& context, std::string_view persona,
                              std::string_view expected_digest);

// {"persona": id}, or kPersonaMalformedSentence for an id that is empty or holds anything
// but a-z, 0-9 and "-".
support::Result<nlohmann::json, std::string> persona_id_request(std::string_view persona);

// The answer unchanged when it is an object with a persona id as "id", a string "prompt"
// and a string "updatedAt"; kPersonaMissingSentence otherwise.
support::Result<nlohmann::json, std::string> check_persona_answer(nlohmann::json answer);

// True when the request holds "name", "prompt", "description" or "routingKeywords".
bool has_persona_change(const nlohmann::json& request);

// An object with a persona id as "id" and "name" and "description" each absent, null or a
// string.
bool is_listed_persona(const nlohmann::json& entry);
// {id, name, description} of a listed entry, an absent member as null.
nlohmann::json persona_summary(const nlohmann::json& entry);

// The sentence for a persona refusal of the host by its reason; every other failure as
// ostrel_host_error_text words it.
std::string persona_rejection_message(const OstrelHostError& error);

// Records the persona's name (or removes it when the answer has none) in the bound home's
// persona names. Best-effort: every failure is dropped.
void remember_persona_name_from_answer(const std::filesystem::path& app_data_root,
                                       const nlohmann::json& persona);

}  // namespace tesselin::ostrel_host
