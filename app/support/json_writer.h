// JSON writing: the one way the back end turns a JSON value into text.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tesselin::support {

// Text out, for every file, event and answer:
// - strings: '"' and '\' escaped; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r;
//   any other character below U+0020 as \u00 and two lower-case hex digits; everything
//   else (the slash, U+007F, all non-ASCII) as its UTF-8 bytes. A string holding invalid
//   UTF-8 does not throw: each ill-formed sequence is written as U+FFFD.
// - integers in plain decimal; floats as the shortest text that reads back to the same
//   double, always with a '.' or an exponent so they stay floats ("1.0", "0.1",
//   "1e+300", "-0.0"); NaN and infinities, which JSON cannot hold, as null.
// - nlohmann::json objects in ascending byte order of their keys (the order of free-form
//   maps); nlohmann::ordered_json objects in insertion order (fixed records).
std::string write_json_compact(const nlohmann::json& value);
std::string write_json_compact(const nlohmann::ordered_json& value);

// Two-space indent, ": " between key and value, one member or element per line, "{}"
// and "[]" for empty containers, no final newline.
std::string write_json_pretty(const nlohmann::json& value);
std::string write_json_pretty(const nlohmann::ordered_json& value);

}  // namespace tesselin::support
