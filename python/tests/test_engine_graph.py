"""Graph memory through the ten `Engine.kavrigraph_*` methods, on a SQLite file and on a fresh
PostgreSQL database. Stored rows are read back with the databases' own clients (sqlite3, psql);
listings and counts are checked against a brute-force filter over those rows, traversals against
a breadth-first walk over the stored edges, both written here with Python's json and datetime."""
import datetime
import json
import os
import random
import re
import subprocess
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine

UTC = datetime.timezone.utc
BASE = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC)
CAP_ENV = "DADUR_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES"


def ts(dt):
    return dt.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


NO_ATTRIBUTES = object()


def node_json(node_id, scope="LOCAL", node_type="agent", attributes=NO_ATTRIBUTES, version=1, updated_at=BASE,
              created_at=BASE, signature=None, **extra):
    node = {"node_id": node_id, "scope": scope, "node_type": node_type,
            "attributes": {} if attributes is NO_ATTRIBUTES else attributes, "version": version, "updated_by": "tester",
            "updated_at": ts(updated_at), "created_at": ts(created_at)}
    if signature is not None:
        node["signature"] = signature
        node["signing_key_id"] = "key-1"
        node["signature_verified"] = True
    node.update(extra)
    return json.dumps(node)


def edge_json(source, target, relationship="r1", scope="LOCAL", edge_id=None, created_at=BASE, **extra):
    edge = {"edge_id": edge_id or str(uuid.uuid4()), "source_node_id": source, "target_node_id": target,
            "scope": scope, "relationship": relationship, "attributes": {}, "created_at": ts(created_at)}
    edge.update(extra)
    return json.dumps(edge)


