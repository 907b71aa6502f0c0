#!/bin/sh
# Runs a command on a virtual display of its own (Xvfb, 1920x1080) with a private D-Bus
# session, in a throwaway user world, so that window tests never reach the real
# desktop, its session bus or its caches. Xvfb picks a free display number itself
# (-displayfd), so any number of these can run side by side.
#
# Usage: with-display.sh COMMAND [ARG...]; the exit status is the command's.
#
# The display accepts local connections without a cookie: it lives only as long as the
# command, on this machine, and serves nothing but the test's own windows.
set -eu

root=$(mktemp -d "${TMPDIR:-/tmp}/selka-display.XXXXXX")
xvfb_pid=""
bus_pid=""
cleanup() {
  for pid in $bus_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' INT TERM

# Waits until a file holds a complete first line (a daemon's ready signal); the daemon's
# own messages (the fourth argument's file) are shown when it did not start.
await_line() {
  tries=0
  until [ -s "$1" ] && [ "$(wc -l <"$1")" -ge 1 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$2" 2>/dev/null; then
      echo "with-display.sh: $3 did not start" >&2
      if [ -n "${4:-}" ] && [ -s "$4" ]; then tail -n 20 "$4" >&2; fi
      exit 1
    fi
    sleep 0.05
  done
}

for sub in cache runtime tmp; do mkdir -m 700 "$root/$sub"; done

# Xvfb compiles its keyboard map into a file named after its display number, in one
# folder for the whole machine. In a network namespace of its own (the window tests that
# bind the Manor's port run in one) every Xvfb finds display 0 free, so servers started
# together wrote the same file at once and one of them failed with "Failed to compile
# keymap". There, starts take turns until the display is named: by then the map has been
# read and its file removed. A lock that cannot be had within a minute is not waited for.
exec 9>/dev/null
if [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net 2>/dev/null)" ]; then
  exec 9>>"/tmp/selka-xvfb-start-$(id -u).lock"
  flock -w 60 9 || true
fi
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$root/display" 9>&- >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
await_line "$root/display" "$xvfb_pid" Xvfb "$root/xvfb.log"
exec 9>&-

# The session bus starts the services it activates (the accessibility bus the engine
# asks for, the keyring) with its own environment, so it gets the private folders too:
# with the user's own, every display's accessibility bus took the one socket under
# ~/.cache/at-spi, and a test's web process met another test's bus, gone with its test.
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
# The command's temporary files live here too and go with the rest: the engine's network
# process writes its storage folders into a test's data folder even after the test has
# removed it, and those were left behind in the shared temporary folder.
export TMPDIR="$root/tmp"
dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$root/bus" >/dev/null 2>&1 &
bus_pid=$!
await_line "$root/bus" "$bus_pid" dbus-daemon

export DISPLAY=":$(cat "$root/display")"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$root/bus")
export DBUS_SESSION_BUS_ADDRESS
unset WAYLAND_DISPLAY
# GTK's own accessibility bridge stays unloaded: nothing in the tests listens to it.
export NO_AT_BRIDGE=1
export MESA_SHADER_CACHE_DISABLE=true
# GTK and WebKit keep font and engine tables for the life of the process; the leak
# checker of sanitizer builds would report them at exit.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-gtk.supp:print_suppressions=0"
# The web process sandbox needs user namespaces. Where a container denies them (some CI
# runners as root), the engine would refuse to start; only then, and only here in the
# tests, run the web processes unsandboxed. The application itself never does this.
if ! bwrap --ro-bind / / --unshare-all true >/dev/null 2>&1; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

# The command leads a process group of its own, so that the engine's helper processes
# it leaves behind can be waited for before the display goes away under them.
setsid "$@" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
tries=0
while kill -0 -- "-$command_pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
exit "$status"
