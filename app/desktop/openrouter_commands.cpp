/*
 * Runs the page's commands on the stored OpenRouter key. Each goes through with_key_store, which
 * gathers the paths, the keyring, the check's target and the clock, calls one toolchain function
 * with them and turns the resulting status into JSON. The commands therefore share one form of
 * answer and differ in the function they pass.
 */
#include "desktop/openrouter_commands.h"

#include <utility>

#include "desktop/app_config.h"
#include "platform/environment.h"
#include "platform/secret_service.h"
#include "support/sealed_box.h"
#include "support/time.h"
#include "toolchain/openrouter_key_check.h"

namespace tesselin::desktop {
namespace {

// Outside a test build this returns the target's defaults; in one, a variable that is unset or
// empty leaves its field at the default too.
toolchain::OpenRouterCheckTarget check_target() {
  toolchain::OpenRouterCheckTarget target;
#ifdef TESSELIN_TEST_BUILD
  // Only a build for the tests trusts another authority or connects elsewhere, and only as
  // the test that started the program says in its environment; the address stays the real
  // one, so the check is the one users get.
  if (auto ca = platform::env_var("TESSELIN_TEST_OPENROUTER_CA"); ca && !ca->empty()) {
    target.ca_file_for_testing = std::filesystem::path(*ca);
  }
  if (auto to = platform::env_var("TESSELIN_TEST_OPENROUTER_CONNECT_TO"); to && !to->empty()) {
    target.connect_to_for_testing = *to;
  }
#endif
  return target;
}

// Run takes the store and returns a result with a status or an error text. It is not called when
// the folder or the key paths cannot be resolved.
template <class Run>
CommandOutcome with_key_store(CommandContext& context, Run run) {
  auto folder = command_app_data_folder(context);
  if (!folder) return command_failure(std::move(folder).error());
  auto paths = toolchain::resolve_openrouter_key_paths(*folder, app_identifier());
  if (!paths) return command_failure(std::move(paths).error());
  // This local owns the keyring that the store is given, so it must live until run has returned;
  // run must not keep the store for later.
  auto keyring = openrouter_keyring();
  const toolchain::OpenRouterKeyCommandContext store{
      .paths = std::move(*paths),
      .keyring = *keyring,
      .target = check_target(),
      .clock = support::SystemClock::instance(),
  };
  auto status = run(store);
  if (!status) return command_failure(std::move(status).error());
  return toolchain::status_to_json(*status);
}

}  // namespace

std::unique_ptr<platform::SecretKeyring> openrouter_keyring() {
  // The schema name comes from the application's identifier, as the key paths do, so the two have
  // to be derived from the same one to belong together.
  return platform::secret_service_keyring(toolchain::keyring_schema_name(app_identifier()));
}

CommandOutcome openrouter_key_status_command(CommandContext& context, const CommandArgs&) {
  return with_key_store(context, toolchain::openrouter_key_status);
}

CommandOutcome save_openrouter_key_command(CommandContext& context, const CommandArgs& args) {
  auto key = args.required<std::string>("key");
  if (!key) return command_failure(std::move(key).error());
  auto outcome =
      with_key_store(context, [&key](const toolchain::OpenRouterKeyCommandContext& store) {
        return toolchain::save_openrouter_key(store, *key);
      });
  // The outcome is kept in a local so that this line runs after success and failure alike;
  // returning the call directly would leave the key's text in memory.
  support::wipe_secret(*key);
  return outcome;
}

CommandOutcome test_openrouter_key_command(CommandContext& context, const CommandArgs&) {
  return with_key_store(context, toolchain::test_openrouter_key);
}

CommandOutcome decline_openrouter_key_command(CommandContext& context, const CommandArgs&) {
  return with_key_store(context, toolchain::decline_openrouter_key);
}

CommandOutcome remove_openrouter_key_command(CommandContext& context, const CommandArgs&) {
  return with_key_store(context, toolchain::remove_openrouter_key);
}

}  // namespace tesselin::desktop
