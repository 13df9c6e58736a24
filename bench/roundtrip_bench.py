"""Speed of the Python boundary: ``_roundtrip`` against ``json`` on the same data.

The data are people of the shared workload, one record per person with eight
keyword keys (name, last name, sex as a keyword, age, salary, a float rating,
the person's number and the five people followed): 20 scalars per record,
5000 records, 100,000 scalars in all. The json side converts the equivalent
structure with keywords as plain strings.

``_roundtrip`` makes the whole trip: Python -> boundary tree -> payload bytes
-> tree -> payload bytes -> tree -> Python. Each side is timed as the minimum
over several repetitions.

    python3 bench/roundtrip_bench.py [--repeat N] [--records N]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time

from zetrel import Keyword
from zetrel._zetrel_tabul import _roundtrip

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workload  # noqa: E402

SCALARS_PER_RECORD = 20
TARGET_RATIO = 2.0


def records(people, key, keyword):
    """One dict per person; ``key`` and ``keyword`` build the keyword texts."""
    k_id, k_name, k_last, k_sex, k_age, k_salary, k_rating, k_follows = (
        key(t)
        for t in (
            "person/id",
            "person/name",
            "person/last-name",
            "person/sex",
            "person/age",
            "person/salary",
            "person/rating",
            "person/follows",
        )
    )
    return [
        {
            k_id: p.number,
            k_name: p.name,
            k_last: p.last_name,
            k_sex: keyword(p.sex),
            k_age: p.age,
            k_salary: p.salary,
            k_rating: p.salary / 1000.0 + p.age / 128.0,
            k_follows: list(p.follows),
        }
        for p in people
    ]


def count_scalars(value) -> int:
    if isinstance(value, dict):
        return sum(count_scalars(k) + count_scalars(v) for k, v in value.items())
    if isinstance(value, list):
        return sum(count_scalars(v) for v in value)
    return 1


def best_of(repeat: int, f, value) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f(value)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--records", type=int, default=5000)
    args = parser.parse_args()

    people = workload.generate(max(args.records, 1000))[: args.records]
    native = records(people, Keyword, Keyword)
    plain = records(people, str, str)
    scalars = count_scalars(native)
    assert scalars == count_scalars(plain) == args.records * SCALARS_PER_RECORD

    # Both sides must give back what they were given.
    if _roundtrip(native) != native:
        raise SystemExit("_roundtrip changed the data")
    if json.loads(json.dumps(plain)) != plain:
        raise SystemExit("json changed the data")

    json_s = best_of(args.repeat, lambda x: json.loads(json.dumps(x)), plain)
    native_s = best_of(args.repeat, _roundtrip, native)
    ratio = native_s / json_s
    print(f"scalars: {scalars} in {args.records} records, best of {args.repeat}")
    print(f"json.loads(json.dumps(x)): {json_s * 1e3:8.2f} ms")
    print(f"_roundtrip(x):             {native_s * 1e3:8.2f} ms  ({scalars / native_s / 1e6:.2f} M scalars/s)")
    print(f"ratio: {ratio:.2f} (target at most {TARGET_RATIO:.1f}): {'ok' if ratio <= TARGET_RATIO else 'over'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
