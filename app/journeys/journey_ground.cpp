/*
 * Decides where a new Journey's folder goes, makes it ahead of registration, and afterwards either
 * fills it with starting files or takes it away again. Preview and prepare share ground_target, so
 * both judge the same folder by the same checks. Prepare notes the folders it made in an in-memory
 * list guarded by one mutex, and settle takes that entry out again. Settling as "registered"
 * therefore needs an earlier prepare for the same folder in the same run, while "refused" works
 * without one.
 */
#include "journeys/journey_ground.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "journeys/journey_deletion.h"
#include "journeys/new_journey_folder_plan.h"
#include "platform/files.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first part of every template path is one of these names. Settle makes no other subfolders,
// so a template placed in a new folder needs its name added here.
constexpr std::array<std::string_view, 3> kTopFolders = {"project", "process", "product"};

// What a later settle needs to know about one prepared folder. folders_created runs from the
// outside in and holds at most the parent and the folder itself, and only those that prepare made.
struct PreparedGround {
  fs::path folder;
  std::vector<fs::path> folders_created;
  // The new Journey's id: the companion names a Journey after the slug it is made with.
  std::string journey_id;
};

// Must be held for every use of prepared_grounds(), which prepare and settle both change. A static
// inside a function is built on first use, and C++ makes that step thread-safe.
std::mutex& prepared_lock() {
  static std::mutex lock;
  return lock;
}

// Kept in memory only: a restart forgets what was prepared, and a settle then lays nothing.
std::vector<PreparedGround>& prepared_grounds() {
  static std::vector<PreparedGround> grounds;
  return grounds;
}

// Text for messages and JSON only. Bytes that are not UTF-8 are replaced, because the JSON library
// throws by default when it writes invalid UTF-8, so the result may not lead back to the same
// file.
std::string path_text(const fs::path& path) { return support::to_valid_utf8_lossy(path.string()); }

// Compares the parts of the paths without touching the disk. A trailing slash adds an empty last
// part, which is skipped, so "/w/trip/" equals "/w/trip"; "/w/./trip" does not, since "." counts
// as a part.
bool same_path(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> left;
  std::vector<fs::path> right;
  for (const auto& part : a) {
    if (!part.empty()) left.push_back(part);
  }
  for (const auto& part : b) {
    if (!part.empty()) right.push_back(part);
  }
  return left == right;
}

std::string link_refusal(const fs::path& path) {
  return path_text(path) + " is a link, and a Journey's folder is not made through a link.";
}

// Makes that one folder, never its parents; a link or anything put there meanwhile makes
// mkdir fail rather than be followed.
support::Result<void, std::string> create_ground_folder(const fs::path& path,
                                                        std::vector<fs::path>& made) {
  if (auto created = platform::create_folder(path); !created) {
    return std::unexpected("Could not create " + path_text(path) + ": " + created.error().context);
  }
  // Noted only after the folder was really made. A refused settle removes what is in this list, so
  // a folder that was there before must never get into it.
  made.push_back(path);
  return {};
}

struct GroundTarget {
  fs::path folder;
  GroundFolderSource source;
  GroundFolderExisting existing;
};

// The start preview and prepare share: the chosen folder checked, or the plan's folder.
support::Result<GroundTarget, std::string> ground_target(
    const JourneyGroundContext& context, std::string_view slug,
    const std::optional<std::string>& parent_id, const std::optional<std::string>& folder) {
  // Checked before the branch below, so an unknown profile folder is an error for a chosen folder
  // too.
  if (!context.profile_folder) {
    return std::unexpected("Could not resolve your home folder: " + context.profile_folder.error());
  }
  const nlohmann::json roots = load_ground_registry_roots(context.host);
  if (folder) {
    auto chosen = check_chosen_journey_folder(fs::path(*folder), context.limits);
    if (!chosen) {
      // The refusal is the end of a sentence that starts with the folder, which is why the full
      // stop is added here.
      return std::unexpected("The folder " + *folder + " " + std::string(chosen.error()) + ".");
    }
    // From here on the path returned by the check is used, not the text the caller sent, so links
    // and ".." in that text are already resolved.
    auto existing = inspect_existing_folder(*chosen);
    if (!existing) return std::unexpected(std::move(existing).error());
    return GroundTarget{std::move(*chosen), GroundFolderSource::chosen, *existing};
  }
  auto plan =
      plan_new_journey_folder(slug, parent_id, roots, context.limits, *context.profile_folder);
  if (!plan) return std::unexpected(std::move(plan).error());
  return GroundTarget{std::move(plan->folder), plan->source, plan->existing};
}

