#!/usr/bin/env bash
# Start-up and idle memory of the program beside Chromium in app mode (see the .mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
# Bounded in time: a program that never paints must not hold the run for ever.
exec timeout 900 xvfb-run -a dbus-run-session -- node --experimental-websocket bench/startup_memory.mjs "$@"
