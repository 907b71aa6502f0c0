"""The mail REST subset of the stand-in provider (filled in beside the converter)."""

from __future__ import annotations

from typing import Any


def install(app: Any) -> None:
    """Registers the mailbox routes on the app."""


def seed(app: Any, address: str, mailbox: Any) -> None:
    raise NotImplementedError("mailboxes are not seeded yet")
