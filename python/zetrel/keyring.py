"""Key material for protected attributes and encrypted storage.

A local peer needs keys to seal values of protected attributes before a
transaction leaves it, to read them back, and to open storage that the
transactor encrypted. Give it a ``Keyring`` (material held in this process,
added directly or read from files) or any object with the two operations
below, and pass it to ``zetrel.connect(..., keyring=...)``.

Key bytes never appear in a repr, a log record or an exception message.
"""

from __future__ import annotations

import os
import stat
from typing import Any, Protocol, runtime_checkable

__all__ = ["KeySource", "Keyring"]

KEY_SIZE = 32


@runtime_checkable
class KeySource(Protocol):
    """What a keyring object offers. Both operations are called on a native
    worker thread (with the interpreter lock), possibly concurrently; each
    returns the 32 key bytes or raises."""

    def resolve_key(self, key_id: str, epoch: int) -> bytes:
        """The material of key ``key_id`` at ``epoch`` (protection-class keys)."""
        ...

    def open_wrapped_key(self, kek_id: str, kek_epoch: int, wrapped: bytes) -> bytes:
        """The key wrapped in ``wrapped`` under the key-encryption key
        (``kek_id``, ``kek_epoch``): storage keys."""
        ...


class Keyring:
    """Key material held in memory, by key identity and epoch. Storage keys
    are unwrapped natively with the key-encryption keys added here."""

    __slots__ = ("_keys",)

    def __init__(self) -> None:
        self._keys: dict[tuple[str, int], bytes] = {}

    def add(self, key_id: str, epoch: int, material: bytes) -> None:
        """Adds (or replaces) key ``key_id`` at ``epoch``: exactly 32 bytes."""
        if not key_id:
            raise ValueError("key identity must not be empty")
        if isinstance(epoch, bool) or not isinstance(epoch, int) or not 0 <= epoch < 2**32:
            raise ValueError(f"epoch of key {key_id} must be an integer from 0 to 2**32 - 1")
        material = bytes(material)
        if len(material) != KEY_SIZE:
            raise ValueError(f"key {key_id} at epoch {epoch} must be {KEY_SIZE} bytes, not {len(material)}")
        self._keys[(key_id, epoch)] = material

    def add_file(self, key_id: str, epoch: int, path: str | os.PathLike[str]) -> None:
        """Adds a key read from a file holding the 32 bytes themselves or 64
        hexadecimal digits. The file must not be readable by group or others."""
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno()).st_mode
            if mode & (stat.S_IRWXG | stat.S_IRWXO):
                raise PermissionError(
                    f"key file {os.fspath(path)!r} is accessible to group or others; restrict it (chmod 600)"
                )
            data = file.read(1024)
        text = data.strip()
        if len(data) == KEY_SIZE:
            material = data
        elif len(text) == 2 * KEY_SIZE:
            try:
                material = bytes.fromhex(text.decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                raise ValueError(f"key file {os.fspath(path)!r} holds neither 32 bytes nor 64 hex digits") from None
        else:
            raise ValueError(f"key file {os.fspath(path)!r} holds neither 32 bytes nor 64 hex digits")
        self.add(key_id, epoch, material)

    def __contains__(self, key: tuple[str, int]) -> bool:
        return key in self._keys

    def __len__(self) -> int:
        return len(self._keys)

    def _material(self) -> list[tuple[str, int, bytes]]:
        return [(key_id, epoch, material) for (key_id, epoch), material in self._keys.items()]

    def __repr__(self) -> str:
        held = ", ".join(f"{key_id}@{epoch}" for key_id, epoch in sorted(self._keys))
        return f"Keyring({held})"

    def __reduce__(self) -> tuple[Any, ...]:
        raise TypeError("a Keyring is not pickled: its material stays in this process")
