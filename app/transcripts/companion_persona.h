// The persona a companion context message names, read from the first line of its content
// ("=== ostrel context ... sign ◇ <persona> ..."), for every reader of Pi's session files.
#pragma once

#include <optional>
#include <string_view>

namespace tesselin::transcripts {

struct CompanionPersona {
  // The first word after "sign ◇ ", when it is a persona name (a-z, 0-9, "-").
  std::optional<std::string_view> name;
  // The line is a companion context that names no persona at all.
  bool none = false;
};

// The name views into `content`.
CompanionPersona companion_persona(std::string_view content);

}  // namespace tesselin::transcripts
