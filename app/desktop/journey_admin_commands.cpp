/*
 * Connects the page's Journey commands to the journeys functions that do the work. The commands
 * that enter a CommandScope here read their arguments first, so a malformed request is refused
 * before the command lock is waited for. A deletion, whether asked for, previewed or finished
 * later, gets its view of the program from deletion_context: the probes for running work, the
 * folder limits and the outbox cleanup. The ground commands share one request reader; previewing
 * and preparing then go through with_ground, which insists on a bound home, while settling goes on
 * without one.
 */
#include "desktop/journey_admin_commands.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "desktop/command_scope.h"
#include "desktop/journey_folder_context.h"
#include "desktop/journey_lifecycle_commands.h"
#include "desktop/journey_workspace_target.h"
#include "desktop/managed_states.h"
#include "journeys/journey_canvas.h"
#include "journeys/journey_deletion.h"
#include "journeys/journey_ground.h"
#include "journeys/journey_mutations.h"
#include "journeys/journey_projections.h"
#include "journeys/journey_registry.h"
#include "journeys/workspace_paths.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "platform/window_shell.h"
#include "shell/child_environment.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/time.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nothing when the lock was left broken by a panic: then nobody can tell.
template <class T, class Question>
std::optional<bool> ask_locked(platform::PoisonableMutex<T>& mutex, Question question) {
  // The guard lives until the question has answered, so the value cannot change while it is
  // walked. The answer is a plain bool, and no reference into the value leaves the lock.
  auto guard = mutex.lock();
  if (!guard) return std::nullopt;
  return question(**guard);
}

// The turns of this Journey still queued for the home, as the outbox's own store reads
// them: an item it set aside, or a file whose content it cannot use, holds nothing back.
// Nothing when the outbox cannot be read at all.
std::optional<std::size_t> queued_turns(ManagedStates& states, const fs::path& app_data_root,
                                        std::string_view journey_id) {
  auto count = append_outbox::read_append_outbox(
      states.append_outbox, app_data_root, support::SystemClock::instance(),
      [&](const append_outbox::OstrelAppendOutbox& outbox,
          const fs::path&) -> support::Result<std::size_t, std::string> {
        // With queued items for the Journeys a, b and a, asking for a gives 2.
        std::size_t queued = 0;
        for (const auto& item : outbox.items()) {
          if (append_outbox::string_is(item, "journeyId", journey_id)) ++queued;
        }
        return queued;
      });
  // A failed read answers nothing instead of zero, so that an unknown state is not mistaken for an
  // empty queue.
  if (!count) return std::nullopt;
  return *count;
}

// Gathers what a deletion needs to know and to call. The closures refer to `states` but keep their
// own copy of `root`, so they may outlive the path passed in, never the states. Each probe has
// three answers: yes or a count, no or zero, and nothing when the state could not be read.
journeys::JourneyDeletionContext deletion_context(ManagedStates& states, const fs::path& root,
                                                  const ostrel_host::HostAccess& host) {
  journeys::WorkInFlightProbe probe{
      .agent_running =
          [&states](std::string_view id) {
            return ask_locked(states.pi_process.registry,
                              [id](const pi_runtime::PiInvocationRegistry& registry) {
                                // The Journey is matched by the authority inside each entry, not
                                // by the registry's key, so every invocation has to be looked at
                                // until one matches.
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
                                // Only the first half of a pair is compared with the Journey's id,
                                // so one compacting conversation of the Journey is enough,
                                // whichever it is.
                                for (const auto& pair : pairs) {
                                  if (pair.first == id) return true;
                                }
                                return false;
                              });
          },
      .queued_turns = [&states,
                       root](std::string_view id) { return queued_turns(states, root, id); },
  };
  // The folder limits are worked out anew for each context, so a home bound since the last command
  // is taken into account. When the user's home is not known, "/" is passed in its place.
  return journeys::JourneyDeletionContext{
      .host = host,
      .probe = std::move(probe),
      .provisioning = states.journey_provisioning,
      .user_home = shell::user_home_dir().value_or(fs::path("/")),
      .limits = journey_folder_limits(root),
      .purge_outbox_traces = [&states, root](std::string_view id) -> std::vector<std::string> {
        // The outbox lock is held until the purge has returned, so no one else who takes it can
        // change the outbox in between. A broken lock or an unknown path is answered as one
        // sentence in the same kind of list the purge itself returns, not as an exception.
        auto guard = states.append_outbox.lock.lock();
        if (!guard) return {"Tesselin could not reach the outbox to remove this Journey's turns."};
        auto path = append_outbox::append_outbox_path(root);
        if (!path) return {std::move(path).error()};
        return append_outbox::purge_journey_outbox_traces(*path, id);
      },
      .reached = stop_here_for_tests,
  };
}

