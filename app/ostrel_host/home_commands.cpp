/*
 * Carries out the commands that choose, adopt, create or copy an Ostrel home, and turns host
 * failures into sentences for the user. Adopting and creating first let the host do its step and
 * then go through switch_bound_home, which saves the binding as its very last action. A failure on
 * the way therefore leaves the earlier binding in place. Copying a WSL home only returns the new
 * path and binds nothing. All commands share one environment, which supplies the host, the app
 * data folder and the question whether work is in flight.
 */
#include "ostrel_host/home_commands.h"

#include <array>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/wsl_home_copy.h"
#include "ostrel_host/host_calls.h"
#include "platform/files.h"
#include "support/unicode.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;

// Makes the error half of a result without naming the value type, so functions returning a path,
// JSON, a bool or nothing can all use it.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Fills in the first "{path}" only; the 6 is the length of that marker. A text without it comes
// back unchanged, so callers need not know which sentences mention a path.
std::string replace_path(std::string_view pattern, std::string_view path) {
  std::string text(pattern);
  const auto at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

// Both views point at constant text that lives as long as the program, so pointers to rows can be
// handed around freely.
struct ReasonText {
  std::string_view reason;
  std::string_view text;
};

// The array size has to match the number of rows. A size too large would compile and leave rows
// with an empty reason and an empty text at the end.
constexpr std::array<ReasonText, 8> kAdoptionTexts{{
    {"no_database", "{path} holds no Ostrel database. Choose the folder that holds memory.db."},
    {"not_adoptable", "{path} is not an Ostrel home Tesselin can open. Choose another."},
    {"backup_failed",
     "Ostrel could not take and check a copy of this home, so nothing was changed. Make room "
     "on the disk and try again."},
    {"already_marked", "This home is already a Tesselin home. Choose it again to open it."},
    {"pending_changed",
     "This home changed since you looked at it, so nothing was done. Choose it again to see "
     "it as it is now."},
    {"nothing_pending",
     "This home changed since you looked at it, so nothing was done. Choose it again to see "
     "it as it is now."},
    {"inside_repository",
     "{path} is inside a code repository, such as an Ostrel installation. Choose the home "
     "folder itself."},
    {"invalid_home_path",
     "That folder can't be opened as an Ostrel home: it must exist and not be a link. Choose "
     "another."},
}};

// Creation has its own table because the same reason calls for other advice: "inside_repository"
// here asks for another folder, while adoption asks for the home folder itself.
constexpr std::array<ReasonText, 7> kCreationTexts{{
    {"home_exists", "{path} already exists. Choose another name or another folder."},
    {"seed_failed",
     "Ostrel could not fill in your new home, so nothing was created. Try again; if it fails "
     "again, reinstall Tesselin."},
    {"templates_unavailable",
     "Ostrel could not fill in your new home, so nothing was created. Try again; if it fails "
     "again, reinstall Tesselin."},
    {"reserved_location",
     "That folder belongs to the terminal Ostrel's homes. Choose another folder."},
    {"inside_repository",
     "{path} is inside a code repository, such as an Ostrel installation. Choose another "
     "folder."},
    {"invalid_home_path",
     "That folder can't hold an Ostrel home: it must exist and not be a link. Choose another "
     "folder."},
    {"invalid_user_name", kUserNameSentence},
}};

// Only a Rejected error carries a reason to look up. Other kinds of error, and reasons without a
// row, give null, and the callers then fall back to the general host error text.
template <std::size_t N>
const ReasonText* find_reason(const std::array<ReasonText, N>& table,
                              const OstrelHostError& error) {
  const auto* rejected = std::get_if<host_error::Rejected>(&error);
  if (rejected == nullptr) return nullptr;
  for (const auto& row : table) {
    if (row.reason == rejected->reason) return &row;
  }
  return nullptr;
}

// A home bound while it works in another would cut that work off.
bool busy_for_change(HomeCommandEnvironment& environment) {
  // With no home bound there is nothing to cut off, so the question about work is not even asked.
  // Unlike switch_bound_home this compares no home ids: any bound home with work in flight counts
  // as busy.
  return ostrel_home::current_bound_home_id(environment.app_data_root).has_value() &&
         environment.work_in_flight();
}

// The answer of a switch that followed a host step that already changed the home: the
// user must learn that the home exists, or they would make or adopt it again.
HomeSwitch after_host_step(HomeSwitch switched, std::string_view done) {
  // Success passes through untouched. A failure is set between the two halves, as in "Ostrel
  // adopted D:/ana, but Tesselin could not open it: ... Choose it again to open it."
  if (switched) return switched;
  return refuse(std::string(done) + " " + switched.error() + " Choose it again to open it.");
}

// Creates the one folder level "Ostrel Homes" when nothing of that name is there yet; an
// existing entry is used as it is, and the host judges it. Answers whether it made it.
support::Result<bool, std::string> ensure_copies_folder(const fs::path& folder) {
  // The lookup does not follow links, so even a link that leads nowhere counts as an existing
  // entry. If the lookup fails for whatever reason, creation is tried and its own error is the one
  // reported.
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (!ec) return false;
  if (auto created = platform::create_folder(folder); !created) {
    // Something else made the folder between the lookup and this call. It is used like one that
    // was there before, and answering false keeps the caller from removing it later.
    if (created.error().code == "file_exists") return false;
    return refuse("Could not create " + folder.string() + ": " + created.error().context);
  }
  return true;
}

// A creation that failed leaves the profile folder as it found it: the folder it made
// goes again, unless something has been put into it meanwhile.
void remove_if_made_and_empty(const fs::path& folder, bool made) {
  if (!made) return;
  // fs::remove deletes a folder only when it is empty, which is what protects anything put there
  // meanwhile. The error is dropped so that the caller's own refusal reaches the user.
  std::error_code ec;
  (void)fs::remove(folder, ec);
}

// Bytes that are not valid UTF-8 are replaced, so the text is fit for messages but may then differ
// from the real path.
std::string path_text(const fs::path& path) { return support::to_valid_utf8_lossy(path.string()); }

}  // namespace

