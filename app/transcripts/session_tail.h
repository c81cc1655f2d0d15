// The lines a Pi session holds after one of its entries, read from the file's end: what a
// turn wrote since it began, without reading what came before it. Lines that are not one
// JSON value are passed over by the readers' one rule (session_line_rule.h), and the file
// is held to the one session bound every reader keeps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

// The lines after the entry whose id is `after_id` (all of them when no entry has it, or
// without one) that `wanted` takes, in file order. The failure is the session reader's
// message ("Dedicated Pi session exceeds its byte bound." and the like).
support::Result<std::vector<std::string>, std::string> session_lines_after(
    SessionSource& source, std::optional<std::string_view> after_id,
    const std::function<bool(std::string_view)>& wanted);

}  // namespace tesselin::transcripts
