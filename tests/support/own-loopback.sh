#!/bin/sh
# Runs a command in a network namespace of its own whose loopback is up, so that a test
# that must listen on the local Manor's fixed address, 127.0.0.1:7433, has it to itself:
# any number of such tests run side by side, and none meets a Manor the machine runs.
# Where namespaces cannot be made (no privilege), the build probes this once and falls
# back to running those tests one at a time under a CTest lock instead.
#
# Usage: own-loopback.sh COMMAND [ARG...]; the exit status is the command's.
set -eu
exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
