"""The records-upgrade process: will run one action of the typed records upgrade
("export", "import", "verify", "preflight") and print one JSON value.

Until the actions are written it refuses every run: nothing is printed and the exit code
is non-zero, so no caller can take an empty run for a finished one.
"""

import sys

if __name__ == "__main__":
    sys.exit(2)
