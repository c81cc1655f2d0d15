// A window's entries as the view shows them: each entry's record written from its line, a
// context edit's content in place of its target's, the persona its child names.
#include <optional>
#include <string>

#include "support/unicode.h"
#include "transcripts/pi_transcript_parts.h"
#include "transcripts/prompt_envelope.h"

namespace tesselin::transcripts::transcript_parts {

namespace {

// An edit of an entry with any other role, or with none, is ignored: the entry keeps the content
// of its own line.
bool takes_edited_content(std::optional<std::string_view> role) {
  return role == "user" || role == "assistant" || role == "toolResult" || role == "custom";
}

}  // namespace

SessionLineWants full_wants(PiTranscriptDetail detail) {
  SessionLineWants wants;
  wants.message_text = MessageTextOf::all;
  wants.content = detail == PiTranscriptDetail::view ? ContentForm::view : ContentForm::sorted;
  return wants;
}

// Leaves the record open, without its closing brace, because the persona comes from the child
// entry; finish_entry must complete it. On false nothing has been appended to `out`.
bool write_entry_head(const SessionLineFields& f, PiTranscriptDetail detail, std::string& out) {
  if (!f.message_is_object || !f.role) return false;
  const bool view = detail == PiTranscriptDetail::view;
  const bool user = *f.role == "user";
  const bool tool_result = *f.role == "toolResult";
  std::optional<PromptEnvelope> envelope;
  std::string_view visible;
  if (user) {
    envelope = parse_prompt_envelope(f.message_text);
    visible = envelope->request;
  } else if (!(view && tool_result)) {
    visible = support::trim_white_space(f.message_text);
  }
  std::string_view content = f.native_content_json;
  // The content goes in as raw JSON, so an empty one must become null or the key would stand
  // without a value.
  if (content.empty() || (view && tool_result)) content = "null";
  Record entry(out);
  entry.text("entryId", f.id)
      .text("parentEntryId", f.parent_id)
      .text("role", f.role)
      .text("visibleText", visible)
      .text("promptEnvelope",
            envelope ? std::optional<std::string_view>(envelope->source) : std::nullopt)
      .text("stopReason", f.stop_reason)
      .text("errorMessage", f.error_message)
      .text("timestamp", f.timestamp.value_or(""))
      .raw("nativeContent", content)
      .text("toolCallId", f.tool_call_id)
      .text("toolName", f.tool_name)
      .flag("isError", f.is_error)
      .text("provider", f.provider)
      .text("model", f.model);
  return true;
}

// The replacement is wrapped in a minimal message line and parsed with the same wants as a real
// one, so its text and blocks come out in the same form. Callers pass a parser other than the one
// that filled `f`, whose fields are still needed after this parse.
bool write_edited_entry_head(const SessionLineFields& f, std::string_view content,
                             PiTranscriptDetail detail, SessionLineParser& parser,
                             std::string& out) {
  if (!takes_edited_content(f.role)) return write_entry_head(f, detail, out);
  std::string line = "{\"message\":{\"content\":";
  // A leading quote means the replacement is a JSON string. For an assistant, "done" becomes
  // [{"type":"text","text":"done"}]; for a user or custom entry it stays a bare string.
  const bool as_part =
      content.starts_with('"') && (f.role == "assistant" || f.role == "toolResult");
  if (as_part) line += "[{\"type\":\"text\",\"text\":";
  line += content;
  if (as_part) line += "}]";
  line += "}}";
  SessionLineFields replaced;
  // A replacement that does not parse leaves the entry with its own content.
  if (!parser.parse(line, 0, full_wants(detail), replaced)) return write_entry_head(f, detail, out);
  // Only text and content are swapped; id, parent, timestamp and the rest stay the target's.
  SessionLineFields shown = f;
  shown.message_text = replaced.message_text;
  shown.native_content_json = replaced.native_content_json;
  return write_entry_head(shown, detail, out);
}

// Call once, after a head was written: the leading comma continues that record. Entries of other
// roles get null and false whatever `persona` holds.
void finish_entry(std::string& out, bool user, const CompanionPersona& persona) {
  out.append(",\"ostrelPersona\":");
  if (user && persona.name) {
    append_json_string(*persona.name, out);
  } else {
    out.append("null");
  }
  out.append(",\"ostrelPersonaNone\":");
  out.append(user && persona.none ? "true" : "false");
  out.push_back('}');
}

std::string array_of(const std::vector<std::string>& entries) {
  // Two brackets and a comma per entry, one more than needed: entries of 10 and 20 bytes reserve
  // 34 and fill 33.
  std::size_t size = 2;
  for (const std::string& entry : entries) size += entry.size() + 1;
  std::string text;
  text.reserve(size);
  text.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(entries[i]);
  }
  text.push_back(']');
  return text;
}

}  // namespace tesselin::transcripts::transcript_parts
