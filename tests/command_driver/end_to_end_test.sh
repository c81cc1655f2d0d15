#!/usr/bin/env bash
# Runs the command driver with a fresh HOME and compares its output line by line.
set -euo pipefail
driver="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

expected='{"ok":true}
{"error":"Command no_such_command not found"}
{"error":"The line is not a JSON object."}
{"ok":"0.4.0-alpha.41"}
{"error":"Command plugin:window|maximize not allowed by ACL"}
{"event":"tesselin-window-close-requested","payload":null}
{"ok":null}
{"ok":null}
{"exit":0}'

status=0
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<'INPUT'
{"command": "desktop_close_quits_app", "args": {"unknownKey": 1}}
{"command": "no_such_command", "args": {}}
not json
{"command": "plugin:app|version"}
{"command": "plugin:window|maximize", "args": {}}
{"request": "close"}
{"command": "cancel_desktop_quit"}
{"command": "confirm_desktop_quit", "args": {}}
{"command": "desktop_close_quits_app"}
INPUT
)" || status=$?

if [[ "$actual" != "$expected" ]]; then
  echo "unexpected output:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
if [[ $status -ne 0 ]]; then
  echo "the driver ended with $status"
  exit 1
fi
[[ -d "$home/data/io.quillworks.tesselin" ]] || { echo "no application data folder"; exit 1; }

# The runtime channel commands: an unbound home, and the URL opener's argument checks.
# The inspection's members come in the order of its record.
expected='{"ok":{"channel":"user","productName":"Tesselin for Ostrel","bundleIdentifier":"io.quillworks.tesselin","appDataRoot":"'"$home"'/data/io.quillworks.tesselin","status":"unbound","message":"Tesselin is unbound. Choose an Ostrel home made for Tesselin."}}
{"error":"invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string"}
{"error":"command open_external_url missing required key url"}
{"error":"Unsupported external URL."}'
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<'INPUT'
{"command": "inspect_runtime_channel"}
{"command": "open_external_url", "args": {"url": 5}}
{"command": "open_external_url", "args": {}}
{"command": "open_external_url", "args": {"url": "ftp://example.test/file"}}
INPUT
)"
if [[ "$actual" != "$expected" ]]; then
  echo "unexpected output of the runtime channel commands:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# The turn journal commands: an unbound home, a refused Journey id and a refused argument,
# then a bound home with nothing in it yet.
expected='{"error":"turn_journal_unavailable"}
{"error":"invalid args `authority` for command `interrupt_inactive_turn_journal`: json_wrong_type at struct TurnJournalAuthority"}'
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<'INPUT'
{"command": "list_turn_journal", "args": {"journeyId": "travel"}}
{"command": "interrupt_inactive_turn_journal", "args": {"authority": 5, "expectedRevision": 1, "activeGeneration": 1}}
INPUT
)"
if [[ "$actual" != "$expected" ]]; then
  echo "unexpected output of the turn journal commands (unbound):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
mkdir -p "$home/ostrel/.ostrel-desktop"
printf '%s' '{"line":"0.3","homeId":"home1234","createdAt":"2025-01-01T00:00:00Z"}' \
  >"$home/ostrel/.ostrel-desktop/home.json"
printf '{"homePath":"%s","schemaVersion":"2.0.0"}' "$(cd "$home/ostrel" && pwd -P)" \
  >"$home/data/io.quillworks.tesselin/runtime-home.v2.json"
authority='{"schemaVersion":"0.1.0","journeyId":"travel","runId":"run-1","turnId":"turn-1","threadId":"thread-1","generation":1,"piSessionId":"session-1","ostrelConversationId":"companion-1","harnessUserMessageId":"user-1","harnessAssistantMessageId":"assistant-1"}'
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<INPUT
{"command": "list_turn_journal", "args": {"journeyId": "travel"}}
{"command": "list_turn_journal", "args": {"journeyId": "my trip"}}
{"command": "interrupt_inactive_turn_journal", "args": {"authority": $authority, "expectedRevision": 1, "activeGeneration": 1}}
INPUT
)"
mapfile -t lines <<<"$actual"
[[ "${lines[0]}" =~ ^\{\"ok\":\{\"schemaVersion\":\"0.1.0\",\"records\":\[\],\"savedAt\":\"[0-9T:.Z-]+\"\}\}$ ]] ||
  { echo "unexpected journal list: ${lines[0]}"; exit 1; }
[[ "${lines[1]}" == '{"error":'* && "${lines[1]}" != *turn_journal* ]] ||
  { echo "a Journey id with a space was not refused with a sentence: ${lines[1]}"; exit 1; }
[[ "${lines[2]}" == '{"error":"turn_journal_inactive_thread_unavailable"}' ]] ||
  { echo "unexpected interruption answer: ${lines[2]}"; exit 1; }
[[ ! -e "$home/data/io.quillworks.tesselin/homes/home1234/turn-journal" ]] ||
  { echo "listing wrote a journal"; exit 1; }

# The interruption reads the thread record strictly: what a lenient reader would take
# (a repeated key, a byte-order mark) is refused, not read as some generation.
data="$home/data/io.quillworks.tesselin/homes/home1234"
mkdir -p "$data/journey-threads"
interrupt='{"command": "interrupt_inactive_turn_journal", "args": {"authority": '"$authority"', "expectedRevision": 1, "activeGeneration": 2}}'
thread_answer() {
  printf '%b' "$1" >"$data/journey-threads/travel.json"
  HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<<"$interrupt"
}
for thread in '{"thread":{"activeGeneration":1,"activeGeneration":2}}' \
  '\xef\xbb\xbf{"activeGeneration":2}' '{"activeGeneration":2} {}'; do
  actual="$(thread_answer "$thread")"
  [[ "$actual" == '{"error":"turn_journal_inactive_thread_invalid"}' ]] ||
    { echo "thread record $thread was not refused: $actual"; exit 1; }
done
actual="$(thread_answer '{"thread":{"activeGeneration":2}}')"
[[ "$actual" == '{"error":"turn_journal_record_missing"}' ]] ||
  { echo "a sound thread record was refused: $actual"; exit 1; }

# A record at the last revision a journal can hold is not moved on: its next revision
# would wrap to 0, which no later load accepts.
top=18446744073709551615
mkdir -p "$data/turn-journal"
printf '%s' '{"schemaVersion":"0.1.0","records":[{"schemaVersion":"0.1.0","authority":'"$authority"',"phase":"admitted","cancellationIntent":"none","recoveryDisposition":"resume_execution","revision":'"$top"',"createdAt":"2025-01-01T00:00:00.000Z","updatedAt":"2025-01-01T00:00:00.000Z"}],"savedAt":"2025-01-01T00:00:00.000Z"}' \
  >"$data/turn-journal/travel.json"
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 60 <<INPUT
{"command": "interrupt_inactive_turn_journal", "args": {"authority": $authority, "expectedRevision": $top, "activeGeneration": 2}}
{"command": "list_turn_journal", "args": {"journeyId": "travel"}}
INPUT
)"
mapfile -t lines <<<"$actual"
[[ "${lines[0]}" == '{"error":"turn_journal_transition_invalid"}' ]] ||
  { echo "a record at the last revision was moved on: ${lines[0]}"; exit 1; }
[[ "${lines[1]}" == *'"phase":"admitted"'*'"revision":'"$top"* ]] ||
  { echo "the journal did not keep the record: ${lines[1]}"; exit 1; }

# The end of input ends the driver with code 0.
HOME="$home" XDG_DATA_HOME="$home/data" "$driver" </dev/null
echo "command driver end to end: ok"
