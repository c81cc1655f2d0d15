// The command driver: the real program start-up on the headless window shell, driven by
// lines on standard input, for scripts and end-to-end tests that need no window.
//
// Usage: command_driver [--timeout <seconds>] [--learning <first wait ms>:<period ms>]
//
// --learning shortens the companion's learning schedule (by default the program's own).
//
// The application data folder comes from HOME and XDG_DATA_HOME, as in the program.
//
// Input, one JSON object per line (blank lines are skipped):
//   {"command": <name>, "args": <object>}   a page call from the main window's own page;
//                                            "args" may be left out. Calls run one after
//                                            another, each waiting for its answer.
//   {"command": <name>, "args": <object>, "id": <text>}
//                                            the same, but the next line is read at once;
//                                            the answer comes when it is ready, with the id
//   {"request": "close"}                     the main window's close button
//   {"request": "menu", "id": <text>}        a menu item activated
//   {"request": "second_launch"}             the program launched a second time
//   {"request": "dialog_answer", "paths": [<text>...] | null}
//                                            the answer of the next file dialog (null: the
//                                            user cancels it); a dialog with none is cancelled
//   {"request": "clipboard_files", "format": "uri_list" | "gnome_copied_files" | "dropfiles",
//    "bytesBase64": <text>}                  the clipboard's file list from now on, its bytes
//                                            in Base64; without "format" the clipboard holds
//                                            no file list
//
// Output, one JSON object per line, compact; an answer's value and an event's payload keep
// the order of their members as the page gets them:
//   {"ok": <value>}             a call resolved
//   {"error": <text>}           a call rejected, or an input line that is not a request
//   {"id": <text>, "ok"|"error"|"unanswered": ...}   the answer of a call sent with an id
//   {"unanswered": <name>}      a call not answered within the time limit (default 60 s)
//   {"event": <name>, "payload": <value>}   an event to the page, when it happens
//   {"exit": <code>}            the program ended by itself (a confirmed quit), right after
//                               the answer of the line that set it off; the driver then
//                               reads no more and ends with that code
// The end of input ends the program and the driver with code 0. A program that fails to
// start ends the driver with its code, after its own line on the error stream.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/run_app.h"
#include "platform/testing/headless_window_shell.h"
#include "support/base64.h"
#include "support/json_reader.h"

