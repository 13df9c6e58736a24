"""Value classes for the EDN kinds that Python has no type of its own for.

Each class is an immutable value: equal when of the same class with equal
contents, hashable, and rendered by ``repr`` in the EDN-like form it stands
for. The native conversions construct them with positional arguments and read
them back through the attributes named below (``value``, ``items``, ``tag``).
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

__all__ = ["EdnList", "EntityId", "Keyword", "Symbol", "Tagged"]


class _Immutable:
    __slots__ = ()

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")


class Keyword(_Immutable):
    """An EDN keyword. ``Keyword("db/ident")`` is ``:db/ident``.

    ``value`` is the keyword text without the leading colon.
    """

    __slots__ = ("value",)
    value: str

    def __init__(self, value: str) -> None:
        if type(value) is not str:
            if not isinstance(value, str):
                raise TypeError(f"keyword text must be str, not {type(value).__qualname__}")
            value = str(value)
        object.__setattr__(self, "value", value)

    @property
    def namespace(self) -> str | None:
        """The part before the first '/', unless that slash is first or last."""
        i = self.value.find("/")
        return self.value[:i] if 0 < i < len(self.value) - 1 else None

    @property
    def name(self) -> str:
        i = self.value.find("/")
        return self.value[i + 1 :] if 0 < i < len(self.value) - 1 else self.value

    def __repr__(self) -> str:
        return ":" + self.value

    __str__ = __repr__

    def __eq__(self, other: object) -> bool:
        if type(other) is Keyword:
            return self.value == other.value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((Keyword, self.value))

    def __reduce__(self) -> tuple[Any, ...]:
        return (Keyword, (self.value,))


class Symbol(_Immutable):
    """An EDN symbol, e.g. the query variable ``Symbol("?e")``."""

    __slots__ = ("value",)
    value: str

    def __init__(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"symbol name must be str, not {type(value).__qualname__}")
        object.__setattr__(self, "value", str(value))

    def __repr__(self) -> str:
        return self.value

    __str__ = __repr__

    def __eq__(self, other: object) -> bool:
        if type(other) is Symbol:
            return self.value == other.value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((Symbol, self.value))

    def __reduce__(self) -> tuple[Any, ...]:
        return (Symbol, (self.value,))


class EntityId(_Immutable):
    """A database entity id, distinct from a plain integer at the boundary."""

    __slots__ = ("value",)
    value: int

    def __init__(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"entity id must be int, not {type(value).__qualname__}")
        if value < 0:
            raise ValueError("entity id must not be negative")
        object.__setattr__(self, "value", int(value))

    def __repr__(self) -> str:
        return f"EntityId({self.value})"

    def __int__(self) -> int:
        return self.value

    def __eq__(self, other: object) -> bool:
        if type(other) is EntityId:
            return self.value == other.value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((EntityId, self.value))

    def __reduce__(self) -> tuple[Any, ...]:
        return (EntityId, (self.value,))


class EdnList(_Immutable):
    """An EDN list ``( ... )``, as opposed to a vector (a Python list)."""

    __slots__ = ("items",)
    items: tuple[Any, ...]

    def __init__(self, items: Iterable[Any] = ()) -> None:
        object.__setattr__(self, "items", tuple(items))

    def __iter__(self) -> Iterator[Any]:
        return iter(self.items)

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index: Any) -> Any:
        return self.items[index]

    def __repr__(self) -> str:
        return "EdnList(" + repr(list(self.items)) + ")"

    def __eq__(self, other: object) -> bool:
        if type(other) is EdnList:
            return self.items == other.items
        return NotImplemented

    def __hash__(self) -> int:
        return hash((EdnList, self.items))

    def __reduce__(self) -> tuple[Any, ...]:
        return (EdnList, (list(self.items),))


class Tagged(_Immutable):
    """A tagged EDN value ``#tag value``; the tag is given without ``#``."""

    __slots__ = ("tag", "value")
    tag: str
    value: Any

    def __init__(self, tag: str, value: Any) -> None:
        if not isinstance(tag, str):
            raise TypeError(f"tag must be str, not {type(tag).__qualname__}")
        object.__setattr__(self, "tag", str(tag))
        object.__setattr__(self, "value", value)

    def __repr__(self) -> str:
        return f"Tagged({self.tag!r}, {self.value!r})"

    def __eq__(self, other: object) -> bool:
        if type(other) is Tagged:
            return self.tag == other.tag and self.value == other.value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((Tagged, self.tag, self.value))

    def __reduce__(self) -> tuple[Any, ...]:
        return (Tagged, (self.tag, self.value))
