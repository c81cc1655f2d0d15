// The strict JSON reader on arbitrary bytes. It must never crash, hang or throw; what it
// accepts nlohmann's own parser accepts too, as the same value; a value it read, written
// again, reads back as itself; and its lone-surrogate rule is the one its text helper makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace {

using namespace tesselin::support;

void check(bool condition) {
  if (!condition) std::abort();
}

// nlohmann's reading of the text, or nothing where it refuses it.
std::optional<nlohmann::json> by_nlohmann(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto strict = parse_json_strict(text);
  if (strict) {
    const auto plain = by_nlohmann(text);
    check(plain.has_value());
    check(*plain == *strict);
    std::string written;
    try {
      written = strict->dump();
    } catch (const nlohmann::json::exception&) {
      std::abort();  // a string that is not UTF-8 got through
    }
    const auto again = parse_json_strict(written);
    check(again.has_value() && *again == *strict);
  }

  JsonReadOptions last;
  last.duplicate_keys = DuplicateKeys::keep_last;
  const auto keeping_last = parse_json_strict(text, last);
  // Refusing duplicates is the only difference between the two.
  if (strict) check(keeping_last.has_value() && *keeping_last == *strict);
  if (keeping_last) {
    const auto plain = by_nlohmann(text);
    check(plain.has_value() && *plain == *keeping_last);
  }

  JsonReadOptions node;
  node.lone_surrogates = LoneSurrogates::replace;
  const auto replaced = parse_json_strict(text, node);
  if (replaced) {
    const auto helper = replace_lone_surrogate_escapes(text);
    const auto plain = parse_json_strict(helper ? std::string_view(*helper) : text);
    check(plain.has_value() && *plain == *replaced);
  }

  JsonReadOptions shallow;
  shallow.max_depth = 3;
  const auto bounded = parse_json_strict(text, shallow);
  if (bounded) check(strict.has_value() && *bounded == *strict);
  return 0;
}