namespace {

using tesselin::platform::for_testing::Answer;
using tesselin::platform::for_testing::HeadlessWindowShell;

std::mutex output_mutex;
// Calls sent with an id, each waited for on a thread of its own; joined before the end.
std::vector<std::thread> waiting_calls;

using Line = nlohmann::ordered_json;

void print(const Line& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump(-1, ' ', false, Line::error_handler_t::replace) << '\n' << std::flush;
}

// An answer as its line: a text the program wrote is put in as it is. Nothing longer
// than the page takes reaches this line (the shell refuses it), so neither does the
// reader of the driver's output see one.
void print_answer(const std::optional<std::string>& id, const Answer& got) {
  if (!got.ok || !got.text) {
    Line line = Line::object();
    if (id) line["id"] = *id;
    if (got.ok) {
      line["ok"] = got.value;
    } else {
      line["error"] = got.error;
    }
    print(line);
    return;
  }
  std::string line = "{";
  if (id) line += "\"id\":" + nlohmann::json(*id).dump() + ",";
  line += "\"ok\":";
  line += *got.text;
  line += "}";
  std::lock_guard lock(output_mutex);
  std::cout << line << '\n' << std::flush;
}

// Answers the program's exit code once it has ended by itself, or nothing.
std::optional<int> handle_line(HeadlessWindowShell& shell, const std::string& line,
                               std::chrono::seconds timeout) {
  // As the window's bridge reads a page call.
  auto parsed = tesselin::support::parse_page_json(line);
  nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json();
  if (!parsed || !request.is_object()) {
    print(Line{{"error", "The line is not a JSON object."}});
    return shell.exit_code();
  }
  if (request.contains("command")) {
    if (!request["command"].is_string()) {
      print(Line{{"error", "\"command\" must be a text."}});
      return shell.exit_code();
    }
    const std::string name = request["command"].get<std::string>();
    nlohmann::json args = request.value("args", nlohmann::json::object());
    auto answer = shell.call(name, std::move(args));
    if (request.contains("id") && request["id"].is_string()) {
      waiting_calls.emplace_back([id = request["id"].get<std::string>(), name,
                                  answer = std::move(answer), timeout]() mutable {
        if (answer.wait_for(timeout) != std::future_status::ready) {
          print(Line{{"id", id}, {"unanswered", name}});
          return;
        }
        print_answer(id, answer.get());
      });
      return shell.exit_code();
    }
    if (answer.wait_for(timeout) != std::future_status::ready) {
      print(Line{{"unanswered", name}});
      // The loop may be stuck in the call; waiting for it to catch up would stall too.
      return shell.exit_code();
    }
    print_answer(std::nullopt, answer.get());
  } else if (request.value("request", "") == "close") {
    shell.request_close().wait();
  } else if (request.value("request", "") == "menu" && request.contains("id") &&
             request["id"].is_string()) {
    shell.activate_menu(request["id"].get<std::string>()).wait();
  } else if (request.value("request", "") == "second_launch") {
    shell.second_launch().wait();
  } else if (request.value("request", "") == "dialog_answer" && request.contains("paths")) {
    if (request["paths"].is_null()) {
      shell.queue_dialog_answer(std::nullopt);
    } else {
      std::vector<std::filesystem::path> paths;
      for (const auto& path : request["paths"]) paths.emplace_back(path.get<std::string>());
      shell.queue_dialog_answer(std::move(paths));
    }
  } else if (request.value("request", "") == "clipboard_files") {
    using Format = tesselin::platform::ClipboardFileList::Format;
    const std::string format = request.value("format", "");
    auto bytes = tesselin::support::base64_decode_strict(request.value("bytesBase64", ""));
    if (format.empty() || !bytes) {
      shell.set_clipboard_files(std::nullopt);
    } else {
      shell.set_clipboard_files(tesselin::platform::ClipboardFileList{
          format == "dropfiles"            ? Format::dropfiles
          : format == "gnome_copied_files" ? Format::gnome_copied_files
                                           : Format::uri_list,
          std::move(*bytes)});
    }
  } else {
    print(Line{{"error", "The line is neither a command nor a known request."}});
  }
  // An exit the line set off is already posted to the loop; once the loop has caught up,
  // the program has either ended or goes on.
  return shell.wait_until_settled(timeout);
}

}  // namespace

// "<first>:<period>" in milliseconds, both whole numbers.
std::optional<tesselin::ostrel_host::LearningSchedule> parse_schedule(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long long first = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + colon || first < 0) return std::nullopt;
  const long long period = std::strtoll(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || period <= 0) return std::nullopt;
  return tesselin::ostrel_host::LearningSchedule{std::chrono::milliseconds(first),
                                                 std::chrono::milliseconds(period)};
}

int main(int argc, char** argv) {
  std::chrono::seconds timeout(60);
  tesselin::desktop::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || seconds <= 0) {
        std::fprintf(stderr, "command_driver: --timeout needs a whole number of seconds\n");
        return 2;
      }
      timeout = std::chrono::seconds(seconds);
    } else if (argument == "--learning" && i + 1 < argc) {
      options.learning = parse_schedule(argv[++i]);
      if (!options.learning) {
        std::fprintf(stderr, "command_driver: --learning needs <first ms>:<period ms>\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: command_driver [--timeout <seconds>] [--learning <first>:<period>]\n");
      return 2;
    }
  }

  HeadlessWindowShell shell;
  shell.keep_text_answers_as_text();
  shell.set_event_listener([](const tesselin::platform::for_testing::EmittedEvent& event) {
    print(Line{{"event", event.name}, {"payload", event.payload}});
  });
  int code = 0;
  std::thread program([&] { code = tesselin::desktop::run_app(shell, options); });
  if (!shell.wait_until_ready(std::chrono::seconds(60))) {
    program.join();
    return code == 0 ? 1 : code;
  }

  std::string line;
  std::optional<int> ended;
  while (!ended && std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ended = handle_line(shell, line, timeout);
  }
  for (auto& call : waiting_calls) call.join();
  if (ended) {
    print(Line{{"exit", *ended}});
    program.join();
    return *ended;
  }
  shell.request_exit(0);
  program.join();
  return 0;
}