json path_list(const std::vector<fs::path>& paths) {
  json list = json::array();
  for (const auto& path : paths) list.push_back(path_text(path));
  return list;
}

}  // namespace

support::Result<bool, std::string> inspect_ground_folder(const fs::path& path) {
  std::error_code error;
  // symlink_status reports on the link itself. A plain status call would follow it and report the
  // folder behind it, and the link would go unnoticed.
  const auto status = fs::symlink_status(path, error);
  // A missing path can show up as this error code or as the type not_found. Both mean false, and
  // any other error is reported instead of being taken for absence.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected("Could not read " + path_text(path) + ": " + error.message());
  }
  if (error || status.type() == fs::file_type::not_found) return false;
  if (fs::is_symlink(status)) return std::unexpected(link_refusal(path));
  if (fs::is_directory(status)) return true;
  return std::unexpected(path_text(path) + " is not a folder.");
}

// Only looks and makes nothing, so the callers can refuse before the disk has changed. At most one
// missing parent is allowed: for /a/b/trip, b may be missing but /a must be there.
support::Result<GroundFolderPlan, std::string> plan_ground_folders(const fs::path& folder) {
  // A bare relative name has no parent path, and the parent path of "/" is "/" itself, hence the
  // two tests.
  if (!folder.has_parent_path() || folder.parent_path() == folder) {
    return std::unexpected(path_text(folder) + " has no parent folder.");
  }
  GroundFolderPlan plan;
  plan.parent = folder.parent_path();
  auto parent = inspect_ground_folder(plan.parent);
  if (!parent) return std::unexpected(std::move(parent).error());
  plan.parent_exists = *parent;
  // With the parent missing the folder cannot exist either, so folder_exists keeps its default of
  // false.
  if (plan.parent_exists) {
    auto own = inspect_ground_folder(folder);
    if (!own) return std::unexpected(std::move(own).error());
    plan.folder_exists = *own;
  }
  for (std::string_view top : kTopFolders) {
    // In a missing folder all three are listed without a look. In an existing one that holds only
    // process, the list becomes project and product.
    if (plan.folder_exists) {
      auto there = inspect_ground_folder(folder / std::string(top));
      if (!there) return std::unexpected(std::move(there).error());
      if (*there) continue;
    }
    plan.missing_top_folders.emplace_back(top);
  }
  // Looked at now so that a missing grandparent is refused here, before any folder is made, and
  // not by a failing mkdir later.
  if (!plan.parent_exists) {
    const fs::path& p = plan.parent;
    if (!p.has_parent_path() || p.parent_path() == p) {
      return std::unexpected(path_text(p) + " has no parent folder.");
    }
    const fs::path g = p.parent_path();
    auto grand = inspect_ground_folder(g);
    if (!grand) return std::unexpected(std::move(grand).error());
    if (!*grand) {
      return std::unexpected(path_text(g) + " does not exist, so " + path_text(p) +
                             " cannot be made in it.");
    }
  }
  return plan;
}

