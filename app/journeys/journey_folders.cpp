/*
 * Chooses the folder an agent works in for a Journey. journey_folder_candidate makes the choice
 * without writing to disk, ensure_journey_folder carries it out, and resolve_journey_folder feeds
 * them the registry's path, asking for a refresh when the first choice is not a configured folder.
 * A refused configured folder is not a failure: its reason travels with the default folder and
 * ends up in the warning. Errors are left for an unknown profile folder, an id that cannot name a
 * folder, and a default folder that cannot be made.
 */
#include "journeys/journey_folders.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "journeys/journey_registry.h"
#include "journeys/journey_store_files.h"
#include "platform/files.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;

// Counted in bytes of UTF-8, not characters: 64 two-byte letters already fill it.
constexpr std::size_t kFolderNameMaxBytes = 128;

// Numbers are accepted in all three Unicode number categories, so a superscript two passes as well
// as a plain digit.
bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the "below 0x20"
    // test; the unsigned copy keeps such bytes out of the escapes.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// The path's names, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// True when `path` is `base` or lies below it, compared name by name.
bool is_within(const fs::path& path, const fs::path& base) {
  // Comparing whole names keeps /data/home2 from counting as inside /data/home, which a comparison
  // of text prefixes would allow. Links are not resolved here, so callers pass canonical paths
  // where they can.
  const auto names = components(path);
  const auto base_names = components(base);
  // Without the check for an empty base the loop would compare nothing and every path would count
  // as inside it.
  if (base_names.empty() || base_names.size() > names.size()) return false;
  for (std::size_t i = 0; i < base_names.size(); ++i) {
    if (names[i] != base_names[i]) return false;
  }
  return true;
}

// A limit folder may be missing from the disk and then has no canonical form; it is compared as it
// was given instead of being dropped.
fs::path canonical_or_itself(const fs::path& path) {
  auto canonical = canonicalize_without_verbatim_prefix(path);
  return canonical ? *canonical : path;
}

std::string warning_for(const fs::path& configured, std::string_view reason,
                        const fs::path& folder) {
  return "This Journey's folder " + configured.string() + " " + std::string(reason) +
         ", so the agent works in " + folder.string() + " for this turn.";
}

// One level of the default folder: a real folder is taken, a missing one made.
support::Result<void, std::string> ensure_default_level(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the entry itself, so a link to a folder shows as a link and is refused
  // below.
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && status.type() != fs::file_type::not_found) {
    if (status.type() == fs::file_type::directory) return {};
    return std::unexpected(path.string() + " is not a folder Tesselin can work in.");
  }
  // Reached when the entry is missing or its status could not be read. A link or file can still
  // turn up here after the look above, and it gets the same message.
  if (auto made = platform::ensure_private_folder(path); !made) {
    if (made.error().code == "file_is_link" || made.error().code == "not_a_folder") {
      return std::unexpected(path.string() + " is not a folder Tesselin can work in.");
    }
    return std::unexpected("Could not create " + path.string() + ": " +
                           file_error_text(made.error()));
  }
  return {};
}

}  // namespace

support::Result<void, std::string> check_journey_folder_name(std::string_view journey_id) {
  const auto refused = [&] {
    return std::unexpected("Journey id " + debug_quoted(journey_id) + " cannot name a folder.");
  };
  // The limit on size also means that the cast to int32_t below cannot overflow.
  if (journey_id.empty() || journey_id.size() > kFolderNameMaxBytes) return refused();
  // This rules out "." and "..", which the character check alone would let through. As a separator
  // is not an allowed character either, the id stays a single name.
  if (journey_id.front() == '.') return refused();
  const auto* bytes = reinterpret_cast<const uint8_t*>(journey_id.data());
  const auto length = static_cast<int32_t>(journey_id.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c = 0;
    // Moves at past one code point and sets c negative for ill-formed UTF-8, which the next line
    // refuses.
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return refused();
    if (c == '-' || c == '.' || c == '_') continue;
    if (!is_letter_or_digit(c)) return refused();
  }
  return {};
}

std::string strip_verbatim_prefix(std::string text) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix has to be tried first because it begins with the shorter one: otherwise
  // \\?\UNC\server\share would become UNC\server\share.
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

support::Result<fs::path, std::string> canonicalize_without_verbatim_prefix(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(error.message());
  return fs::path(strip_verbatim_prefix(canonical.string()));
}

