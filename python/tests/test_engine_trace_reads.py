"""Trace summaries, lookups and details under the caller's scope, called as a host calls them,
on an SQLite file and (with DADUR_TEST_PG_URL) a fresh PostgreSQL database. The directory rows
that decide a caller's scope are seeded with sqlite3/psql and the expected visibility comes
from a small Python model of the resolution."""
import inspect
import json

import pytest

import dadur_persist
from dadur_persist import Engine
from trace_rows import Db, now_plus


def summaries(engine, caller=None, limit=100, filter_json="{}"):
    """Every summary the caller sees, walking the pages."""
    out, cursor = [], None
    while True:
        page = json.loads(engine.list_trace_summaries(filter_json, cursor, limit, caller))
        assert list(page) == ["items", "next_cursor"]
        out += page["items"]
        if page["next_cursor"] is None:
            return out
        assert len(page["items"]) == limit
        cursor = json.dumps(page["next_cursor"])


# ---------------------------------------------------------------------------------------------
# Signatures and the failure order


def test_text_signatures_and_docstrings():
    cases = {
        "list_trace_summaries": ("($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)",
                                 "Duzi-bleeding endpoint /repository/traces driver.\n"
                                 "Returns a JSON string of `TraceListPage`."),
        "get_trace_summary": ("($self, trace_id, caller_occurrence_key_id=None)",
                              "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`."),
        "get_trace_detail": ("($self, trace_id, caller_occurrence_key_id=None)", None),
    }
    for name, (signature, doc) in cases.items():
        method = getattr(Engine, name)
        assert method.__text_signature__ == signature, name
        assert str(inspect.signature(method)) == signature.replace("$self, ", ""), name
        if doc is not None:
            assert method.__doc__ == doc, name


