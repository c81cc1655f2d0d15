/*
 * Imports, loads and removes the page's pictures and answers with data URLs, or with null where
 * there is nothing to show. An import runs from title to dialog to normalized PNG without the
 * command lock, then takes the lock and stores. Journey and persona pictures live in the bound
 * home, which enter_home resolves under the lock; the avatar lives under the application data root
 * and needs no home. A step that fails ends the command with that step's own text.
 */
#include "desktop/image_commands.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "attachments/appearance_images.h"
#include "attachments/local_image_store.h"
#include "attachments/persona_images.h"
#include "desktop/command_scope.h"
#include "desktop/embedded_files.h"
#include "ostrel_home/home_binding.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// The three dialogs offer the same kinds of file under their own names.
platform::FileFilter image_filter(std::string name) {
  // The extensions only narrow what the dialog offers. The content is judged later by
  // normalize_local_image, so a text file named text.png can be chosen but is refused.
  return {std::move(name), {"png", "jpg", "jpeg", "webp"}};
}

// Call it only on a result already known to have failed, as it takes the error without looking. It
// lets results of different value types end a command in the same way.
template <class T>
CommandOutcome failed(support::Result<T, std::string> result) {
  return command_failure(std::move(result).error());
}

// The data URL, or null for nothing.
CommandOutcome optional_url(support::Result<std::optional<std::string>, std::string> url) {
  // Two layers are opened in turn: a failed result is an error, an empty optional inside a good
  // result becomes JSON null, and what remains is the URL. The page can so tell a picture that is
  // not there from one that could not be read.
  if (!url) return failed(std::move(url));
  if (!*url) return nullptr;
  return std::move(**url);
}

// The lock, the application data folder and the bound home's data folder.
struct HomeScope {
  // The lock is held for as long as this value lives, so a caller keeps it in a variable until its
  // work on the store is done.
  CommandScope scope;
  fs::path home_data;
};

// The lock is taken first and the binding read under it, so no other command that takes the lock
// can change the home between finding its folder and using it. If the home cannot be resolved, the
// scope ends on return and the lock goes with it.
support::Result<HomeScope, std::string> enter_home(CommandContext& context) {
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  auto home_data = ostrel_home::resolve_home_data_dir(scope->app_data_root());
  if (!home_data) return std::unexpected(std::move(home_data).error());
  return HomeScope{std::move(*scope), std::move(*home_data)};
}

}  // namespace

// The medals are the pictures the page carries, so the list of them has one owner, the
// page's; an id names one of the folder's files and nothing below or beside it.
std::optional<std::string> builtin_persona_medal_png(std::string_view medal) {
  // With no dot, slash or capital allowed, an id such as "../index" cannot reach another embedded
  // file. The empty id needs its own test because all_of is true for an empty range.
  const bool id_form = !medal.empty() && std::ranges::all_of(medal, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!id_form) return std::nullopt;
  // "stoic" becomes "/persona-medals/stoic.png". A well-formed id without a file, such as "gold",
  // gets past the test above and comes back empty from this lookup.
  return embedded_file("/persona-medals/" + std::string(medal) + ".png");
}

CommandOutcome import_user_avatar_command(CommandContext& context, const CommandArgs& args) {
  auto title = dialog_title(args, "Choose user avatar");
  if (!title) return failed(std::move(title));
  const auto chosen = context.shell.choose_file(*title, image_filter("Avatar images"));
  if (!chosen) return nullptr;
  // Asked for before the picture is read, so that trouble with the folder is reported ahead of any
  // fault in the picture. The value is not kept; the scope below supplies its own root.
  if (auto folder = command_app_data_folder(context); !folder) return failed(std::move(folder));
  // Has to come before the normalizing, which follows links: afterwards a linked avatar could no
  // longer be told from a plain file.
  if (auto source = attachments::check_avatar_source(*chosen); !source) {
    return failed(std::move(source));
  }
  auto png = attachments::normalize_local_image(*chosen);
  if (!png) return failed(std::move(png));
  // Reading and normalizing are finished here, so the lock covers the storing alone.
  auto scope = CommandScope::enter(context);
  if (!scope) return failed(std::move(scope));
  auto url = attachments::store_user_avatar(scope->app_data_root(), *png);
  if (!url) return failed(std::move(url));
  return std::move(*url);
}

// Works without a bound home, since only the application data root is used.
CommandOutcome load_user_avatar_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return failed(std::move(scope));
  return optional_url(attachments::load_user_avatar(scope->app_data_root()));
}

CommandOutcome remove_user_avatar_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return failed(std::move(scope));
  if (auto removed = attachments::remove_user_avatar(scope->app_data_root()); !removed) {
    return failed(std::move(removed));
  }
  return nullptr;
}

