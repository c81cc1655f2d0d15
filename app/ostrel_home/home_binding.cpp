/*
 * Finds the one home folder the application is bound to, saves a new choice of it, and derives
 * that home's data folder. A lookup goes from the binding file to the path it names and then to
 * the marker inside that folder, so the home's id comes from the marker and never from the
 * binding. Failures travel up as finished sentences for the user; resolve_bound_ostrel_home adds
 * the kind that tells an absent binding from a broken one. The data folder is made only after the
 * whole lookup has succeeded, because its name is the marker's id.
 */
#include "ostrel_home/home_binding.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::ostrel_home {

namespace fs = std::filesystem;

namespace {

// The fixed sentences of read_home_binding, in the order of its checks; kNotSafe also stands for a
// file above kHomeBindingMaxBytes.
constexpr std::string_view kNotSafe = "The 0.3 home binding is not a safe regular file.";
constexpr std::string_view kNotJson = "The 0.3 home binding is not JSON.";
constexpr std::string_view kNotObject = "The 0.3 home binding is not an object.";
constexpr std::string_view kUnsupportedShape = "The 0.3 home binding has an unsupported shape.";
constexpr std::string_view kNamesNoHome = "The 0.3 home binding names no home.";

std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// The system's own words from a platform error, without the path it puts in front.
std::string system_text(const support::Error& error, const fs::path& path) {
  // The callers already say which item failed, so for "/a/homes" a context of "/a/homes:
  // Permission denied" is cut down to "Permission denied".
  const std::string prefix = path.string() + ": ";
  if (error.context.starts_with(prefix)) return error.context.substr(prefix.size());
  // The words come from the matching errno value, so the user reads a system message and not one
  // of the platform layer's codes.
  if (error.code == "file_missing" || error.code == "folder_missing") {
    return std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  if (error.code == "not_a_folder") {
    return std::make_error_code(std::errc::not_a_directory).message();
  }
  if (error.code == "file_is_link") return "it is a symbolic link";
  // The bare code is the last resort, for an error that carries no context.
  return error.context.empty() ? error.code : error.context;
}

// The platform layer's inspection answers only a kind; for its rare failures the words
// come from asking again.
std::string inspection_failure_text(const fs::path& path) {
  std::error_code ec;
  // Only the error code is wanted, and the link itself is looked at, not its target. If this
  // second look succeeds, the first failure left no words behind and the fixed text stands in.
  static_cast<void>(fs::symlink_status(path, ec));
  return ec ? ec.message() : std::string("the entry changed while it was inspected");
}

// The components that name something: a trailing "/" adds an empty one, which names
// nothing and is dropped.
std::vector<fs::path> named_components(const fs::path& path) {
  // Path iteration already folds doubled separators: "/a//h/" yields "/", "a", "h" and an empty
  // last part, so only that one needs dropping. A "." is kept, which makes a comparison with a
  // canonical path fail.
  std::vector<fs::path> out;
  for (const auto& component : path) {
    if (!component.empty()) out.push_back(component);
  }
  return out;
}

// The decimal id of this process, for a staging name no other running process uses.
std::optional<std::string> process_id_text() {
  std::error_code ec;
  // The link's target is the id as text, such as "4242". Where it cannot be read, the answer is
  // nothing and the caller does without.
  fs::path self = fs::read_symlink("/proc/self", ec);
  if (ec || self.empty()) return std::nullopt;
  std::string text = self.filename().string();
  // The text becomes part of a file name, so anything but digits counts as no id.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return text;
}

// One of the field checks handed to support::required. The type test must come first, since
// get_ref throws on a value of another type. The comparison is exact: the number 0.3 and the text
// "0.3 " both fail.
support::Result<std::string> read_marker_line(const nlohmann::json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>() != kHomeMarkerLine) {
    return support::fail("json_bad_value");
  }
  return value.get<std::string>();
}

// The id is checked on reading because resolve_home_data_dir later uses it as a folder name.
support::Result<std::string> read_marker_home_id(const nlohmann::json& value) {
  if (!value.is_string() || !is_valid_home_id(value.get_ref<const std::string&>())) {
    return support::fail("json_bad_value");
  }
  return value.get<std::string>();
}

// The text is not parsed as a date, so a createdAt of "x" passes.
support::Result<std::string> read_non_empty_text(const nlohmann::json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return support::fail("json_bad_value");
  }
  return value.get<std::string>();
}

