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
# run here and may touch the keyring they find. SELKA_KEYRING_KEEP_DISPLAY=1 keeps a
# (virtual) display, where the keyring's prompter can show itself and wait.
if [ "${SELKA_KEYRING_KEEP_DISPLAY:-}" = 1 ]; then
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
else
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
fi
export SELKA_PRIVATE_KEYRING=1

# SELKA_KEYRING_WITHOUT_LOGIN=1: the keyring runs but has no collection at all, as on a
# session that never unlocked one; making one would need a prompt nobody answers.
status=0
dbus-run-session -- sh -c '
  if [ "${SELKA_KEYRING_WITHOUT_LOGIN:-}" = 1 ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  else
    printf "selka-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  fi
  exec "$@"' with-private-keyring "$@" || status=$?
exit "$status"
