#!/bin/sh
# Runs a command in a throwaway user world with a D-Bus session of its own and an
# unlocked gnome-keyring answering the Secret Service on it, so tests of the keyring
# backend never reach the real user's session or keyring. Everything the keyring writes
# stays in a temporary directory that is removed afterwards.
#
# Usage: with-private-keyring.sh COMMAND [ARG...]; the exit status is the command's.
set -eu

root=$(mktemp -d "${TMPDIR:-/tmp}/selka-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
for sub in home data config cache runtime; do mkdir -m 700 "$root/$sub"; done

export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
# Without a display no session helper may autostart; the marker tells the tests they
# run here and may touch the keyring they find.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export SELKA_PRIVATE_KEYRING=1

status=0
dbus-run-session -- sh -c '
  printf "selka-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' with-private-keyring "$@" || status=$?
exit "$status"