// Accepts lower-case letters and digits in pieces joined by single hyphens, at most 80 bytes in
// all. piece_empty is true at the start and after each hyphen, so "ana-2" passes while "-ana",
// "ana--2" and "ana-" fail.
bool is_ostrel_user_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  bool piece_empty = true;
  for (char c : name) {
    if (c == '-') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

support::Result<fs::path, std::string> plan_new_home_path(const fs::path& profile_folder,
                                                          std::optional<std::string_view> folder,
                                                          std::string_view user_name) {
  // Checked before any path is built. An accepted name has no dots, slashes or drive letters, so
  // it adds exactly one level below the base folder.
  if (!is_ostrel_user_name(user_name)) return refuse(std::string(kUserNameSentence));
  fs::path base;
  if (!folder) {
    base = profile_folder / ostrel_home::kCopiesFolderName;
  } else if (fs::path(*folder).is_absolute()) {
    base = fs::path(*folder);
  } else {
    // A relative folder would depend on the process's current directory, so it is refused rather
    // than resolved.
    return refuse(std::string(kChooseHomeFolderSentence));
  }
  return base / fs::path(user_name);
}

support::Result<void, std::string> check_development_home(bool development_channel,
                                                          std::string_view path) {
  if (!development_channel) return {};
  // Whole path components are compared, at any depth and without regard to ASCII case. A folder
  // whose name merely begins with the same letters is not affected.
  for (const auto& component : fs::path(path)) {
    if (support::to_ascii_lower(component.string()) == ".calvenwoods") {
      return refuse(
          "This build of Tesselin is for development and does not open homes in "
          ".calvenwoods. Use a copy elsewhere.");
    }
  }
  return {};
}

std::string adoption_error_text(const OstrelHostError& error, std::string_view home_path) {
  if (const auto* row = find_reason(kAdoptionTexts, error))
    return replace_path(row->text, home_path);
  return ostrel_host_error_text(error);
}

std::string home_creation_error_text(const OstrelHostError& error, const fs::path& new_home) {
  const auto* row = find_reason(kCreationTexts, error);
  if (row == nullptr) return ostrel_host_error_text(error);
  // The new home does not exist yet, so the sentence names the folder that was to hold it: for
  // D:/code/ana that is D:/code. A root is its own parent, and then the path itself is used.
  if (row->reason == "inside_repository") {
    const fs::path holder = new_home.has_parent_path() && new_home.parent_path() != new_home
                                ? new_home.parent_path()
                                : new_home;
    return replace_path(row->text, path_text(holder));
  }
  return replace_path(row->text, path_text(new_home));
}

HomeSwitch switch_bound_home(HomeCommandEnvironment& environment, std::string_view home_path) {
  // The marker is read first because both the busy check and the host call need the home it
  // describes. A folder without a readable marker stops here.
  auto home = ostrel_home::read_home_marker(home_path);
  if (!home) return refuse(std::move(home).error());
  // Opening the home that is already bound is allowed while it works, since nothing is cut off.
  // Only a different home id together with work in flight is refused.
  if (auto bound = ostrel_home::current_bound_home_id(environment.app_data_root);
      bound && *bound != home->home_id && environment.work_in_flight()) {
    return refuse(std::string(kHomeBusySentence));
  }
  auto migration = call_ostrel_host(environment.host, environment.config, *home,
                                    "inspectMigrationState", nlohmann::json::object());
  if (!migration) return refuse(ostrel_host_error_text(migration.error()));
  // An answer without a string state becomes "unknown", which fails the next check. An unclear
  // answer therefore blocks the switch instead of letting it through.
  const auto state =
      migration->is_object() && migration->contains("state") && (*migration)["state"].is_string()
          ? (*migration)["state"].get<std::string>()
          : std::string("unknown");
  if (state != "current") {
    return refuse("This Ostrel home reads as " + state +
                  ", not current. Tesselin does not migrate a home yet.");
  }
  // Saved only once every check has passed, so the stored binding names a home whose state was
  // just reported as current.
  if (auto saved = ostrel_home::save_home_binding(environment.app_data_root, *home); !saved) {
    return refuse(std::move(saved).error());
  }
  return {};
}

// No host step comes before this, so errors are passed on as they are, without the note that a
// home was already changed.
HomeSwitch bind_ostrel_home(HomeCommandEnvironment& environment, std::string_view home_path) {
  return switch_bound_home(environment, home_path);
}

support::Result<nlohmann::json, std::string> inspect_home_for_adoption(
    HomeCommandEnvironment& environment, std::string_view home_path) {
  // Comes before the host call, so a development build does not start looking into a home it may
  // not open.
  if (auto allowed = check_development_home(environment.development_channel, home_path); !allowed) {
    return refuse(std::move(allowed).error());
  }
  auto inspection = inspect_home_via_host(environment.host, environment.config, home_path);
  if (!inspection) return refuse(adoption_error_text(inspection.error(), home_path));
  return std::move(*inspection);
}

HomeSwitch adopt_ostrel_home(HomeCommandEnvironment& environment, std::string_view home_path,
                             const std::vector<std::string>& expected_pending) {
  if (auto allowed = check_development_home(environment.development_channel, home_path); !allowed) {
    return refuse(std::move(allowed).error());
  }
  // Must be asked before the host adopts, because that step changes the home. switch_bound_home
  // asks again afterwards, since work may have begun in between.
  if (busy_for_change(environment)) return refuse(std::string(kHomeBusySentence));
  // The pending list the user was shown goes along with the path. If the host answers
  // "pending_changed", the user is told to look at the home again.
  auto adopted =
      adopt_home_via_host(environment.host, environment.config, home_path, expected_pending);
  if (!adopted) return refuse(adoption_error_text(adopted.error(), home_path));
  return after_host_step(
      switch_bound_home(environment, home_path),
      "Ostrel adopted " + std::string(home_path) + ", but Tesselin could not open it:");
}

HomeSwitch create_ostrel_home(HomeCommandEnvironment& environment, std::string_view user_name,
                              std::optional<std::string_view> folder) {
  auto profile = environment.profile_folder();
  if (!profile) return refuse(std::move(profile).error());
  // Planned before anything is created, so a bad name or a relative folder leaves the disk
  // untouched.
  auto planned = plan_new_home_path(*profile, folder, user_name);
  if (!planned) return refuse(std::move(planned).error());
  const fs::path copies = *profile / ostrel_home::kCopiesFolderName;
  bool made_copies = false;
  // Only the default folder is made here. A folder the user chose is passed on as it is, and the
  // host decides whether it will do.
  if (!folder) {
    auto made = ensure_copies_folder(copies);
    if (!made) return refuse(std::move(made).error());
    made_copies = *made;
  }
  // The copies folder may have been made just above, so this refusal has to undo that first, as
  // does the failed creation below.
  if (busy_for_change(environment)) {
    remove_if_made_and_empty(copies, made_copies);
    return refuse(std::string(kHomeBusySentence));
  }
  auto created =
      create_marked_home_via_host(environment.host, environment.config, *planned, user_name);
  if (!created) {
    remove_if_made_and_empty(copies, made_copies);
    return refuse(home_creation_error_text(created.error(), *planned));
  }
  const std::string new_home = path_text(*planned);
  // The home exists from here on, so the copies folder is kept even if opening fails, and the
  // message gives the path where the home can be found.
  return after_host_step(
      switch_bound_home(environment, new_home),
      "Ostrel created your new home at " + new_home + ", but Tesselin could not open it:");
}

support::Result<std::string, std::string> copy_wsl_home_to_windows(
    HomeCommandEnvironment& environment, std::string_view home_path) {
  // A path of another form and an environment without a WSL share root get the same sentence, as
  // neither leaves anything to copy from.
  const auto parsed = ostrel_home::parse_wsl_home_path(home_path);
  if (!parsed || !environment.wsl_share_root)
    return refuse(std::string(ostrel_home::kNotAWslHomeSentence));
  if (busy_for_change(environment)) return refuse(std::string(kHomeBusySentence));
  auto profile = environment.profile_folder();
  if (!profile) return refuse(std::move(profile).error());
  const fs::path copies = *profile / ostrel_home::kCopiesFolderName;
  if (auto made = ensure_copies_folder(copies); !made) return refuse(std::move(made).error());
  // The share's root itself is no home; naming it after the distribution would copy a
  // whole system.
  if (parsed->components.empty()) {
    return refuse(std::string(home_path) + " names no home folder to copy.");
  }
  const fs::path source = ostrel_home::wsl_share_path(*environment.wsl_share_root, *parsed);
  // The destination is picked inside the copies folder from the parsed source path. If no name is
  // free, the copy is refused before any file is read.
  const auto destination = ostrel_home::pick_wsl_copy_destination(copies, *parsed);
  if (!destination) return refuse(ostrel_home::copies_already_taken_text(copies));
  if (auto copied = ostrel_home::copy_wsl_home(source, *destination); !copied) {
    return refuse(std::move(copied).error());
  }
  // The copy is not bound here. The caller gets its path and can pass it to the inspecting and
  // adopting steps.
  return path_text(*destination);
}

}  // namespace tesselin::ostrel_host
