// The arguments of one page call, read by key with the bridge's exact failure texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::ostrel_host {
struct OstrelHostConfig;
}

namespace tesselin::desktop {

struct ManagedStates;

// What a command answers: the JSON value for the page, or the text it is rejected with. The
// value reaches the page with its objects' members in the order they were made: a fixed
// record is built as an ordered value, a free-form map may stay a plain (sorted) one.
using CommandOutcome = support::Result<nlohmann::ordered_json, std::string>;

inline std::unexpected<std::string> command_failure(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// An answer a command wrote as JSON text itself (one written straight from a file, with
// no value built on the way): the dispatcher hands it to the reply as it is.
CommandOutcome command_answer_text(std::string json_text);
// The text of such an answer, or nothing for any other value.
std::optional<std::string> answer_text_of(nlohmann::ordered_json& outcome);

// What a command receives besides its JSON arguments.
struct CommandContext {
  platform::WindowShell& shell;
  ManagedStates& states;
  // How the host runtime is started; nothing means the runtime beside the program.
  const ostrel_host::OstrelHostConfig* host_config = nullptr;
};

// The window shell's application data folder, or "Could not resolve app data directory: "
// with the shell's reason.
support::Result<std::filesystem::path, std::string> command_app_data_folder(
    const CommandContext& context);

// A library's answer as the command's: its value (null for none), or its sentence.
template <class T>
CommandOutcome command_outcome(support::Result<T, std::string> result) {
  if (!result) return command_failure(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return std::move(*result);
  }
}

// Reads the keys a command declares, in the order it declares them. A key the command does
// not declare is never looked at. Optional means absent or null.
//
// The types a key can be read as: std::string, bool, std::int64_t, std::uint64_t,
// std::uint16_t, double,
// std::vector<std::string> and nlohmann::json (any value, as sent).
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args, bool bytes_payload)
      : command_(command), args_(args), bytes_payload_(bytes_payload) {}

  template <class T>
  support::Result<T, std::string> required(std::string_view key) const;
  template <class T>
  support::Result<std::optional<T>, std::string> optional(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  std::string bytes_payload_text(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
  bool bytes_payload_;
};

// The JSON reader's description of a value that is not of the expected kind, in the
// bridge's words: "invalid type: integer `5`, expected a string".
std::string describe_type_mismatch(const nlohmann::json& value, std::string_view expected);

// An argument the command refuses, in the bridge's words: "invalid args `<key>` for command
// `<command>`: <why>".
std::string invalid_argument_text(const CommandArgs& args, std::string_view key,
                                  std::string_view why);
// A record reader's refusal of the argument: its code, then " at <context>" when it has one.
std::string invalid_argument_text(const CommandArgs& args, std::string_view key,
                                  const support::Error& error);

// The title a native dialog is shown with: the page's own "title", in the language the page
// is read in, when it sent one a title bar can show (valid UTF-8, no control characters, at
// most kDialogTitleMaxBytes, not blank); otherwise `fallback`, so a caller that sends none,
// or one that does not fit, still gets a titled dialog. A title that is not a string is
// refused like any argument of the wrong kind.
inline constexpr std::size_t kDialogTitleMaxBytes = 200;
support::Result<std::string, std::string> dialog_title(const CommandArgs& args,
                                                       std::string_view fallback);

// Reads `key` as any JSON value and then through `read`, one of the record readers (a
// support::Result<T> of the value), whose refusal is worded as the bridge's own.
template <class Read>
auto read_record_argument(const CommandArgs& args, std::string_view key, Read&& read)
    -> support::Result<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type,
                       std::string> {
  auto value = args.required<nlohmann::json>(key);
  if (!value) return std::unexpected(std::move(value).error());
  auto record = std::forward<Read>(read)(*value);
  if (!record) return std::unexpected(invalid_argument_text(args, key, record.error()));
  return std::move(*record);
}

}  // namespace tesselin::desktop
