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
{"event":"ostrel-desktop-quit-requested","payload":null}
{"ok":null}
{"ok":null}
{"exit":0}'

status=0
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 20 <<'INPUT'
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
expected='{"ok":{"appDataRoot":"'"$home"'/data/io.quillworks.tesselin","bundleIdentifier":"io.quillworks.tesselin","channel":"user","message":"Tesselin is unbound. Choose a Ostrel home made for Tesselin.","productName":"Tesselin for Ostrel","status":"unbound"}}
{"error":"invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string"}
{"error":"command open_external_url missing required key url"}
{"error":"Unsupported external URL."}'
actual="$(HOME="$home" XDG_DATA_HOME="$home/data" "$driver" --timeout 20 <<'INPUT'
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

# The end of input ends the driver with code 0.
HOME="$home" XDG_DATA_HOME="$home/data" "$driver" </dev/null
echo "command driver end to end: ok"
