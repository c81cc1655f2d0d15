#include "desktop/run_app.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "desktop/access_control.h"
#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/command_table.h"
#include "desktop/embedded_files.h"
#include "desktop/managed_states.h"
#include "desktop/plugin_commands.h"
#include "desktop/quit.h"
#include "desktop/window_geometry.h"
#include "platform/files.h"
#include "shell/native_panic_trace.h"
#include "shell/runtime_channel.h"
#include "support/time.h"

namespace tesselin::desktop {
namespace {

class AppDelegate final : public platform::WindowShellDelegate {
 public:
  AppDelegate(platform::WindowShell& shell, ManagedStates& states, platform::TaskPool& pool)
      : shell_(shell), states_(states), dispatcher_(CommandContext{shell, states}, pool) {}

  support::Result<platform::Menu> build_menu(const platform::Menu& default_menu) override {
    return build_app_menu(default_menu);
  }

  support::Status on_setup() override {
    auto folder = shell_.app_data_folder();
    if (!folder) {
      return support::fail("app_data_folder_unavailable",
                           "Could not resolve app data directory: " + folder.error().context);
    }
    if (auto made = platform::ensure_folder_tree(*folder); !made) {
      return support::fail(
          "app_data_folder_unavailable",
          "Could not create app data directory: " + made.error().code + " " + made.error().context);
    }
    if (auto refused = shell::check_runtime_channel_identity(
            shell::RuntimeChannel::user, app_identifier(), app_identifier(), *folder)) {
      return support::fail("runtime_channel_mismatch", *refused);
    }
    shell::install_native_panic_trace(*folder / "native-panics.jsonl", [] {
      return support::format_rfc3339_millis(std::chrono::system_clock::now());
    });
    return {};
  }

  void on_ready() override {
    if (!shell_.has_window(kMainWindowLabel)) return;
    (void)shell_.set_window_icon(kMainWindowLabel, app_icon_png());
    if (auto folder = shell_.app_data_folder()) {
      restore_window_geometry(shell_, kMainWindowLabel, *folder);
    }
    (void)shell_.show_window(kMainWindowLabel);
  }

  bool on_exit_requested(std::optional<int> code) override {
    record_window_geometry(shell_, states_.window_geometry);
    const bool pending = states_.desktop_quit.quit_requested.load();
    if (!code && !pending) {
      request_desktop_quit(shell_, states_.desktop_quit);
      return true;
    }
    stop_all_pi_children(states_.pi_process);
    return false;
  }

  void on_window_event(std::string_view label, platform::WindowEvent event) override {
    if (event == platform::WindowEvent::moved || event == platform::WindowEvent::resized) {
      capture_window_geometry(shell_, states_.window_geometry, label);
    }
  }

  void on_menu_event(std::string_view id) override {
    desktop::on_menu_event(shell_, states_.desktop_quit, id);
  }

  void on_second_launch(const std::vector<std::string>&, const std::filesystem::path&) override {
    focus_main_window(shell_);
  }

  void on_page_call(platform::PageCall call, std::shared_ptr<platform::CallReply> reply) override {
    if (auto refused = admit_page_call(call)) {
      reply->reject(std::move(*refused));
      return;
    }
    if (is_plugin_command(call.command)) {
      auto outcome = run_plugin_command(shell_, call);
      if (outcome) {
        reply->resolve(std::move(*outcome));
      } else {
        reply->reject(std::move(outcome).error());
      }
      return;
    }
    const std::string name = call.command;
    if (!dispatcher_.dispatch(std::move(call), reply)) reply->reject(command_not_found_text(name));
  }

  std::optional<platform::Asset> serve_asset(std::string_view path) override {
    return serve_embedded_asset(path);
  }

 private:
  platform::WindowShell& shell_;
  ManagedStates& states_;
  CommandDispatcher dispatcher_;
};

}  // namespace

int run_app(platform::WindowShell& shell, const RunOptions& options) {
  // The states outlive every command: the pool is shut down before they go.
  auto states = std::make_unique<ManagedStates>();
  platform::TaskPool pool(options.task_pool);
  AppDelegate delegate(shell, *states, pool);
  const int code = shell.run(app_settings(), delegate);
  pool.shutdown();
  return code;
}

}  // namespace tesselin::desktop
