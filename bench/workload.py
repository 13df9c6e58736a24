"""The people workload: a deterministic data set shared by every benchmark.

The generator reproduces, bit for bit, the data set that the C++ benchmarks
generate too, so that figures stay comparable. ``check(n)`` verifies it
against the published counts and checksum of its canonical dump.

Run as a script to check one size: ``python3 bench/workload.py 20000``.
"""

from __future__ import annotations

import hashlib
import sys
from collections.abc import Iterator
from typing import NamedTuple

__all__ = [
    "EXPECTED",
    "FIRST",
    "LAST",
    "Mulberry32",
    "Person",
    "canonical_dump",
    "check",
    "entity_id",
    "generate",
    "summary",
    "transactions",
]

FIRST = (
    "Ivan Petr Sergei Oleg Yuri Dmitry Fedor Denis Anton Boris Alexei Nikolai Pavel Roman Viktor "
    "Andrei Mikhail Konstantin Grigory Leonid Anna Maria Olga Elena Tatiana Natalia Irina Svetlana "
    "Ekaterina Daria John James Robert Michael William David Richard Joseph Thomas Charles Mary "
    "Patricia Jennifer Linda Elizabeth Barbara Susan Jessica Sarah Karen Hans Klaus Jurgen Stefan "
    "Wolfgang Helga Ursula Monika Petra Sabine Pierre Jean Michel Louis Antoine Claire Sophie Camille "
    "Chloe Manon Marco Luca Giuseppe Giovanni Francesco Giulia Chiara Francesca Sara Valentina Carlos "
    "Javier Miguel Alejandro Pablo Lucia Carmen Isabel Pilar Rosa Kenji Hiroshi Takeshi Yuki Akira "
    "Li Wei Mei Jing Chen"
).split()

LAST = (
    "Ivanov Petrov Sidorov Smirnov Kuznetsov Popov Vasiliev Sokolov Mikhailov Novikov Fedorov "
    "Morozov Volkov Alekseev Lebedev Semenov Egorov Pavlov Kozlov Stepanov Smith Johnson Williams "
    "Brown Jones Garcia Miller Davis Rodriguez Martinez Hernandez Lopez Gonzalez Wilson Anderson "
    "Thomas Taylor Moore Jackson Martin Lee Perez Thompson White Harris Sanchez Clark Ramirez Lewis "
    "Robinson Muller Schmidt Schneider Fischer Weber Meyer Wagner Becker Schulz Hoffmann Bernard "
    "Dubois Durand Lefebvre Moreau Laurent Simon Michel Leroy Roux Rossi Russo Ferrari Esposito "
    "Bianchi Romano Colombo Ricci Marino Greco Tanaka Suzuki Takahashi Watanabe Ito Yamamoto "
    "Nakamura Kobayashi Kato Yoshida Wang Zhang Liu Yang Huang Zhao Wu Zhou Xu Sun"
).split()

SEED = 42
FOLLOWS = 5
PEOPLE_PER_TRANSACTION = 100
_PARTITION_BASE = 2 * 2**42
_MASK = 0xFFFFFFFF

# N -> (datoms, people named Ivan, Ivan and male, salary > 50000, sha256 of the dump)
EXPECTED = {
    1000: (10000, 7, 4, 550, "02034cc52041a9a30376d6fe29d36050112dc2669919b8a2363ee8888a8c04dc"),
    20000: (200000, 190, 89, 11049, "24af58437e1cd33941bcc5d05e6ec68c0cf8db19008cc5231ac0a109fa34a1b1"),
    100000: (1000000, 1032, 526, 55250, "af1f7f1e9e64381934e5af75a61e770e2c2c03d881b9015fe9f0d891e2a73edb"),
}


class Mulberry32:
    """The mulberry32 generator: unsigned 32-bit draws from a 32-bit state."""

    __slots__ = ("state",)

    def __init__(self, seed: int = SEED) -> None:
        self.state = seed & _MASK

    def draw(self) -> int:
        a = (self.state + 0x6D2B79F5) & _MASK
        self.state = a
        t = ((a ^ (a >> 15)) * (a | 1)) & _MASK
        t = ((t + (((t ^ (t >> 7)) * (t | 61)) & _MASK)) & _MASK) ^ t
        return t ^ (t >> 14)

    def rand_int(self, k: int) -> int:
        """A draw scaled to 0 .. k-1."""
        return (self.draw() * k) >> 32


