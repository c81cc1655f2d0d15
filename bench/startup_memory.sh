#!/usr/bin/env bash
# Start-up and idle memory of the program beside Chromium in app mode (see the .mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
exec xvfb-run -a dbus-run-session -- node --experimental-websocket bench/startup_memory.mjs "$@"
