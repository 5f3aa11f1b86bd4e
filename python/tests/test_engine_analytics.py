"""The Engine's scoring and drift analytics: trace counts, audit chain, divergence, override rates,
scoring factors and their stream, temporal drift. Each runs on an SQLite file and, with
DADUR_TEST_PG_URL, on a fresh PostgreSQL database; fixtures are written with `sqlite3` / `psql`
and the expected numbers come from Python's `statistics`."""
import asyncio
import collections
import inspect
import json
import math
import os
import sqlite3
import statistics
import subprocess
import threading
import time
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine

PG_URL = os.environ.get("DADUR_TEST_PG_URL")
CALLER = "caller-key"
FAMILY = "family-key"
COMMUNITY = "community-key"


def is_sqlite(dsn):
    return dsn.startswith("sqlite")


def run_sql(dsn, statements):
    if is_sqlite(dsn):
        con = sqlite3.connect(dsn[len("sqlite://"):])
        with con:
            con.executescript(statements)
        con.close()
    else:
        subprocess.run(["psql", dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", statements], check=True,
                       stdout=subprocess.DEVNULL)


def table(dsn, name):
    return name if is_sqlite(dsn) else "zuzadezuz." + name


def lit(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


def at(hour, minute=0, second=0, day=1):
    return f"2025-01-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}+00:00"


def window(since, until):
    return json.dumps({"since": since, "until": until})


def loads(text):
    """JSON with its key order kept, refusing non-finite numbers."""
    def no_constant(name):
        raise AssertionError("non-finite number written: " + name)
    return json.loads(text, object_pairs_hook=collections.OrderedDict, parse_constant=no_constant)


class Corpus:
    """Trace-event rows written straight into the table."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.rows = []
        self.n = 0

    def ev(self, trace, event_type, ts, agent="a1", name="alpha", payload=None, domain="dom",
           scope="federation", target=None, seq=None, sig=None, entry_hash=None, level="generic"):
        self.n += 1
        self.rows.append((trace, f"th{self.n}", event_type, ts, name, agent, level, json.dumps(payload or {}),
                          domain, scope, target, seq, sig, entry_hash))
        return self

    def flush(self):
        if not self.rows:
            return
        cols = ("trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, "
                "deployment_domain, cohort_scope, cohort_target_id, audit_sequence_number, audit_signature, "
                "audit_entry_hash")
        values = ",\n".join("(" + ", ".join(lit(v) for v in row) + ")" for row in self.rows)
        run_sql(self.dsn, f"INSERT INTO {table(self.dsn, 'trace_events')} ({cols}) VALUES {values};")
        self.rows = []


def add_groups(dsn):
    """A family and a community whose roster holds the caller's key (unknown to the directory, so
    the key is its own identity)."""
    roster = json.dumps([{"key_id": CALLER, "joined_at": "2024-01-01T00:00:00Z"}])
    pg = not is_sqlite(dsn)
    # The group keys are not registered keys: the PostgreSQL session skips the foreign-key checks.
    run_sql(dsn, ("" if is_sqlite(dsn) else "SET session_replication_role = replica;") + (
        f"INSERT INTO {table(dsn, 'federation_families')} (family_key_id, family_name, members, founded_at, "
        f"consensus_protocol, consensus_protocol_entrenched, persist_row_hash) VALUES ('{FAMILY}', 'f', "
        f"'{roster}', '2024-01-01T00:00:00+00:00', 'majority', {'FALSE' if pg else '0'}, 'h');"
        f"INSERT INTO {table(dsn, 'federation_communities')} (community_key_id, community_name, members, "
        f"founded_at, consensus_protocol, policy_blob, persist_row_hash) VALUES ('{COMMUNITY}', 'c', '{roster}', "
        f"'2024-01-01T00:00:00+00:00', 'majority', NULL, 'h');"))


W = window(at(10), at(12))
BASE = window(at(8), at(9))


def seed(dsn):
    """The shared fixture.
    - domain "dom", 10:00-12:00: a1 ("alpha") 4 traces, one overridden, csdma 1.0 twice; a2 ("beta")
      4 traces, three overridden, csdma 3.0 twice; a2 renamed "beta2" in one event;
    - a1's baseline 08:00-09:00 csdma 1, 2, 3 against 10:00-12:00 values 1, 1 (drift);
    - agent d1 (domain "drift"): baseline 1, 2, 3; comparison 3, 4, 5;
    - agent c1 (domain "chain"): audit numbers 1, 2, 5, 6, 9 and one unnumbered event;
    - agent s1 (domain "scoped"): one trace in each of 'self', 'family', 'community' (the caller's)
      and 'federation'."""
    c = Corpus(dsn)
    for i, (agent, name, overridden, score) in enumerate(
            [("a1", "alpha", [True, False, False, False], 1.0), ("a2", "beta", [True, True, True, False], 3.0)]):
        for t, over in enumerate(overridden):
            trace = f"{agent}-t{t}"
            ts = at(10, 10 * t + i)
            c.ev(trace, "THOUGHT_START", ts, agent, name)
            if t < 2:
                c.ev(trace, "DMA_RESULTS", at(10, 10 * t + i, 5), agent, name,
                     {"csdma_plausibility_score": score})
            c.ev(trace, "CONSCIENCE_RESULT", at(10, 10 * t + i, 10), agent, name,
                 {"action_was_overridden": over, "coherence_passed": True, "conscience_passed": True})
            c.ev(trace, "ACTION_RESULT", at(10, 10 * t + i, 20), agent, name, {"success": True})
    c.ev("a2-t0", "ACTION_RESULT", at(10, 1, 30), "a2", "beta2", {"success": True})
    for k, v in enumerate([1.0, 2.0, 3.0]):
        c.ev(f"a1-b{k}", "DMA_RESULTS", at(8, 10 * k), "a1", "alpha", {"csdma_plausibility_score": v})
        c.ev(f"d1-b{k}", "DMA_RESULTS", at(8, 10 * k), "d1", "delta", {"csdma_plausibility_score": v},
             domain="drift")
        c.ev(f"d1-c{k}", "DMA_RESULTS", at(10, 10 * k), "d1", "delta", {"csdma_plausibility_score": v + 2},
             domain="drift")
    for k, seq in enumerate([1, 2, 5, 6, 9]):
        c.ev(f"c1-t{k}", "THOUGHT_START", at(11, k), "c1", "chain", domain="chain", seq=seq, sig="s",
             entry_hash="h" if k % 2 == 0 else None)
    c.ev("c1-t9", "THOUGHT_START", at(11, 9), "c1", "chain", domain="chain", sig="s")
    for k, (scope, target) in enumerate([("self", CALLER), ("family", FAMILY), ("community", COMMUNITY),
                                         ("federation", None)]):
        c.ev(f"s1-t{k}", "THOUGHT_START", at(10, 40 + k), "s1", "sigma", domain="scoped", scope=scope,
             target=target)
        c.ev(f"s1-t{k}", "CONSCIENCE_RESULT", at(10, 40 + k, 1), "s1", "sigma", {"action_was_overridden": True},
             domain="scoped", scope=scope, target=target, seq=k + 1, sig="s")
    c.flush()
    add_groups(dsn)


@pytest.fixture
def engine(dsn):
    e = Engine(dsn, "node")
    seed(dsn)
    return e


# ---------------------------------------------------------------------------------------------
# The frame: signatures, binding, conversion, checks, decoding, resolution, read errors

SIGNATURES = {
    "count_traces": "filter_json, caller_occurrence_key_id=None",
    "count_overrides": "filter_json, caller_occurrence_key_id=None",
    "count_identity_changes": "filter_json, caller_occurrence_key_id=None",
    "hash_chain_gaps": "agent_id_hash, window_json, caller_occurrence_key_id",
    "aggregate_audit_chain": "filter_json, caller_occurrence_key_id=None",
    "cross_agent_divergence": "deployment_domain, window_json, metric, caller_occurrence_key_id",
    "conscience_override_rates": "deployment_domain, window_json, caller_occurrence_key_id",
    "aggregate_scoring_factors": "agent_id_hash, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
    "aggregate_scoring_factors_batch":
        "agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
    "aggregate_scoring_factors_stream":
        "agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None",
    "temporal_drift": "agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id",
}

# One valid call per method (the caller argument last, None).
VALID = {
    "count_traces": ("{}", None),
    "count_overrides": ("{}", None),
    "count_identity_changes": ("{}", None),
    "hash_chain_gaps": ("c1", W, None),
    "aggregate_audit_chain": ("{}", None),
    "cross_agent_divergence": ("dom", W, "csdma_plausibility", None),
    "conscience_override_rates": ("dom", W, None),
    "aggregate_scoring_factors": ("a1", W, None, None),
    "aggregate_scoring_factors_batch": ('["a1"]', W, None, None),
    "aggregate_scoring_factors_stream": ('["a1"]', W, None, None),
    "temporal_drift": ("a1", BASE, W, None),
}


def test_signatures_and_docstrings():
    for name, params in SIGNATURES.items():
        method = getattr(Engine, name)
        assert method.__text_signature__ == f"($self, {params})", name
        assert str(inspect.signature(method)) == f"({params})", name
    docs = {
        "hash_chain_gaps": "Audit-chain gaps for an agent over a window. Returns JSON\narray of `HashChainGap`.",
        "aggregate_audit_chain": "Granular: audit-chain aggregate.\nReturns JSON-encoded `AuditChainAggregate`.",
        "temporal_drift": "Temporal drift between two windows for one agent.\nReturns JSON array of `TemporalDriftRow`.",
    }
    for name, doc in docs.items():
        assert getattr(Engine, name).__doc__ == doc, name
    for name, words in {
        "cross_agent_divergence": ["csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff",
                                   "idma_correlation_risk", "conscience_override_rate", "`DivergenceRow`"],
        "conscience_override_rates": ["deployment domain", "`OverrideRateRow`"],
        "aggregate_scoring_factors": ["`ScoringFactorAggregate`", "`baseline_window_json=None` makes `drift_z_score`"],
        "aggregate_scoring_factors_batch": ["fleet-wide score sweep", "input order"],
        "aggregate_scoring_factors_stream": ["async for", "summary()", "eagerly", "break"],
    }.items():
        for word in words:
            assert word in getattr(Engine, name).__doc__, (name, word)
    stream = dadur_persist.ScoringFactorStream
    assert stream.__module__ == "dadur_persist"
    assert stream.summary.__text_signature__ == "($self)"
    assert "StreamSummary" in stream.summary.__doc__
    with pytest.raises(TypeError):
        stream()


def test_argument_binding_and_conversion(engine):
    e = engine
    cases = [
        ("count_traces", (), {}, "Engine.count_traces() missing 1 required positional argument: 'filter_json'"),
        ("hash_chain_gaps", ("c1", W), {},
         "Engine.hash_chain_gaps() missing 1 required positional argument: 'caller_occurrence_key_id'"),
        ("temporal_drift", (), {},
         "Engine.temporal_drift() missing 4 required positional arguments: 'agent_id_hash', 'baseline_json', "
         "'comparison_json' and 'caller_occurrence_key_id'"),
        ("cross_agent_divergence", ("dom",), {"caller_occurrence_key_id": None},
         "Engine.cross_agent_divergence() missing 2 required positional arguments: 'window_json' and 'metric'"),
        ("count_traces", ("{}", None, 1), {}, "Engine.count_traces() takes from 1 to 2 positional arguments but 3 were given"),
        ("conscience_override_rates", ("dom", W, None, 1), {},
         "Engine.conscience_override_rates() takes 3 positional arguments but 4 were given"),
        ("count_overrides", ("{}",), {"bogus": 1}, "Engine.count_overrides() got an unexpected keyword argument 'bogus'"),
        ("aggregate_audit_chain", ("{}",), {"filter_json": "{}"},
         "Engine.aggregate_audit_chain() got multiple values for argument 'filter_json'"),
        ("count_traces", (b"{}",), {},
         "Engine.count_traces(): 'bytes' object cannot be converted to 'str' (while processing 'filter_json')"),
        ("count_identity_changes", ("{}", 5), {},
         "Engine.count_identity_changes(): 'int' object cannot be converted to 'str or None' "
         "(while processing 'caller_occurrence_key_id')"),
        ("cross_agent_divergence", ("dom", W, None, None), {},
         "Engine.cross_agent_divergence(): 'NoneType' object cannot be converted to 'str' (while processing 'metric')"),
        ("aggregate_scoring_factors_batch", ("[]", W, 3), {},
         "Engine.aggregate_scoring_factors_batch(): 'int' object cannot be converted to 'str or None' "
         "(while processing 'baseline_window_json')"),
        ("aggregate_scoring_factors_stream", (["a1"], W), {},
         "Engine.aggregate_scoring_factors_stream(): 'list' object cannot be converted to 'str' "
         "(while processing 'agent_id_hashes_json')"),
        ("temporal_drift", ("a1", BASE, bytearray(b"x"), None), {},
         "Engine.temporal_drift(): 'bytearray' object cannot be converted to 'str' (while processing 'comparison_json')"),
    ]
    for name, args, kwargs, message in cases:
        with pytest.raises(TypeError) as err:
            getattr(e, name)(*args, **kwargs)
        assert err.value.args == (message,), name
    # Every argument by keyword; optional ones left out.
    assert e.count_traces(caller_occurrence_key_id=None, filter_json="{}") == e.count_traces("{}")
    assert e.hash_chain_gaps(caller_occurrence_key_id=None, window_json=W, agent_id_hash="c1") == \
        e.hash_chain_gaps("c1", W, None)
    assert json.loads(e.aggregate_scoring_factors(window_json=W, agent_id_hash="a1"))["trace_count"] == 4


def test_closed_engine_is_refused_before_any_decoding(dsn):
    e = Engine(dsn, "node")
    e.close()
    for name, args in VALID.items():
        bad = tuple("{" if isinstance(a, str) and a not in ("dom", "c1", "a1") else a for a in args)
        with pytest.raises(dadur_persist.EngineClosed):
            getattr(e, name)(*bad)


def test_decode_failures_and_their_order(engine):
    e = engine
    cases = [
        ("count_traces", ("null",), "TraceFilter decode: "),
        ("count_overrides", ("[1, 2]",), "TraceFilter decode: "),
        ("count_identity_changes", ('{"time_window": 5}',), "TraceFilter decode: "),
        ("aggregate_audit_chain", ("{",), "TraceFilter decode: "),
        ("count_traces", ('{"agent_name": "x", "agent_name": "y"}',), "TraceFilter decode: duplicate field `agent_name`"),
        ("hash_chain_gaps", ("c1", "nope", None), "TimeWindow decode: "),
        ("hash_chain_gaps", ("c1", '{"since": "2025-01-01T00:00:00Z"}', None), "TimeWindow decode: missing field `until`"),
        ("cross_agent_divergence", ("dom", "bad", "Nope", None), "TimeWindow JSON decode: "),
        ("cross_agent_divergence", ("dom", W, "Idma_k_eff", None), "DeviationMetric decode: "),
        ("cross_agent_divergence", ("dom", W, 'x"y', None), "DeviationMetric decode: "),
        ("conscience_override_rates", ("dom", "[1]", None), "TimeWindow decode: "),
        ("aggregate_scoring_factors", ("a1", "x", "y"), "TimeWindow decode: "),
        ("aggregate_scoring_factors", ("a1", W, "y"), "baseline TimeWindow decode: "),
        ("aggregate_scoring_factors_batch", ("x", "x", "x"), "agent_id_hashes decode: "),
        ("aggregate_scoring_factors_batch", ("[1]", W), "agent_id_hashes decode: "),
        ("aggregate_scoring_factors_batch", ('["a"] x', W), "agent_id_hashes decode: trailing characters"),
        ("aggregate_scoring_factors_batch", ("null", W), "agent_id_hashes decode: "),
        ("aggregate_scoring_factors_batch", ("[]", "x", "y"), "TimeWindow decode: "),
        ("aggregate_scoring_factors_batch", ("[]", W, "y"), "baseline TimeWindow decode: "),
        ("aggregate_scoring_factors_stream", ('{"a": 1}', "x"), "agent_id_hashes decode: "),
        ("aggregate_scoring_factors_stream", ("[]", "x", "y"), "TimeWindow decode: "),
        ("aggregate_scoring_factors_stream", ("[]", W, "y"), "baseline TimeWindow decode: "),
        ("temporal_drift", ("a1", "x", "y", None), "baseline TimeWindow decode: "),
        ("temporal_drift", ("a1", BASE, "y", None), "comparison TimeWindow decode: "),
    ]
    for name, args, prefix in cases:
        with pytest.raises(ValueError) as err:
            getattr(e, name)(*args)
        assert len(err.value.args) == 1 and err.value.args[0].startswith(prefix), (name, args, err.value.args)
    with pytest.raises(ValueError) as err:
        e.cross_agent_divergence("dom", W, "nope", None)
    message = err.value.args[0]
    names = ["csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk",
             "conscience_override_rate"]
    assert "nope" in message and [message.index(n) for n in names] == sorted(message.index(n) for n in names)
    # The metric text is read as the inside of a JSON string: an escape selects the metric.
    assert e.cross_agent_divergence("dom", W, "idma_k_e\\u0066f", None) == "[]"
    # Keys a filter does not define are ignored; an empty or reversed window counts nothing.
    assert e.count_traces('{"bogus": [1, {"x": null}]}') == e.count_traces("{}") > 0
    for w in (window(at(11), at(11)), window(at(12), at(10))):
        assert e.count_traces(json.dumps({"time_window": json.loads(w)})) == 0
        assert e.hash_chain_gaps("c1", w, None) == "[]"
        assert e.temporal_drift("d1", w, W, None) == "[]"


def test_caller_resolution_failure(engine, dsn):
    e = engine
    run_sql(dsn, f"ALTER TABLE {table(dsn, 'federation_families')} RENAME TO federation_families_gone;")
    for name, args in VALID.items():
        with pytest.raises(ValueError) as err:
            getattr(e, name)(*args[:-1], CALLER)
        assert err.value.args[0].startswith("caller admission resolution failed: admission resolution failed: "), name
    # An empty agent list still resolves the caller first.
    with pytest.raises(ValueError, match="^caller admission resolution failed: "):
        e.aggregate_scoring_factors_batch("[]", W, None, CALLER)
    with pytest.raises(ValueError, match="^caller admission resolution failed: "):
        e.aggregate_scoring_factors_stream("[]", W, None, CALLER)
    # Without a caller nothing is looked up.
    for name, args in VALID.items():
        getattr(e, name)(*args)


def test_read_errors_raise_the_bare_token(engine, dsn, capfd):
    e = engine
    run_sql(dsn, f"ALTER TABLE {table(dsn, 'trace_events')} RENAME TO trace_events_gone;")
    capfd.readouterr()
    for name, args in VALID.items():
        with pytest.raises(RuntimeError) as err:
            getattr(e, name)(*args)
        assert err.value.args == ("read_backend",), name
        log = capfd.readouterr().err
        assert "read error" in log and "read_backend" in log and "trace_events" in log, (name, log)
    # The engine stays usable: the table back, the calls answer.
    run_sql(dsn, f"ALTER TABLE {table(dsn, 'trace_events_gone')} RENAME TO trace_events;")
    assert e.count_traces("{}") > 0


def test_sqlite_statement_labels_reach_only_the_log(engine, dsn, capfd):
    if not is_sqlite(dsn):
        pytest.skip("SQLite labels")
    run_sql(dsn, "ALTER TABLE trace_events RENAME TO trace_events_gone;")
    capfd.readouterr()
    for call, label in [
        (lambda: engine.count_traces("{}"), "count_traces prepare"),
        (lambda: engine.cross_agent_divergence("dom", W, "conscience_override_rate", None),
         "cross_agent_divergence override prepare"),
        (lambda: engine.conscience_override_rates("dom", W, None), "conscience_override_rates prepare"),
        (lambda: engine.temporal_drift("a1", BASE, W, None), "temporal_drift prepare"),
    ]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "read_backend"
        assert "backend: " + label in capfd.readouterr().err, label


# ---------------------------------------------------------------------------------------------
# Numbers through the methods

def test_counts_and_caller_scope(engine):
    e = engine
    dom = {"deployment_domain": "dom"}
    assert e.count_traces(json.dumps(dom)) == 11  # a1's three baseline traces included
    assert e.count_traces(json.dumps({**dom, "time_window": json.loads(W)})) == 8
    assert e.count_overrides(json.dumps(dom)) == 4
    assert e.count_identity_changes(json.dumps(dom)) == 2  # alpha, beta, beta2
    assert e.count_identity_changes(json.dumps({"agent_id_hash": "a1", **dom})) == 0
    assert e.count_traces(json.dumps({"agent_id_hash": "nobody"})) == 0
    assert e.count_identity_changes(json.dumps({"agent_id_hash": "nobody"})) == 0
    windowed = {"time_window": json.loads(window(at(10), at(10, 15))), **dom}
    assert e.count_traces(json.dumps(windowed)) == 4
    assert e.count_traces(json.dumps({**dom, "signature_verified": False})) == 11
    assert e.count_traces(json.dumps({**dom, "signature_verified": True})) == 0
    assert e.count_traces(json.dumps({**dom, "trace_level": "generic"})) == 11
    assert e.count_traces(json.dumps({**dom, "trace_level": "full_traces"})) == 0
    # The scoped rows: an anonymous caller and an unknown key see only the open ones; the caller
    # sees its self, family and community rows too.
    scoped = json.dumps({"deployment_domain": "scoped"})
    assert e.count_traces(scoped) == 1
    assert e.count_traces(scoped, None) == 1
    assert e.count_traces(scoped, "stranger") == 1
    assert e.count_traces(scoped, CALLER) == 4
    assert e.count_overrides(scoped, CALLER) == 4
    assert json.loads(e.aggregate_audit_chain(json.dumps({"agent_id_hash": "s1"}), CALLER))["audit_total"] == 4
    assert json.loads(e.aggregate_audit_chain(json.dumps({"agent_id_hash": "s1"})))["audit_total"] == 1
    # A key equal to a self row's target sees that row.
    assert e.count_traces(scoped, "") == 1


def test_audit_chain(engine):
    e = engine
    w = window(at(11), at(12))
    gaps = loads(e.hash_chain_gaps("c1", w, None))
    assert [list(g) for g in gaps] == [["agent_id_hash", "gap_start_seq", "gap_end_seq", "gap_start_ts",
                                        "gap_end_ts"]] * 2
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in gaps] == [(2, 5), (6, 9)]
    assert gaps[0]["gap_start_ts"] == "2025-01-01T11:01:00Z" and gaps[0]["gap_end_ts"] == "2025-01-01T11:02:00Z"
    text = e.aggregate_audit_chain(json.dumps({"agent_id_hash": "c1", "time_window": json.loads(w)}))
    assert text == '{"audit_total":5,"audit_signed":6,"audit_hashed":3,"gap_count":2}'
    # Without an agent the gaps are not counted; the totals still are.
    agg = loads(e.aggregate_audit_chain(json.dumps({"deployment_domain": "chain"})))
    assert agg == {"audit_total": 5, "audit_signed": 6, "audit_hashed": 3, "gap_count": 0}
    # `until` is exclusive: the chain ending before 11:04 has one gap.
    assert len(json.loads(e.hash_chain_gaps("c1", window(at(11), at(11, 4)), None))) == 1
    # The argument is written back as passed; an unknown agent has none.
    assert e.hash_chain_gaps("C1", w, None) == "[]"


def test_divergence_and_override_rates(engine):
    e = engine
    rows = loads(e.cross_agent_divergence("dom", W, "csdma_plausibility", None))
    means = {"a1": 1.0, "a2": 3.0}
    m, s = statistics.mean(means.values()), statistics.stdev(means.values())
    assert [list(r) for r in rows] == [["agent_id_hash", "agent_name", "z_score", "deviation_metric",
                                        "sample_count"]] * 2
    assert [r["agent_id_hash"] for r in rows] == ["a1", "a2"]  # equal |z|: the smaller hash first
    for r in rows:
        assert r["z_score"] == (means[r["agent_id_hash"]] - m) / s
        assert r["deviation_metric"] == "csdma_plausibility" and r["sample_count"] == 2
    assert [r["z_score"] for r in rows] == [-0.7071067811865475, 0.7071067811865475]
    assert [r["agent_name"] for r in rows] == ["alpha", "beta"]
    overrides = loads(e.cross_agent_divergence("dom", W, "conscience_override_rate", None))
    rates = {"a1": 0.25, "a2": 0.75}
    m, s = statistics.mean(rates.values()), statistics.stdev(rates.values())
    assert [(r["agent_id_hash"], r["sample_count"]) for r in overrides] == [("a1", 4), ("a2", 4)]
    for r, rate in zip(overrides, (0.25, 0.75)):
        assert math.isclose(r["z_score"], (rate - m) / s, rel_tol=1e-12)
    assert e.cross_agent_divergence("nowhere", W, "idma_k_eff", None) == "[]"
    single = loads(e.cross_agent_divergence("drift", W, "csdma_plausibility", None))
    assert [(r["agent_id_hash"], r["z_score"]) for r in single] == [("d1", 0.0)]

    text = e.conscience_override_rates("dom", W, None)
    assert " " not in text
    rows = loads(text)
    assert [list(r) for r in rows] == [["agent_id_hash", "agent_name", "deployment_domain", "override_count",
                                        "trace_count", "override_rate", "domain_avg_rate",
                                        "multiple_of_domain_avg"]] * 2
    assert [(r["agent_id_hash"], r["override_count"], r["trace_count"], r["override_rate"], r["domain_avg_rate"],
             r["multiple_of_domain_avg"]) for r in rows] == [("a2", 3, 4, 0.75, 0.5, 1.5), ("a1", 1, 4, 0.25, 0.5, 0.5)]
    assert rows[1]["agent_name"] == "alpha" and rows[1]["deployment_domain"] == "dom"
    assert e.conscience_override_rates("dom", window(at(12), at(10)), None) == "[]"
    # The scoped domain: only the open trace without a caller, all four with it.
    assert [r["trace_count"] for r in json.loads(e.conscience_override_rates("scoped", W, None))] == [1]
    assert [r["trace_count"] for r in json.loads(e.conscience_override_rates("scoped", W, CALLER))] == [4]


def test_temporal_drift(engine):
    e = engine
    rows = loads(e.temporal_drift("d1", BASE, W, None))
    assert len(rows) == 1
    row = rows[0]
    assert list(row) == ["deviation_metric", "baseline_window", "comparison_window", "mean_shift", "variance_ratio",
                         "significance"]
    base, comp = [1.0, 2.0, 3.0], [3.0, 4.0, 5.0]
    vb, vc = statistics.variance(base), statistics.variance(comp)
    expected = (statistics.mean(comp) - statistics.mean(base)) / math.sqrt(vb / 3 + vc / 3)
    assert row["deviation_metric"] == "csdma_plausibility"
    assert row["mean_shift"] == 2.0 and row["variance_ratio"] == vc / vb
    assert math.isclose(row["significance"], expected, rel_tol=1e-12) and round(row["significance"], 4) == 2.4495
    assert row["baseline_window"] == {"since": "2025-01-01T08:00:00Z", "until": "2025-01-01T09:00:00Z"}
    assert list(row["comparison_window"]) == ["since", "until"]
    # a1: a single-valued comparison window (1, 1 has variance 0) against 1, 2, 3.
    a1 = json.loads(e.temporal_drift("a1", BASE, W, None))[0]
    assert a1["mean_shift"] == -1.0 and a1["variance_ratio"] == 0.0
    assert e.temporal_drift("nobody", BASE, W, None) == "[]"
    assert e.temporal_drift("d1", BASE, window(at(20), at(21)), None) == "[]"


# ---------------------------------------------------------------------------------------------
# Scoring factors and their stream

SCORING_KEYS = ["agent_id_hash", "window", "trace_count", "identity_changes", "conscience_overrides",
                "audit_chain_total", "audit_chain_gaps", "audit_signed_total", "recovery_events", "drift_z_score",
                "calibration_error", "unsafe_action_rate", "coherence_decay_series", "evaluated_at_unix_ms",
                "cache_hit"]


def test_scoring_factors(engine):
    e = engine
    one = loads(e.aggregate_scoring_factors("a1", W))
    assert list(one) == SCORING_KEYS
    assert (one["trace_count"], one["conscience_overrides"], one["drift_z_score"], one["calibration_error"],
            one["cache_hit"]) == (4, 1, None, None, False)
    assert one["window"] == {"since": "2025-01-01T10:00:00Z", "until": "2025-01-01T12:00:00Z"}
    again = loads(e.aggregate_scoring_factors("a1", W))
    assert again["cache_hit"] is True and again["evaluated_at_unix_ms"] == one["evaluated_at_unix_ms"]
    # With a baseline: the drift score is the csdma significance of temporal drift.
    drift = json.loads(e.temporal_drift("a1", BASE, W, None))[0]["significance"]
    assert json.loads(e.aggregate_scoring_factors("a1", W, BASE))["drift_z_score"] == drift
    # An agent never seen: one object of zeros.
    none = json.loads(e.aggregate_scoring_factors("nobody", W, None, None))
    assert (none["trace_count"], none["recovery_events"], none["coherence_decay_series"],
            none["unsafe_action_rate"]) == (0, [], [], 0.0)
    assert e.aggregate_scoring_factors_batch("[]", W) == "[]"

    # A batch with a repeated id, by the caller (per-agent path): one aggregate per position.
    batch = loads(e.aggregate_scoring_factors_batch('["a2", "a1", "a2"]', W, None, CALLER))
    assert [r["agent_id_hash"] for r in batch] == ["a2", "a1", "a2"]
    # Each trace contributes its smallest name: a2's renamed event shares a trace named "beta".
    assert batch[0] == batch[2] and batch[0]["trace_count"] == 4 and batch[0]["identity_changes"] == 0
    # The same request again: a cache hit, still one per position, in the new order.
    hit = loads(e.aggregate_scoring_factors_batch('["a2", "a2", "a1"]', W, None, CALLER))
    assert [(r["agent_id_hash"], r["cache_hit"]) for r in hit] == [("a2", True), ("a2", True), ("a1", True)]
    # Anonymous, two or more ids, no baseline: the roll-up, which holds the four counts only.
    rolled = loads(e.aggregate_scoring_factors_batch('["a1", "a2", "a1", "zz"]', W))
    assert [r["agent_id_hash"] for r in rolled] == ["a1", "a2", "a1", "zz"]
    assert [(r["trace_count"], r["conscience_overrides"]) for r in rolled] == [(4, 1), (4, 3), (4, 1), (0, 0)]
    assert rolled[0] == rolled[2] and rolled[1]["identity_changes"] == 0 and rolled[1]["recovery_events"] == []


def test_scoring_scope_on_both_paths(engine):
    e = engine
    per_agent = json.loads(e.aggregate_scoring_factors("s1", W, None, CALLER))
    assert per_agent["trace_count"] == 4 and per_agent["conscience_overrides"] == 4
    assert json.loads(e.aggregate_scoring_factors("s1", W))["trace_count"] == 1
    # The roll-up path (anonymous, two ids): the self, family and community traces stay out.
    rolled = json.loads(e.aggregate_scoring_factors_batch('["s1", "a1"]', W))
    assert [r["trace_count"] for r in rolled] == [1, 4]
    assert [r["trace_count"] for r in json.loads(e.aggregate_scoring_factors_batch('["s1", "a1"]', W, None, CALLER))] \
        == [4, 4]


def test_stream(engine):
    e = engine
    stream = e.aggregate_scoring_factors_stream('["a1", "nobody", "a2", "a1"]', W, None, CALLER)
    assert type(stream) is dadur_persist.ScoringFactorStream
    summary = stream.summary()
    assert list(loads(summary)) == ["emitted", "skipped", "aborted", "cache_hit", "evaluated_at_unix_ms"]
    assert loads(summary)["emitted"] == 3 and loads(summary)["skipped"] == 1 and loads(summary)["aborted"] is False
    assert len(stream) == 3
    assert iter(stream) is stream and stream.__aiter__() is stream

    async def take(n):
        out = []
        async for row in stream:
            out.append(json.loads(row)["agent_id_hash"])
            if len(out) == n:
                break
        return out

    # `async for` then `for` share one position; the summary does not change.
    assert asyncio.run(take(1)) == ["a1"]
    assert stream.summary() == summary
    assert [json.loads(r)["agent_id_hash"] for r in stream] == ["a2", "a1"]
    assert stream.summary() == summary and len(stream) == 3
    assert list(stream) == [] and asyncio.run(take(5)) == []
    batch = json.loads(e.aggregate_scoring_factors_batch('["a1", "nobody", "a2", "a1"]', W, None, CALLER))
    again = e.aggregate_scoring_factors_stream('["a1", "nobody", "a2", "a1"]', W, None, CALLER)
    rows = [json.loads(r) for r in again]
    assert rows == [r for r in batch if r["trace_count"]] and all(r["cache_hit"] for r in rows)
    assert json.loads(again.summary())["cache_hit"] is True

    # Empty list.
    empty = e.aggregate_scoring_factors_stream("[]", W)
    assert len(empty) == 0 and list(empty) == []
    assert empty.summary() == '{"emitted":0,"skipped":0,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":0}'

    async def first_anext(s):
        with pytest.raises(StopAsyncIteration):
            await s.__anext__()
    asyncio.run(first_anext(empty))

    # Every aggregate without traces: nothing to deliver, all skipped, the first row's flags kept.
    e.aggregate_scoring_factors_batch('["n1", "n2"]', W, None, CALLER)
    skipped = e.aggregate_scoring_factors_stream('["n1", "n2"]', W, None, CALLER)
    s = json.loads(skipped.summary())
    assert len(skipped) == 0 and (s["emitted"], s["skipped"], s["cache_hit"]) == (0, 2, True)
    assert s["evaluated_at_unix_ms"] > 0

    # `__anext__` from a thread without an event loop: the error reaches the caller, the row is gone.
    third = e.aggregate_scoring_factors_stream('["a1", "a2"]', W, None, CALLER)
    errors = []

    def no_loop():
        try:
            third.__anext__()
        except RuntimeError as err:
            errors.append(str(err))
    t = threading.Thread(target=no_loop)
    t.start()
    t.join()
    assert errors and "event loop" in errors[0]
    assert [json.loads(r)["agent_id_hash"] for r in third] == ["a2"]


def test_stream_refuses_a_conflicting_use(engine):
    stream = engine.aggregate_scoring_factors_stream('["a1", "a2"]', W, None, CALLER)
    seen = []
    loop = asyncio.new_event_loop()

    class Loop:
        def create_future(self):
            # Re-entered while __anext__ holds the stream.
            for use in (lambda: next(stream), lambda: len(stream), stream.summary):
                try:
                    use()
                except RuntimeError as err:
                    seen.append(str(err))
            return loop.create_future()

    original = asyncio.get_event_loop
    asyncio.get_event_loop = lambda: Loop()
    try:
        future = stream.__anext__()
    finally:
        asyncio.get_event_loop = original
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert future.done() and json.loads(future.result())["agent_id_hash"] == "a1"
    loop.close()
    assert len(stream) == 2 and [json.loads(r)["agent_id_hash"] for r in stream] == ["a2"]


# ---------------------------------------------------------------------------------------------
# The interpreter lock, fork, both dialects

def test_lock_is_released_while_a_statement_waits(engine, dsn):
    if is_sqlite(dsn):
        pytest.skip("a table lock held by another session needs PostgreSQL")
    holder = subprocess.Popen(["psql", dsn, "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    holder.stdin.write("BEGIN; LOCK TABLE zuzadezuz.trace_events IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n")
    holder.stdin.flush()
    assert holder.stdout.readline().strip() == "locked"
    result, ticks, stop = [], [0], threading.Event()

    def heartbeat():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.01)

    beat = threading.Thread(target=heartbeat)
    count = threading.Thread(target=lambda: result.append(engine.count_traces('{"deployment_domain": "dom"}')))
    beat.start()
    count.start()
    time.sleep(1.0)
    waiting_ticks = ticks[0]
    assert count.is_alive() and not result and waiting_ticks > 20
    holder.stdin.write("COMMIT;\n")
    holder.stdin.close()
    count.join(30)
    stop.set()
    beat.join()
    holder.wait(30)
    assert result == [11]


def test_every_method_refuses_a_forked_child(dsn):
    e = Engine(dsn, "node")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            out = {}
            for name, args in VALID.items():
                try:
                    getattr(e, name)(*args)
                    out[name] = "ran"
                except dadur_persist.EngineUsedAcrossFork:
                    out[name] = "refused"
                except BaseException as err:  # noqa: BLE001
                    out[name] = repr(err)
            os.write(w, json.dumps(out).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert json.loads(data) == {name: "refused" for name in VALID}
    assert e.count_traces("{}") == 0


def calls_of(e):
    """Every method over the shared fixture, JSON decoded; the computation times left out."""
    def scrub(value):
        if isinstance(value, dict):
            return {k: scrub(v) for k, v in value.items() if k != "evaluated_at_unix_ms"}
        if isinstance(value, list):
            return [scrub(v) for v in value]
        return value
    out = {}
    for caller in (None, CALLER):
        for name, args in VALID.items():
            if name == "aggregate_scoring_factors_stream":
                stream = getattr(e, name)(*args[:-1], caller)
                out[(name, caller)] = [scrub(json.loads(r)) for r in stream] + [scrub(json.loads(stream.summary()))]
                continue
            value = getattr(e, name)(*args[:-1], caller)
            out[(name, caller)] = value if isinstance(value, int) else scrub(json.loads(value))
        out[("batch", caller)] = scrub(json.loads(e.aggregate_scoring_factors_batch('["a1", "s1", "a2"]', W, None,
                                                                                       caller)))
        out[("divergence override", caller)] = json.loads(
            e.cross_agent_divergence("dom", W, "conscience_override_rate", caller))
        out[("drift d1", caller)] = json.loads(e.temporal_drift("d1", BASE, W, caller))
        out[("gaps", caller)] = json.loads(e.hash_chain_gaps("c1", window(at(11), at(12)), caller))
    return out


@pytest.mark.skipif(not PG_URL, reason="needs DADUR_TEST_PG_URL")
def test_both_dialects_give_the_same_answers(tmp_path, monkeypatch):
    data = tmp_path / "data"
    data.mkdir()
    monkeypatch.setenv("DADUR_DATA_DIR", str(data))
    answers = []
    name = "t_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", PG_URL, "-q", "-c", f"CREATE DATABASE {name}"], check=True)
    try:
        for dsn in ("sqlite:///" + str(tmp_path / "engine.db"), PG_URL.rpartition("/")[0] + "/" + name):
            dadur_persist.reset_engine()
            e = Engine(dsn, "node")
            seed(dsn)
            answers.append(calls_of(e))
            e.close()
    finally:
        dadur_persist.reset_engine()
        subprocess.run(["psql", PG_URL, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)
    sqlite_answers, pg_answers = answers
    assert sqlite_answers.keys() == pg_answers.keys()
    for key in sqlite_answers:
        assert sqlite_answers[key] == pg_answers[key], key