class Db:
    """Reads and writes the engine's database with the database's own command-line client."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.sqlite = dsn.startswith("sqlite:")
        self.path = dsn[len("sqlite:///"):] if self.sqlite else None

    def t(self, name):
        return name.replace(".", "_") if self.sqlite else name

    def rows(self, sql):
        """The rows of a query as dicts (column name to value as JSON gives it)."""
        if self.sqlite:
            out = subprocess.run(["sqlite3", "-json", "-cmd", ".timeout 10000", self.path, sql],
                                 capture_output=True, text=True, check=True).stdout
            return json.loads(out) if out.strip() else []
        out = subprocess.run(["psql", "-X", "-qAt", "-v", "ON_ERROR_STOP=1", self.dsn, "-c",
                              f"SELECT coalesce(json_agg(q), '[]') FROM ({sql}) q"],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def exec(self, sql):
        if self.sqlite:
            subprocess.run(["sqlite3", "-cmd", ".timeout 10000", "-bail", self.path, sql], check=True,
                           capture_output=True)
        else:
            subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.dsn, "-c", sql], check=True,
                           capture_output=True)

    def nodes(self, scope):
        """node_id, node_type, attributes (parsed) and updated_at (aware datetime) of a scope."""
        if self.sqlite:
            raw = self.rows(f"SELECT node_id, node_type, attributes, updated_at FROM kavrigraph_nodes "
                            f"WHERE scope = '{scope}'")
            for r in raw:
                r["attributes"] = json.loads(r["attributes"])
                r["updated_at"] = datetime.datetime.fromisoformat(r["updated_at"].replace("Z", "+00:00"))
            return raw
        raw = self.rows("SELECT node_id, node_type, attributes, "
                        "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') AS updated_at "
                        f"FROM kavrigraph.nodes WHERE scope = '{scope}'")
        for r in raw:
            r["updated_at"] = datetime.datetime.fromisoformat(r["updated_at"]).replace(tzinfo=UTC)
        return raw

    def edges(self, scope):
        return self.rows(f"SELECT source_node_id, target_node_id, relationship FROM {self.t('kavrigraph.edges')} "
                         f"WHERE scope = '{scope}'")


@pytest.fixture
def engine(dsn):  # noqa: F811
    e = Engine(dsn, "node")
    yield e
    e.close()


@pytest.fixture
def db(dsn):  # noqa: F811
    return Db(dsn)


def parse_ts(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


# ---------------------------------------------------------------------------------------------
# Node writes


def test_version_rules_and_stored_row(engine, db):
    created = BASE
    cases = [
        # (node_id, node version, expected_version, outcome, stored version afterwards)
        ("a", 1, 0, None, 1),
        ("a", 1, 0, dadur_persist.Conflict, 1),
        ("a", 7, 1, None, 2),  # the stored version grows by one whatever the node carries
        ("a", 1, 1, dadur_persist.Conflict, 2),
        ("b", 3, 5, None, 3),  # a new node is inserted at its own version
        ("c", 0, -1, dadur_persist.Permanent, None),
        ("c", 0, 0, dadur_persist.Permanent, None),
    ]
    for i, (node_id, version, expected, error, stored) in enumerate(cases):
        text = node_json(node_id, version=version, attributes={"step": i}, updated_at=BASE + datetime.timedelta(seconds=i),
                         created_at=created + datetime.timedelta(days=i),
                         signature=f"sig-{i}" if node_id == "a" else None)
        if error is None:
            assert engine.kavrigraph_upsert_node(text, expected) is None
        else:
            with pytest.raises(error) as err:
                engine.kavrigraph_upsert_node(text, expected)
            msg = str(err.value)
            if error is dadur_persist.Conflict:
                if db.sqlite:
                    assert msg == (f"conflict: version mismatch: expected_version={expected} did not match current row "
                                   f"for ({node_id}, LOCAL)")
                else:
                    assert msg == (f"conflict: version mismatch: expected_version={expected} did not match current row "
                                   "(or insert raced with concurrent writer)")
            elif expected < 0:
                assert msg == "invalid argument: expected_version must be >= 0"
            else:
                assert msg == "invalid argument: node.version must be >= 1"
        got = engine.kavrigraph_get_node(node_id, "LOCAL")
        if stored is None:
            assert got is None
        else:
            assert json.loads(got)["version"] == stored
    # The row as the database holds it: the audit envelope, the kept created_at, the default tier.
    created_col = "created_at" if db.sqlite else \
        "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') AS created_at"
    rows = {r["node_id"]: r for r in db.rows(
        f"SELECT node_id, version, signature, persist_row_hash, consolidation_level, {created_col} "
        f"FROM {db.t('kavrigraph.nodes')}")}
    assert rows["a"]["version"] == 2 and rows["b"]["version"] == 3
    assert rows["a"]["signature"] == "sig-2" == rows["a"]["persist_row_hash"]
    assert rows["b"]["signature"] is None and rows["b"]["persist_row_hash"] is None
    assert rows["a"]["consolidation_level"] == "basic"
    assert rows["a"]["created_at"].startswith("2026-01-02T03:04:05.000000")
    a = json.loads(engine.kavrigraph_get_node("a", "LOCAL"))
    assert list(a) == ["node_id", "scope", "node_type", "attributes", "version", "updated_by", "updated_at",
                       "created_at", "signature", "signing_key_id", "signature_verified"]
    assert a["created_at"] == "2026-01-02T03:04:05Z" and a["signature_verified"] is True
    b = json.loads(engine.kavrigraph_get_node("b", "LOCAL"))
    assert "signature" not in b and "signing_key_id" not in b and list(b)[-1] == "signature_verified"
    assert engine.kavrigraph_get_node("a", "IDENTITY") is None


def test_hard_delete_refused_by_continuity_row_keeps_node_and_edges(engine, db):
    engine.kavrigraph_upsert_node(node_json("keep", scope="IDENTITY"), 0)
    engine.kavrigraph_upsert_node(node_json("keep", scope="LOCAL"), 0)
    for other, scope in (("x", "IDENTITY"), ("y", "IDENTITY"), ("x", "LOCAL")):
        engine.kavrigraph_upsert_edge(edge_json("keep", other, scope=scope))
    db.exec(f"INSERT INTO {db.t('zuzadezuz.continuity_awareness')} (id, agent_id, shutdown_timestamp, is_terminal, "
            "shutdown_reason, initiated_by, final_thoughts, preservation_node_id, preservation_scope) VALUES "
            f"('c1', 'agent', '2026-01-01T00:00:00Z', {0 if db.sqlite else 'false'}, 'r', 'i', 'f', 'keep', 'IDENTITY')")
    expected = (dadur_persist.Conflict, "conflict: delete_node: FOREIGN KEY constraint failed") if db.sqlite else \
        (dadur_persist.Permanent, "invalid argument: delete_node FK: ")
    with pytest.raises(expected[0]) as err:
        engine.kavrigraph_delete_node("keep", "IDENTITY", True)
    assert str(err.value).startswith(expected[1]), str(err.value)
    assert engine.kavrigraph_get_node("keep", "IDENTITY") is not None
    assert len(json.loads(engine.kavrigraph_get_edges_for_node("keep", "IDENTITY", "both", None))) == 2
    assert engine.kavrigraph_count_edges("IDENTITY") == 2
    db.exec(f"DELETE FROM {db.t('zuzadezuz.continuity_awareness')}")
    assert engine.kavrigraph_delete_node("keep", "IDENTITY", True) is True
    assert engine.kavrigraph_get_node("keep", "IDENTITY") is None
    assert engine.kavrigraph_count_edges("IDENTITY") == 0
    # Other scopes keep their node and edges; an absent node still loses its edges of the scope.
    assert engine.kavrigraph_get_node("keep", "LOCAL") is not None
    assert engine.kavrigraph_count_edges("LOCAL") == 1
    engine.kavrigraph_upsert_edge(edge_json("ghost", "x", scope="COMMUNITY"))
    assert engine.kavrigraph_delete_node("ghost", "COMMUNITY", True) is False
    assert engine.kavrigraph_count_edges("COMMUNITY") == 0


def stored_node(db, node_id):
    rows = db.rows(f"SELECT version, attributes FROM {db.t('kavrigraph.nodes')} WHERE node_id = '{node_id}'")
    row = rows[0]
    attrs = json.loads(row["attributes"]) if db.sqlite else row["attributes"]
    return row["version"], attrs


def test_soft_delete_marks_objects_and_refuses_other_attributes(engine, db):
    engine.kavrigraph_upsert_node(node_json("s", attributes={"b": 1, "a": "x"}), 0)
    engine.kavrigraph_upsert_edge(edge_json("s", "t"))
    before = json.loads(engine.kavrigraph_get_node("s", "LOCAL"))
    assert engine.kavrigraph_delete_node("s", "LOCAL", False) is True
    assert engine.kavrigraph_delete_node("s", "LOCAL", False) is True
    after = json.loads(engine.kavrigraph_get_node("s", "LOCAL"))
    assert after["version"] == 3 and after["attributes"] == {"a": "x", "b": 1, "_deleted": True}
    assert parse_ts(after["updated_at"]) > parse_ts(before["updated_at"])
    assert after["updated_by"] == before["updated_by"] and after["created_at"] == before["created_at"]
    assert engine.kavrigraph_count_edges("LOCAL") == 1
    assert engine.kavrigraph_delete_node("absent", "LOCAL", False) is False
    # Attributes that are not an object cannot carry the marker: refused, row unchanged.
    for i, attrs in enumerate([[1, 2], "text", None, 5]):
        node_id = f"odd{i}"
        engine.kavrigraph_upsert_node(node_json(node_id, attributes=attrs), 0)
        with pytest.raises(dadur_persist.Transient) as err:
            engine.kavrigraph_delete_node(node_id, "LOCAL", False)
        assert str(err.value).startswith("backend: soft delete_node: "), str(err.value)
        assert stored_node(db, node_id) == (1, attrs)
    # An upsert with the current version replaces the attributes wholesale.
    engine.kavrigraph_upsert_node(node_json("s", attributes={"c": 1}), 3)
    assert json.loads(engine.kavrigraph_get_node("s", "LOCAL"))["attributes"] == {"c": 1}


def test_version_stops_at_the_32_bit_limit(engine, db):
    top = 2147483647
    engine.kavrigraph_upsert_node(node_json("v", version=top, attributes={"k": 1}), 0)
    with pytest.raises(dadur_persist.Transient) as err:
        engine.kavrigraph_upsert_node(node_json("v", attributes={"k": 2}), top)
    assert str(err.value).startswith("backend: upsert_node: integer out of range"), str(err.value)
    with pytest.raises(dadur_persist.Transient) as err:
        engine.kavrigraph_delete_node("v", "LOCAL", False)
    assert "integer out of range" in str(err.value)
    assert stored_node(db, "v") == (top, {"k": 1})
    node = json.loads(engine.kavrigraph_get_node("v", "LOCAL"))
    assert node["version"] == top
    assert json.loads(engine.kavrigraph_query_nodes('{"scope":"LOCAL"}', None, 10))["items"][0]["version"] == top
    with pytest.raises(OverflowError):
        engine.kavrigraph_upsert_node(node_json("v"), top + 1)


def test_attribute_cap_and_bulk_import(engine, db, monkeypatch):
    def attrs_of(size):  # {"k":"xxx"} is 8 bytes plus the x's
        return {"k": "x" * (size - 8)}

    monkeypatch.delenv(CAP_ENV, raising=False)
    engine.kavrigraph_upsert_node(node_json("big", attributes=attrs_of(1048576)), 0)
    with pytest.raises(dadur_persist.Permanent) as err:
        engine.kavrigraph_upsert_node(node_json("bigger", attributes=attrs_of(1048577)), 0)
    assert str(err.value) == "attributes too large: 1048577 bytes exceeds cap of 1048576"
    engine.kavrigraph_upsert_node(node_json("bigger", attributes=attrs_of(1048577)), 0, bulk_import=True)
    monkeypatch.setenv(CAP_ENV, "+2048")
    with pytest.raises(dadur_persist.Permanent, match="^attributes too large: 2049 bytes exceeds cap of 2048$"):
        engine.kavrigraph_upsert_edge(edge_json("a", "b", attributes=attrs_of(2049)))
    engine.kavrigraph_upsert_edge(edge_json("a", "b", attributes=attrs_of(2048)))
    engine.kavrigraph_upsert_edge(edge_json("a", "c", attributes=attrs_of(2049)), bulk_import=True)
    monkeypatch.setenv(CAP_ENV, "0")
    with pytest.raises(dadur_persist.Permanent, match="^attributes too large: 2 bytes exceeds cap of 0$"):
        engine.kavrigraph_upsert_node(node_json("empty"), 0)
    monkeypatch.setenv(CAP_ENV, "abc")
    engine.kavrigraph_upsert_node(node_json("empty"), 0)
    # Multi-byte characters count by their UTF-8 bytes: {"k":"é"} is 10 bytes.
    monkeypatch.setenv(CAP_ENV, "9")
    with pytest.raises(dadur_persist.Permanent, match="^attributes too large: 10 bytes exceeds cap of 9$"):
        engine.kavrigraph_upsert_node(node_json("e", attributes={"k": "\u00e9"}), 0)
    assert engine.kavrigraph_get_node("bigger", "LOCAL") is not None
    assert engine.kavrigraph_count_edges("LOCAL") == 2


def test_attribute_blob_read_back(engine, db):
    if not db.sqlite:
        pytest.skip("a BLOB attribute column exists only in SQLite")
    engine.kavrigraph_upsert_node(node_json("blob", attributes={"a": 1}), 0)
    db.exec("UPDATE kavrigraph_nodes SET attributes = CAST('{\"a\":[1,2]}' AS BLOB) WHERE node_id = 'blob'")
    assert json.loads(engine.kavrigraph_get_node("blob", "LOCAL"))["attributes"] == {"a": [1, 2]}
    db.exec("UPDATE kavrigraph_nodes SET attributes = X'7B2261223A2278FF79227D' WHERE node_id = 'blob'")
    with pytest.raises(dadur_persist.Transient) as err:
        engine.kavrigraph_get_node("blob", "LOCAL")
    msg = str(err.value)
    assert msg.startswith("backend: decode attributes: node_id=blob: invalid UTF-8 at byte 7 (sequence length 1); "
                          "attributes column is 11 bytes total."), msg
    assert "7b 22 61 22 3a 22 78 [ff]79 22 7d " in msg and '"{\\"a\\":\\"x\u2022y\\"}"' in msg, msg
    with pytest.raises(dadur_persist.Transient):
        engine.kavrigraph_query_nodes('{"scope":"LOCAL"}', None, 5)
    # A row written with the column defaults (SQLite's own time text) reads as UTC.
    db.exec("INSERT INTO kavrigraph_nodes (node_id, scope, node_type, attributes, updated_by) "
            "VALUES ('dflt', 'ENVIRONMENT', 't', '{}', 'cli')")
    node = json.loads(engine.kavrigraph_get_node("dflt", "ENVIRONMENT"))
    now = datetime.datetime.now(UTC)
    assert abs((parse_ts(node["updated_at"]) - now).total_seconds()) < 60 and node["updated_at"].endswith("Z")


# ---------------------------------------------------------------------------------------------
# Edges and counts


def test_edges_write_once_list_by_direction_and_count(engine, db):
    e1, e2, e3, loop = (str(uuid.uuid4()) for _ in range(4))
    t = [BASE + datetime.timedelta(minutes=i) for i in range(5)]
    engine.kavrigraph_upsert_edge(edge_json("a", "b", "knows", edge_id=e1, created_at=t[0], weight=0.5))
    engine.kavrigraph_upsert_edge(edge_json("a", "b", "other", edge_id=e1, created_at=t[4], weight=9.0,
                                            attributes={"x": 1}))  # same id: the first write stays
    engine.kavrigraph_upsert_edge(edge_json("c", "a", "likes", edge_id=e2, created_at=t[1], attributes=None))
    engine.kavrigraph_upsert_edge(edge_json("a", "d", 'q"\\\u00e9', edge_id=e3, created_at=t[2]))
    engine.kavrigraph_upsert_edge(edge_json("a", "a", "self", edge_id=loop, created_at=t[3]))
    engine.kavrigraph_upsert_edge(edge_json("a", "b", "knows", scope="COMMUNITY"))

    def ids(direction, rel=None):
        return [e["edge_id"] for e in json.loads(
            engine.kavrigraph_get_edges_for_node("a", "LOCAL", direction, None if rel is None else json.dumps(rel)))]

    assert ids("outgoing") == [loop, e3, e1]
    assert ids("incoming") == [loop, e2]
    assert ids("both") == [loop, e3, e2, e1]
    assert ids("both", []) == ids("both")
    assert ids("both", ["knows", "knows", "likes"]) == [e2, e1]
    assert ids("both", ['q"\\\u00e9']) == [e3]
    assert ids("both", ["Knows", "nothing"]) == []
    first = json.loads(engine.kavrigraph_get_edges_for_node("b", "LOCAL", "incoming", None))[0]
    assert first == {"edge_id": e1, "source_node_id": "a", "target_node_id": "b", "scope": "LOCAL",
                     "relationship": "knows", "weight": 0.5, "attributes": {}, "created_at": ts(t[0])[:-8] + "Z"}
    nulls = json.loads(engine.kavrigraph_get_edges_for_node("c", "LOCAL", "outgoing", None))[0]
    assert nulls["attributes"] is None and "weight" not in nulls
    assert json.loads(engine.kavrigraph_get_edges_for_node("nobody", "LOCAL", "both", None)) == []
    assert engine.kavrigraph_count_edges("LOCAL") == 4
    assert engine.kavrigraph_count_edges("COMMUNITY") == 1 and engine.kavrigraph_count_edges("IDENTITY") == 0
    stored = db.rows(f"SELECT attributes FROM {db.t('kavrigraph.edges')} WHERE source_node_id = 'c'")[0]["attributes"]
    assert stored == ("null" if db.sqlite else None)
    # Identifiers: PostgreSQL keeps UUIDs (lower-case, one value per spelling), SQLite keeps text.
    upper = str(uuid.uuid4()).upper()
    engine.kavrigraph_upsert_edge(edge_json("u", "v", edge_id=upper))
    engine.kavrigraph_upsert_edge(edge_json("u", "w", edge_id=upper.lower()))
    listed = [e["edge_id"] for e in json.loads(engine.kavrigraph_get_edges_for_node("u", "LOCAL", "outgoing", None))]
    if db.sqlite:
        assert sorted(listed) == sorted([upper, upper.lower()])
        engine.kavrigraph_upsert_edge(edge_json("u", "z", edge_id="not-a-uuid"))
    else:
        assert listed == [upper.lower()]
        with pytest.raises(dadur_persist.Permanent, match="^invalid argument: edge_id parse: "):
            engine.kavrigraph_upsert_edge(edge_json("u", "z", edge_id="not-a-uuid", attributes="x" * 2_000_000))


def test_counts_by_type(engine):
    assert engine.kavrigraph_count_nodes_by_type("COMMUNITY") == "{}"
    assert engine.kavrigraph_count_nodes('{"scope":"COMMUNITY"}') == 0
    for i, node_type in enumerate(["agent", "agent", "Agent", "config"]):
        engine.kavrigraph_upsert_node(node_json(f"n{i}", scope="COMMUNITY", node_type=node_type), 0)
    engine.kavrigraph_upsert_node(node_json("elsewhere", scope="LOCAL"), 0)
    engine.kavrigraph_delete_node("n0", "COMMUNITY", False)
    counts = json.loads(engine.kavrigraph_count_nodes_by_type("COMMUNITY"))
    assert counts == {"agent": 2, "Agent": 1, "config": 1}
    total = engine.kavrigraph_count_nodes('{"scope":"COMMUNITY"}')
    assert type(total) is int and total == sum(counts.values())


# ---------------------------------------------------------------------------------------------
# The query oracle


def like_regex(pattern, sqlite):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and not sqlite and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "%" else "." if c == "_" else re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z", re.S | (re.I if sqlite else 0))


def minified(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sqlite_path_value(attrs, key):
    """What SQLite's path "$." + key reaches: dots name nested members."""
    cur = attrs
    for part in key.split("."):
        if not isinstance(cur, dict) or part not in cur:
            return False, None
        cur = cur[part]
    return True, cur