journeys::JourneyDeletionContext deletion_context(const CommandScope& scope,
                                                  const ostrel_host::HostAccess& host) {
  return deletion_context(scope.states(), scope.app_data_root(), host);
}

// One member of a ground request as the JSON reader names it.
struct GroundField {
  std::string_view key;
  // Matters only for a request given as an object. An array has to be at least as long as the
  // field list, so no member can be absent there.
  bool required;
  // Without this, a null is refused as a type mismatch; with it, a null reads the same as an
  // absent member.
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
  // When reading succeeds, every listed field is a key of this map, those without a value
  // included. The command bodies rely on that: they call at() without checking, and dereference
  // the fields that are required and not nullable, which then surely hold a text.
  std::map<std::string, std::optional<std::string>, std::less<>> members;
  // Stores one member and answers nothing, or answers the mismatch sentence and stores nothing.
  // Both request forms go through it, so they accept the same values.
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
    // Only a short array is refused. For three fields, ["a", null] fails with "invalid length 2",
    // while an array of four passes and its last element is not read.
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
  // The loop follows the field list and not the request, so members the list does not name are
  // ignored, and of several problems the one earliest in the list is reported.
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
  // The order decides which failure the page sees: a bad request before a scope that cannot be
  // entered, and that before a home that is not bound.
  auto request = read_ground_request(args, type, fields);
  if (!request) return command_failure(std::move(request).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto home = ostrel_home::resolve_bound_ostrel_home(scope->app_data_root());
  if (!home) return command_failure(std::move(home.error().message));
  // `host`, `ground` and the scope live until the body has returned. The body must finish its work
  // within the call and may not keep references to them in its outcome.
  const ostrel_host::HostAccess host = scope->host();
  const journeys::JourneyGroundContext ground{
      .host = host,
      .limits = journey_folder_limits(scope->app_data_root()),
      .profile_folder = profile_folder_of(scope->shell()),
  };
  return body(ground, *scope, *request);
}

}  // namespace

void finish_interrupted_journey_deletions(const CommandScope& scope,
                                          std::string_view registry_text) {
  // Text that does not parse, is not an object or has no `roots` ends this silently. Without the
  // Journeys the host still holds, a deletion that was made cannot be told from one that was not.
  auto registry = support::parse_json_strict(registry_text);
  if (!registry || !registry->is_object() || !registry->contains("roots")) return;
  const ostrel_host::HostAccess host = scope.host();
  const auto outcome = journeys::finish_interrupted_journey_deletions(deletion_context(scope, host),
                                                                      (*registry)["roots"]);
  for (const auto& id : outcome.finished) {
    std::fprintf(stderr, "journeys: finished the deletion of %s that Ostrel had made\n",
                 id.c_str());
  }
  for (const auto& problem : outcome.problems) {
    std::fprintf(stderr, "journeys: %s\n", problem.c_str());
  }
}

support::Result<void, std::string> finish_cut_short_journey_deletion(
    ManagedStates& states, const ostrel_host::HostAccess& host, std::string_view journey_id,
    bool commands_held) {
  auto home_data = ostrel_home::resolve_home_data_dir(host.app_data_root);
  // Without a home there is no deletion to finish; what the caller does next says why.
  if (!home_data || !journeys::has_pending_journey_deletion(*home_data, journey_id)) return {};
  // Declared outside the condition so that a lock taken here is held until the deletion is
  // finished. The check for a pending deletion comes before it, so the ordinary case, with nothing
  // pending, never waits for the lock. A caller that holds the lock already must say so through
  // `commands_held`, or it would be taken a second time.
  std::optional<platform::PoisonableMutex<>::Guard> held;
  if (!commands_held) held.emplace(take_desktop_command_lock(states));
  return journeys::finish_pending_journey_deletion(
      deletion_context(states, host.app_data_root, host), journey_id, true);
}

// `requestJson` is handed on as text, unparsed here, so complaints about its content come from the
// registry code. An absent `replacementJourneyId` is no error and is passed on as nothing.
CommandOutcome mutate_journey_registry_command(CommandContext& context, const CommandArgs& args) {
  auto active = args.required<std::string>("activeJourneyId");
  if (!active) return command_failure(std::move(active).error());
  auto request = args.required<std::string>("requestJson");
  if (!request) return command_failure(std::move(request).error());
  auto replacement = args.optional<std::string>("replacementJourneyId");
  if (!replacement) return command_failure(std::move(replacement).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // A named local and not a temporary, so it lives until the mutation has returned, whatever the
  // deletion context keeps of it.
  const ostrel_host::HostAccess host = scope->host();
  return command_outcome(journeys::mutate_journey_registry(deletion_context(*scope, host), *active,
                                                           *request, *replacement));
}

// Builds the same deletion context as the mutation, so the preview judges by the same probes and
// folder limits. A change to deletion_context therefore reaches both.
CommandOutcome preview_journey_deletion_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const ostrel_host::HostAccess host = scope->host();
  return command_outcome(
      journeys::preview_journey_deletion(deletion_context(*scope, host), *journey));
}

