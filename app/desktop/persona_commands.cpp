/*
 * Turns the page's persona requests into calls on the host's persona functions, and answers the
 * name list from the home data folder alone. Arguments are read before a scope is entered, so a
 * malformed request fails without waiting for the lock. The host-backed commands then go through
 * with_persona_context, which builds a fresh context for one call and passes the host's result
 * back. load_persona_names_command enters the same kind of scope but stops at the data folder.
 */
#include "desktop/persona_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "attachments/persona_images.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_home/persona_names.h"
#include "ostrel_host/persona_admin.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {
namespace {

// The lock first, then the application data folder; `body` runs with the persona context.
template <class Body>
CommandOutcome with_persona_context(CommandContext& context, Body body) {
  // The scope is a local that outlives the call of body, so the lock covers the host request too.
  // A body must not keep the context, or anything reached through it, after it returns.
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  ostrel_host::PersonaAdminContext persona{
      .host = scope->states().ostrel_host,
      .config = scope->host_config(),
      .app_data_root = scope->app_data_root(),
      .image_exists = &attachments::persona_image_exists,
      .remove_image = &attachments::remove_persona_image_file,
  };
  return body(persona);
}

}  // namespace

CommandOutcome list_personas_command(CommandContext& context, const CommandArgs&) {
  return with_persona_context(context, [](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::list_personas(persona);
  });
}

CommandOutcome read_persona_command(CommandContext& context, const CommandArgs& args) {
  auto id = args.required<std::string>("persona");
  if (!id) return command_failure(std::move(id).error());
  return with_persona_context(context, [&](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::read_persona(persona, *id);
  });
}

CommandOutcome create_persona_command(CommandContext& context, const CommandArgs& args) {
  auto request = args.required<nlohmann::json>("request");
  if (!request) return command_failure(std::move(request).error());
  return with_persona_context(context, [&](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::create_persona(persona, *request);
  });
}

CommandOutcome update_persona_command(CommandContext& context, const CommandArgs& args) {
  auto request = args.required<nlohmann::json>("request");
  if (!request) return command_failure(std::move(request).error());
  return with_persona_context(context, [&](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::update_persona(persona, *request);
  });
}

CommandOutcome preview_persona_deletion_command(CommandContext& context, const CommandArgs& args) {
  auto id = args.required<std::string>("persona");
  if (!id) return command_failure(std::move(id).error());
  return with_persona_context(context, [&](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::preview_persona_deletion(persona, *id);
  });
}

CommandOutcome delete_persona_command(CommandContext& context, const CommandArgs& args) {
  auto id = args.required<std::string>("persona");
  if (!id) return command_failure(std::move(id).error());
  // Both arguments are required. Without a digest the command ends here, before the lock and
  // before the host could delete anything.
  auto digest = args.required<std::string>("expectedDigest");
  if (!digest) return command_failure(std::move(digest).error());
  return with_persona_context(context, [&](ostrel_host::PersonaAdminContext& persona) {
    return ostrel_host::delete_persona(persona, *id, *digest);
  });
}

CommandOutcome load_persona_names_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto home_data = ostrel_home::resolve_home_data_dir(scope->app_data_root());
  if (!home_data) return command_failure(std::move(home_data).error());
  // Starts as an object because a default json value is null: with no names the page gets {} and
  // not null.
  nlohmann::json names = nlohmann::json::object();
  // Turns the pairs into one object keyed by id, so a pair ("a", "Ann") becomes {"a": "Ann"}.
  // Should an id come twice, the later name replaces the earlier one.
  for (auto& [id, name] : ostrel_home::read_persona_names(*home_data)) names[id] = name;
  return names;
}

}  // namespace tesselin::desktop
