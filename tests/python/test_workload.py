"""The people workload generator against its published figures."""

import importlib.util
import pathlib

import pytest

_PATH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "workload.py"
_spec = importlib.util.spec_from_file_location("people_workload", _PATH)
workload = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(workload)


def test_first_draws():
    rng = workload.Mulberry32(42)
    assert [rng.draw() for _ in range(3)] == [2581720956, 1925393290, 3661312704]


@pytest.mark.parametrize("n", [1000, 20000, 100000])
def test_published_figures(n):
    people = workload.check(n)
    assert len(people) == n


def test_people_are_well_formed():
    people = workload.generate(1000)
    for i, p in enumerate(people):
        assert p.number == i + 1
        assert 0 <= p.age <= 99 and 10000 <= p.salary <= 100000
        assert len(set(p.follows)) == 5 and p.number not in p.follows
        assert all(1 <= f <= 1000 for f in p.follows)


def test_transactions_hold_one_hundred_people_each():
    people = workload.generate(250)
    txs = list(workload.transactions(people))
    assert [t for t, _ in txs] == [1, 2, 3]
    assert [len(d) for _, d in txs] == [1000, 1000, 500]
    e, attribute, value = txs[0][1][9]
    assert (e, attribute) == (2 * 2**42 + 1, "person/follows")
    assert value == workload.entity_id(people[0].follows[4])


def test_unknown_size_is_refused():
    with pytest.raises(ValueError):
        workload.check(999)


def test_mismatch_is_reported(monkeypatch):
    figures = list(workload.EXPECTED[1000])
    figures[1] += 1
    monkeypatch.setitem(workload.EXPECTED, 1000, tuple(figures))
    with pytest.raises(AssertionError, match="N=1000 differs"):
        workload.check(1000)