// A version of the wrong type gives json_bad_value, just like a wrong version text, so
// read_home_binding reports the number 2 as an unsupported shape.
support::Result<std::string> read_schema_version(const nlohmann::json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>() != kHomeBindingSchemaVersion) {
    return support::fail("json_bad_value");
  }
  return value.get<std::string>();
}

// One level of the per-home data folder: a real folder, made when missing.
support::Result<void, std::string> ensure_data_level(const fs::path& path) {
  const std::string not_ours = path.string() + " is not a folder Tesselin made.";
  // A real folder already in place ends the work here, so later calls make nothing.
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::folder:
      return {};
    case platform::EntryKind::regular_file:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return std::unexpected(not_ours);
    case platform::EntryKind::error:
      return std::unexpected("Could not inspect " + path.string() + ": " +
                             inspection_failure_text(path));
    case platform::EntryKind::missing:
      break;
  }
  // Another call may make the level between the look above and this; a real folder it
  // made is as good as ours, and anything else in its place is refused.
  if (auto made = platform::ensure_private_folder(path); !made) {
    // Both codes mean that something else took this place only when the context is this very path.
    // If they concern another path, such as a parent, the failure is told as a failed creation.
    const std::string& code = made.error().code;
    if ((code == "file_is_link" || code == "not_a_folder") &&
        made.error().context == path.string()) {
      return std::unexpected(not_ours);
    }
    return std::unexpected("Could not create " + path.string() + ": " +
                           system_text(made.error(), path));
  }
  return {};
}

}  // namespace

bool is_valid_home_id(std::string_view id) {
  // Testing the size first also keeps front() below from being called on an empty view.
  if (id.size() < 8 || id.size() > 64) return false;
  // Unlike std::isalnum, these ranges do not depend on the locale, and the bytes of a UTF-8 letter
  // such as "é" fall outside them.
  auto alphanumeric = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return alphanumeric(id.front()) &&
         std::ranges::all_of(id, [&](char c) { return alphanumeric(c) || c == '-'; });
}

std::optional<HomeMarker> parse_home_marker(const nlohmann::json& value) {
  HomeMarker marker;
  // The line is read only to be checked; it has a single accepted value, so the result does not
  // carry it.
  std::string line;
  if (auto read = support::read_record(
          value, support::UnknownKeys::refuse, support::required("line", line, read_marker_line),
          support::required("homeId", marker.home_id, read_marker_home_id),
          support::required("createdAt", marker.created_at, read_non_empty_text));
      !read) {
    return std::nullopt;
  }
  return marker;
}