// Paths and their order are the same in both languages; only the contents differ. Preview relies
// on this when it asks for the English set, whatever language is laid later.
std::vector<std::pair<std::string, std::string>> journey_ground_templates(
    bool portuguese, std::string_view name, std::string_view description, std::string_view date) {
  // A description of nothing but white space counts as empty and gets the placeholder sentence.
  std::string purpose(support::trim_white_space(description));
  if (purpose.empty()) {
    purpose = portuguese ? "Ainda não escrito. Diga numa frase para que serve esta Journey."
                         : "Not written yet. Say in a sentence what this Journey is for.";
  }
  const std::string title(name);
  const std::string day(date);
  if (portuguese) {
    return {
        {"project/readme.md",
         "# " + title + "\n\n## Propósito\n\n" + purpose +
             "\n\n## Etapa\n\nAinda não definida.\n\n## Próximos passos\n\n- Nenhum ainda.\n\n"
             "## Caminhos\n\n- `project/`: o que é a Journey e onde ela está.\n"
             "- `process/`: como o trabalho é feito aqui.\n"
             "- `product/`: o que o trabalho produz e decide.\n"},
        {"project/history.md", "# Histórico\n\n- " + day + ": A Journey começou.\n"},
        {"process/agreements.md",
         "# Acordos\n\nUma linha para cada regra vigente: a regra, a data em que foi definida e "
         "por quê.\n"},
        {"product/readme.md",
         "# Produto\n\nUma linha para cada trabalho e cada descoberta: onde está e o que diz.\n"},
        {"product/decisions.md",
         "# Decisões\n\nUma linha para cada decisão: a decisão, a data e por quê.\n"},
    };
  }
  return {
      {"project/readme.md",
       "# " + title + "\n\n## Purpose\n\n" + purpose +
           "\n\n## Stage\n\nNot set yet.\n\n## Next steps\n\n- None yet.\n\n"
           "## Paths\n\n- `project/`: what the Journey is and where it stands.\n"
           "- `process/`: how the work is done here.\n"
           "- `product/`: what the work makes and decides.\n"},
      {"project/history.md", "# History\n\n- " + day + ": The Journey started.\n"},
      {"process/agreements.md",
       "# Agreements\n\nOne line for each standing rule: the rule, the date it was set and why.\n"},
      {"product/readme.md",
       "# Product\n\nOne line for each piece of work and each finding: where it is and what it "
       "says.\n"},
      {"product/decisions.md",
       "# Decisions\n\nOne line for each decision: the decision, the date and why.\n"},
  };
}

support::Result<json, std::string> preview_journey_ground(
    const JourneyGroundContext& context, std::string_view slug,
    const std::optional<std::string>& parent_id, const std::optional<std::string>& folder) {
  auto target = ground_target(context, slug, parent_id, folder);
  if (!target) return std::unexpected(std::move(target).error());
  json would_add = json::array();
  json already_there = json::array();
  // Only the relative names are used here, so the empty name, description and date do no harm.
  for (const auto& [relative, content] : journey_ground_templates(false, "", "", "")) {
    switch (target->existing) {
      case GroundFolderExisting::nothing:
      case GroundFolderExisting::empty_folder:
        would_add.push_back(relative);
        break;
      // Each file is looked up by itself: if only process/agreements.md is there, it goes to
      // alreadyThere and the other four to wouldAdd. A link in a file's place counts as there,
      // just as settle would leave it alone.
      case GroundFolderExisting::folder_with_files: {
        std::error_code error;
        const auto status = fs::symlink_status(target->folder / relative, error);
        if (error || status.type() == fs::file_type::not_found) {
          would_add.push_back(relative);
        } else {
          already_there.push_back(relative);
        }
        break;
      }
      // Nothing can be laid in these, so both lists stay empty and "existing" carries the reason.
      case GroundFolderExisting::not_a_folder:
      case GroundFolderExisting::link:
        break;
    }
  }
  return json{{"folder", path_text(target->folder)},
              {"source", to_json_name(target->source)},
              {"existing", to_json_name(target->existing)},
              {"wouldAdd", std::move(would_add)},
              {"alreadyThere", std::move(already_there)}};
}

