/*
 * Queues a run's item in the append outbox and lists what is kept there for one Journey.
 * Enqueueing is a chain of checks that ends in a single insert, and the first failure ends it with
 * nothing inserted. The command scope is held from the size check to the insert, the outbox only
 * for the insert itself. The three listings share one helper, which checks the arguments and hands
 * their callback the outbox path.
 */
#include "desktop/append_outbox_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_context.h"
#include "append_outbox/outbox_listings.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "append_outbox/pi_backed_items.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "desktop/record_channel.h"
#include "desktop/turn_journal_services.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "turn_journal/run_authority.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using append_outbox::OutboxContext;

// Null stands for a value that is no object, a missing key and a member that is no string. The
// pointer leads into `object`, so it is valid only while that lives unchanged.
const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

bool string_is(const json& object, std::string_view key, std::string_view expected) {
  const std::string* text = string_member(object, key);
  return text != nullptr && *text == expected;
}

OutboxContext outbox_context(CommandContext& context, const fs::path& app_data_root) {
  return OutboxContext{
      .app_data_root = app_data_root,
      .check_channel = check_record_channel_of_this_build,
      .outbox = context.states.append_outbox,
      .stripes = context.states.projection_persistence,
  };
}

// The item belongs to the run whose authority came with it.
bool item_is_runs(const json& item, const turn_journal::RunAuthority& run) {
  // Every field must agree, and the item's id must be the run's turn id. The generation's type is
  // tested before its value is read: for a run of generation 3, an item holding the string "3" or
  // a negative number does not match, and nothing throws.
  const auto generation = item.find("generation");
  return string_is(item, "itemId", run.turn_id) && string_is(item, "journeyId", run.journey_id) &&
         string_is(item, "threadId", run.thread_id) && generation != item.end() &&
         generation->is_number_unsigned() && generation->get<std::uint64_t>() == run.generation &&
         string_is(item, "conversationId", run.ostrel_conversation_id);
}

// Reads one Journey's records of the log beside the outbox, under the outbox lock.
template <class Read>
CommandOutcome list_beside_outbox(CommandContext& context, const CommandArgs& args, Read read) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  if (auto valid = shell::validate_journey_id(*journey_id); !valid) {
    return command_failure(std::move(valid).error());
  }
  // The callback runs while the outbox is locked, so it should stay short and must return JSON
  // that owns its data, as the path is lent for the call only.
  return append_outbox::with_outbox_path(
      context.states.append_outbox, scope->app_data_root(),
      [&](const fs::path& path) -> CommandOutcome { return read(path, *journey_id); });
}

}  // namespace

CommandOutcome enqueue_ostrel_append_item_command(CommandContext& context,
                                                  const CommandArgs& args) {
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto run = read_record_argument(args, "runAuthority", turn_journal::read_run_authority);
  if (!run) return command_failure(std::move(run).error());

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // Measured on the raw text before parsing, so an oversized payload is never parsed and white
  // space counts too. A payload of exactly the limit passes.
  if (payload->size() > append_outbox::kItemMaxCompactBytes) {
    return command_failure(std::string(append_outbox::kItemOversized));
  }
  auto parsed = support::parse_page_json(*payload);
  if (!parsed) return command_failure(std::string(append_outbox::kItemInvalid));
  json item = std::move(*parsed);
  // The item's shape is settled before the later checks read its members.
  if (auto valid = append_outbox::validate_append_item(item); !valid) {
    return command_failure(std::move(valid).error());
  }
  const fs::path& root = scope->app_data_root();
  // The run and the item both come from the page, so their agreeing with each other proves little.
  // The run is therefore checked against the data folder before the item is compared with it.
  if (auto staged = verify_staged_turn_authority(root, *run); !staged) {
    return command_failure(std::move(staged).error());
  }
  if (!item_is_runs(item, *run)) {
    return command_failure(std::string(append_outbox::kItemAuthorityMismatch));
  }
  const OutboxContext outbox = outbox_context(context, root);
  if (auto authority = append_outbox::check_append_item_authority(outbox, item); !authority) {
    return command_failure(std::move(authority).error());
  }
  if (auto owned = append_outbox::check_item_run_authority(outbox, item, *run); !owned) {
    return command_failure(std::move(owned).error());
  }
  // Converted only after the checks above, which thus judge the item as the page sent it. The
  // converted form replaces it and is what gets stored; an item of another schema version is
  // stored as it came.
  if (string_is(item, "schemaVersion", append_outbox::kLegacyItemSchemaVersion)) {
    auto pi_backed = append_outbox::prepare_pi_backed_enqueue_item(outbox, item, *run);
    if (!pi_backed) return command_failure(std::move(pi_backed).error());
    item = std::move(*pi_backed);
  }

  auto inserted = append_outbox::with_outbox_path(
      context.states.append_outbox, root,
      [&](const fs::path& path) { return append_outbox::insert_outbox_item(path, item); });
  if (!inserted) return command_failure(std::move(inserted).error());
  // Success carries no data: the page receives JSON null.
  return nullptr;
}

CommandOutcome list_ostrel_append_outbox_command(CommandContext& context, const CommandArgs& args) {
  return list_beside_outbox(
      context, args, [](const fs::path& path, const std::string& journey_id) -> CommandOutcome {
        auto summaries = append_outbox::summarize_journey_append_items(path, journey_id);
        if (!summaries) return command_failure(std::move(summaries).error());
        return std::move(*summaries);
      });
}

CommandOutcome list_ostrel_append_conflicts_command(CommandContext& context,
                                                    const CommandArgs& args) {
  return list_beside_outbox(
      context, args, [](const fs::path& path, const std::string& journey_id) -> CommandOutcome {
        return append_outbox::journey_conflict_records(path, journey_id);
      });
}

CommandOutcome list_ostrel_append_rebinds_command(CommandContext& context,
                                                  const CommandArgs& args) {
  return list_beside_outbox(
      context, args, [](const fs::path& path, const std::string& journey_id) -> CommandOutcome {
        // Starting from an empty array gives a Journey without rebinds an empty list instead of
        // null.
        json listed = json::array();
        for (json& record : append_outbox::filter_records_by_journey(
                 append_outbox::read_jsonl_records(
                     append_outbox::outbox_sibling(path, append_outbox::kRebindsLogName)),
                 journey_id)) {
          listed.push_back(std::move(record));
        }
        return listed;
      });
}

}  // namespace tesselin::desktop
