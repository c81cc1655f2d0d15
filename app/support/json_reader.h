// Strict JSON reading: the one way the back end turns bytes into a JSON value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::support {

enum class DuplicateKeys {
  refuse,     // "json_duplicate_key", the context is the path of the member
  keep_last,  // the later member replaces the earlier one
};

enum class LoneSurrogates {
  refuse,   // "json_lone_surrogate"
  replace,  // an unpaired \uD800-\uDFFF escape reads as U+FFFD (what Node may write)
};

struct JsonReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
  // Arrays and objects nested deeper than this are refused ("json_too_deep"); a scalar
  // is depth 0, "[]" depth 1.
  std::size_t max_depth = 256;
  LoneSurrogates lone_surrogates = LoneSurrogates::refuse;
};

// Reads exactly one JSON document (RFC 8259), refusing what nlohmann alone would let
// through: a byte-order mark ("json_byte_order_mark"), a NUL byte after the document,
// duplicate keys, nesting deeper than the bound. Numbers keep their kind: a
// non-negative integer that fits 64 bits is unsigned, a negative one that fits is
// signed (so "-0" is a signed 0), one beyond 64 bits is a float, and anything with a
// fraction or exponent is a float ("1.0", "1e3"). Other refusals are "json_syntax"
// (context "byte N: what", where "what" is made only of fixed texts naming the kind of
// error, never of the document's bytes, so a secret in a bad file cannot reach a log) and
// "json_number_out_of_range" (beyond a double). Never throws.
Result<nlohmann::json> parse_json_strict(std::string_view text,
                                         const JsonReadOptions& options = {});

// The one reader of documents from the page, and of the files that hold them as the page
// sent them: the page's JSON.stringify writes a lone surrogate as its escape (a text cut
// inside a character), and such a document reads with U+FFFD in its place, as a file of Node
// does, rather than being refused. Every other rule of parse_json_strict holds.
Result<nlohmann::json> parse_page_json(std::string_view text);

// The text with every unpaired \uD800-\uDFFF escape inside a string turned into \uFFFD,
// exactly as LoneSurrogates::replace reads it (the length does not change), or nothing
// when there is none. Exact on text that is valid JSON; other readers use it to follow
// the same rule.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

}  // namespace tesselin::support
