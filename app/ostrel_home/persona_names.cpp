#include "ostrel_home/persona_names.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/poisonable_mutex.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kReadBound = 65'536;
constexpr std::size_t kNameMaxScalars = 80;

constexpr std::string_view kNotAPersonaId = "a persona name is kept only for a persona id.";
constexpr std::string_view kTooMany = "too many persona names are kept.";
constexpr std::string_view kOutgrown = "the persona names would outgrow their file.";

// A turn's worker remembers names without the desktop's command lock while a persona
// command may do so under it; both stage through the same temporary name, so without this
// one of two overlapping cycles would lose the other's entry or trip over its temporary file.
// Every change replaces the file whole, so a cycle unwound by a panic leaves nothing half
// done: the next one may go on.
platform::PoisonableMutex<> remember_lock;

bool is_control(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7F) return true;
  // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F; in valid UTF-8 0xC2 only ever leads.
  return byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

std::string not_made_by_us(const fs::path& path) {
  return path.string() + " is not a file Tesselin made.";
}

// The system's own words from a platform error about a file in the folder, without the path
// the platform layer puts in front of them.
std::string system_text(const support::Error& error, const fs::path& folder) {
  if (error.code == "file_missing" || error.code == "folder_missing") {
    return std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  if (error.code == "not_a_folder") {
    return std::make_error_code(std::errc::not_a_directory).message();
  }
  const std::string folder_prefix = (folder / "").string();
  if (error.context.starts_with(folder_prefix)) {
    const auto colon = error.context.find(": ", folder_prefix.size());
    if (colon != std::string::npos) return error.context.substr(colon + 2);
  }
  return error.context.empty() ? error.code : error.context;
}

}  // namespace

std::optional<std::string> normalize_persona_name(std::string_view text) {
  if (!support::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = support::trim_white_space(text);
  const std::size_t count = support::count_scalars(trimmed);
  if (count < 1 || count > kNameMaxScalars) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (is_control(trimmed, i)) return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_persona_key(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

PersonaNames read_persona_names(const fs::path& home_data_folder) {
  const fs::path path = home_data_folder / kPersonaNamesFileName;
  if (platform::inspect_entry(path) != platform::EntryKind::regular_file) return {};
  auto text = platform::read_file_bounded(path, kReadBound);
  if (!text) return {};
  support::JsonReadOptions options;
  options.duplicate_keys = support::DuplicateKeys::keep_last;
  auto document = support::parse_json_strict(*text, options);
  if (!document || !document->is_object()) return {};

  // nlohmann's object keeps its members in ascending byte order of their names.
  PersonaNames names;
  for (const auto& [id, value] : document->items()) {
    if (names.size() == kPersonaNamesLimit) break;
    if (!is_persona_key(id) || !value.is_string()) continue;
    if (auto name = normalize_persona_name(value.get_ref<const std::string&>())) {
      names.emplace_hint(names.end(), id, std::move(*name));
    }
  }
  return names;
}

std::string serialize_persona_names(const PersonaNames& names) {
  return support::write_json_pretty(nlohmann::json(names));
}

support::Result<void, std::string> remember_persona_name(const fs::path& home_data_folder,
                                                         std::string_view persona_id,
                                                         std::optional<std::string_view> name) {
  if (!is_persona_key(persona_id)) return refuse(kNotAPersonaId);
  const fs::path path = home_data_folder / kPersonaNamesFileName;

  auto one_cycle_at_a_time = remember_lock.lock_taking_over();

  const platform::EntryKind kind = platform::inspect_entry(path);
  if (kind == platform::EntryKind::folder || kind == platform::EntryKind::link) {
    return std::unexpected(not_made_by_us(path));
  }

  PersonaNames names = read_persona_names(home_data_folder);
  const std::string id(persona_id);
  std::optional<std::string> before;
  if (auto found = names.find(id); found != names.end()) before = found->second;

  std::optional<std::string> after = name ? normalize_persona_name(*name) : std::nullopt;
  if (after) {
    names.insert_or_assign(id, *after);
  } else {
    names.erase(id);
  }

  std::error_code ec;
  if (before == after && fs::exists(path, ec)) return {};
  if (names.size() > kPersonaNamesLimit) return refuse(kTooMany);

  // A file past the read bound would read back as no names at all; refusing this one change
  // keeps every name already kept.
  const std::string bytes = serialize_persona_names(names);
  if (bytes.size() > kReadBound) return refuse(kOutgrown);

  const std::string temporary_name = std::string(kPersonaNamesFileName) + "." +
                                     std::to_string(platform::current_process_id()) + ".tmp";
  const fs::path temporary_path = home_data_folder / temporary_name;
  platform::StagedWriteOptions options;
  options.temporary_name = temporary_name;
  auto written = platform::write_file_staged(path, bytes, options);
  if (!written) {
    const support::Error& error = written.error();
    const bool about_temporary = error.context == temporary_path.string();
    if (error.code == "file_is_link" || error.code == "file_is_folder" ||
        error.code == "file_not_regular") {
      // Something that is not our leftover file sits at the temporary name: the creation of a
      // new file there is what fails.
      if (about_temporary) {
        return std::unexpected(std::make_error_code(std::errc::file_exists).message());
      }
      return std::unexpected(not_made_by_us(path));
    }
    return std::unexpected(system_text(error, home_data_folder));
  }
  return {};
}

}  // namespace tesselin::ostrel_home