// The id is checked before the dialog, so "bad.id" is refused without asking the user for a file.
CommandOutcome import_journey_custom_image_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return failed(std::move(journey_id));
  if (auto valid = attachments::check_journey_image_id(*journey_id); !valid) {
    return failed(std::move(valid));
  }
  auto title = dialog_title(args, "Choose Journey image");
  if (!title) return failed(std::move(title));
  const auto chosen = context.shell.choose_file(*title, image_filter("Journey images"));
  if (!chosen) return nullptr;
  // The chosen file may be a link: it is followed to the picture it names.
  auto png = attachments::normalize_local_image(*chosen);
  if (!png) return failed(std::move(png));
  // The home is resolved only now, so the picture goes to the home bound at this moment, even if
  // the binding changed while the dialog was open.
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  auto url = attachments::store_journey_image(home->home_data, *journey_id, *png);
  if (!url) return failed(std::move(url));
  return std::move(*url);
}

// An id with no stored picture gives null, while an unbound home is an error.
CommandOutcome load_journey_custom_image_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return failed(std::move(journey_id));
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  return optional_url(attachments::load_journey_image(home->home_data, *journey_id));
}

CommandOutcome remove_journey_custom_image_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return failed(std::move(journey_id));
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  if (auto removed = attachments::remove_journey_image(home->home_data, *journey_id); !removed) {
    return failed(std::move(removed));
  }
  return nullptr;
}

CommandOutcome import_persona_image_command(CommandContext& context, const CommandArgs& args) {
  auto persona = args.required<std::string>("persona");
  if (!persona) return failed(std::move(persona));
  auto title = dialog_title(args, "Choose persona image");
  if (!title) return failed(std::move(title));
  {
    // What the dialog would be shown for must be valid before it is shown.
    auto home = enter_home(context);
    // This scope ends at the closing brace, before the dialog. If it lived on, other commands
    // would wait for the user's answer, and the second enter_home below would meet a lock this
    // command still holds.
    if (!home) return failed(std::move(home));
    // Only the verdict on the id is wanted; the path is dropped, because the bound home may be
    // another one once the dialog answers.
    if (auto path = attachments::persona_image_path(home->home_data, *persona); !path) {
      return failed(std::move(path));
    }
  }
  const auto chosen = context.shell.choose_file(*title, image_filter("Persona images"));
  if (!chosen) return nullptr;
  std::error_code error;
  // symlink_status looks at the link itself. Plain status would follow it and report the target's
  // type, and the test below would never see a link.
  const fs::file_status source = fs::symlink_status(*chosen, error);
  if (error) return command_failure("Could not inspect the selected image: " + error.message());
  if (source.type() == fs::file_type::symlink) {
    return command_failure("Choose an image that is not a symbolic link.");
  }
  auto png = attachments::normalize_local_image(*chosen);
  if (!png) return failed(std::move(png));
  // Entered a second time because the binding and the persona folder may have changed meanwhile. A
  // folder swapped for a link during the dialog is refused at this stage.
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  auto url = attachments::store_persona_image(home->home_data, *persona, *png);
  if (!url) return failed(std::move(url));
  return std::move(*url);
}

CommandOutcome choose_persona_medal_command(CommandContext& context, const CommandArgs& args) {
  auto persona = args.required<std::string>("persona");
  if (!persona) return failed(std::move(persona));
  auto medal = args.required<std::string>("medal");
  if (!medal) return failed(std::move(medal));
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  // The medal is looked up before the persona id is judged, so with both wrong the answer is about
  // the medal. Its bytes go to the store as they are, without the normalizing an imported picture
  // gets.
  const auto png = builtin_persona_medal_png(*medal);
  if (!png) return command_failure("Unknown built-in medal.");
  auto url = attachments::store_persona_image(home->home_data, *persona, *png);
  if (!url) return failed(std::move(url));
  return std::move(*url);
}

CommandOutcome load_persona_images_command(CommandContext& context, const CommandArgs&) {
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  auto folder = attachments::persona_appearance_dir(home->home_data);
  if (!folder) return failed(std::move(folder));
  auto listed = attachments::list_stored_persona_images(*folder);
  if (!listed) return failed(std::move(listed));
  // Starts as an empty object, so a home without persona pictures answers {} and not null.
  // Otherwise it maps each id to its data URL, as in {"coach": "data:..."}.
  nlohmann::json images = nlohmann::json::object();
  for (auto& [id, url] : attachments::load_stored_persona_images(*listed)) {
    images[id] = std::move(url);
  }
  return images;
}

// Removing a picture that is already gone still succeeds with null.
CommandOutcome remove_persona_image_command(CommandContext& context, const CommandArgs& args) {
  auto persona = args.required<std::string>("persona");
  if (!persona) return failed(std::move(persona));
  auto home = enter_home(context);
  if (!home) return failed(std::move(home));
  if (auto removed = attachments::remove_persona_image_file(home->home_data, *persona); !removed) {
    return failed(std::move(removed));
  }
  return nullptr;
}

}  // namespace tesselin::desktop
