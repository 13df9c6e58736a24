"""Exceptions raised by Zetrel.

Every exception carries a message and ``grpc_code``: the gRPC status code when
the failure came from a server's status, otherwise ``None``.
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "AuthenticationError",
    "ClosedError",
    "ConnectionFailedError",
    "DecodeError",
    "FuelExhaustedError",
    "OperationTimeoutError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "StorageError",
    "TransactionError",
    "TransactionOutcomeUnknownError",
    "ZetrelError",
]


class ZetrelError(Exception):
    """Base class of every Zetrel error."""

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.grpc_code = grpc_code

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, grpc_code={self.grpc_code!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (type(self), self.message, self.grpc_code))


def _rebuild(cls: type[ZetrelError], message: str, grpc_code: int | None) -> ZetrelError:
    return cls(message, grpc_code=grpc_code)


class ConnectionFailedError(ZetrelError):
    """A server could not be reached or is unavailable."""


class AuthenticationError(ZetrelError):
    """The server did not accept the credentials."""


class PermissionDeniedError(ZetrelError):
    """The credentials do not allow the operation."""


class ProtocolError(ZetrelError):
    """A server behaved in an unexpected or malformed way."""


class QueryError(ZetrelError):
    """A query, pull or its arguments are invalid."""


class TransactionError(ZetrelError):
    """A transaction was refused or failed."""


class DecodeError(ZetrelError):
    """A payload or boundary value could not be decoded."""


class StorageError(ZetrelError):
    """Storage could not be discovered or read."""


class FuelExhaustedError(ZetrelError):
    """A query ran out of fuel before it finished."""


class ClosedError(ZetrelError):
    """The peer or connection has been closed."""


class OperationTimeoutError(ZetrelError, TimeoutError):
    """An operation did not finish within its timeout (and was cancelled)."""


class TransactionOutcomeUnknownError(OperationTimeoutError):
    """A transaction timed out: it may or may not have been committed. Read
    the database (after ``sync()``) to find out before sending it again."""