// Works in four steps: absolute path, kind of entry, real path, marker. `shown` keeps the text as
// given, so each sentence quotes the user's own spelling.
support::Result<BoundOstrelHome, std::string> read_home_marker(std::string_view home_path) {
  const std::string shown(home_path);
  const fs::path given(shown);
  if (!given.is_absolute()) return std::unexpected("The home path " + shown + " must be absolute.");

  switch (platform::inspect_entry(given)) {
    case platform::EntryKind::folder:
      break;
    case platform::EntryKind::missing:
    // An entry that cannot be inspected is reported in the same words as a missing one.
    case platform::EntryKind::error:
      return std::unexpected(shown + " is not a marked 0.3 home: it does not exist.");
    default:
      return std::unexpected(shown +
                             " is not a marked 0.3 home: it is a symlink or not a directory.");
  }

  auto canonical = platform::canonical_path(given);
  if (!canonical) {
    return std::unexpected("Could not resolve " + shown + ": " +
                           system_text(canonical.error(), given));
  }
  // The text comparison settles the plain case, and the components are compared only when the
  // spelling differs. For the real folder "/p/real", "/p//real/" has the same parts and passes,
  // while "/p/./real" keeps its "." and is refused.
  if (canonical->native() != given.native() &&
      named_components(*canonical) != named_components(given)) {
    return std::unexpected(shown + ": passes through a symlink; name the home by its real path.");
  }

  // The marker's cause is never shown: a damaged marker and a missing one read the same.
  const std::string unmarked = shown + " is not a marked 0.3 home.";
  const fs::path marker_path = given / kHomeMarkerFolderName / kHomeMarkerFileName;
  auto bytes = platform::read_file_bounded(marker_path, kHomeMarkerMaxBytes);
  if (!bytes) return std::unexpected(unmarked);
  // The host runtime writes the marker from Node, which may leave a lone surrogate escape.
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto document = support::parse_json_strict(*bytes, options);
  if (!document) return std::unexpected(unmarked);
  auto marker = parse_home_marker(*document);
  if (!marker) return std::unexpected(unmarked);

  return BoundOstrelHome{.home_path = std::move(*canonical),
                         .home_id = std::move(marker->home_id),
                         .created_at = std::move(marker->created_at),
                         .db_path = given / "memory.db"};
}

support::Result<std::optional<BoundOstrelHome>, std::string> read_home_binding(
    const fs::path& app_data_root) {
  const fs::path path = app_data_root / kHomeBindingFileName;
  auto bytes = platform::read_file_bounded(path, kHomeBindingMaxBytes);
  if (!bytes) {
    const support::Error& error = bytes.error();
    // Only an absent file means unbound. Any other failure has to stay an error, or a damaged
    // binding would look like no choice at all.
    if (error.code == "file_missing") return std::optional<BoundOstrelHome>();
    if (error.code == "file_is_link" || error.code == "file_is_folder" ||
        error.code == "file_not_regular" || error.code == "file_too_large") {
      return refuse(kNotSafe);
    }
    // The remaining codes are sorted by a second look: an entry that cannot even be inspected is
    // told as such, the rest as a failed read.
    if (platform::inspect_entry(path) == platform::EntryKind::error) {
      return std::unexpected("Could not inspect the 0.3 home binding: " +
                             inspection_failure_text(path));
    }
    return std::unexpected("Could not read the 0.3 home binding: " + system_text(error, path));
  }

  auto document = support::parse_json_strict(*bytes);
  if (!document) return refuse(kNotJson);
  // Tested ahead of the record reader so that an array or a bare text gets its own sentence and
  // not the one about the shape.
  if (!document->is_object()) return refuse(kNotObject);

  std::string schema_version;
  std::string home_path;
  // The version is listed before the path: a document with version "1.0.0" and a numeric homePath
  // is refused for its shape, not for naming no home. `schema_version` only receives the checked
  // text and is not used afterwards.
  if (auto read = support::read_record(
          *document, support::UnknownKeys::refuse,
          support::required("schemaVersion", schema_version, read_schema_version),
          support::required("homePath", home_path));
      !read) {
    // Every miss of the key set or the version is a shape the binding does not have; only a
    // homePath of another type says the binding names no home.
    const bool home_path_type =
        read.error().code == "json_wrong_type" && read.error().context == "homePath";
    return refuse(home_path_type ? kNamesNoHome : kUnsupportedShape);
  }

  // A well-formed binding is still a failure when its home is not: the marker's sentence goes up
  // unchanged.
  auto home = read_home_marker(home_path);
  if (!home) return std::unexpected(std::move(home.error()));
  return std::optional<BoundOstrelHome>(std::move(*home));
}

