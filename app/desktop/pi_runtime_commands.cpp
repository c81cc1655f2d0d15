#include "desktop/pi_runtime_commands.h"

#include <string>
#include <utility>

#include "desktop/command_scope.h"
#include "pi_runtime/settlement_timings.h"

namespace tesselin::desktop {

CommandOutcome append_settlement_timing_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto record = args.required<nlohmann::json>("record");
  if (!record) return command_failure(std::move(record).error());

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const turn_journal::TurnJournalAccess access{context.states.projection_persistence,
                                               scope->app_data_root()};
  auto appended = pi_runtime::append_settlement_timing_record(access, *journey_id, *record);
  if (!appended) return command_failure(std::move(appended).error());
  return nullptr;
}

}  // namespace tesselin::desktop
