/*
 * Moves queued items into the home and settles them afterwards. The two delivery commands work in
 * two phases: choose_item proves one item and copies it under the locks, then deliver_chosen calls
 * the host with that copy, the command lock released, and records the receipt. The outbox may
 * change between the phases, so the second relies on the copy alone. Acknowledging and reconciling
 * instead hold the command scope until they finish.
 */
#include "desktop/append_delivery_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "append_outbox/acknowledgement.h"
#include "append_outbox/delivery.h"
#include "append_outbox/delivery_debt.h"
#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "desktop/command_args.h"
#include "desktop/command_scope.h"
#include "desktop/record_channel.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/append_delivery.h"
#include "ostrel_host/conversation_catalog.h"
#include "pi_runtime/pi_process_state.h"
#include "shell/identifiers.h"
#include "support/time.h"
#include "turn_journal/run_authority.h"

namespace tesselin::desktop {

namespace {

using nlohmann::json;
namespace outbox = append_outbox;

// Built anew for each phase: the scope that supplies the root in choose_item has ended by the time
// deliver_chosen runs, which passes the chosen item's own copy.
outbox::OutboxContext outbox_context(CommandContext& context,
                                     const std::filesystem::path& app_data_root) {
  return {
      .app_data_root = app_data_root,
      .check_channel = check_record_channel_of_this_build,
      .outbox = context.states.append_outbox,
      .stripes = context.states.projection_persistence,
  };
}

// The item, checked and copied under the command and outbox locks, and how to deliver it.
struct ChosenItem {
  // These members own their values, since the scope and the loaded outbox they are taken from are
  // gone once choose_item returns.
  std::filesystem::path app_data_root;
  std::filesystem::path outbox_path;
  json item;
  outbox::DeliveryKind kind = outbox::DeliveryKind::plain;
};

// Takes the command lock only while the outbox is read and the item proven, so that the
// host calls of the delivery (each up to its deadline, up to five of them) hold back no
// other command.
template <class Choose>
support::Result<ChosenItem, std::string> choose_item(CommandContext& context, Choose&& choose) {
  // Held until this function returns, so the command lock is taken before the outbox lock, and
  // both are free again before any delivery starts.
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  const auto outbox_ctx = outbox_context(context, scope->app_data_root());
  ChosenItem chosen;
  chosen.app_data_root = scope->app_data_root();
  // The callback sees the loaded outbox only during this read. It therefore returns the item by
  // value; a pointer into the outbox would not outlast the call.
  auto item = outbox::read_append_outbox(
      context.states.append_outbox, chosen.app_data_root, support::SystemClock::instance(),
      [&](const outbox::OstrelAppendOutbox& loaded, const std::filesystem::path&) {
        return choose(outbox_ctx, loaded);
      });
  if (!item) return std::unexpected(std::move(item).error());
  chosen.item = std::move(*item);
  auto path = outbox::append_outbox_path(chosen.app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  chosen.outbox_path = std::move(*path);
  // The item's own schemaVersion decides, not the command that was called, so a Pi-backed item is
  // delivered in the same way through either command.
  chosen.kind = outbox::string_is(chosen.item, "schemaVersion", outbox::kPiBackedItemSchemaVersion)
                    ? outbox::DeliveryKind::legacy_retry
                    : outbox::DeliveryKind::plain;
  return chosen;
}

// Runs the delivery of a chosen item without the command lock and keeps its receipt. An
// item whose turn Pi's session no longer shows (`unproven`, the check's code) is not
// appended: the home is only asked whether it holds the turn already, which lets the page
// acknowledge a turn delivered before rather than owe it for ever.
CommandOutcome deliver_chosen(CommandContext& context, const ChosenItem& chosen,
                              const std::optional<std::string>& unproven = std::nullopt) {
  const ostrel_host::HostAccess host{context.states.ostrel_host, command_host_config(context),
                                     chosen.app_data_root};
  outbox::DeliveryServices services{
      .append = [&](const json& request) -> support::Result<json, outbox::DeliveryHostFailure> {
        auto answer = ostrel_host::append_messages_via_host(host, request);
        if (!answer) {
          return std::unexpected(outbox::DeliveryHostFailure{std::move(answer.error().code),
                                                             std::move(answer.error().diagnostic)});
        }
        return std::move(*answer);
      },
      .rebind = [&](std::string_view journey_id,
                    std::string_view conversation_id) -> support::Result<json, std::string> {
        return ostrel_host::run_ostrel_conversation_catalog_operation(
            host, "rebind-journey", journey_id,
            {"--conversation-id", std::string(conversation_id)});
      },
  };
  const auto outbox_ctx = outbox_context(context, chosen.app_data_root);
  auto receipt = unproven ? outbox::confirm_stored_item(services, chosen.item, *unproven)
                          : outbox::deliver_with_journey_repair(outbox_ctx, services, chosen.item,
                                                                chosen.outbox_path, chosen.kind);
  // A failure returns before the receipt is recorded, so a receipt is kept only when the delivery
  // or the confirmation succeeded.
  if (!receipt) return command_failure(std::move(receipt).error());
  outbox::record_delivery_receipt(context.states.append_outbox, chosen.outbox_path, chosen.item,
                                  *receipt);
  return std::move(*receipt);
}

}  // namespace

CommandOutcome append_ostrel_outbox_item_command(CommandContext& context, const CommandArgs& args) {
  auto item_id = args.required<std::string>("itemId");
  if (!item_id) return command_failure(std::move(item_id).error());
  auto run = read_record_argument(args, "runAuthority", turn_journal::read_run_authority);
  if (!run) return command_failure(std::move(run).error());
  if (!outbox::check_append_item_id(*item_id)) {
    return command_failure(std::string(outbox::kItemInvalid));
  }
  // Filled in by the callback below and read after it: empty means the item's turn was proven,
  // otherwise it holds the code that makes deliver_chosen confirm instead of append.
  std::optional<std::string> unproven;
  auto chosen = choose_item(
      context,
      [&](const outbox::OutboxContext& ctx,
          const outbox::OstrelAppendOutbox& loaded) -> support::Result<json, std::string> {
        const json* item = outbox::find_outbox_item(loaded, *item_id);
        if (item == nullptr) return std::unexpected(std::string(outbox::kItemMissing));
        auto authority = outbox::check_append_item_authority(ctx, *item);
        // Failures part here. An unproven Pi turn is noted and the item goes on to be confirmed;
        // any other code ends the command before the host is called.
        if (!authority && !outbox::is_unproven_pi_turn(authority.error())) {
          return std::unexpected(std::move(authority).error());
        }
        if (!authority) unproven = authority.error();
        // Without a data folder for the home there is nowhere to deliver to, so the command stops
        // here, while no host call has been made.
        if (!ostrel_home::resolve_home_data_dir(ctx.app_data_root)) {
          return std::unexpected(std::string(outbox::kAuthorityMissing));
        }
        // This check also applies to an unproven item, so even the question whether the home holds
        // the turn needs the run the item belongs to.
        auto of_run = outbox::check_item_run_authority(ctx, *item, *run);
        if (!of_run) return std::unexpected(std::move(of_run).error());
        return *item;
      });
  if (!chosen) return command_failure(std::move(chosen).error());
  return deliver_chosen(context, *chosen, unproven);
}

// No run authority is asked for here. In its place the caller must name both the item and its
// Journey, and the item must be Pi-backed.
CommandOutcome deliver_pi_backed_ostrel_outbox_item_command(CommandContext& context,
                                                            const CommandArgs& args) {
  auto item_id = args.required<std::string>("itemId");
  if (!item_id) return command_failure(std::move(item_id).error());
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  // The Journey id goes through the same check as the item id, so a malformed one of either kind
  // gives the same code.
  if (!outbox::check_append_item_id(*item_id) || !outbox::check_append_item_id(*journey_id)) {
    return command_failure(std::string(outbox::kItemInvalid));
  }
  std::optional<std::string> unproven;
  auto chosen = choose_item(
      context,
      [&](const outbox::OutboxContext& ctx,
          const outbox::OstrelAppendOutbox& loaded) -> support::Result<json, std::string> {
        const json* item = nullptr;
        // Both ids must match on one item. An existing item named with another Journey is thus
        // reported as missing rather than delivered.
        for (const json& candidate : loaded.items()) {
          if (outbox::string_is(candidate, "itemId", *item_id) &&
              outbox::string_is(candidate, "journeyId", *journey_id)) {
            item = &candidate;
            break;
          }
        }
        if (item == nullptr) return std::unexpected(std::string(outbox::kItemMissing));
        // Tested after the search, so an item that exists under another schema version gets a code
        // of its own instead of "missing".
        if (!outbox::string_is(*item, "schemaVersion", outbox::kPiBackedItemSchemaVersion)) {
          return std::unexpected(std::string("ostrel_append_pi_backed_item_required"));
        }
        auto authority = outbox::check_append_item_authority(ctx, *item);
        if (!authority && !outbox::is_unproven_pi_turn(authority.error())) {
          return std::unexpected(std::move(authority).error());
        }
        if (!authority) unproven = authority.error();
        return *item;
      });
  if (!chosen) return command_failure(std::move(chosen).error());
  return deliver_chosen(context, *chosen, unproven);
}

CommandOutcome acknowledge_ostrel_append_item_command(CommandContext& context,
                                                      const CommandArgs& args) {
  auto item_id = args.required<std::string>("itemId");
  if (!item_id) return command_failure(std::move(item_id).error());
  auto conversation_id = args.required<std::string>("conversationId");
  if (!conversation_id) return command_failure(std::move(conversation_id).error());
  auto run = read_record_argument(args, "runAuthority", turn_journal::read_run_authority);
  if (!run) return command_failure(std::move(run).error());
  // The arguments are read before the scope is entered, so a malformed call fails without taking
  // the command lock. The scope then stays held through the whole acknowledgement.
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto acknowledged = outbox::acknowledge_append_item(
      outbox_context(context, scope->app_data_root()), *item_id, *conversation_id, *run);
  if (!acknowledged) return command_failure(std::move(acknowledged).error());
  return std::move(*acknowledged);
}

CommandOutcome reconcile_pi_backed_ostrel_delivery_debt_command(CommandContext& context,
                                                                const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The id is checked inside the scope, so when both would fail, the scope's failure is the one
  // reported.
  if (auto valid = shell::validate_journey_id(*journey_id); !valid) {
    return command_failure(std::move(valid).error());
  }
  {
    // A turn of the Journey still at work owns its record; its end is not a debt.
    auto registry = context.states.pi_process.registry.lock();
    // When the registry cannot be locked, nobody can tell whether a turn is running, so the
    // command refuses rather than assume that none is. The guard ends with this block, leaving the
    // registry free during the reconciliation below.
    if (!registry) return command_failure(std::string(outbox::kRecoveryOccupancyUnavailable));
    auto snapshot = pi_runtime::snapshot_pi_leases(**registry);
    for (auto& entry : snapshot["entries"]) {
      // All four conditions must hold to refuse. An open entry in phase "finalizing" does not
      // block, nor does one whose capacity is "released", nor one of another Journey. A missing
      // member reads as null: without terminalState an entry never blocks, while a missing
      // leasePhase counts as not finalizing.
      if (entry["authority"]["journeyId"] == *journey_id && entry["terminalState"] == "open" &&
          entry["leasePhase"] != "finalizing" && entry["processCapacityState"] != "released") {
        return command_failure(std::string(outbox::kRecoveryActiveLease));
      }
    }
  }
  auto listing = outbox::reconcile_pi_backed_delivery_debt(
      outbox_context(context, scope->app_data_root()), *journey_id);
  if (!listing) return command_failure(std::move(listing).error());
  return std::move(*listing);
}

}  // namespace tesselin::desktop