// Runs every check before the first mkdir, then makes the parent if needed, then the folder, and
// last records the entry. No starting files are written yet.
support::Result<json, std::string> prepare_journey_ground(
    const JourneyGroundContext& context, std::string_view slug,
    const std::optional<std::string>& parent_id, const std::optional<std::string>& folder) {
  auto target = ground_target(context, slug, parent_id, folder);
  if (!target) return std::unexpected(std::move(target).error());
  // A chosen folder may already hold files, because settle leaves existing ones alone. A planned
  // folder was not picked by the user, so files in it are a reason to stop.
  if (target->source != GroundFolderSource::chosen) {
    switch (target->existing) {
      case GroundFolderExisting::folder_with_files:
        return std::unexpected(path_text(target->folder) +
                               " already holds files. Choose it as the Journey's folder, or give "
                               "the Journey another id.");
      case GroundFolderExisting::not_a_folder:
        return std::unexpected(path_text(target->folder) + " is not a folder.");
      case GroundFolderExisting::link:
        return std::unexpected(link_refusal(target->folder));
      case GroundFolderExisting::nothing:
      case GroundFolderExisting::empty_folder:
        break;
    }
  }
  auto plan = plan_ground_folders(target->folder);
  if (!plan) return std::unexpected(std::move(plan).error());
  std::vector<fs::path> made;
  if (!plan->parent_exists) {
    if (auto created = create_ground_folder(plan->parent, made); !created) {
      return std::unexpected(std::move(created).error());
    }
  }
  if (!plan->folder_exists) {
    if (auto created = create_ground_folder(target->folder, made); !created) {
      return std::unexpected(std::move(created).error());
    }
  }
  {
    const std::lock_guard guard(prepared_lock());
    auto& grounds = prepared_grounds();
    // Keeps one entry for each folder: preparing it again replaces the earlier entry, with its
    // list of made folders and its id.
    std::erase_if(grounds, [&](const PreparedGround& ground) {
      return same_path(ground.folder, target->folder);
    });
    grounds.push_back({target->folder, made, std::string(slug)});
  }
  return json{{"folder", path_text(target->folder)}, {"foldersCreated", path_list(made)}};
}

