#include "desktop/journey_admin_commands.h"

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "journeys/journey_deletion.h"
#include "journeys/journey_ground.h"
#include "journeys/journey_mutations.h"
#include "journeys/journey_registry.h"
#include "journeys/workspace_paths.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "platform/window_shell.h"
#include "shell/child_environment.h"
#include "support/json_reader.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kOutboxMaxBytes = 64ULL * 1024 * 1024;

// Nothing when the lock was left broken by a panic: then nobody can tell.
template <class T, class Question>
std::optional<bool> ask_locked(platform::PoisonableMutex<T>& mutex, Question question) {
  auto guard = mutex.lock();
  if (!guard) return std::nullopt;
  return question(**guard);
}

// The turns of this Journey still queued for the home; nothing when the outbox cannot be
// read. A home that never queued a turn has no outbox file, which is none queued.
std::optional<std::size_t> queued_turns(ManagedStates& states, const fs::path& app_data_root,
                                        std::string_view journey_id) {
  auto guard = states.append_outbox.lock.lock();
  if (!guard) return std::nullopt;
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) return std::nullopt;
  auto text =
      platform::read_file_bounded(*home_data / "ostrel-append-outbox.json", kOutboxMaxBytes);
  if (!text) {
    if (text.error().code == "file_missing") return std::size_t{0};
    return std::nullopt;
  }
  auto document = support::parse_json_strict(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto items = document->find("items");
  if (items == document->end() || !items->is_array()) return std::size_t{0};
  std::size_t count = 0;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto id = item.find("journeyId");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == journey_id) {
      ++count;
    }
  }
  return count;
}

support::Result<fs::path, std::string> profile_folder_of(platform::WindowShell& shell) {
  auto folder = shell.profile_folder();
  if (!folder) return std::unexpected(folder.error().context);
  return std::move(*folder);
}

// Pi's own folder in the profile: no Journey folder may be or hold it.
std::vector<fs::path> reserved_folders(const CommandScope& scope) {
  std::vector<fs::path> reserved{scope.app_data_root()};
  if (auto profile = profile_folder_of(scope.shell())) reserved.push_back(*profile / ".pi");
  return reserved;
}

journeys::JourneyDeletionContext deletion_context(const CommandScope& scope,
                                                  const ostrel_host::HostAccess& host) {
  ManagedStates& states = scope.states();
  journeys::WorkInFlightProbe probe{
      .agent_running =
          [&states](std::string_view id) {
            return ask_locked(states.pi_process.registry,
                              [id](const pi_runtime::PiInvocationRegistry& registry) {
                                for (const auto& [key, entry] : registry.invocations) {
                                  if (entry.authority.journey_id == id) return true;
                                }
                                return false;
                              });
          },
      .compacting =
          [&states](std::string_view id) {
            return ask_locked(states.compaction.in_flight,
                              [id](const pi_runtime::CompactingConversations& pairs) {
                                for (const auto& pair : pairs) {
                                  if (pair.first == id) return true;
                                }
                                return false;
                              });
          },
      .lifecycle_active =
          [&states](std::string_view id) {
            return ask_locked(states.journey_provisioning.journeys,
                              [id](const std::set<std::string>& active) {
                                return active.contains(std::string(id));
                              });
          },
      .queued_turns = [&states, root = scope.app_data_root()](
                          std::string_view id) { return queued_turns(states, root, id); },
  };
  return journeys::JourneyDeletionContext{
      .host = host,
      .probe = std::move(probe),
      .user_home = shell::user_home_dir().value_or(fs::path("/")),
      .reserved_folders = reserved_folders(scope),
  };
}

CommandOutcome text_outcome(support::Result<std::string, std::string> text) {
  if (!text) return command_failure(std::move(text).error());
  return std::move(*text);
}

CommandOutcome json_outcome(support::Result<json, std::string> value) {
  if (!value) return command_failure(std::move(value).error());
  return std::move(*value);
}

// One member of a ground request as the JSON reader names it.
struct GroundField {
  std::string_view key;
  bool required;
  bool nullable;
};