def test_failure_order(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    db.event("agent-a", "t-1", 1)
    calls = [
        # (call, exception, message or None)
        (lambda: e.list_trace_summaries(), TypeError, None),
        (lambda: e.list_trace_summaries("{}", None, None), TypeError, "limit"),
        (lambda: e.list_trace_summaries(7), TypeError, "filter_json"),
        (lambda: e.list_trace_summaries("{}", 7), TypeError, "cursor_json"),
        (lambda: e.list_trace_summaries("{}", limit=1.5), TypeError, "limit"),
        (lambda: e.list_trace_summaries("{}", caller_occurrence_key_id=3), TypeError, "caller_occurrence_key_id"),
        (lambda: e.get_trace_summary(None), TypeError, "trace_id"),
        (lambda: e.list_trace_summaries("{", limit=0), ValueError, "TraceFilter JSON decode: "),
        (lambda: e.list_trace_summaries('{"agent_id_hash":"a","agent_id_hash":"b"}'), ValueError,
         "TraceFilter JSON decode: "),
        (lambda: e.list_trace_summaries("{} x"), ValueError, "TraceFilter JSON decode: "),
        (lambda: e.list_trace_summaries("{}", "null"), ValueError, "TraceCursor JSON decode: "),
        (lambda: e.list_trace_summaries("{}", limit=0), ValueError, "read_invalid_argument"),
        (lambda: e.list_trace_summaries("{}", limit=-1), ValueError, "read_invalid_argument"),
        (lambda: e.list_trace_summaries("{}", limit=10001), ValueError, "read_invalid_argument"),
        (lambda: e.list_trace_summaries(
            "{}", json.dumps({"version": "v2", "last_started_at": "2026-05-01T00:00:00Z", "last_trace_id": "t"})),
         ValueError, "read_invalid_cursor"),
    ]
    for i, (call, exc, message) in enumerate(calls):
        with pytest.raises(exc) as err:
            call()
        if message is not None:
            text = str(err.value)
            assert (text == message or text.startswith(message) or f"'{message}'" in text), (i, text)
    # Unknown filter members are ignored; 10000 is a valid limit; the default limit is 100.
    assert json.loads(e.list_trace_summaries('{"no_such_member": 1}', limit=10000))["items"][0]["trace_id"] == "t-1"
    e.close()
    # A closed engine refuses before the malformed filter is looked at.
    with pytest.raises(dadur_persist.EngineClosed):
        e.list_trace_summaries("{")
    with pytest.raises(dadur_persist.EngineClosed):
        e.get_trace_detail("t-1")


def test_directory_failure_is_a_value_error_and_query_failure_read_backend(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    db.event("agent-a", "t-1", 1)
    # No key: the directory is not read at all, so a broken directory does not matter.
    db.exec(f"ALTER TABLE {db.t('zuzadezuz.federation_identity_occurrences')} "
            "RENAME TO federation_identity_occurrences_gone")
    assert len(summaries(e)) == 1
    with pytest.raises(ValueError) as err:
        e.list_trace_summaries("{}", limit=0, caller_occurrence_key_id="occ")
    # The resolution failure comes before the bad limit.
    assert str(err.value).startswith("caller admission resolution failed: admission resolution failed: "), err.value
    with pytest.raises(ValueError, match="^caller admission resolution failed: "):
        e.get_trace_summary("t-1", "occ")
    with pytest.raises(ValueError, match="^caller admission resolution failed: "):
        e.get_trace_detail("t-1", "occ")
    # A failing trace query is RuntimeError with the token only.
    db.exec(f"ALTER TABLE {db.t('zuzadezuz.trace_events')} RENAME TO trace_events_gone")
    for call in (lambda: e.list_trace_summaries("{}"), lambda: e.get_trace_summary("t-1"),
                 lambda: e.get_trace_detail("t-1")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert err.value.args == ("read_backend",)


# ---------------------------------------------------------------------------------------------
# Scope through Python


# Directory: identity I with occurrences O-live, O-revoked (effective a second ago), O-later
# (revocation effective a minute ahead), O-expired (valid_until passed); key X without occurrence.
# Families F1 (I), F2 (I, removed a second ago), F3 (I, removal a minute ahead), FX (X);
# communities C1 (I), C2 (I, removed); the revoked occurrence is itself a member of F-rev.
def seed_directory(db):
    for k in ["I", "O-live", "O-revoked", "O-later", "O-expired", "X", "F1", "F2", "F3", "FX", "F-rev", "C1", "C2"]:
        db.key(k)
    for o in ["O-live", "O-revoked", "O-later"]:
        db.occurrence("I", o)
    db.occurrence("I", "O-expired", valid_until="2026-01-01T00:00:00+00:00")
    db.occurrence_revocation("I", "O-revoked", now_plus(-1))
    db.occurrence_revocation("I", "O-later", now_plus(60))
    db.group("family", "F1", ["I"])
    db.group("family", "F2", ["I"])
    db.group("family", "F3", ["I"])
    db.group("family", "FX", ["X"])
    db.group("family", "F-rev", ["O-revoked"])
    db.group("community", "C1", ["I"])
    db.group("community", "C2", ["I", "X"])
    db.removal("family", "F2", "I", now_plus(-1))
    db.removal("family", "F3", "I", now_plus(60))
    db.removal("community", "C2", "I", now_plus(-1))


# The model of the resolution: identity, families, communities per caller key.
MODEL = {
    None: None,
    "O-live": ("I", {"F1", "F3"}, {"C1"}),
    "O-later": ("I", {"F1", "F3"}, {"C1"}),
    "O-expired": ("I", {"F1", "F3"}, {"C1"}),
    "O-revoked": ("O-revoked", {"F-rev"}, set()),
    "X": ("X", {"FX"}, {"C2"}),
    "nobody": ("nobody", set(), set()),
    "": ("", set(), set()),
}

# One trace per (scope, target); the shared trace has an open row of agent-a and a self row of
# agent-b for I.
TRACES = [
    ("t-open", "federation", None), ("t-species", "species", None),
    ("t-self-I", "self", "I"), ("t-self-O-live", "self", "O-live"), ("t-self-O-revoked", "self", "O-revoked"),
    ("t-self-X", "self", "X"), ("t-self-empty", "self", ""),
    ("t-fam-F1", "family", "F1"), ("t-fam-F2", "family", "F2"), ("t-fam-F3", "family", "F3"),
    ("t-fam-FX", "family", "FX"), ("t-fam-F-rev", "family", "F-rev"),
    ("t-com-C1", "community", "C1"), ("t-com-C2", "community", "C2"),
]


def visible(caller, scope, target):
    if scope in ("federation", "species", "affiliations", "biosphere"):
        return True
    resolved = MODEL[caller]
    if resolved is None:
        return False
    identity, families, communities = resolved
    return {"self": target == identity, "family": target in families, "community": target in communities}[scope]


def test_scope_resolution_through_python(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    seed_directory(db)
    for i, (trace, scope, target) in enumerate(TRACES):
        db.event("agent-" + trace, trace, 10 + i, scope=scope, target=target)
        db.event("agent-" + trace, trace, 100 + i, scope=scope, target=target, event_type="ACTION_RESULT")
    db.event("agent-a", "t-shared", 200, scope="federation")
    db.event("agent-b", "t-shared", 201, scope="self", target="I", event_type="ACTION_RESULT")
    db.event("agent-b", "t-shared", 202, scope="self", target="I", event_type="ROUND_COMPLETE")
    db.llm_call("t-shared", 200, parent_agent="agent-a")
    db.llm_call("t-shared", 201, parent_agent="agent-b")
    db.llm_call("t-open", 10)  # no parent event: shown to nobody

    for caller in MODEL:
        expected = {t for t, s, target in TRACES if visible(caller, s, target)} | {"t-shared"}
        listed = summaries(e, caller, limit=3)
        assert {s["trace_id"] for s in listed} == expected, caller
        # Newest first, every trace once.
        assert len(listed) == len(expected)
        assert [s["started_at"] for s in listed] == sorted((s["started_at"] for s in listed), reverse=True)
        for trace, scope, target in TRACES + [("t-hidden-missing", "self", "nobody-at-all")]:
            summary = e.get_trace_summary(trace, caller)
            detail = e.get_trace_detail(trace, caller)
            if trace in expected:
                assert json.loads(summary)["trace_id"] == trace
                d = json.loads(detail)
                assert list(d) == ["summary", "components", "llm_calls", "envelope"]
                assert d["summary"] == json.loads(summary)
                assert [c["event_type"] for c in d["components"]] == ["THOUGHT_START", "ACTION_RESULT"]
                assert d["llm_calls"] == []
            else:
                # A hidden trace and a missing one look the same.
                assert summary is None and detail is None, (caller, trace)
        # The shared trace: each caller sees only the rows visible to it.
        shared = json.loads(e.get_trace_summary("t-shared", caller))
        sees_b = caller is not None and MODEL[caller][0] == "I"
        assert shared["completed_at"].startswith("2026-05-01T00:03:22" if sees_b else "2026-05-01T00:03:20")
        detail = json.loads(e.get_trace_detail("t-shared", caller))
        assert [c["ts"] for c in detail["llm_calls"]] == (
            ["2026-05-01T00:03:20Z", "2026-05-01T00:03:21Z"] if sees_b else ["2026-05-01T00:03:20Z"])
        assert detail["envelope"]["signature"] == "sig-agent-a"
        assert detail["envelope"]["signature_key_id"] == "sk-agent-a"


def test_summary_pages_walk_once(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    for i in range(7):
        db.event("agent-a", f"t-{i}", i)
    # A full last page carries a cursor; the call after it returns nothing and no cursor.
    first = json.loads(e.list_trace_summaries("{}", limit=7))
    assert len(first["items"]) == 7 and first["next_cursor"]["version"] == "v1"
    after = json.loads(e.list_trace_summaries("{}", json.dumps(first["next_cursor"]), 7))
    assert after == {"items": [], "next_cursor": None}
    assert [s["trace_id"] for s in summaries(e, limit=2)] == [f"t-{i}" for i in reversed(range(7))]
    # The default limit is 100.
    assert len(json.loads(e.list_trace_summaries("{}"))["items"]) == 7
    assert json.loads(e.list_trace_summaries('{"agent_id_hash": "agent-b"}'))["items"] == []
