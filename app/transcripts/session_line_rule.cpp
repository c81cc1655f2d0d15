#include "transcripts/session_line_rule.h"

namespace tesselin::transcripts {
namespace {

// The white space JavaScript's trim() removes that a UTF-8 line can hold in one byte; a
// line of wider white space alone is counted as damaged, which Pi would pass over too.
bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

SessionLineKind session_line_kind(bool parsed, bool terminated, std::string_view text) {
  if (parsed) return SessionLineKind::value;
  if (is_blank(text)) return SessionLineKind::blank;
  return terminated ? SessionLineKind::damaged : SessionLineKind::unfinished;
}

}  // namespace tesselin::transcripts