// Of `home` only home_path is stored. The id, the creation text and the database path are worked
// out again by the next read, so the file holds no copy that could go stale.
support::Result<void, std::string> save_home_binding(const fs::path& app_data_root,
                                                     const BoundOstrelHome& home) {
  const std::string prefix = "Could not save the 0.3 home binding: ";
  const std::string home_text = home.home_path.string();
  // The writer would put U+FFFD for such bytes and bind some other, absent folder.
  if (!support::is_valid_utf8(home_text)) {
    return std::unexpected(prefix + "the home path " + support::to_valid_utf8_lossy(home_text) +
                           " is not valid Unicode text.");
  }
  nlohmann::json document = nlohmann::json::object();
  // nlohmann::json keeps object keys sorted, so homePath comes before schemaVersion whatever the
  // order of these two assignments.
  document["homePath"] = home_text;
  document["schemaVersion"] = kHomeBindingSchemaVersion;

  const fs::path target = app_data_root / kHomeBindingFileName;
  platform::StagedWriteOptions options;
  // Without our process id the writer picks a unique name of its own.
  if (auto pid = process_id_text()) {
    // For process 4242 this is "runtime-home.v2.json.4242.staging", the same name for every save
    // of that process.
    options.temporary_name = std::string(kHomeBindingFileName) + "." + *pid + ".staging";
  }
  if (auto written =
          platform::write_file_staged(target, support::write_json_pretty(document), options);
      !written) {
    // The first three codes use the context as the path of the entry in the way and add what it
    // is.
    const support::Error& error = written.error();
    std::string cause;
    if (error.code == "file_is_link") {
      cause = error.context + " is a symbolic link";
    } else if (error.code == "file_is_folder") {
      cause = error.context + " is a folder";
    } else if (error.code == "file_not_regular") {
      cause = error.context + " is not a regular file";
    } else if (error.code == "folder_missing") {
      // The context serves as its own path here. No text starts with itself plus ": ", so
      // system_text goes on to its code check and gives the words for a missing item.
      cause = error.context + ": " + system_text(error, error.context);
    } else {
      // The system's words alone: the files concerned are ours, beside the binding.
      const std::string folder_prefix = (app_data_root / "").string();
      // Joining with an empty name leaves a trailing separator, as in "/d/app/". The search starts
      // behind those 7 characters, so a ": " inside the folder's own name is not mistaken for the
      // end of the path: "/d/app/x: No space left" gives "No space left".
      const auto colon = error.context.find(": ", folder_prefix.size());
      cause = error.context.starts_with(folder_prefix) && colon != std::string::npos
                  ? error.context.substr(colon + 2)
                  : (error.context.empty() ? error.code : error.context);
    }
    return std::unexpected(prefix + cause);
  }
  return {};
}

std::optional<std::string> current_bound_home_id(const fs::path& app_data_root) {
  auto home = read_home_binding(app_data_root);
  // The result must be known to hold a value before its optional may be looked at, so the order of
  // the two tests matters.
  if (!home || !*home) return std::nullopt;
  return std::move((*home)->home_id);
}

// Folds the three outcomes of read_home_binding into a home or a failure with its kind, so the
// caller has no empty optional left to test.
support::Result<BoundOstrelHome, BoundHomeError> resolve_bound_ostrel_home(
    const fs::path& app_data_root) {
  auto home = read_home_binding(app_data_root);
  if (!home) {
    return std::unexpected(BoundHomeError{BoundHomeFailure::invalid, std::move(home.error())});
  }
  if (!*home) {
    return std::unexpected(
        BoundHomeError{BoundHomeFailure::unbound, std::string(kUnboundSentence)});
  }
  return std::move(**home);
}

// The home is resolved before the disk is touched, so an unbound or broken state creates no
// folder.
support::Result<fs::path, std::string> resolve_home_data_dir(const fs::path& app_data_root) {
  auto home = resolve_bound_ostrel_home(app_data_root);
  if (!home) return std::unexpected(std::move(home.error().message));
  const fs::path homes = app_data_root / kHomeDataFolderName;
  // The outer level is settled before the inner one: a link standing at "homes" is refused before
  // anything could be made behind it.
  if (auto level = ensure_data_level(homes); !level) return std::unexpected(level.error());
  // The id's rule (letters, digits, "-") makes it one plain folder name.
  const fs::path folder = homes / home->home_id;
  if (auto level = ensure_data_level(folder); !level) return std::unexpected(level.error());
  return folder;
}

}  // namespace tesselin::ostrel_home
