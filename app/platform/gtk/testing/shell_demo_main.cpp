// A small program in the GTK shell for tests of the shell itself: one page that calls "echo"
// and shows the answer and the event that follows, "exit" to exit with a code,
// "choose_folder" and "choose_files" to run a dialog;
// --exit-after-echo=N asks to exit with N once the echo is answered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/gtk/gtk_window_shell.h"
#include "platform/window_shell.h"

namespace {

using namespace tesselin;

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tesselin</title><script src="main.js"></script></head>
<body><h1>Tesselin</h1><p id="call">no answer yet</p><p id="event">no event yet</p></body></html>
)";
// The script is loaded in the head, so it waits for DOMContentLoaded before it looks up the two
// paragraphs. It listens for "tick" before it invokes "echo", because the event is emitted right
// after the answer.
constexpr std::string_view kScript = R"(
window.addEventListener('DOMContentLoaded', () => {
  const ipc = window.__TESSELIN_IPC__;
  ipc.listen('tick', (payload) => {
    document.getElementById('event').textContent = 'event: ' + JSON.stringify(payload);
  });
  ipc.invoke('echo', {text: 'hello'}).then(
    (value) => { document.getElementById('call').textContent = 'answer: ' + JSON.stringify(value); },
    (error) => { document.getElementById('call').textContent = 'error: ' + error.message; });
});
)";

class DemoProgram final : public platform::WindowShellDelegate {
 public:
  DemoProgram(platform::WindowShell& shell, std::optional<int> exit_after_echo)
      : shell_(shell), exit_after_echo_(exit_after_echo) {}
  support::Result<platform::Menu> build_menu(const platform::Menu& menu) override { return menu; }
  support::Status on_setup() override { return {}; }
  void on_ready() override { (void)shell_.show_window("main"); }
  bool on_exit_requested(std::optional<int> code) override {
    // Tests can read the code here; a request without one prints "none", which keeps it apart from
    // code 0.
    std::fprintf(stderr, "exit requested, code %s\n",
                 code ? std::to_string(*code).c_str() : "none");
    return false;
  }
  // The demo has no page of its own to ask, so its close button ends it.
  void on_close_requested(std::string_view) override { shell_.request_exit(0); }
  void on_window_event(std::string_view, platform::WindowEvent) override {}
  void on_menu_event(std::string_view) override {}
  void on_second_launch(const std::vector<std::string>& args,
                        const std::filesystem::path& folder) override {
    std::fprintf(stderr, "second launch in %s:", folder.c_str());
    for (const auto& arg : args) std::fprintf(stderr, " %s", arg.c_str());
    std::fprintf(stderr, "\n");
    (void)shell_.unminimize_window("main");
    (void)shell_.focus_window("main");
  }
  // Picks the branch by command name. The dialog and exit branches answer before returning, while
  // echo hands the reply to a thread and answers from there.
  void on_page_call(platform::PageCall call, std::shared_ptr<platform::CallReply> reply) override {
    if (call.command == "exit") {
      // A call without "code" asks for exit code 0; {"code": 3} asks for 3.
      shell_.request_exit(call.args.value("code", 0));
      reply->resolve(nullptr);
      return;
    }
    if (call.command == "choose_folder") {
      auto folder = shell_.choose_folder("Choose a folder");
      reply->resolve(folder ? nlohmann::json(folder->string()) : nlohmann::json(nullptr));
      return;
    }
    if (call.command == "choose_files") {
      auto files = shell_.choose_files("Choose files", true);
      // Starts as null so that a cancelled dialog answers null, while a dialog that returns an
      // empty list answers [].
      nlohmann::json paths = nullptr;
      if (files) {
        paths = nlohmann::json::array();
        for (const auto& file : *files) paths.push_back(file.string());
      }
      reply->resolve(paths);
      return;
    }
    if (call.command != "echo") {
      reply->reject("Command " + call.command + " not found");
      return;
    }
    // Answers from another thread, so the reply and the event both have to cross to the main
    // thread. The call and the reply move into the lambda because on_page_call returns without
    // waiting.
    std::thread([this, call = std::move(call), reply = std::move(reply)] {
      reply->resolve(nlohmann::json{{"args", call.args}, {"origin", call.origin}});
      shell_.emit("tick", nlohmann::json{{"n", 1}});
      // Comes last, so the answer and the event have been handed over before the exit is
      // requested.
      if (exit_after_echo_) shell_.request_exit(*exit_after_echo_);
    }).detach();
  }
  // Paths arrive without their leading slash, as WebView::serve strips it; nullopt becomes its 404
  // answer. The policy lets scripts load only from the page's own origin and refuses inline ones,
  // which is why the script is a separate asset.
  std::optional<platform::Asset> serve_asset(std::string_view path) override {
    const std::string csp = "default-src 'none'; script-src 'self'";
    if (path == "index.html") return platform::Asset{std::string(kPage), "text/html", csp};
    if (path == "main.js") return platform::Asset{std::string(kScript), "text/javascript", csp};
    return std::nullopt;
  }

 private:
  platform::WindowShell& shell_;
  // Empty means the program keeps running after the echo; 0 is a real exit code and could not
  // stand for that.
  std::optional<int> exit_after_echo_;
};

}  // namespace

int main(int argc, char** argv) {
  // GTK must never see our own flags.
  bool automation = false;
  std::vector<char*> args;
  std::optional<int> exit_after_echo;
  for (int i = 0; i < argc; ++i) {
    // The prefix is 18 characters long, so "--exit-after-echo=3" leaves "3" for atoi. Index 0 is
    // skipped in both tests, which keeps the program name in args.
    if (i > 0 && std::strncmp(argv[i], "--exit-after-echo=", 18) == 0) {
      exit_after_echo = std::atoi(argv[i] + 18);
    } else if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // An argv array ends in a null pointer that argc does not count, hence the size minus one below.
  // With "demo --automation --exit-after-echo=3", args holds "demo" and the null, and argc is 1.
  args.push_back(nullptr);
  auto shell = platform::gtk::make_gtk_window_shell(static_cast<int>(args.size()) - 1, args.data(),
                                                    automation);
  platform::AppSettings settings;
  settings.identifier = "io.quillworks.tesselin";
  settings.product_name = "Tesselin";
  settings.version = "0.4.0";
  settings.window.title = "Tesselin";
  // Declared after the shell it refers to, so it is destroyed first; args, declared earlier still,
  // outlives both.
  DemoProgram program(*shell, exit_after_echo);
  return shell->run(settings, program);
}
