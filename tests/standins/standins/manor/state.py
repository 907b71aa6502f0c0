"""What the Manor holds in memory, shared by every area of the stand-in.

One ``ManorState`` carries the identity, the pairings and devices, the conversation
thread, the status settings and the clock offset. The areas (pairing.py, thread.py,
status.py, proposals.py, control.py) read and change it under the app's lock; this
module alone maps it to and from ``manor.json``, and store.py writes the files.
"""

from __future__ import annotations

import time
from typing import Any, Optional

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from . import canonical, store


def now_rfc3339(seconds: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(seconds)))


class ManorState:
    def __init__(self) -> None:
        self.identity: Optional[store.Identity] = None
        self.state_dir = ""
        # A second key, stable for the life of the process, for the faults in which
        # the Manor presents or signs with a key that is not its own.
        self.other_key = Ed25519PrivateKey.generate()
        self.forget_everything()

    def forget_everything(self) -> None:
        """Back to a Manor that has never paired or spoken; the identity stays."""
        self.pairings: list[dict[str, Any]] = []
        self.devices: dict[str, dict[str, Any]] = {}
        self.events: list[Any] = []
        self.head_setting: dict[str, Any] = {"mode": "auto"}
        self.status_patches: list[Any] = []
        self.status_replacement: Optional[dict[str, Any]] = None  # {"value": any JSON}
        self.clock_offset = 0.0
        self.lease_since = int(time.time())

    def _document(self) -> dict[str, Any]:
        return {
            "version": 1,
            "pairings": self.pairings,
            "devices": self.devices,
            "events": self.events,
            "head_setting": self.head_setting,
            "status_patches": self.status_patches,
            "status_replacement": self.status_replacement,
            "clock_offset": self.clock_offset,
            "lease_since": self.lease_since,
        }

    def _load(self, document: dict[str, Any]) -> None:
        if not document:
            return
        try:
            self.pairings = list(document["pairings"])
            self.devices = dict(document["devices"])
            self.events = list(document["events"])
            self.head_setting = dict(document["head_setting"])
            self.status_patches = list(document["status_patches"])
            self.status_replacement = document["status_replacement"]
            self.clock_offset = float(document["clock_offset"])
            self.lease_since = int(document["lease_since"])
        except (KeyError, TypeError, ValueError) as error:
            raise store.StateError(f"{store.STATE_FILE} is not the Manor's state: {error!r}") from None

    def open(self, directory: str) -> None:
        """Takes the identity and the memory from ``directory``, making what is missing.

        Raises ``store.StateError`` or ``OSError`` when the directory cannot serve.
        """
        self.state_dir = directory
        store.ensure_directory(self.state_dir)
        self.identity = store.load_or_create_identity(self.state_dir)
        self._load(store.load_state(self.state_dir))
        self.save()

    def save(self) -> None:
        store.write_atomic(self.state_dir, store.STATE_FILE, self._document())

    def now(self) -> float:
        return time.time() + self.clock_offset

    @property
    def journal_thread_id(self) -> str:
        assert self.identity is not None
        return canonical.journal_thread_id(self.identity.manor_id, self.identity.pubkey_b64)
