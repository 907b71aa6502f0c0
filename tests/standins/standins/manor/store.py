"""The Manor's state directory: its identity and what it remembers between runs.

* ``identity.json``: the Manor id and the 32-byte Ed25519 seed. It is made once and
  never replaced, so a device that pinned this Manor meets the same key after a
  restart. A file that cannot be read as an identity stops the Manor instead of
  being regenerated: a silent new key would look like an impostor to every device.
* ``manor.json``: pairings, devices, the conversation thread and the status
  settings.

The directory is created owner-only (0700) when missing; both files are 0600 and are
replaced atomically (temporary file, fsync, rename, fsync of the directory), so a
crash leaves either the old content or the new.
"""

from __future__ import annotations

import json
import os
import secrets
from typing import Any

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from . import canonical

IDENTITY_FILE = "identity.json"
STATE_FILE = "manor.json"


class StateError(Exception):
    pass


def ensure_directory(path: str) -> None:
    if not os.path.isdir(path):
        try:
            os.makedirs(path, mode=0o700, exist_ok=True)
        except OSError as error:
            raise StateError(f"cannot create the state directory {path}: {error}") from None
        os.chmod(path, 0o700)  # makedirs leaves the mode to the umask


def write_atomic(directory: str, name: str, value: Any) -> None:
    text = json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    target = os.path.join(directory, name)
    temporary = os.path.join(directory, f".{name}.{secrets.token_hex(12)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(text.encode("utf-8"))
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    directory_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def _read_json(directory: str, name: str) -> Any:
    path = os.path.join(directory, name)
    try:
        with open(path, "rb") as handle:
            return json.loads(handle.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise StateError(f"cannot read {path}: {error}") from None


class Identity:
    def __init__(self, manor_id: str, key: Ed25519PrivateKey):
        self.manor_id = manor_id
        self.key = key
        self.pubkey_b64 = public_key_text(key)

    def sign(self, message: bytes) -> bytes:
        return self.key.sign(message)


def public_key_text(key: Ed25519PrivateKey) -> str:
    return canonical.b64encode(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def load_or_create_identity(directory: str) -> Identity:
    stored = _read_json(directory, IDENTITY_FILE)
    if stored is None:
        manor_id = "manor-" + secrets.token_hex(8)
        seed = secrets.token_bytes(32)
        write_atomic(
            directory,
            IDENTITY_FILE,
            {"manor_id": manor_id, "ed25519_seed_b64": canonical.b64encode(seed)},
        )
        return Identity(manor_id, Ed25519PrivateKey.from_private_bytes(seed))
    if not isinstance(stored, dict):
        raise StateError(f"{IDENTITY_FILE} does not hold an identity")
    manor_id = stored.get("manor_id")
    seed = canonical.b64decode_canonical(stored.get("ed25519_seed_b64"), 32)
    if not isinstance(manor_id, str) or not manor_id or manor_id != manor_id.strip() or seed is None:
        raise StateError(f"{IDENTITY_FILE} does not hold a usable identity")
    return Identity(manor_id, Ed25519PrivateKey.from_private_bytes(seed))


def load_state(directory: str) -> dict[str, Any]:
    stored = _read_json(directory, STATE_FILE)
    if stored is None:
        return {}
    if not isinstance(stored, dict):
        raise StateError(f"{STATE_FILE} does not hold the Manor's state")
    return stored
