/*
 * Turns the JSON arguments of a page call into typed C++ values, or into a failure text that names
 * the command and key. The required and optional lookups first settle bytes payloads, missing keys
 * and nulls, then pass the value to the Reader for the wanted type and wrap its refusal. Their
 * bodies live here, so a new argument type needs both a Reader and an instantiation below. The
 * rest carries ready-made JSON answers through the ordinary outcome type and chooses titles for
 * native dialogs.
 */
#include "desktop/command_args.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.h"
#include "support/unicode.h"

namespace tesselin::desktop {
namespace {

// Scalars are described with their value, such as "boolean `true`", but arrays and objects only by
// kind, which keeps a large argument out of the failure text.
std::string unexpected_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: {
      std::string text = value.dump();
      // Adds ".0" to a float whose text would otherwise read as an integer. The n in the set
      // catches "null", which the JSON library writes for NaN and infinity, so it does not become
      // "null.0".
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Left undefined on purpose of the lookup: a type without a specialization below fails to compile
// when it is instantiated.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static support::Result<std::string, std::string> read(const nlohmann::json& value) {
    if (!value.is_string()) return command_failure(describe_type_mismatch(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static support::Result<bool, std::string> read(const nlohmann::json& value) {
    if (!value.is_boolean()) return command_failure(describe_type_mismatch(value, "a boolean"));
    return value.get<bool>();
  }
};

template <>
struct Reader<std::int64_t> {
  static support::Result<std::int64_t, std::string> read(const nlohmann::json& value) {
    // The library's is_number_integer is also true for unsigned values, hence the second test.
    // Parsed JSON stores -5 as signed and 5 as unsigned, so 5 takes the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // 9223372036854775807 still fits; one more is refused, where a bare cast would turn it
      // negative. The refusal says "invalid value" because the kind is right and only the range is
      // wrong.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(number);
      }
      return command_failure("invalid value: integer `" + value.dump() + "`, expected i64");
    }
    return command_failure(describe_type_mismatch(value, "i64"));
  }
};

template <>
struct Reader<std::uint64_t> {
  static support::Result<std::uint64_t, std::string> read(const nlohmann::json& value) {
    // Unsigned must be tested first: such a value also passes is_number_integer, and reading a
    // large one as signed would make it look negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      // A value built in code from a signed int can be non-negative yet stored as signed, so it is
      // accepted here; -1 is refused.
      if (number >= 0) return static_cast<std::uint64_t>(number);
      return command_failure("invalid value: integer `" + value.dump() + "`, expected u64");
    }
    return command_failure(describe_type_mismatch(value, "u64"));
  }
};

template <>
struct Reader<std::uint16_t> {
  static support::Result<std::uint16_t, std::string> read(const nlohmann::json& value) {
    if (!value.is_number_integer()) return command_failure(describe_type_mismatch(value, "u16"));
    // Compares in the type the number is stored in. Read as unsigned, -1 would become a huge
    // number, and a huge unsigned number read as signed could turn negative. So 65535 fits, while
    // 65536 and -1 do not.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= 0xFFFF
                          : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFF;
    if (!fits) {
      return command_failure("invalid value: integer `" + value.dump() + "`, expected u16");
    }
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
};

template <>
struct Reader<double> {
  static support::Result<double, std::string> read(const nlohmann::json& value) {
    // Integers are accepted too, so 5 reads as 5.0; beyond 2 to the 53rd power an integer may be
    // rounded.
    if (!value.is_number()) return command_failure(describe_type_mismatch(value, "f64"));
    return value.get<double>();
  }
};

template <>
struct Reader<std::vector<std::string>> {
  static support::Result<std::vector<std::string>, std::string> read(const nlohmann::json& value) {
    if (!value.is_array()) return command_failure(describe_type_mismatch(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value) {
      // One wrong item refuses the whole list. The text describes that item but not its position.
      if (!item.is_string()) return command_failure(describe_type_mismatch(item, "a string"));
      items.push_back(item.get<std::string>());
    }
    return items;
  }
};

template <>
struct Reader<nlohmann::json> {
  // Accepts null as well, so a required key of this type may be sent as an explicit null. An
  // optional one never gets here with null, since the lookup has already answered nothing.
  static support::Result<nlohmann::json, std::string> read(const nlohmann::json& value) {
    return value;
  }
};

}  // namespace

support::Result<std::filesystem::path, std::string> command_app_data_folder(
    const CommandContext& context) {
  auto folder = context.shell.app_data_folder();
  if (!folder)
    return command_failure("Could not resolve app data directory: " + folder.error().context);
  return std::move(*folder);
}

std::string describe_type_mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

std::string invalid_argument_text(const CommandArgs& args, std::string_view key,
                                  std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(args.command()) +
         "`: " + std::string(why);
}

std::string invalid_argument_text(const CommandArgs& args, std::string_view key,
                                  const support::Error& error) {
  std::string text = invalid_argument_text(args, key, error.code);
  if (!error.context.empty()) text += " at " + error.context;
  return text;
}

// A bytes payload has no keys to search, so even an optional key is refused with this text and not
// treated as absent.
std::string CommandArgs::bytes_payload_text(std::string_view key) const {
  return "command " + std::string(command_) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

template <class T>
support::Result<T, std::string> CommandArgs::required(std::string_view key) const {
  if (bytes_payload_) return command_failure(bytes_payload_text(key));
  // Arguments that are not an object count as lacking the key. A key sent as null is found, and
  // goes to the Reader: for a string the reason is "invalid type: null, expected a string".
  const auto found = args_.is_object() ? args_.find(key) : args_.end();
  if (!args_.is_object() || found == args_.end()) {
    return command_failure("command " + std::string(command_) + " missing required key " +
                           std::string(key));
  }
  auto read = Reader<T>::read(*found);
  if (!read) return command_failure(invalid_argument_text(*this, key, read.error()));
  return std::move(*read);
}

template <class T>
support::Result<std::optional<T>, std::string> CommandArgs::optional(std::string_view key) const {
  if (bytes_payload_) return command_failure(bytes_payload_text(key));
  if (!args_.is_object()) return std::optional<T>();
  const auto found = args_.find(key);
  if (found == args_.end() || found->is_null()) return std::optional<T>();
  // Only absence and null give nothing. A present value of the wrong kind is still a failure, so a
  // caller's mistake does not silently select a default.
  auto read = Reader<T>::read(*found);
  if (!read) return command_failure(invalid_argument_text(*this, key, read.error()));
  return std::optional<T>(std::move(*read));
}

// The header only declares the two templates, so other sources link against these instantiations.
// Reading a key as a type without a line here fails at link time; a list of strings, for one, can
// be required but not optional.
template support::Result<std::string, std::string> CommandArgs::required<std::string>(
    std::string_view) const;
template support::Result<bool, std::string> CommandArgs::required<bool>(std::string_view) const;
template support::Result<std::int64_t, std::string> CommandArgs::required<std::int64_t>(
    std::string_view) const;
template support::Result<std::uint64_t, std::string> CommandArgs::required<std::uint64_t>(
    std::string_view) const;
template support::Result<double, std::string> CommandArgs::required<double>(std::string_view) const;
template support::Result<std::uint16_t, std::string> CommandArgs::required<std::uint16_t>(
    std::string_view) const;
template support::Result<nlohmann::json, std::string> CommandArgs::required<nlohmann::json>(
    std::string_view) const;
template support::Result<std::vector<std::string>, std::string>
    CommandArgs::required<std::vector<std::string>>(std::string_view) const;
template support::Result<std::optional<std::string>, std::string>
    CommandArgs::optional<std::string>(std::string_view) const;
template support::Result<std::optional<bool>, std::string> CommandArgs::optional<bool>(
    std::string_view) const;
template support::Result<std::optional<std::int64_t>, std::string>
    CommandArgs::optional<std::int64_t>(std::string_view) const;
template support::Result<std::optional<std::uint64_t>, std::string>
    CommandArgs::optional<std::uint64_t>(std::string_view) const;
template support::Result<std::optional<std::uint16_t>, std::string>
    CommandArgs::optional<std::uint16_t>(std::string_view) const;
template support::Result<std::optional<double>, std::string> CommandArgs::optional<double>(
    std::string_view) const;
template support::Result<std::optional<nlohmann::json>, std::string>
    CommandArgs::optional<nlohmann::json>(std::string_view) const;

namespace {
// Marks a binary value that holds an answer's JSON text ("JT").
constexpr std::uint64_t kAnswerTextSubtype = 0x4A54;
}  // namespace

// Parsed JSON text never yields a binary value, so this form cannot be confused with an ordinary
// answer. The text is neither parsed nor checked here, so the caller must supply valid JSON.
CommandOutcome command_answer_text(std::string json_text) {
  return nlohmann::ordered_json::binary(
      std::vector<std::uint8_t>(json_text.begin(), json_text.end()), kAnswerTextSubtype);
}

std::optional<std::string> answer_text_of(nlohmann::ordered_json& outcome) {
  if (!outcome.is_binary()) return std::nullopt;
  auto& bytes = outcome.get_binary();
  // A binary value without this exact subtype is not an answer text. The text is copied out and
  // the outcome keeps its bytes.
  if (!bytes.has_subtype() || bytes.subtype() != kAnswerTextSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8): none of them
// belongs in a title bar, and a line break would let one title pose as two.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0085 is the bytes C2 85 and is caught here; a no-break space, C2 A0, is outside the range
    // and passes.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

support::Result<std::string, std::string> dialog_title(const CommandArgs& args,
                                                       std::string_view fallback) {
  auto sent = args.optional<std::string>("title");
  if (!sent) return std::unexpected(std::move(sent).error());
  if (!*sent) return std::string(fallback);
  const std::string& title = **sent;
  // Blank covers the empty title and one made of spaces alone. A tab is not blank by this test,
  // but the control character check rejects it.
  const bool blank = title.find_first_not_of(' ') == std::string::npos;
  // The limit counts bytes, not characters: 100 two-byte letters fit and 101 do not. A title that
  // is too long is replaced whole, since cutting it could split a character. UTF-8 is checked
  // before control characters, whose scan relies on well-formed byte pairs.
  if (blank || title.size() > kDialogTitleMaxBytes || !support::is_valid_utf8(title) ||
      has_control_character(title)) {
    return std::string(fallback);
  }
  return title;
}

}  // namespace tesselin::desktop