support::Result<fs::path, std::string_view> check_chosen_journey_folder(
    const fs::path& path, const JourneyFolderLimits& limits) {
  // A relative path would be resolved against the process's current folder, so it is refused
  // before the disk is asked.
  if (!path.is_absolute()) return std::unexpected(kNotAbsolute);
  auto canonical = canonicalize_without_verbatim_prefix(path);
  // Any failure to resolve the path is reported this way, including one caused by access rights.
  if (!canonical) return std::unexpected(kDoesNotExist);
  if (!platform::is_folder_following_links(*canonical)) return std::unexpected(kNotAFolder);
  // Both sides are canonical where possible, so a link elsewhere that leads into the home is
  // caught too.
  if (is_within(*canonical, canonical_or_itself(limits.ostrel_home))) {
    return std::unexpected(kInsideOstrelHome);
  }
  for (const fs::path& reserved : limits.reserved) {
    if (!reserved.empty() && is_within(*canonical, canonical_or_itself(reserved))) {
      return std::unexpected(kInsideReservedFolder);
    }
  }
  return std::move(*canonical);
}

support::Result<JourneyFolderCandidate, std::string> journey_folder_candidate(
    std::string_view journey_id, const std::optional<fs::path>& configured,
    const JourneyFolderLimits& limits, const fs::path& profile_folder) {
  // Stands when nothing is configured. It is not shown as a warning, since the callers write one
  // only when a configured path is present.
  std::string_view reason = kNoFolder;
  if (configured) {
    auto checked = check_chosen_journey_folder(*configured, limits);
    if (checked) return JourneyFolderCandidate(ConfiguredJourneyFolder{std::move(*checked)});
    reason = checked.error();
  }
  if (auto named = check_journey_folder_name(journey_id); !named) {
    return std::unexpected(std::move(named).error());
  }
  fs::path folder = profile_folder / kDefaultJourneysFolderName / std::string(journey_id);
  return JourneyFolderCandidate(DefaultJourneyFolder{std::move(folder), configured, reason});
}

support::Result<ResolvedJourneyFolder, std::string> ensure_journey_folder(
    std::string_view journey_id, const std::optional<fs::path>& configured,
    const JourneyFolderLimits& limits, const fs::path& profile_folder) {
  auto candidate = journey_folder_candidate(journey_id, configured, limits, profile_folder);
  if (!candidate) return std::unexpected(std::move(candidate).error());
  if (auto* chosen = std::get_if<ConfiguredJourneyFolder>(&*candidate)) {
    return ResolvedJourneyFolder{std::move(chosen->folder), std::nullopt};
  }
  auto& fallback = std::get<DefaultJourneyFolder>(*candidate);
  ResolvedJourneyFolder resolved{fallback.folder, std::nullopt};
  if (fallback.configured) {
    resolved.warning = warning_for(*fallback.configured, fallback.reason, fallback.folder);
  }
  // The parent comes first, as each call makes a single level. For id j1 that is the Ostrel
  // Journeys folder, then j1 in it.
  for (const fs::path& level : {fallback.folder.parent_path(), fallback.folder}) {
    if (auto made = ensure_default_level(level); !made) {
      return std::unexpected(std::move(made).error());
    }
  }
  return resolved;
}

support::Result<ResolvedJourneyFolder, std::string> resolve_journey_folder(
    const JourneyFolderContext& context, std::string_view journey_id, bool create) {
  // The registry lookup needs the profile folder too, so without it even a Journey with a folder
  // of its own fails.
  if (!context.profile_folder) {
    return std::unexpected("Could not resolve your home folder: " + context.profile_folder.error());
  }
  const fs::path& profile = *context.profile_folder;
  const auto configured_folder = [&]() -> std::optional<fs::path> {
    auto found = lookup_journey_project_path(context.app_data_root, profile, journey_id);
    // A failed lookup is treated like a Journey with no folder configured, which leads to the
    // refresh and then to the default folder.
    if (!found) return std::nullopt;
    return std::move(*found);
  };
  std::optional<fs::path> configured = configured_folder();
  auto first = journey_folder_candidate(journey_id, configured, context.limits, profile);
  // An error counts here as well: an id that cannot name a folder is no obstacle once the
  // refreshed registry supplies a good one.
  if (!first || !std::holds_alternative<ConfiguredJourneyFolder>(*first)) {
    // The registry may predate a folder the user set in the companion meanwhile.
    if (context.refresh_registry && context.refresh_registry()) configured = configured_folder();
  }
  if (create) return ensure_journey_folder(journey_id, configured, context.limits, profile);
  // Worked out again because the refresh may have changed the configured path; the first candidate
  // only decided whether to ask.
  auto candidate = journey_folder_candidate(journey_id, configured, context.limits, profile);
  if (!candidate) return std::unexpected(std::move(candidate).error());
  if (auto* chosen = std::get_if<ConfiguredJourneyFolder>(&*candidate)) {
    return ResolvedJourneyFolder{std::move(chosen->folder), std::nullopt};
  }
  const auto& fallback = std::get<DefaultJourneyFolder>(*candidate);
  // Nothing is made on this path, so the default folder named here may not exist yet.
  ResolvedJourneyFolder resolved{fallback.folder, std::nullopt};
  if (fallback.configured) {
    resolved.warning = warning_for(*fallback.configured, fallback.reason, fallback.folder);
  }
  return resolved;
}

}  // namespace tesselin::journeys
