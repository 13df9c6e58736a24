"""explain and profile through the asyncio and blocking APIs, against a real transactor."""

from __future__ import annotations

import pytest

import zetrel
import zetrel.blocking as zb
from zetrel import Keyword as K, Symbol as S, edn
from zetrel.errors import FuelExhaustedError, QueryError

from test_api import SCHEMA

PEOPLE = [
    {K("db/id"): "ann", K("person/name"): "Ann", K("person/age"): 31, K("person/friend"): "bob"},
    {K("db/id"): "bob", K("person/name"): "Bob", K("person/age"): 40, K("person/friend"): "cid"},
    {K("db/id"): "cid", K("person/name"): "Cid", K("person/age"): 22},
]
# Written broadest first: the planner runs the name lookup first.
FRIEND_AGES = """[:find ?fn ?a :in $ ?n
                  :where [?f :person/age ?a] [?e :person/friend ?f] [?f :person/name ?fn] [?e :person/name ?n]]"""
RULES = edn.loads("""[[(pal ?a ?b) [?a :person/friend ?b]]
                      [(pal ?a ?b) (pal ?a ?x) [?x :person/friend ?b]]]""")
PALS = "[:find ?f :in $ % ?n :where [?p :person/name ?n] (pal ?p ?f)]"


async def test_explain_gives_the_plan_as_plain_data(transactor):
    async with await zetrel.connect(transactor.url, "test") as conn:
        await conn.transact(SCHEMA)
        await conn.transact(PEOPLE)
        db = conn.db()
        plan = await db.explain(FRIEND_AGES, "Ann")
        assert isinstance(plan, zetrel.Explain) and isinstance(plan, dict)
        where = plan["where"]
        assert where["bound"] == ["?n"]
        assert [c["position"] for c in where["clauses"]] == [3, 1, 0, 2]
        first = where["clauses"][0]
        assert first["clause"] == "[?e :person/name ?n]"
        assert first["pattern"] == {"source": "$", "index": "avet", "prefix": ["a", "v"], "bound": ["a", "v"]}
        assert first["tier"] == 1
        assert plan["rules"] == []

        rules = await db.explain(PALS, RULES, "Ann")
        call = rules["where"]["clauses"][1]
        assert call["clause"] == "(pal ?p ?f)" and call["rule_call"] == {"rule": "pal", "bound": [True, False]}
        assert [(r["rule"], r["bound"], len(r["definitions"])) for r in rules["rules"]] == [
            ("pal", [True, False], 2), ("pal", [True, True], 2)]
        text = str(rules)
        assert "(pal ?p ?f)" in text and "rule pal (bound free), definition 2" in text

        with pytest.raises(QueryError):
            await db.explain("[:find ?x :in $ ?x]")  # an input missing


async def test_profile_matches_the_query_and_its_fuel(transactor):
    async with await zetrel.connect(transactor.url, "test") as conn:
        await conn.transact(SCHEMA)
        await conn.transact(PEOPLE)
        db = conn.db()
        profile = await db.profile(FRIEND_AGES, "Ann")
        assert isinstance(profile, zetrel.Profile)
        assert profile["result"] == await db.q(FRIEND_AGES, "Ann") == [["Bob", 40]]
        clauses = profile["clauses"]
        explained = await db.explain(FRIEND_AGES, "Ann")
        assert [c["clause"] for c in clauses] == [c["clause"] for c in explained["where"]["clauses"]]
        assert sum(c["datoms"] for c in clauses) == profile["datoms"]
        assert sum(c["fuel"] for c in clauses) == profile["fuel"] == profile["datoms"]
        assert [c["rows_out"] for c in clauses] == [1, 1, 1, 1]
        # Exactly the fuel the query needs: enough, and one less is not.
        assert await db.q(FRIEND_AGES, "Ann", fuel=profile["fuel"]) == [["Bob", 40]]
        with pytest.raises(FuelExhaustedError):
            await db.q(FRIEND_AGES, "Ann", fuel=profile["fuel"] - 1)
        with pytest.raises(FuelExhaustedError):
            await db.profile(FRIEND_AGES, "Ann", fuel=profile["fuel"] - 1)

        pals = await db.profile(PALS, RULES, "Ann")
        assert len(pals["result"]) == 2 and sorted(pals["result"]) == sorted(await db.q(PALS, RULES, "Ann"))
        key = pals["rule_keys"][0]
        assert key["key"].startswith("(pal ") and key["key"].endswith(" _)")
        assert key["passes"] == key["fuel"] + 1
        assert pals["fuel"] == pals["datoms"] + sum(k["fuel"] for k in pals["rule_keys"])
        text = str(pals)
        assert text.splitlines()[0].split() == ["#", "clause", "runs", "rows", "in", "rows", "out", "datoms", "fuel", "ms"]
        assert "total" in text and "passes" in text


def test_blocking_api(transactor):
    with zb.connect(transactor.url, "test") as conn:
        conn.transact(SCHEMA)
        conn.transact(PEOPLE)
        db = conn.db()
        assert db.explain(FRIEND_AGES, "Ann")["where"]["clauses"][0]["position"] == 3
        assert db.profile([K("find"), S("?a"), S("."), K("where"), [S("_"), K("person/age"), S("?a")]])["rows"] == 3
