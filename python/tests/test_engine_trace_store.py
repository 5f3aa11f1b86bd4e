"""The stored features and classifications of a trace step, the erasure of an agent's traces and
raw trace-event pages, called as a host calls them, on an SQLite file and (with
DADUR_TEST_PG_URL) a fresh PostgreSQL database; the database is checked with sqlite3/psql."""
import asyncio
import inspect
import json
import subprocess
import threading
import time
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine
from trace_rows import Db, at


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# ---------------------------------------------------------------------------------------------
# Features and classifications

FEATURES_IN = {
    "model_class": {"kind": "Named", "value": "gpt"}, "total_tokens": 12, "cost_estimate": 0.25,
    "component_blobs": {"action": {"b": 1, "a": [1, 2]}}, "models_used": ["m1", "m2"],
    "observation_weights": {"memory_count": 3}, "step_timestamps": {"snapshot": "2026-05-01T00:00:01+00:00"},
    "declared": {"agent_role": "r", "unknown_axis": "x"}, "not_a_member": [1],
}
# The record's own encoding: members in the record's order, every sub-record member written,
# unknown members gone, date-times in UTC with "Z".
FEATURES_OUT = {
    "declared": {"agent_role": "r", "agent_template": None, "deployment_domain": None, "deployment_type": None,
                 "deployment_region": None, "deployment_trust_mode": None},
    "step_timestamps": {"thought_start": None, "snapshot": "2026-05-01T00:00:01Z", "dma_results": None,
                        "aspdma": None, "idma": None, "tsaspdma": None, "conscience": None, "action_result": None},
    "observation_weights": {"memory_count": 3, "context_tokens": None, "conversation_turns": None,
                            "alternatives_considered": None, "conscience_checks_count": None},
    "models_used": ["m1", "m2"], "component_blobs": {"action": {"a": [1, 2], "b": 1}}, "cost_estimate": 0.25,
    "total_tokens": 12, "model_class": {"kind": "Named", "value": "gpt"},
}
MATCH_IN = {"confidence": 0.5, "address": {"kind": "inline_text"}, "matcher_id": "m1", "action": "drop",
            "sensitivity": "high", "method": "regex", "class": {"kind": "EmailAddress"}, "extra": True}
MATCH_OUT = {"class": {"kind": "EmailAddress"}, "method": "regex", "sensitivity": "high", "action": "drop",
             "matcher_id": "m1", "address": {"kind": "inline_text"}, "span": None, "confidence": 0.5,
             "learning": None, "secret_uuid": None}


def test_store_method_signatures():
    cases = {
        "get_features": "($self, trace_id, thought_id, agent_id_hash=None)",
        "set_features": "($self, trace_id, thought_id, features_json, agent_id_hash=None)",
        "get_classifications": "($self, trace_id, thought_id, agent_id_hash=None)",
        "set_classifications": "($self, trace_id, thought_id, classifications_json, agent_id_hash=None)",
        "delete_traces_for_agent": "($self, agent_id_hash, signature_key_id, include_federation_key=False)",
        "delete_traces_for_agent_id_hash": "($self, agent_id_hash)",
        "fetch_trace_events_page": "($self, after_event_id=0, limit=1000, agent_id_hash=None)",
    }
    for name, signature in cases.items():
        assert getattr(Engine, name).__text_signature__ == signature, name
        assert str(inspect.signature(getattr(Engine, name))) == signature.replace("$self, ", "").replace("$self", ""), name