CommandOutcome list_journey_documentation_command(CommandContext& context,
                                                  const CommandArgs& args) {
  auto entered = enter_journey_workspace(context, args, WorkspacePath::optional);
  if (!entered) return command_failure(std::move(entered).error());
  // Only a reference into `entered`, which has to stay alive until the listing is done.
  const JourneyWorkspaceTarget& target = entered->target;
  return command_outcome(
      journeys::list_journey_documentation(target.workspace, target.relative_path));
}

CommandOutcome read_journey_canvas_command(CommandContext& context, const CommandArgs& args) {
  auto entered = enter_journey_workspace(context, args, WorkspacePath::none);
  if (!entered) return command_failure(std::move(entered).error());
  // The workspace is resolved to its root before the canvas is read, and a failure there is
  // answered by itself. The reader already returns a command outcome, so its answer is not wrapped
  // again.
  auto root = journeys::resolve_journey_workspace_root(entered->target.workspace);
  if (!root) return command_failure(std::move(root).error());
  return journeys::read_journey_canvas(*root);
}

// Takes no lock: the manifest is only read, and a slow disk must not hold other commands.
CommandOutcome load_journey_projections_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  // Checked before the id is used to look up a workspace, so a malformed id is answered with the
  // validator's sentence and not as a Journey that was not found.
  if (auto valid = shell::validate_journey_id(*journey); !valid) {
    return command_failure(std::move(valid).error());
  }
  auto workspace = registered_workspace_of(context, *journey);
  if (!workspace) return command_failure(std::move(workspace).error());
  // An exception from reading the manifest becomes an ordinary failure with its reason, so the
  // page gets an answer in the command's own words. The workspace lookup above reports through its
  // result and stays outside.
  try {
    return journeys::read_journey_projection_manifest(*workspace, *journey);
  } catch (const std::exception& failure) {
    return command_failure(std::string("Could not inspect Journey projections: ") + failure.what());
  }
}

// The type name is part of what the page reads: an array of one element is refused with "invalid
// length 1, expected struct JourneyGroundPreviewRequest with 3 elements".
CommandOutcome preview_journey_ground_command(CommandContext& context, const CommandArgs& args) {
  return with_ground(
      context, args, "struct JourneyGroundPreviewRequest",
      {{"slug", true, false}, {"parentId", false, true}, {"folder", false, true}},
      [](const journeys::JourneyGroundContext& ground, const CommandScope&, const auto& request) {
        return command_outcome(journeys::preview_journey_ground(
            ground, *request.at("slug"), request.at("parentId"), request.at("folder")));
      });
}

// The order of the field list is also the order of a request given as an array. Moving an entry or
// putting one in the middle changes what such a request means; the object form does not depend on
// it.
CommandOutcome prepare_journey_ground_command(CommandContext& context, const CommandArgs& args) {
  return with_ground(
      context, args, "struct JourneyGroundRequest",
      {{"slug", true, false},
       {"name", true, false},
       {"description", true, false},
       {"parentId", false, true},
       {"folder", false, true}},
      [](const journeys::JourneyGroundContext& ground, const CommandScope&, const auto& request) {
        return command_outcome(journeys::prepare_journey_ground(
            ground, *request.at("slug"), request.at("parentId"), request.at("folder")));
      });
}

// Does not go through with_ground, which would refuse the command when no home is bound. Here the
// request is read and the scope entered in the same order, but the home may be missing.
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
  // A home that cannot be resolved is passed on as nothing, and its error is dropped.
  if (auto folder = ostrel_home::resolve_home_data_dir(scope->app_data_root())) home_data = *folder;
  // The first four members were read as required and not nullable, so they can be dereferenced;
  // `language` may be nothing and is passed as it is. The date is today's in local time, taken at
  // this call.
  return command_outcome(journeys::settle_journey_ground(
      *request->at("folder"), *request->at("name"), *request->at("description"),
      *request->at("outcome"), request->at("language"), home_data, journeys::local_date_today()));
}

}  // namespace tesselin::desktop
