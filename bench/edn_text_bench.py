"""Speed of ``zetrel.edn``: ``loads`` and ``dumps`` in MB of EDN text per second.

The document is the load transaction data of the people workload: one
vector of transactions of 100 people each, a person being a map of
``:db/id`` (a tempid within its transaction), name, last name, sex as a
keyword, age, salary and the five people followed (tempids or entity ids).
The json module on the equivalent document (keywords as strings) is timed
alongside as a yardstick. Each figure is the best of several repetitions.

    python3 bench/edn_text_bench.py [--people N] [--repeat N]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time

from zetrel import Keyword
from zetrel.edn import dumps, loads

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workload  # noqa: E402

TARGET_MB_PER_S = 20.0


def transactions(people, key, keyword):
    """One list of person maps per load transaction."""
    k_id, k_name, k_last, k_sex, k_age, k_salary, k_follows = (
        key(t)
        for t in (
            "db/id",
            "person/name",
            "person/last-name",
            "person/sex",
            "person/age",
            "person/salary",
            "person/follows",
        )
    )
    out = []
    per = workload.PEOPLE_PER_TRANSACTION
    for start in range(0, len(people), per):
        block = people[start : start + per]

        def ref(number, lo=start, hi=start + len(block)):
            return f"p{number}" if lo < number <= hi else workload.entity_id(number)

        out.append(
            [
                {
                    k_id: ref(p.number),
                    k_name: p.name,
                    k_last: p.last_name,
                    k_sex: keyword(p.sex),
                    k_age: p.age,
                    k_salary: p.salary,
                    k_follows: [ref(f) for f in p.follows],
                }
                for p in block
            ]
        )
    return out


def best_of(repeat: int, function) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--people", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args(argv)

    people = workload.generate(args.people)
    document = transactions(people, Keyword, Keyword)
    text = dumps(document)
    if loads(text) != document:
        print("loads(dumps(document)) differs from the document", file=sys.stderr)
        return 1
    mb = len(text.encode()) / 1e6

    json_document = transactions(people, lambda t: ":" + t, lambda t: ":" + t)
    json_text = json.dumps(json_document)
    json_mb = len(json_text.encode()) / 1e6

    rows = [
        ("edn loads", mb, best_of(args.repeat, lambda: loads(text))),
        ("edn dumps", mb, best_of(args.repeat, lambda: dumps(document))),
        ("json loads", json_mb, best_of(args.repeat, lambda: json.loads(json_text))),
        ("json dumps", json_mb, best_of(args.repeat, lambda: json.dumps(json_document))),
    ]
    print(f"{args.people} people, EDN text {mb:.2f} MB, JSON text {json_mb:.2f} MB, best of {args.repeat}")
    for name, size, seconds in rows:
        print(f"  {name:<11} {seconds * 1e3:8.1f} ms  {size / seconds:7.1f} MB/s  {args.people / seconds / 1e3:7.0f}k people/s")
    slowest = min(size / seconds for name, size, seconds in rows[:2])
    verdict = "meets" if slowest >= TARGET_MB_PER_S else "MISSES"
    print(f"slower of edn loads/dumps: {slowest:.1f} MB/s, {verdict} the target of {TARGET_MB_PER_S:.0f} MB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