support::Result<json, std::string> settle_journey_ground(
    std::string_view folder, std::string_view name, std::string_view description,
    std::string_view outcome, const std::optional<std::string>& language,
    const std::optional<fs::path>& home_data_folder, std::string_view date) {
  // Tested before the entry is taken out, so a call with an unknown outcome leaves the prepared
  // folder ready for a proper settle.
  if (outcome != "registered" && outcome != "refused") {
    return std::unexpected("Unknown outcome " + debug_quoted(outcome) + " for a Journey's folder.");
  }
  // Exactly "pt-BR" selects Portuguese; any other value, or none, gives English.
  const bool portuguese = language && *language == "pt-BR";
  const auto templates = journey_ground_templates(portuguese, name, description, date);
  const fs::path target{std::string(folder)};
  // Taken out under the lock and used after it is released, so slow disk work does not hold up
  // other calls. Of two settles for one folder, only one gets the entry.
  std::optional<PreparedGround> entry;
  {
    const std::lock_guard guard(prepared_lock());
    auto& grounds = prepared_grounds();
    const auto found = std::find_if(
        grounds.begin(), grounds.end(),
        [&](const PreparedGround& ground) { return same_path(ground.folder, target); });
    if (found != grounds.end()) {
      // The move has to come before erase, which destroys the element and invalidates the
      // iterator.
      entry = std::move(*found);
      grounds.erase(found);
    }
  }

  if (outcome == "refused") {
    std::vector<fs::path> kept;
    if (entry) {
      // Innermost first, since a folder can be removed only once it is empty: for /w/new and
      // /w/new/trip, trip has to go before new can.
      for (auto at = entry->folders_created.rbegin(); at != entry->folders_created.rend(); ++at) {
        std::error_code error;
        const auto status = fs::symlink_status(*at, error);
        // A folder that is already gone needs no removal and is not reported as kept.
        if (error == std::errc::no_such_file_or_directory ||
            (!error && status.type() == fs::file_type::not_found)) {
          continue;
        }
        // Something else now stands where the folder was made, or it could not be looked at, so it
        // is left in place and reported.
        if (error || fs::is_symlink(status) || !fs::is_directory(status)) {
          kept.push_back(*at);
          continue;
        }
        // rmdir removes only an empty folder; one that holds anything stays.
        if (!fs::remove(*at, error) || error) kept.push_back(*at);
      }
      // The loop ran from the inside out; this puts the kept folders back in outermost-first
      // order.
      std::reverse(kept.begin(), kept.end());
    }
    return json{{"folder", std::string(folder)},
                {"foldersCreated", json::array()},
                {"created", json::array()},
                {"leftAlone", json::array()},
                {"kept", path_list(kept)}};
  }

  if (!entry) {
    return std::unexpected(std::string(folder) +
                           " was not prepared, so no starting files were made in it.");
  }
  // Planned afresh, because the disk may have changed since prepare: a folder removed meanwhile is
  // made again, and a link put in its place is refused.
  auto plan = plan_ground_folders(target);
  if (!plan) return std::unexpected(std::move(plan).error());
  std::vector<fs::path> made;
  if (!plan->parent_exists) {
    if (auto created = create_ground_folder(plan->parent, made); !created) {
      return std::unexpected(std::move(created).error());
    }
  }
  if (!plan->folder_exists) {
    if (auto created = create_ground_folder(target, made); !created) {
      return std::unexpected(std::move(created).error());
    }
  }
  // Must follow the creation of the target, since create_ground_folder does not make parents.
  for (const auto& top : plan->missing_top_folders) {
    if (auto created = create_ground_folder(target / top, made); !created) {
      return std::unexpected(std::move(created).error());
    }
  }
  std::vector<fs::path> created;
  std::vector<fs::path> left_alone;
  for (const auto& [relative, content] : templates) {
    const fs::path file = target / relative;
    // Made new or not at all: an existing file, or a link in its place, is left as it is,
    // and a write that fails part way leaves no half file behind.
    auto written = platform::write_new_file(file, content);
    if (written) {
      created.push_back(file);
      continue;
    }
    if (written.error().error.code == "file_exists") {
      left_alone.push_back(file);
      continue;
    }
    // Drops the path when the cause starts with it, as the message below already names the file
    // and would otherwise show it twice.
    std::string cause = written.error().error.context;
    const std::string prefix = file.string() + ": ";
    if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
    // The created flag tells a file that was made but could not be filled from one that could not
    // be made at all.
    return std::unexpected((written.error().created ? "Could not write " : "Could not create ") +
                           path_text(file) + ": " + cause);
  }
  // Joins what prepare made with what this call made, so the answer covers both steps.
  std::vector<fs::path> folders_created = entry->folders_created;
  folders_created.insert(folders_created.end(), made.begin(), made.end());
  // True only when the Journey's folder itself was made in one of the two steps. A chosen folder
  // that already existed is not recorded, even if subfolders were added to it.
  const bool made_folder =
      std::any_of(folders_created.begin(), folders_created.end(),
                  [&](const fs::path& path) { return same_path(path, target); });
  if (made_folder && home_data_folder) {
    // If the path cannot be resolved, nothing is recorded and the settle still succeeds, because
    // the files are already laid.
    if (auto canonical = canonicalize_without_verbatim_prefix(target)) {
      // Not recorded only means a later deletion leaves this folder's contents alone.
      (void)record_laid_journey_folder(*home_data_folder, entry->journey_id, *canonical);
    }
  }
  return json{{"folder", std::string(folder)},
              {"foldersCreated", path_list(folders_created)},
              {"created", path_list(created)},
              {"leftAlone", path_list(left_alone)},
              {"kept", json::array()}};
}

std::string local_date_today() {
  static std::mutex lock;
  const std::time_t now = std::time(nullptr);
  // localtime returns a pointer to storage shared by its callers, so the lock is held until the
  // text has been formatted.
  const std::lock_guard guard(lock);
  const std::tm* local = std::localtime(&now);
  char text[16] = {};
  // A date such as 2026-01-01 takes 10 characters and a closing null, well within 16. If the clock
  // cannot be converted, the result is an empty string.
  if (local == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d", local) == 0) return {};
  return text;
}

}  // namespace tesselin::journeys
