// The persona names store: one small file per home mapping persona ids to display names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::ostrel_home {

inline constexpr std::string_view kPersonaNamesFileName = "persona-names.json";
inline constexpr std::size_t kPersonaNamesLimit = 512;

// Persona id -> display name, ordered by id in byte order.
using PersonaNames = std::map<std::string, std::string>;

// The text trimmed of Unicode white space when it then counts 1 to 80 scalar values and
// holds no C0 or C1 control character; nothing otherwise.
std::optional<std::string> normalize_persona_name(std::string_view text);

// Non-empty and made only of a-z, 0-9 and "-".
bool is_persona_key(std::string_view id);

// The names kept in the home data folder. Best-effort: every problem answers an empty map,
// and members that break the key or name rule are dropped one by one.
PersonaNames read_persona_names(const std::filesystem::path& home_data_folder);

// Sets the id's entry to the normalized name, or removes it when no name is given or the name
// fails the rule, and rewrites the file. An unchanged entry writes nothing while the file
// exists. Safe to call from several threads at once: the cycles are serialised.
support::Result<void, std::string> remember_persona_name(
    const std::filesystem::path& home_data_folder, std::string_view persona_id,
    std::optional<std::string_view> name);

// The file's layout: "{}" when empty, else one member per line indented by two spaces.
std::string serialize_persona_names(const PersonaNames& names);

}  // namespace tesselin::ostrel_home