class Person(NamedTuple):
    number: int  # 1-based
    name: str
    last_name: str
    sex: str  # "male" or "female"
    age: int
    salary: int
    follows: tuple[int, ...]  # 1-based numbers of the followed people, in draw order


def generate(n: int) -> list[Person]:
    """The first ``n`` people of the workload, in order."""
    if n <= FOLLOWS:
        raise ValueError(f"the workload needs more than {FOLLOWS} people, got {n}")
    rng = Mulberry32(SEED)
    rand_int = rng.rand_int
    people = []
    for i in range(n):
        name = FIRST[rand_int(100)]
        last_name = LAST[rand_int(100)]
        sex = "male" if rand_int(2) == 0 else "female"
        age = rand_int(100)
        salary = 10000 + rand_int(90001)
        follows: list[int] = []
        while len(follows) < FOLLOWS:
            t = rand_int(n)
            if t == i or t + 1 in follows:
                continue
            follows.append(t + 1)
        people.append(Person(i + 1, name, last_name, sex, age, salary, tuple(follows)))
    return people


def entity_id(number: int) -> int:
    """The entity id of person ``number`` (1-based): partition 2."""
    return _PARTITION_BASE + number


def _person_datoms(p: Person) -> Iterator[tuple[str, object]]:
    yield "person/name", p.name
    yield "person/last-name", p.last_name
    yield "person/sex", p.sex
    yield "person/age", p.age
    yield "person/salary", p.salary
    for f in p.follows:
        yield "person/follows", f


def transactions(people: list[Person]) -> Iterator[tuple[int, list[tuple[int, str, object]]]]:
    """The loading transactions: ``(t, datoms)`` for t = 1, 2, ..., 100 people
    each (the last may hold fewer). A datom is ``(entity id, attribute text
    without colon, value)``: sex as keyword text ("male"), follows as the
    followed person's entity id."""
    for start in range(0, len(people), PEOPLE_PER_TRANSACTION):
        datoms = []
        for p in people[start : start + PEOPLE_PER_TRANSACTION]:
            e = entity_id(p.number)
            for attribute, value in _person_datoms(p):
                if attribute == "person/follows":
                    assert isinstance(value, int)
                    value = entity_id(value)
                datoms.append((e, attribute, value))
        yield start // PEOPLE_PER_TRANSACTION + 1, datoms


def canonical_dump(people: list[Person]) -> bytes:
    """One tab-separated line per datom: number, attribute, value."""
    lines = []
    for p in people:
        for attribute, value in _person_datoms(p):
            if attribute == "person/sex":
                value = f":{value}"
            lines.append(f"{p.number}\t{attribute}\t{value}\n")
    return "".join(lines).encode()


def summary(people: list[Person]) -> tuple[int, int, int, int, str]:
    """The figures that ``EXPECTED`` publishes, computed from ``people``."""
    ivans = [p for p in people if p.name == "Ivan"]
    return (
        len(people) * (5 + FOLLOWS),
        len(ivans),
        sum(1 for p in ivans if p.sex == "male"),
        sum(1 for p in people if p.salary > 50000),
        hashlib.sha256(canonical_dump(people)).hexdigest(),
    )


def check(n: int) -> list[Person]:
    """Generates ``n`` people and checks them against the published figures.

    Raises ``ValueError`` when ``n`` has none, ``AssertionError`` on a
    mismatch; returns the people otherwise.
    """
    if n not in EXPECTED:
        raise ValueError(f"no published figures for N={n}; known: {sorted(EXPECTED)}")
    people = generate(n)
    got = summary(people)
    if got != EXPECTED[n]:
        raise AssertionError(f"workload N={n} differs: got {got}, expected {EXPECTED[n]}")
    return people


def main(argv: list[str]) -> int:
    sizes = [int(a) for a in argv] or sorted(EXPECTED)
    for n in sizes:
        got = summary(generate(n))
        verdict = "ok" if EXPECTED.get(n) == got else ("MISMATCH" if n in EXPECTED else "unchecked")
        datoms, ivans, ivan_male, rich, digest = got
        print(f"N={n} datoms={datoms} ivan={ivans} ivan_male={ivan_male} salary>50000={rich} sha256={digest} {verdict}")
        if verdict == "MISMATCH":
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