def test_features_and_classifications_round_trip(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    db.event("agent-a", "t-1", 1, thought="th-1")
    db.event("agent-a", "t-1", 2, thought="th-1", event_type="ACTION_RESULT")
    db.event("agent-a", "t-1", 3, thought="th-2")
    # Nothing stored yet, or no rows at all.
    for thought in ("th-1", "no-such-thought"):
        assert e.get_features("t-1", thought) is None
        assert e.get_classifications("t-1", thought) == "[]"
    assert e.set_features("t-1", "no-such-thought", compact(FEATURES_IN)) is None

    assert e.set_features("t-1", "th-1", compact(FEATURES_IN)) is None
    got = e.get_features("t-1", "th-1")
    assert got == compact(FEATURES_OUT)
    assert json.loads(got) == FEATURES_OUT
    # Every row of the step carries the value; the other step none.
    stored = [r[0] for r in db.rows(f"SELECT extracted_features FROM {db.t('zuzadezuz.trace_events')} "
                                     "WHERE thought_id = 'th-1'")]
    assert len(stored) == 2 and all(json.loads(s) == FEATURES_OUT for s in stored)
    if not db.pg:
        assert stored[0] == compact(FEATURES_OUT)
    assert e.get_features("t-1", "th-2") is None
    # A getter's result goes back through the setter unchanged.
    e.set_features("t-1", "th-1", got)
    assert e.get_features("t-1", "th-1") == got

    value = [[MATCH_IN, MATCH_IN], [], [dict(MATCH_IN, span=[3, 9])]]
    expected = [[MATCH_OUT, MATCH_OUT], [], [dict(MATCH_OUT, span=[3, 9])]]
    assert e.set_classifications("t-1", "th-1", compact(value)) is None
    assert e.get_classifications("t-1", "th-1") == compact(expected)
    # "[]" is stored as an empty array and reads back as "[]", like a step never classified.
    e.set_classifications("t-1", "th-2", "[]")
    assert e.get_classifications("t-1", "th-2") == "[]"
    assert db.rows(f"SELECT classifications FROM {db.t('zuzadezuz.trace_events')} WHERE thought_id = 'th-2'") == [
        ("[]",)]
    # Empty ids select only rows whose ids are empty.
    assert e.get_features("", "") is None and e.get_classifications("", "") == "[]"


def test_features_argument_and_stored_value_failures(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    db.event("agent-a", "t-1", 1, thought="th-1")
    for bad in ["null", "[1, 2]", "not json", "{}"]:
        with pytest.raises(ValueError, match="^Features JSON decode: "):
            e.set_features("t-1", "th-1", bad)
    for bad in ["null", "{}", '[[{"class": 1}]]', "[1]"]:
        with pytest.raises(ValueError, match="^classifications JSON decode: "):
            e.set_classifications("t-1", "th-1", bad)
    for call in (lambda: e.get_features("t-1", None), lambda: e.set_features("t-1", "th-1", None),
                 lambda: e.get_classifications(1, "th"), lambda: e.set_classifications("t", "th", b"[]"),
                 lambda: e.get_features("t-1", "th-1", 5)):
        with pytest.raises(TypeError):
            call()
    assert db.rows(f"SELECT extracted_features, classifications FROM {db.t('zuzadezuz.trace_events')}") == [
        (None, None)]
    # A stored value that is not the record's form.
    if db.pg:
        db.exec("UPDATE zuzadezuz.trace_events SET extracted_features = '[1]'::jsonb, "
                "classifications = '{}'::jsonb")
        features_text = "read_features: backend: extracted_features JSONB decode: "
        classes_text = "read_classifications: backend: classifications JSONB decode: "
    else:
        db.exec("UPDATE trace_events SET extracted_features = 'nope', classifications = '{'")
        features_text = "read_features: backend: extracted_features TEXT decode: "
        classes_text = "read_classifications: backend: classifications TEXT decode: "
    with pytest.raises(RuntimeError) as err:
        e.get_features("t-1", "th-1")
    assert str(err.value).startswith(features_text), err.value
    with pytest.raises(RuntimeError) as err:
        e.get_classifications("t-1", "th-1")
    assert str(err.value).startswith(classes_text), err.value
    # A closed engine comes before the argument's decoding.
    e.close()
    with pytest.raises(dadur_persist.EngineClosed):
        e.set_features("t-1", "th-1", "not json")


def test_a_step_of_two_agents_needs_the_agent(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    db.event("agent-a", "t-1", 1, thought="th-1")
    db.event("agent-b", "t-1", 2, thought="th-1")
    for call, op in [(lambda **kw: e.get_features("t-1", "th-1", **kw), "read_features"),
                     (lambda **kw: e.set_features("t-1", "th-1", compact(FEATURES_IN), **kw), "write_features"),
                     (lambda **kw: e.get_classifications("t-1", "th-1", **kw), "read_classifications"),
                     (lambda **kw: e.set_classifications("t-1", "th-1", "[[]]", **kw), "write_classifications")]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value).startswith(f"{op}: backend: "), err.value
    assert db.count("zuzadezuz.trace_events", "extracted_features IS NOT NULL") == 0
    # Named, each agent's rows are served.
    e.set_features("t-1", "th-1", compact(FEATURES_IN), agent_id_hash="agent-a")
    e.set_classifications("t-1", "th-1", "[[]]", "agent-b")
    assert e.get_features("t-1", "th-1", "agent-a") == compact(FEATURES_OUT)
    assert e.get_features("t-1", "th-1", agent_id_hash="agent-b") is None
    assert e.get_classifications("t-1", "th-1", "agent-b") == "[[]]"
    assert e.get_classifications("t-1", "th-1", "agent-a") == "[]"
    rows = db.rows(f"SELECT agent_id_hash, extracted_features IS NOT NULL, classifications IS NOT NULL "
                   f"FROM {db.t('zuzadezuz.trace_events')} ORDER BY agent_id_hash")
    assert [(r[0], r[1] in ("1", "t"), r[2] in ("1", "t")) for r in rows] == [("agent-a", True, False),
                                                                            ("agent-b", False, True)]


# ---------------------------------------------------------------------------------------------
# Erasure


def seed_corpus(db):
    """agent-a: t-a1 (two events, key sk-agent-a, two model calls, a detection event), t-a2 (key
    sk-a2, one model call); agent-b: t-b1 (one model call, a detection event); t-shared carries
    events of both agents, one model call and a detection event."""
    db.event("agent-a", "t-a1", 1)
    db.event("agent-a", "t-a1", 2, event_type="ACTION_RESULT")
    db.event("agent-a", "t-a2", 3, key="sk-a2")
    db.event("agent-b", "t-b1", 4)
    db.event("agent-a", "t-shared", 5)
    db.event("agent-b", "t-shared", 6)
    for trace, second in [("t-a1", 1), ("t-a1", 2), ("t-a2", 3), ("t-b1", 4), ("t-shared", 5)]:
        db.llm_call(trace, second)
    for trace in ("t-a1", "t-b1", "t-shared"):
        db.detection(str(uuid.uuid5(uuid.NAMESPACE_URL, trace)), trace)


def snapshot(db):
    tables = ["zuzadezuz.trace_events", "zuzadezuz.trace_llm_calls", "zuzadezuz_derived.detection_events",
              "zuzadezuz.hard_case_events", "zuzadezuz.federation_keys", "zuzadezuz.federation_revocations"]
    order = {"zuzadezuz.trace_events": "event_id", "zuzadezuz.trace_llm_calls": "call_id",
             "zuzadezuz_derived.detection_events": "detection_id", "zuzadezuz.hard_case_events": "event_id",
             "zuzadezuz.federation_keys": "key_id", "zuzadezuz.federation_revocations": "revocation_id"}
    return {t: db.rows(f"SELECT * FROM {db.t(t)} ORDER BY {order[t]}") for t in tables}


def test_erasure_by_agent_and_key(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    seed_corpus(db)
    db.key("sk-agent-a", identity_type="agent", identity_ref="agent-a")
    report = e.delete_traces_for_agent("agent-a", "sk-agent-a")
    assert list(report) == ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
                            "federation_attestations_deleted", "federation_revocations_deleted", "deleted_at",
                            "federation_revocations_kept", "trace_llm_calls_kept_shared"]
    assert {k: v for k, v in report.items() if k != "deleted_at"} == {
        "trace_events_deleted": 3, "trace_llm_calls_deleted": 2, "federation_keys_deleted": 0,
        "federation_attestations_deleted": 0, "federation_revocations_deleted": 0, "federation_revocations_kept": 0,
        "trace_llm_calls_kept_shared": 1}
    assert report["deleted_at"].endswith("+00:00")
    # The other key's trace, the other agent's rows and the key row stay.
    events = db.rows(f"SELECT agent_id_hash, trace_id FROM {db.t('zuzadezuz.trace_events')} ORDER BY event_id")
    assert events == [("agent-a", "t-a2"), ("agent-b", "t-b1"), ("agent-b", "t-shared")]
    assert sorted(db.rows(f"SELECT trace_id FROM {db.t('zuzadezuz.trace_llm_calls')}")) == [
        ("t-a2",), ("t-b1",), ("t-shared",)]
    assert db.count("zuzadezuz.federation_keys") == 1
    # Again: nothing more.
    again = e.delete_traces_for_agent("agent-a", "sk-agent-a", False)
    assert again["trace_events_deleted"] == 0 and again["trace_llm_calls_deleted"] == 0
    # With the key.
    report = e.delete_traces_for_agent("agent-a", "sk-agent-a", include_federation_key=True)
    assert report["federation_keys_deleted"] == 1 and report["trace_events_deleted"] == 0
    assert db.count("zuzadezuz.federation_keys") == 0
    with pytest.raises(TypeError):
        e.delete_traces_for_agent("agent-a", "sk-agent-a", 1)
    with pytest.raises(TypeError):
        e.delete_traces_for_agent("agent-a", None)


def test_full_erasure(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    seed_corpus(db)
    report = e.delete_traces_for_agent_id_hash("agent-a")
    assert list(report) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned", "erased_at",
                            "trace_llm_calls_kept_shared", "detection_events_kept_shared"]
    assert {k: v for k, v in report.items() if k != "erased_at"} == {
        "trace_events": 4, "trace_llm_calls": 3, "detection_events_tombstoned": 1,
        "trace_llm_calls_kept_shared": 1, "detection_events_kept_shared": 1}
    assert db.rows(f"SELECT agent_id_hash, trace_id FROM {db.t('zuzadezuz.trace_events')} ORDER BY event_id") == [
        ("agent-b", "t-b1"), ("agent-b", "t-shared")]
    assert sorted(db.rows(f"SELECT trace_id FROM {db.t('zuzadezuz.trace_llm_calls')}")) == [("t-b1",), ("t-shared",)]
    detections = db.rows(f"SELECT trace_id, body_sha256 IS NULL, canonical_bytes IS NULL, erased_at "
                         f"FROM {db.t('zuzadezuz_derived.detection_events')} ORDER BY ts, trace_id")
    tombstones = [d for d in detections if d[0] is None]
    assert len(tombstones) == 1 and tombstones[0][1] in ("1", "t") and tombstones[0][2] in ("1", "t")
    assert sorted(d[0] for d in detections if d[0] is not None) == ["t-b1", "t-shared"]
    audit = db.rows(f"SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at "
                    f"FROM {db.t('zuzadezuz.hard_case_events')}")
    assert len(audit) == 1
    event_id, kind, target, subject, detail, emitted_at = audit[0]
    assert uuid.UUID(event_id).version == 4 and str(uuid.UUID(event_id)) == event_id
    assert (kind, target, subject) == ("trace_erasure", "agent-a", None)
    assert json.loads(detail) == {"agent_id_hash": "agent-a", "trace_events": 4, "trace_llm_calls": 3,
                                  "detection_events_tombstoned": 1}
    if db.pg:
        same = db.rows(f"SELECT COUNT(*) FROM zuzadezuz.hard_case_events h, zuzadezuz_derived.detection_events d "
                       f"WHERE d.erased_at = h.emitted_at AND h.emitted_at = '{report['erased_at']}'::timestamptz")
        assert same == [("1",)]
    else:
        assert emitted_at == report["erased_at"] == tombstones[0][3]
    assert report["erased_at"].endswith("+00:00")
    # A second call finds nothing and writes no second audit row.
    again = e.delete_traces_for_agent_id_hash("agent-a")
    assert {k: v for k, v in again.items() if k != "erased_at"} == {
        "trace_events": 0, "trace_llm_calls": 0, "detection_events_tombstoned": 0,
        "trace_llm_calls_kept_shared": 0, "detection_events_kept_shared": 0}
    assert db.count("zuzadezuz.hard_case_events") == 1


def test_failing_audit_insert_leaves_everything(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    seed_corpus(db)
    before = snapshot(db)
    if db.pg:
        db.exec("CREATE FUNCTION zuzadezuz.refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$; "
                "CREATE TRIGGER refuse_audit BEFORE INSERT ON zuzadezuz.hard_case_events "
                "FOR EACH ROW EXECUTE FUNCTION zuzadezuz.refuse_audit()")
    else:
        db.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON hard_case_events "
                "BEGIN SELECT RAISE(ABORT, 'audit refused'); END")
    with pytest.raises(RuntimeError) as err:
        e.delete_traces_for_agent_id_hash("agent-a")
    assert str(err.value).startswith("backend: ") and "audit refused" in str(err.value), err.value
    assert snapshot(db) == before


def test_connection_ended_during_erasure_leaves_everything(dsn):
    db = Db(dsn)
    if not db.pg:
        pytest.skip("a server connection to end exists only on PostgreSQL")
    e = Engine(dsn, "node")
    seed_corpus(db)
    before = snapshot(db)
    db.exec("CREATE FUNCTION zuzadezuz.slow_audit() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN PERFORM pg_sleep(30); RETURN NEW; END $$; "
            "CREATE TRIGGER slow_audit BEFORE INSERT ON zuzadezuz.hard_case_events "
            "FOR EACH ROW EXECUTE FUNCTION zuzadezuz.slow_audit()")
    outcome = {}

    def erase():
        try:
            outcome["report"] = e.delete_traces_for_agent_id_hash("agent-a")
        except Exception as exc:  # noqa: BLE001 - the failure is the point
            outcome["error"] = exc

    worker = threading.Thread(target=erase)
    worker.start()
    name = dsn.rpartition("/")[2]
    deadline = time.monotonic() + 20
    ended = []
    while not ended and time.monotonic() < deadline:
        ended = db.rows(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{name}' "
                        "AND query LIKE '%hard_case_events%' AND pid <> pg_backend_pid()")
        time.sleep(0.1)
    assert ended, "the erasure never reached its audit insert"
    worker.join(30)
    assert not worker.is_alive()
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    db.exec("DROP TRIGGER slow_audit ON zuzadezuz.hard_case_events")
    assert snapshot(db) == before


def test_calls_during_a_large_erasure_leave_the_interpreter_running(tmp_path, monkeypatch):
    """While another thread's erasure of a large corpus holds the SQLite write connection, a
    write called through asyncio.to_thread waits for it, a listing (on the file database's read
    connection) reads the last committed state, and a heartbeat coroutine keeps ticking."""
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    dsn = "sqlite:///" + str(tmp_path / "big.db")
    e = Engine(dsn, "node")
    db = Db(dsn)
    db.exec(
        "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 199999) "
        "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, "
        "payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed) "
        "SELECT 't-' || i, 'th', 'THOUGHT_START', 0, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, 'unixepoch'), 'agent-big', 'detailed', '{}', 's', "
        "'sk', 1, '2.7.0', 0 FROM seq;")
    db.event("agent-other", "t-other", 1)

    async def main():
        started = threading.Event()
        ticks = []

        def erase():
            started.set()
            report = e.delete_traces_for_agent_id_hash("agent-big")
            return report, time.monotonic()

        async def heartbeat(stop):
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        stop = asyncio.Event()
        beat = asyncio.create_task(heartbeat(stop))
        erasure = asyncio.create_task(asyncio.to_thread(erase))
        await asyncio.to_thread(started.wait)
        await asyncio.sleep(0.3)
        page = json.loads(await asyncio.to_thread(e.list_trace_summaries, "{}", None, 5))
        t0 = time.monotonic()
        await asyncio.to_thread(e.set_features, "t-other", "th-t-other", compact(FEATURES_IN))
        written_at = time.monotonic()
        report, erased_at = await erasure
        stop.set()
        await beat
        return page, t0, written_at, erased_at, report, ticks

    page, t0, written_at, erased_at, report, ticks = asyncio.run(main())
    assert report["trace_events"] == 200000
    # The listing saw one committed state: before the erasure (the other agent's trace, then the
    # big agent's newest) or after it (the other agent's trace alone).
    listed = [s["trace_id"] for s in page["items"]]
    assert listed in (["t-other", "t-199999", "t-199998", "t-199997", "t-199996"], ["t-other"]), listed
    # The write waited for the erasure and the heartbeat kept ticking meanwhile.
    assert written_at >= erased_at - 0.05 or written_at - t0 > 0.2, (written_at - t0, erased_at - t0)
    waiting = [t for t in ticks if t0 <= t <= written_at]
    assert len(waiting) >= max(3, int((written_at - t0) / 0.01 / 4)), (len(waiting), written_at - t0)
    assert e.get_features("t-other", "th-t-other") == compact(FEATURES_OUT)


# ---------------------------------------------------------------------------------------------
# Raw event pages


def test_event_pages(dsn):
    db = Db(dsn)
    e = Engine(dsn, "node")
    for i in range(11):
        db.event("agent-a" if i % 3 else "", f"t-{i}", i, task_id=None if i % 2 else "task")
    seen, cursor = [], 0
    while True:
        page = e.fetch_trace_events_page(cursor, 4)
        if not page:
            break
        assert len(page) <= 4
        seen += page
        cursor = page[-1]["event_id"]
    ids = [r["event_id"] for r in seen]
    assert ids == sorted(set(ids)) and len(ids) == 11
    first = seen[0]
    assert list(first) == [
        "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
        "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls", "cost_tokens",
        "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version", "pii_scrubbed",
        "agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region",
        "deployment_trust_mode"]
    assert first["ts"] == at(0) and first["ts"].endswith("+00:00")
    assert first["payload"] == '{"n":0}' and first["cost_usd"] is None and first["task_id"] == "task"
    assert first["event_type"] == "THOUGHT_START" and first["trace_level"] == "detailed"
    assert e.fetch_trace_events_page(ids[-1]) == []
    assert e.fetch_trace_events_page(limit=0) == []
    # A negative limit is refused before the query in both dialects.
    with pytest.raises(ValueError) as err:
        e.fetch_trace_events_page(0, -1)
    assert str(err.value) == "limit must be >= 0, got -1"
    # None means every agent; the empty text only rows whose agent is the empty text.
    assert len(e.fetch_trace_events_page(agent_id_hash=None)) == 11
    assert [r["trace_id"] for r in e.fetch_trace_events_page(agent_id_hash="")] == ["t-0", "t-3", "t-6", "t-9"]
    assert [r["trace_id"] for r in e.fetch_trace_events_page(ids[3], 2, "agent-a")] == ["t-4", "t-5"]
    with pytest.raises(TypeError):
        e.fetch_trace_events_page(None)
