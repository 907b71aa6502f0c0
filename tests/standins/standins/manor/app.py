"""The stand-in Manor: the desktop API that Selka talks to, on 127.0.0.1.

It answers the hello challenge with its persistent Ed25519 key, runs pairings that the
owner (a test, or a person through the control API) approves or refuses, issues
credentials signed over their sorted compact text, checks every device-signed request
against the key recorded at pairing, and serves the Manor status, the conversation
thread, proposal decisions and the routing-consent exchange. The control actions and
the fault kinds are listed in README.md beside this file.

This module puts the Manor together: the command line, the shared state, the fault
book and one desk per area, each registering its own endpoints and control actions.
"""

from __future__ import annotations

import argparse
import atexit
import os
import shutil
import sys
import tempfile
from typing import Any, Callable

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from ..server import StandinApp
from . import canonical, ed25519_point, endpoints, mail, pairing, routing, status, store
from .control import ControlDesk
from .faults import FaultBook
from .mail import MailDesk
from .pairing import PairingDesk
from .proposals import ProposalDesk
from .state import ManorState
from .status import StatusDesk
from .thread import ThreadDesk

DEFAULT_AUTO_APPROVE_DELAY = 2.0


class ManorApp(StandinApp):
    def __init__(self) -> None:
        super().__init__("manor")
        self.state = ManorState()
        self.faults = FaultBook(self.lock)
        self.on_reset(self.faults.clear)
        self.pairing = PairingDesk(self)
        self.status = StatusDesk(self)
        self.thread = ThreadDesk(self)
        self.routing = routing.RoutingDesk(self)
        self.proposals = ProposalDesk(self)
        self.control = ControlDesk(self)
        self.mail = MailDesk(self)
        desks = (self.pairing, self.status, self.thread, self.routing, self.proposals, self.control, self.mail)
        for desk in desks:
            desk.register()

    def endpoint(
        self, method: str, path: str, signed: bool
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """Registers a desktop API endpoint under /desktop/v1 (see endpoints.add_endpoint)."""

        def register(handler: Callable[..., Any]) -> Callable[..., Any]:
            endpoints.add_endpoint(self, method, path, signed, handler)
            return handler

        return register

    # -- faults of the Manor's own kinds -------------------------------------

    def add_fault(self, value: dict[str, Any]) -> None:
        self.faults.add(value)

    def describe_faults(self) -> list[dict[str, Any]]:
        return self.faults.describe()

    # -- command line -------------------------------------------------------

    def add_arguments(self, parser: argparse.ArgumentParser) -> None:
        parser.add_argument(
            "--state",
            metavar="DIR",
            help="state directory (identity, pairings, thread); created 0700 when missing. "
            "Without it the Manor uses a temporary directory removed at exit.",
        )
        parser.add_argument(
            "--auto-approve",
            action="store_true",
            help="approve every pairing by itself after --auto-approve-delay seconds",
        )
        parser.add_argument(
            "--auto-approve-delay",
            type=float,
            default=DEFAULT_AUTO_APPROVE_DELAY,
            metavar="SECONDS",
            help=f"delay before --auto-approve approves (default {DEFAULT_AUTO_APPROVE_DELAY})",
        )
        parser.add_argument("--self-check", action="store_true", help="run the built-in checks and exit")

    def configure(self, args: argparse.Namespace) -> None:
        if args.self_check:
            self_check()
            sys.stderr.write("standins.manor: self-check passed\n")
            raise SystemExit(0)
        if args.state:
            state_dir = os.path.abspath(args.state)
        else:
            state_dir = tempfile.mkdtemp(prefix="selka-manor-")
            atexit.register(shutil.rmtree, state_dir, True)
        if args.auto_approve:
            if args.auto_approve_delay < 0:
                sys.stderr.write("standins.manor: --auto-approve-delay must not be negative\n")
                raise SystemExit(2)
            self.pairing.auto_approve_delay = args.auto_approve_delay
        try:
            self.state.open(state_dir)
        except (store.StateError, OSError) as error:
            sys.stderr.write(f"standins.manor: {error}\n")
            raise SystemExit(2)


def self_check() -> None:
    canonical.self_check()
    ed25519_point.self_check()
    routing.self_check()
    status.self_check()
    pairing.self_check()
    mail.self_check()
    # The hello and the credential verify with an independent key object.
    key = Ed25519PrivateKey.generate()
    public = Ed25519PublicKey.from_public_bytes(
        canonical.b64decode_canonical(store.public_key_text(key), 32) or b""
    )
    body = {"z": "é/\n", "a": [1, 2.5, None]}
    public.verify(key.sign(canonical.sorted_compact_bytes(body)), b'{"a":[1,2.5,null],"z":"\xc3\xa9/\\n"}')