// A ground request, given as an object of its members or as an array of them in order.
// Answers the members as texts (absent and null as nothing), or the reader's sentence.
support::Result<std::map<std::string, std::optional<std::string>, std::less<>>, std::string>
read_ground_request(const CommandArgs& args, std::string_view type,
                    const std::vector<GroundField>& fields) {
  auto request = args.required<json>("request");
  if (!request) return std::unexpected(std::move(request).error());
  const auto fail = [&](std::string text) {
    return std::unexpected("invalid args `request` for command `" + std::string(args.command()) +
                           "`: " + std::move(text));
  };
  std::map<std::string, std::optional<std::string>, std::less<>> members;
  const auto take = [&](const GroundField& field, const json& value) -> std::optional<std::string> {
    if (value.is_null() && field.nullable) {
      members[std::string(field.key)] = std::nullopt;
      return std::nullopt;
    }
    if (!value.is_string()) return describe_type_mismatch(value, "a string");
    members[std::string(field.key)] = value.get<std::string>();
    return std::nullopt;
  };
  if (request->is_array()) {
    if (request->size() < fields.size()) {
      return fail("invalid length " + std::to_string(request->size()) + ", expected " +
                  std::string(type) + " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t at = 0; at < fields.size(); ++at) {
      if (auto problem = take(fields[at], (*request)[at])) return fail(*problem);
    }
    return members;
  }
  if (!request->is_object()) return fail(describe_type_mismatch(*request, std::string(type)));
  for (const auto& field : fields) {
    const auto found = request->find(field.key);
    if (found == request->end()) {
      if (field.required) return fail("missing field `" + std::string(field.key) + "`");
      members[std::string(field.key)] = std::nullopt;
      continue;
    }
    if (auto problem = take(field, *found)) return fail(*problem);
  }
  return members;
}

// The ground commands' start: the request read, the command lock, the bound home.
template <class Body>
CommandOutcome with_ground(CommandContext& context, const CommandArgs& args, std::string_view type,
                           const std::vector<GroundField>& fields, Body body) {
  auto request = read_ground_request(args, type, fields);
  if (!request) return command_failure(std::move(request).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto home = ostrel_home::resolve_bound_ostrel_home(scope->app_data_root());
  if (!home) return command_failure(std::move(home.error().message));
  const ostrel_host::HostAccess host = scope->host();
  const journeys::JourneyGroundContext ground{
      .host = host,
      .limits = {home->home_path, reserved_folders(*scope)},
      .profile_folder = profile_folder_of(scope->shell()),
  };
  return body(ground, *scope, *request);
}

}  // namespace

CommandOutcome mutate_journey_registry_command(CommandContext& context, const CommandArgs& args) {
  auto active = args.required<std::string>("activeJourneyId");
  if (!active) return command_failure(std::move(active).error());
  auto request = args.required<std::string>("requestJson");
  if (!request) return command_failure(std::move(request).error());
  auto replacement = args.optional<std::string>("replacementJourneyId");
  if (!replacement) return command_failure(std::move(replacement).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const ostrel_host::HostAccess host = scope->host();
  return text_outcome(journeys::mutate_journey_registry(deletion_context(*scope, host), *active,
                                                        *request, *replacement));
}

CommandOutcome preview_journey_deletion_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const ostrel_host::HostAccess host = scope->host();
  return text_outcome(journeys::preview_journey_deletion(deletion_context(*scope, host), *journey));
}

CommandOutcome list_journey_documentation_command(CommandContext& context,
                                                  const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto relative = args.optional<std::string>("relativePath");
  if (!relative) return command_failure(std::move(relative).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto workspace = journeys::resolve_journey_workspace_path(
      scope->app_data_root(), profile_folder_of(scope->shell()), *journey);
  if (!workspace) return command_failure(std::move(workspace).error());
  return json_outcome(journeys::list_journey_documentation(*workspace, *relative));
}

CommandOutcome preview_journey_ground_command(CommandContext& context, const CommandArgs& args) {
  return with_ground(
      context, args, "struct JourneyGroundPreviewRequest",
      {{"slug", true, false}, {"parentId", false, true}, {"folder", false, true}},
      [](const journeys::JourneyGroundContext& ground, const CommandScope&, const auto& request) {
        return json_outcome(journeys::preview_journey_ground(
            ground, *request.at("slug"), request.at("parentId"), request.at("folder")));
      });
}

CommandOutcome prepare_journey_ground_command(CommandContext& context, const CommandArgs& args) {
  return with_ground(
      context, args, "struct JourneyGroundRequest",
      {{"slug", true, false},
       {"name", true, false},
       {"description", true, false},
       {"parentId", false, true},
       {"folder", false, true}},
      [](const journeys::JourneyGroundContext& ground, const CommandScope&, const auto& request) {
        return json_outcome(journeys::prepare_journey_ground(
            ground, *request.at("slug"), request.at("parentId"), request.at("folder")));
      });
}

CommandOutcome settle_journey_ground_command(CommandContext& context, const CommandArgs& args) {
  auto request = read_ground_request(args, "struct JourneyGroundSettleRequest",
                                     {{"folder", true, false},
                                      {"name", true, false},
                                      {"description", true, false},
                                      {"outcome", true, false},
                                      {"language", false, true}});
  if (!request) return command_failure(std::move(request).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  std::optional<fs::path> home_data;
  if (auto folder = ostrel_home::resolve_home_data_dir(scope->app_data_root())) home_data = *folder;
  return json_outcome(journeys::settle_journey_ground(
      *request->at("folder"), *request->at("name"), *request->at("description"),
      *request->at("outcome"), request->at("language"), home_data, journeys::local_date_today()));
}

}  // namespace tesselin::desktop
