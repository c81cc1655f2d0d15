/*
 * Serves the page's calls on conversation segments: each reads the session arguments, enters the
 * command scope and hands over to the conversation library. Publishing also takes a list of
 * projections, which is decoded here by hand so that each refusal has a fixed wording. The refresh
 * and the publish pass the projection persistence state along, while the loads go without it.
 * Every command except the manifest load also passes the record channel check.
 */
#include "desktop/conversation_segment_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversations/conversation_segments.h"
#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "desktop/pi_session_args.h"
#include "desktop/record_channel.h"
#include "runtime_binding/runtime_binding.h"

namespace tesselin::desktop {
namespace {

using conversations::SegmentProjectionPayload;

// The order matters: it gives each value's place in the array form, its index in the local fields
// array and the order in which missing fields are looked for. A change here must be matched in the
// moves at the end of read_projection and in the field list of its error text.
constexpr std::string_view kPayloadFields[] = {"segmentId", "status", "payload"};

// One element of "projections": an object of exactly the three string fields, or an array
// of the three strings in their order. The text of a refusal is the bridge's.
support::Result<SegmentProjectionPayload, std::string> read_projection(
    const nlohmann::json& value) {
  std::string fields[3];
  if (value.is_array()) {
    // Checked before any indexing, so the loop below cannot run past the end. An array of two
    // strings is refused with "invalid length 2, expected struct ..." and one of four with
    // "invalid length 4"; nothing is padded or cut off.
    if (value.size() != 3) {
      return std::unexpected(
          "invalid length " + std::to_string(value.size()) +
          ", expected struct ConversationSegmentProjectionPayload with 3 elements");
    }
    for (std::size_t index = 0; index < 3; ++index) {
      if (!value[index].is_string()) {
        return std::unexpected(describe_type_mismatch(value[index], "a string"));
      }
      fields[index] = value[index].get<std::string>();
    }
  } else if (value.is_object()) {
    // Unknown keys are looked for before missing ones. An object with only "segmentId" and "state"
    // is therefore refused for the unknown field `state`, although `status` and `payload` are
    // missing too.
    for (const auto& [key, item] : value.items()) {
      bool known = false;
      for (std::string_view field : kPayloadFields) known = known || key == field;
      // The default nlohmann object keeps its keys sorted, so with several unknown keys the first
      // in key order is named, whatever order the page sent them in.
      if (!known) {
        return std::unexpected("unknown field `" + key +
                               "`, expected one of `segmentId`, `status`, `payload`");
      }
    }
    // With unknown keys ruled out, this pass makes the match exact. A field that is there but null
    // counts as a type mismatch, not as missing, because the key is found and its value is not a
    // string.
    for (std::size_t index = 0; index < 3; ++index) {
      const auto found = value.find(kPayloadFields[index]);
      if (found == value.end()) {
        return std::unexpected("missing field `" + std::string(kPayloadFields[index]) + "`");
      }
      if (!found->is_string()) return std::unexpected(describe_type_mismatch(*found, "a string"));
      fields[index] = found->get<std::string>();
    }
  } else {
    return std::unexpected(
        describe_type_mismatch(value, "struct ConversationSegmentProjectionPayload"));
  }
  return SegmentProjectionPayload{.segment_id = std::move(fields[0]),
                                  .status = std::move(fields[1]),
                                  .payload = std::move(fields[2])};
}

// Gives the whole list or an error: the first bad element ends the loop and what was gathered
// before it is dropped, so a publish never sees part of a list. An empty array is accepted and
// gives an empty vector.
support::Result<std::vector<SegmentProjectionPayload>, std::string> read_projections(
    const CommandArgs& args) {
  auto value = args.required<nlohmann::json>("projections");
  if (!value) return std::unexpected(std::move(value).error());
  // The reasons from read_projection know neither the command nor the argument, so both are put in
  // front here, as in "invalid args `projections` for command `...`: missing field `status`". The
  // error of the first read above does not pass through this wrapper.
  const auto refused = [&](const std::string& why) {
    return std::unexpected("invalid args `projections` for command `" +
                           std::string(args.command()) + "`: " + why);
  };
  if (!value->is_array()) return refused(describe_type_mismatch(*value, "a sequence"));
  std::vector<SegmentProjectionPayload> projections;
  projections.reserve(value->size());
  for (const auto& element : *value) {
    auto projection = read_projection(element);
    if (!projection) return refused(projection.error());
    projections.push_back(std::move(*projection));
  }
  return projections;
}

}  // namespace

CommandOutcome refresh_conversation_segments_command(CommandContext& context,
                                                     const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto manifest = conversations::refresh_conversation_segments(
      scope->app_data_root(), check_record_channel_of_this_build,
      scope->states().projection_persistence, session->request());
  if (!manifest) return command_failure(std::move(manifest).error());
  return std::move(*manifest);
}

CommandOutcome load_conversation_segments_command(CommandContext& context,
                                                  const CommandArgs& args) {
  // This is the one call here that passes false. The load hands the four session values over
  // singly and never asks the session for a request().
  auto session = read_pi_session_args(args, false);
  if (!session) return command_failure(std::move(session).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto manifest = conversations::load_conversation_segments(
      scope->app_data_root(), session->journey_id, session->thread_id, session->generation,
      session->session_id);
  if (!manifest) return command_failure(std::move(manifest).error());
  // The outer result has already been checked, so this asks about the optional inside it. No
  // manifest is an ordinary answer, given as null, and the page can tell it from a failure.
  if (!*manifest) return nullptr;
  return std::move(**manifest);
}

CommandOutcome publish_conversation_segment_projections_command(CommandContext& context,
                                                                const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  // Decoded after the session, so when both are bad the session's error is the one reported. Both
  // come before the scope, which keeps the parsing of a long list out of it.
  auto projections = read_projections(args);
  if (!projections) return command_failure(std::move(projections).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto total = conversations::publish_conversation_segment_projections(
      scope->app_data_root(), check_record_channel_of_this_build,
      scope->states().projection_persistence, session->request(), *projections);
  if (!total) return command_failure(std::move(total).error());
  return *total;
}

CommandOutcome load_current_conversation_segment_projection_command(CommandContext& context,
                                                                    const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto text = conversations::load_current_conversation_segment_projection(
      scope->app_data_root(), check_record_channel_of_this_build, session->request());
  if (!text) return command_failure(std::move(text).error());
  // No current projection is answered with null. One that is there is moved out as it came,
  // without being parsed here.
  if (!*text) return nullptr;
  return std::move(**text);
}

CommandOutcome load_conversation_segment_projections_command(CommandContext& context,
                                                             const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // Unlike the load of the current projection, this result has no optional inside, so there is no
  // null case: the page gets the library's value or an error.
  auto projections = conversations::load_conversation_segment_projections(
      scope->app_data_root(), check_record_channel_of_this_build, session->request());
  if (!projections) return command_failure(std::move(projections).error());
  return std::move(*projections);
}

}  // namespace tesselin::desktop