def same_scalar(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def jsonb_contains(a, b, top=True):
    if isinstance(b, dict):
        return isinstance(a, dict) and all(k in a and jsonb_contains(a[k], v, False) for k, v in b.items())
    if isinstance(b, list):
        return isinstance(a, list) and all(any(jsonb_contains(x, y, False) for x in a) for y in b)
    if isinstance(a, list) and top:
        return any(not isinstance(x, (dict, list)) and same_scalar(x, b) for x in a)
    return not isinstance(a, (dict, list)) and same_scalar(a, b)


def pg_text(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return repr(value)
    return None  # objects and arrays: never equal to the texts used here


def oracle_match(node, flt, sqlite):
    attrs = node["attributes"]
    if "node_type" in flt and node["node_type"] != flt["node_type"]:
        return False
    if "attributes_contains" in flt:
        want = flt["attributes_contains"]
        if sqlite:
            for key, value in want.items():
                found, got = sqlite_path_value(attrs, key)
                if not found or minified(got) != minified(value):
                    return False
        elif not jsonb_contains(attrs, want):
            return False
    if "updated_after" in flt and node["updated_at"] < parse_ts(flt["updated_after"]):
        return False
    if "updated_before" in flt and node["updated_at"] > parse_ts(flt["updated_before"]):
        return False
    if "exclude" in flt:
        rule = flt["exclude"]
        if node["node_type"] == rule["node_type"] and like_regex(rule["node_id_pattern"], sqlite).match(node["node_id"]):
            return False
    if "attribute_match" in flt:
        m = flt["attribute_match"]
        member = attrs.get(m["path"]) if isinstance(attrs, dict) else None
        present = isinstance(attrs, dict) and m["path"] in attrs
        hits = []
        if m.get("equals_any"):
            if sqlite:
                hits.append(present and isinstance(member, str) and member in m["equals_any"])
            else:
                hits.append(present and pg_text(member) in m["equals_any"])
        if m.get("array_contains_any"):
            wanted = m["array_contains_any"]
            if sqlite:
                hits.append(isinstance(member, list) and any(isinstance(x, str) and x in wanted for x in member))
            elif isinstance(member, dict):
                hits.append(any(k in member for k in wanted))
            elif isinstance(member, list):
                hits.append(any(isinstance(x, str) and x in wanted for x in member))
            else:
                hits.append(isinstance(member, str) and member in wanted)
        if hits and not any(hits):
            return False
    return True


ATTR_VALUES = ["x", "y", "X", 1, 1.0, 2.5, -3, 0, True, False, None, {"a": 1}, {"a": 1, "b": "z"}, ["a", "b"],
               ["a"], ["c"], [], {"b": {"c": 1}}, "\u00e9t\u00e9"]


def random_graph(engine, rng, scope="LOCAL", count=300):
    tie = BASE + datetime.timedelta(hours=1)
    for i in range(count):
        attrs = {}
        for key in rng.sample(["kind", "n", "flag", "nul", "obj", "arr", "a", "a.b", "tags"], rng.randint(0, 5)):
            attrs[key] = rng.choice(ATTR_VALUES)
        if rng.random() < 0.2:
            attrs["a"] = {"b": rng.choice([1, 1.0, "1"])}
        updated = tie if i % 15 == 0 else BASE + datetime.timedelta(seconds=rng.randint(0, 40), microseconds=rng.choice([0, 7, 500000]))
        node_type = rng.choice(["agent", "agent", "config", "memo"])
        node_id = f"n{i:04d}" if i % 7 else f"N{i:04d}"
        engine.kavrigraph_upsert_node(node_json(node_id, scope=scope, node_type=node_type, attributes=attrs,
                                                updated_at=updated), 0)
    engine.kavrigraph_upsert_node(node_json("other-scope", scope="IDENTITY", attributes={"kind": "x"}), 0)
    return tie


QUERY_FILTERS = [
    {},
    {"node_type": "agent"},
    {"attributes_contains": {"kind": "x"}},
    {"attributes_contains": {"n": 1}},
    {"attributes_contains": {"n": 1.0}},
    {"attributes_contains": {"flag": True}},
    {"attributes_contains": {"nul": None}},
    {"attributes_contains": {"obj": {"a": 1}}},
    {"attributes_contains": {"arr": ["a"]}},
    {"attributes_contains": {"a.b": 1}},
    {"attributes_contains": {"a": {"b": 1}}},
    {"attributes_contains": {}},
    {"attributes_contains": {"a.b": 1, "a": {"b": 1}}},
    {"updated_after": "2026-01-02T03:04:20Z"},
    {"updated_before": "2026-01-02T03:04:20.5Z"},
    {"updated_after": "2026-01-02T04:04:05Z", "updated_before": "2026-01-02T04:04:05Z"},
    {"updated_after": "2026-01-02T03:04:30Z", "updated_before": "2026-01-02T03:04:10Z"},
    {"exclude": {"node_type": "agent", "node_id_pattern": "n00%"}},
    {"exclude": {"node_type": "agent", "node_id_pattern": "%"}},
    {"exclude": {"node_type": "config", "node_id_pattern": "n0_1%"}},
    {"attribute_match": {"path": "kind", "equals_any": ["x", "1", "true"]}},
    {"attribute_match": {"path": "n", "equals_any": ["1", "1.0", "x"]}},
    {"attribute_match": {"path": "arr", "array_contains_any": ["a", "c"]}},
    {"attribute_match": {"path": "obj", "array_contains_any": ["b"]}},
    {"attribute_match": {"path": "tags", "equals_any": ["y"], "array_contains_any": ["b"]}},
    {"node_type": "memo", "attributes_contains": {}, "updated_before": "2026-01-02T03:04:40Z",
     "exclude": {"node_type": "memo", "node_id_pattern": "%3"},
     "attribute_match": {"path": "tags", "equals_any": ["x"], "array_contains_any": ["a", "c"]}},
]


def walk(engine, flt, limit):
    pages = []
    cursor = None
    while True:
        page = json.loads(engine.kavrigraph_query_nodes(json.dumps(flt), cursor, limit))
        pages.append(page)
        if "next_cursor" not in page:
            return pages
        assert list(page) == ["items", "next_cursor"] and list(page["next_cursor"]) == ["version", "last_ts", "last_id"]
        cursor = json.dumps(page["next_cursor"])
        assert len(pages) < 1000


def test_query_and_count_match_a_brute_force_filter(engine, db):
    rng = random.Random(62)
    random_graph(engine, rng)
    engine.kavrigraph_delete_node("n0001", "LOCAL", False)  # soft-deleted nodes are listed and counted
    stored = db.nodes("LOCAL")
    assert len(stored) == 300
    sizes = []
    for extra in QUERY_FILTERS:
        flt = dict(extra, scope="LOCAL")
        expected = sorted((n for n in stored if oracle_match(n, flt, db.sqlite)),
                          key=lambda n: (n["updated_at"], n["node_id"].encode()), reverse=True)
        expected_ids = [n["node_id"] for n in expected]
        assert engine.kavrigraph_count_nodes(json.dumps(flt)) == len(expected), flt
        sizes.append(len(expected))
        limit = 7
        pages = walk(engine, flt, limit)
        got = [item["node_id"] for page in pages for item in page["items"]]
        assert got == expected_ids, flt
        for k, page in enumerate(pages):
            assert len(page["items"]) == (limit if "next_cursor" in page else len(expected_ids) - limit * k), flt
            if "next_cursor" in page:
                last = page["items"][-1]
                assert page["next_cursor"] == {"version": "v1", "last_ts": last["updated_at"], "last_id": last["node_id"]}
    # Most filters select a part of the scope, so the comparisons above are not vacuous.
    assert sum(1 for n in sizes if 0 < n < 300) >= len(QUERY_FILTERS) - 4, sizes
    # The dialects part where the pieces say so.
    one = {"scope": "LOCAL", "attributes_contains": {"n": 1}}
    one_float = {"scope": "LOCAL", "attributes_contains": {"n": 1.0}}
    ones = [n for n in stored if n["attributes"].get("n") == 1 and not isinstance(n["attributes"].get("n"), bool)]
    with_int = [n for n in ones if isinstance(n["attributes"]["n"], int)]
    if db.sqlite:
        assert engine.kavrigraph_count_nodes(json.dumps(one)) == len(with_int)
        assert engine.kavrigraph_count_nodes(json.dumps(one_float)) == len(ones) - len(with_int)
        for bad in ([1], "s"):
            with pytest.raises(dadur_persist.Permanent,
                               match="^invalid argument: attributes_contains must be a JSON object$"):
                engine.kavrigraph_count_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": bad}))
    else:
        assert engine.kavrigraph_count_nodes(json.dumps(one)) == len(ones) == \
            engine.kavrigraph_count_nodes(json.dumps(one_float))
        arrays = [n for n in stored if jsonb_contains(n["attributes"], ["x"])]
        assert engine.kavrigraph_count_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": ["x"]})) == len(arrays)


def test_paging_ties_full_last_page_and_updates_between_pages(engine):
    for i in range(20):
        engine.kavrigraph_upsert_node(node_json(f"t{i:02d}", scope="ENVIRONMENT"), 0)
    pages = walk(engine, {"scope": "ENVIRONMENT"}, 3)
    ids = [n["node_id"] for p in pages for n in p["items"]]
    assert ids == [f"t{i:02d}" for i in reversed(range(20))]
    assert [len(p["items"]) for p in pages] == [3] * 6 + [2]
    # A last page exactly full carries a cursor; the page after it is empty and has none.
    pages = walk(engine, {"scope": "ENVIRONMENT"}, 5)
    assert [len(p["items"]) for p in pages] == [5, 5, 5, 5, 0] and pages[-1] == {"items": []}
    pages = walk(engine, {"scope": "ENVIRONMENT", "node_type": "agent"}, 10000)
    assert len(pages) == 1 and len(pages[0]["items"]) == 20 and "next_cursor" not in pages[0]
    # A node updated between pages moves ahead of the cursor: listed if already seen, else skipped.
    first = json.loads(engine.kavrigraph_query_nodes('{"scope":"ENVIRONMENT"}', None, 3))
    later = BASE + datetime.timedelta(days=1)
    engine.kavrigraph_upsert_node(node_json("t00", scope="ENVIRONMENT", updated_at=later), 1)
    engine.kavrigraph_upsert_node(node_json("t19", scope="ENVIRONMENT", updated_at=later), 1)
    cursor = json.dumps(first["next_cursor"])
    rest = []
    while cursor:
        page = json.loads(engine.kavrigraph_query_nodes('{"scope":"ENVIRONMENT"}', cursor, 3))
        rest += [n["node_id"] for n in page["items"]]
        cursor = json.dumps(page["next_cursor"]) if "next_cursor" in page else None
    assert [n["node_id"] for n in first["items"]] == ["t19", "t18", "t17"]
    assert rest == [f"t{i:02d}" for i in reversed(range(1, 17))]
    # Another scope's cursor is accepted and continues from its position.
    other = json.dumps({"version": "v1", "last_ts": ts(BASE), "last_id": "t10"})
    assert [n["node_id"] for n in json.loads(engine.kavrigraph_query_nodes('{"scope":"ENVIRONMENT"}', other, 3))["items"]] \
        == ["t09", "t08", "t07"]


def test_query_refusals_in_order(engine):
    cases = [
        ("{}", None, 0, "invalid argument: NodeFilter.scope is required (AV-47)"),
        ('{"scope":"LOCAL"}', None, 0, "invalid argument: limit must be in [1, 10000], got 0"),
        ('{"scope":"LOCAL"}', None, -5, "invalid argument: limit must be in [1, 10000], got -5"),
        ('{"scope":"LOCAL"}', None, 10001, "invalid argument: limit must be in [1, 10000], got 10001"),
        ('{"scope":"LOCAL","attribute_match":{"path":""}}', '{"version":"v2","last_ts":"2026-01-01T00:00:00Z",'
         '"last_id":"x"}', 5, "invalid argument: AttributeMatch.path must be non-empty"),
        ('{"scope":"LOCAL"}', '{"version":"V1","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}', 5,
         "invalid argument: ListCursor version V1 unsupported (expected v1)"),
        ('{"scope":"LOCAL"}', '{"version":"","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}', 5,
         "invalid argument: ListCursor version  unsupported (expected v1)"),
    ]
    for flt, cursor, limit, message in cases:
        with pytest.raises(dadur_persist.Permanent) as err:
            engine.kavrigraph_query_nodes(flt, cursor, limit)
        assert str(err.value) == message
    with pytest.raises(dadur_persist.Permanent, match=r"^invalid argument: NodeFilter\.scope is required \(AV-47\)$"):
        engine.kavrigraph_count_nodes("{}")
    for limit in (1, 10000):
        assert json.loads(engine.kavrigraph_query_nodes('{"scope":"LOCAL"}', None, limit)) == {"items": []}


# ---------------------------------------------------------------------------------------------
# k-hop traversal


def bfs(nodes, edges, start, rels, direction, max_depth):
    """Smallest depth of every id reached (ids without a node row lead on but are not returned)."""
    if start not in nodes:
        return []
    depth = {start: 0}
    frontier = {start}
    for d in range(1, max_depth + 1):
        nxt = set()
        for e in edges:
            if e["relationship"] not in rels:
                continue
            s, t = e["source_node_id"], e["target_node_id"]
            if direction in ("outgoing", "both") and s in frontier:
                nxt.add(t)
            if direction in ("incoming", "both") and t in frontier:
                nxt.add(s)
        for n in nxt:
            depth.setdefault(n, d)
        frontier = nxt
    return sorted(((d, n) for n, d in depth.items() if n in nodes), key=lambda p: (p[0], p[1].encode()))


def test_traversal_matches_a_breadth_first_walk(engine, db):
    nodes = ["A", "B", "C", "D", "E", "F", "G", "H", "S"]
    for n in nodes:
        engine.kavrigraph_upsert_node(node_json(n, scope="COMMUNITY", attributes={"name": n}), 0)
    engine.kavrigraph_upsert_node(node_json("Z", scope="LOCAL"), 0)
    edges = [("A", "B", "r1"), ("B", "C", "r1"), ("C", "A", "r1"),  # a cycle
             ("A", "D", "r1"), ("A", "E", "r2"), ("D", "F", "r1"), ("E", "F", "r2"),  # a diamond over two relationships
             ("A", "X", "r1"), ("X", "G", "r1"),  # X has no node row
             ("B", "B", "r1"),  # a self-loop
             ("F", "H", "skip"), ("G", "S", "r2")]
    for s, t, r in edges:
        engine.kavrigraph_upsert_edge(edge_json(s, t, r, scope="COMMUNITY"))
    engine.kavrigraph_upsert_edge(edge_json("A", "Z", "r1", scope="LOCAL"))
    engine.kavrigraph_delete_node("D", "COMMUNITY", False)  # walked through all the same
    stored_nodes = {n["node_id"] for n in db.nodes("COMMUNITY")}
    stored_edges = db.edges("COMMUNITY")
    for start in ("A", "F", "G", "X", "nobody"):
        for direction in ("outgoing", "incoming", "both"):
            for rels in (["r1"], ["r1", "r2"], ["r2", "skip"]):
                for max_depth in (1, 2, 16):
                    config = {"max_depth": max_depth, "edge_relationships": rels, "direction": direction}
                    got = json.loads(engine.kavrigraph_traverse_k_hop(start, "COMMUNITY", json.dumps(config)))
                    assert [(e["depth"], e["node"]["node_id"]) for e in got] == \
                        bfs(stored_nodes, stored_edges, start, rels, direction, max_depth), (start, config)
                    assert all(list(e) == ["node", "depth"] for e in got)
    got = json.loads(engine.kavrigraph_traverse_k_hop("A", "COMMUNITY", json.dumps(
        {"max_depth": 2, "edge_relationships": ["r1"], "direction": "outgoing"})))
    by_id = {e["node"]["node_id"]: e for e in got}
    assert got[0]["node"]["attributes"] == {"name": "A"}
    assert by_id["D"]["depth"] == 1 and by_id["D"]["node"]["attributes"]["_deleted"] is True
    assert by_id["F"]["depth"] == 2  # reached through the soft-deleted D
    # The caps differ: SQLite cuts the final list at max_depth x per_level_limit, PostgreSQL each step.
    # C's neighbours along r1 in both directions (A and B) both have node rows.
    capped = json.loads(engine.kavrigraph_traverse_k_hop("C", "COMMUNITY", json.dumps(
        {"max_depth": 1, "edge_relationships": ["r1"], "direction": "both", "per_level_limit": 1})))
    if db.sqlite:
        assert [e["node"]["node_id"] for e in capped] == ["C"]
    else:
        assert [e["depth"] for e in capped] == [0, 1] and capped[0]["node"]["node_id"] == "C"
        assert capped[1]["node"]["node_id"] in ("A", "B")
    capped = json.loads(engine.kavrigraph_traverse_k_hop("A", "COMMUNITY", json.dumps(
        {"max_depth": 2, "edge_relationships": ["r1", "r2"], "direction": "outgoing", "per_level_limit": 2})))
    if db.sqlite:
        assert [(e["depth"], e["node"]["node_id"]) for e in capped] == [(0, "A"), (1, "B"), (1, "D"), (1, "E")]
    huge = json.loads(engine.kavrigraph_traverse_k_hop("A", "COMMUNITY", json.dumps(
        {"max_depth": 16, "edge_relationships": ["r1"], "direction": "both", "per_level_limit": 2 ** 64 - 1})))
    assert [(e["depth"], e["node"]["node_id"]) for e in huge] == \
        bfs(stored_nodes, stored_edges, "A", ["r1"], "both", 16)
    refusals = [
        ({"max_depth": 17, "edge_relationships": ["r1"], "direction": "both"},
         "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"),
        ({"max_depth": 0, "edge_relationships": [], "direction": "both"}, "invalid argument: max_depth must be >= 1"),
        ({"max_depth": 1, "edge_relationships": [], "direction": "both"},
         "invalid argument: edge_relationships must be non-empty (no wildcard traversal)"),
        ({"max_depth": 1, "edge_relationships": ["r1"], "direction": "both", "per_level_limit": 0},
         "invalid argument: per_level_limit must be >= 1"),
    ]
    for config, message in refusals:
        with pytest.raises(dadur_persist.Permanent) as err:
            engine.kavrigraph_traverse_k_hop("A", "COMMUNITY", json.dumps(config))
        assert str(err.value) == message


# ---------------------------------------------------------------------------------------------
# The Python frame


def test_signatures_and_argument_errors(engine):
    signatures = {
        "kavrigraph_upsert_node": "($self, node_json, expected_version, bulk_import=False)",
        "kavrigraph_upsert_edge": "($self, edge_json, bulk_import=False)",
        "kavrigraph_delete_node": "($self, node_id, scope, hard)",
        "kavrigraph_get_node": "($self, node_id, scope)",
        "kavrigraph_get_edges_for_node": "($self, node_id, scope, direction, relationship_filter_json)",
        "kavrigraph_traverse_k_hop": "($self, start_node_id, scope, config_json)",
        "kavrigraph_query_nodes": "($self, filter_json, cursor_json, limit)",
        "kavrigraph_count_nodes": "($self, filter_json)",
        "kavrigraph_count_edges": "($self, scope)",
        "kavrigraph_count_nodes_by_type": "($self, scope)",
    }
    for name, sig in signatures.items():
        assert getattr(Engine, name).__text_signature__ == sig, name
    refusals = [
        (lambda: engine.kavrigraph_get_node("n", "local"), "unknown GraphScope: local"),
        (lambda: engine.kavrigraph_delete_node("n", "Local", True), "unknown GraphScope: Local"),
        (lambda: engine.kavrigraph_get_edges_for_node("n", " LOCAL", "both", None), "unknown GraphScope:  LOCAL"),
        (lambda: engine.kavrigraph_traverse_k_hop("n", "local", "{"), "unknown GraphScope: local"),
        (lambda: engine.kavrigraph_count_edges("local"), "unknown scope: local"),
        (lambda: engine.kavrigraph_count_nodes_by_type("local"), "unknown scope: local"),
        (lambda: engine.kavrigraph_get_edges_for_node("n", "LOCAL", "Both", None), "EdgeDirection decode: unknown variant `Both`"),
        (lambda: engine.kavrigraph_get_edges_for_node("n", "LOCAL", "both", '"r"'), "relationship_filter decode: "),
        (lambda: engine.kavrigraph_upsert_node("{}", 0), "GraphNode decode: missing field `node_id`"),
        (lambda: engine.kavrigraph_upsert_edge("[]", False), "GraphEdge decode: invalid length 0"),
        (lambda: engine.kavrigraph_query_nodes("[", None, 5), "NodeFilter decode: "),
        (lambda: engine.kavrigraph_query_nodes('{"scope":"LOCAL"}', '{"version":"v1","last_ts":"yesterday","last_id":"x"}', 5),
         "ListCursor decode: "),
        (lambda: engine.kavrigraph_count_nodes('{"scope":"local"}'), "NodeFilter decode: unknown variant `local`"),
        (lambda: engine.kavrigraph_traverse_k_hop("n", "LOCAL", '{"max_depth":-1,"edge_relationships":["r"],"direction":"both"}'),
         "TraversalConfig decode: invalid value: integer `-1`"),
    ]
    for call, prefix in refusals:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(prefix), (prefix, str(err.value))
    with pytest.raises(TypeError):
        engine.kavrigraph_get_node("n", 5)
    with pytest.raises(TypeError):
        engine.kavrigraph_query_nodes('{"scope":"LOCAL"}', limit=5)  # cursor_json may not be left out
    with pytest.raises(OverflowError):
        engine.kavrigraph_upsert_node(node_json("n"), -(2 ** 31) - 1)
    # Keyword arguments, and a node in the array form.
    engine.kavrigraph_upsert_node(node_json=json.dumps(["arr", "LOCAL", "t", [1], 1, "u", ts(BASE), ts(BASE)]),
                                  expected_version=0)
    assert json.loads(engine.kavrigraph_get_node(node_id="arr", scope="LOCAL"))["attributes"] == [1]


def test_closed_engine_comes_before_argument_checks(dsn):  # noqa: F811
    e = Engine(dsn, "node")
    e.close()
    calls = [
        lambda: e.kavrigraph_upsert_node("not json", 0),
        lambda: e.kavrigraph_upsert_edge("not json"),
        lambda: e.kavrigraph_delete_node("n", "bad", True),
        lambda: e.kavrigraph_get_node("n", "bad"),
        lambda: e.kavrigraph_get_edges_for_node("n", "bad", "sideways", "nope"),
        lambda: e.kavrigraph_traverse_k_hop("n", "bad", "nope"),
        lambda: e.kavrigraph_query_nodes("nope", "nope", 0),
        lambda: e.kavrigraph_count_nodes("nope"),
        lambda: e.kavrigraph_count_edges("bad"),
        lambda: e.kavrigraph_count_nodes_by_type("bad"),
    ]
    for call in calls:
        with pytest.raises(dadur_persist.EngineClosed):
            call()
