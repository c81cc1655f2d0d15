#include "desktop/run_app.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "desktop/access_control.h"
#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/command_scope.h"
#include "desktop/command_table.h"
#include "desktop/embedded_files.h"
#include "desktop/home_commands.h"
#include "desktop/maker_settings.h"
#include "desktop/managed_states.h"
#include "desktop/openrouter_commands.h"
#include "desktop/plugin_commands.h"
#include "desktop/quit.h"
#include "desktop/updater_commands.h"
#include "desktop/window_geometry.h"
#include "pi_runtime/pi_process_state.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/panic_boundary.h"
#include "platform/process_exit.h"
#include "platform/secret_service.h"
#include "shell/native_panic_trace.h"
#include "shell/runtime_channel.h"
#include "support/time.h"
#include "toolchain/openrouter_key.h"
#include "toolchain/sign_in_sessions.h"

namespace tesselin::desktop {
namespace {

constexpr auto kLearningStopGrace = std::chrono::milliseconds(800);
// How long the exit lets commands that were running end by themselves.
constexpr auto kExitGrace = std::chrono::milliseconds(800);
// A run inside a test process cannot end the process: it waits this long for the turns'
// threads, whose Pi may take its SIGTERM grace and a SIGKILL to end.
constexpr auto kInProcessTurnGrace = std::chrono::seconds(20);
// How long the exit lets a Pi it asked to end do so by itself: one that does first writes
// what it answered so far to its session, which the next start shows. A turn's own run loop
// ends a Pi that outstays its grace.
constexpr auto kPiShutdownGrace = std::chrono::milliseconds(2'500);

class AppDelegate final : public platform::WindowShellDelegate {
 public:
  AppDelegate(platform::WindowShell& shell, std::shared_ptr<ManagedStates> states,
              platform::TaskPool& pool, const RunOptions& options)
      : shell_(shell),
        states_(std::move(states)),
        options_(options),
        dispatcher_(CommandContext{shell, *states_}, pool) {}

  // Ends the learning thread when it is between passes. A pass under way may wait on the
  // host for minutes; the exit does not wait for it, and the thread is left to the end of
  // the process, which also ends its host child (its input closes).
  ~AppDelegate() override {
    if (!learning_.joinable()) return;
    learning_.request_stop();
    if (learning_done_->get_future().wait_for(kLearningStopGrace) == std::future_status::ready) {
      learning_.join();
    } else {
      learning_.detach();
    }
  }

  support::Result<platform::Menu> build_menu(const platform::Menu& default_menu) override {
    return build_app_menu(default_menu);
  }

  support::Status on_setup() override {
    auto folder = shell_.app_data_folder();
    if (!folder) {
      return support::fail("app_data_folder_unavailable",
                           "Could not resolve app data directory: " + folder.error().context);
    }
    // Checked before anything is made: a folder of another channel's name is never created.
    if (auto checked = shell::check_runtime_channel_identity(
            shell::RuntimeChannel::user, app_identifier(), app_identifier(), *folder);
        !checked) {
      return support::fail("runtime_channel_mismatch", checked.error());
    }
    if (auto made = platform::ensure_folder_tree(*folder); !made) {
      return support::fail(
          "app_data_folder_unavailable",
          "Could not create app data directory: " + made.error().code + " " + made.error().context);
    }
    note_ignored_update_settings(*folder);
    shell::install_native_panic_trace(*folder / "native-panics.jsonl", [] {
      return support::format_rfc3339_millis(std::chrono::system_clock::now());
    });
    if (options_.learning) start_learning(*folder, *options_.learning);
    return {};
  }

  void on_ready() override {
    if (!shell_.has_window(kMainWindowLabel)) return;
    (void)shell_.set_window_icon(kMainWindowLabel, app_icon_png());
    if (auto folder = shell_.app_data_folder()) {
      restore_window_geometry(shell_, kMainWindowLabel, *folder);
    }
    (void)shell_.show_window(kMainWindowLabel);
    // This version has started: the one it replaced can go.
    (void)dispatcher_.post([](CommandContext& context) { settle_installed_versions(context); });
  }

  bool on_exit_requested(std::optional<int> code) override {
    record_window_geometry(shell_, states_->window_geometry);
    const bool pending = states_->desktop_quit.quit_requested.load();
    if (!code && !pending) {
      request_desktop_quit(shell_, states_->desktop_quit);
      return true;
    }
    stop_all_pi_children(states_->pi_process);
    return false;
  }

  void on_close_requested(std::string_view label) override {
    if (label == kMainWindowLabel) shell_.emit(kWindowCloseRequestedEvent, nullptr);
  }

  void on_window_event(std::string_view label, platform::WindowEvent event) override {
    if (event == platform::WindowEvent::moved || event == platform::WindowEvent::resized) {
      capture_window_geometry(shell_, states_->window_geometry, label);
    }
  }

  void on_menu_event(std::string_view id) override {
    desktop::on_menu_event(shell_, states_->desktop_quit, id);
  }

  void on_second_launch(const std::vector<std::string>&, const std::filesystem::path&) override {
    focus_main_window(shell_);
  }

  void on_page_call(platform::PageCall call, std::shared_ptr<platform::CallReply> reply) override {
    if (auto admitted = admit_page_call(call); !admitted) {
      reply->reject(std::move(admitted).error());
      return;
    }
    if (is_plugin_command(call.command)) {
      const PluginOperation* operation = find_plugin_operation(call.command);
      if (operation != nullptr && operation->command != nullptr) {
        dispatcher_.dispatch_as({operation->name, operation->mode, operation->command},
                                std::move(call), std::move(reply));
        return;
      }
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
  // The learning passes run on a thread of their own with a host client of their own, so
  // they never wait for, or hold up, a command. The thread owns what it uses (the states
  // through shared ownership, a copy of the host settings), so an exit that cannot wait
  // for a pass under way can leave it behind.
  void start_learning(const std::filesystem::path& app_data_root,
                      const ostrel_host::LearningSchedule& schedule) {
    auto states = states_;
    auto config = std::make_shared<const ostrel_host::OstrelHostConfig>(
        command_host_config(CommandContext{shell_, *states_}));
    learning_done_ = std::make_shared<std::promise<void>>();
    learning_ = std::jthread(
        [states, config, app_data_root, schedule, done = learning_done_](std::stop_token stop) {
          platform::set_current_thread_name("ostrel-learning");
          platform::run_guarded("learning thread", [&] {
            const ostrel_host::LearningThreadContext context{
                .state = states->ostrel_learning,
                .config = *config,
                .app_data_root = app_data_root,
                .read_key =
                    [app_data_root] {
                      auto keyring = openrouter_keyring();
                      return toolchain::read_kept_openrouter_key(app_data_root, app_identifier(),
                                                                 *keyring);
                    },
                .clock = support::SystemClock::instance(),
            };
            ostrel_host::run_learning_thread(
                context, [&states] { return pi_runtime::pi_registry_is_idle(states->pi_process); },
                schedule, stop);
          });
          done->set_value();
        });
  }

  platform::WindowShell& shell_;
  std::shared_ptr<ManagedStates> states_;
  const RunOptions& options_;
  CommandDispatcher dispatcher_;
  std::shared_ptr<std::promise<void>> learning_done_;
  std::jthread learning_;
};

}  // namespace

int run_app(platform::WindowShell& shell, const RunOptions& options) {
  // The states outlive every command: the pool is shut down before they go.
  auto states = std::make_shared<ManagedStates>();
  platform::TaskPool pool(options.task_pool);
  int code = 0;
  {
    AppDelegate delegate(shell, states, pool, options);
    code = shell.run(app_settings(), delegate);
    const auto restart = states->updater.restart_request();
    if (restart && options.restart != nullptr) *options.restart = *restart;
    if (options.owns_process) {
      // Nothing the user confirmed leaving is awaited: every child goes (a command waiting
      // on one then ends at once), and commands still running after a moment are left to
      // the end of the process rather than torn down under their feet. The turns the exit
      // asked to end are given their moment first, so what streamed of them is kept.
      (void)states->pi_process.turn_threads.wait_until_idle_for(kPiShutdownGrace);
      platform::end_children_for_exit();
      // A sign-in whose helper just went still sends its last event through the shell, and
      // a turn whose Pi just went still settles it.
      if (!pool.abandon_within(kExitGrace) || !toolchain::wait_for_sign_in_readers(kExitGrace) ||
          !states->pi_process.turn_threads.wait_until_idle_for(kExitGrace)) {
        // A restart still happens, from here: the process is replaced as it stands.
        if (restart) {
          const support::Error failed = platform::replace_process(*restart, options.restart_args);
          std::fprintf(stderr, "Tesselin could not restart: %s\n", failed.context.c_str());
        }
        platform::end_process_now(code);
      }
    }
  }
  pool.shutdown();
  // A turn's threads use the states and the shell until their last event: neither goes
  // before they do. One that outstays even this is left what it uses.
  if (!states->pi_process.turn_threads.wait_until_idle_for(kInProcessTurnGrace)) {
    std::fprintf(stderr, "tesselin: a Pi turn was still settling at the exit\n");
    (void)new std::shared_ptr<ManagedStates>(states);
  }
  return code;
}

}  // namespace tesselin::desktop
