"""The extension module's surface: members, signatures, storage backends."""

import inspect

import pytest

import zetrel
from zetrel import _zetrel_tabul


def test_module_object():
    assert _zetrel_tabul.__name__ == "zetrel._zetrel_tabul"
    assert zetrel._zetrel_tabul is _zetrel_tabul


FIXED_MEMBERS = [
    "connect_remote",
    "connect_local",
    "_roundtrip",
    "_storage_backends",
    "_discover_storage_backend",
    "_PeerBackend",
    "_DbBackend",
]


def test_members_are_registered_in_order():
    registered = [name for name in vars(_zetrel_tabul) if not name.startswith("__")]
    # The fixed members come first and in order; the package's private hooks follow.
    assert registered[: len(FIXED_MEMBERS)] == FIXED_MEMBERS
    extras = registered[len(FIXED_MEMBERS) :]
    assert all(name.startswith("_") for name in extras), extras
    assert {"_edn_loads", "_edn_dumps"} <= set(extras)
    for name in registered:
        member = getattr(_zetrel_tabul, name)
        expected = "zetrel._zetrel" if isinstance(member, type) else "zetrel._zetrel_tabul"
        assert member.__module__ == expected


@pytest.mark.parametrize(
    ("name", "signature"),
    [("_roundtrip", "(value)"), ("_storage_backends", "()")],
)
def test_text_signatures(name, signature):
    function = getattr(_zetrel_tabul, name)
    assert str(inspect.signature(function)) == signature
    # The docstring proper follows the signature block.
    assert function.__doc__ and not function.__doc__.startswith(name + "(")


def test_storage_backends():
    assert _zetrel_tabul._storage_backends() == ["filesystem", "tabul"]
    # A fresh list each time: callers may change theirs.
    first = _zetrel_tabul._storage_backends()
    first.append("x")
    assert _zetrel_tabul._storage_backends() == ["filesystem", "tabul"]


def test_roundtrip_takes_value_by_position_or_keyword():
    assert _zetrel_tabul._roundtrip(value=[1]) == [1]
    assert _zetrel_tabul._roundtrip([1]) == [1]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda f: f(), "_roundtrip() missing required argument 'value' (pos 1)"),
        (lambda f: f(1, 2), "_roundtrip() takes 1 positional argument but 2 were given"),
        (lambda f: f(1, value=2), "_roundtrip() got multiple values for argument 'value'"),
        (lambda f: f(val=1), "_roundtrip() got an unexpected keyword argument 'val'"),
    ],
)
def test_roundtrip_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call(_zetrel_tabul._roundtrip)
    assert str(raised.value) == message


def test_storage_backends_takes_no_arguments():
    with pytest.raises(TypeError):
        _zetrel_tabul._storage_backends(1)
