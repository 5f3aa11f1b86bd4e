"""The scoring and drift analytics from Python next to the same statements run raw, in one run:

    analytics_py_bench.py [SECONDS]

(/usr/bin/python3, PYTHONPATH naming the built modules; DADUR_TEST_PG_URL for the PostgreSQL
part). On an SQLite file holding the analytics bench fixture (100,000 trace events of 200
agents over 48 hours, the rows of bench/analytics_bench.cpp) it times, in calls per second,
`Engine.count_traces`, `Engine.conscience_override_rates` and `Engine.aggregate_scoring_factors_batch`
(50 agents on the per-agent path: a caller key and a window that moves by one second per call,
so that every call computes) next to Python's `sqlite3` module running the engine's statement
texts with the same values on the same file. Each figure is the best of three alternating
rounds of SECONDS (1.0 by default); the ratio engine/raw is printed next to the bound (85 %).
On PostgreSQL it seeds the same rows and times `count_traces` from one thread and from eight
threads at once (calls per second in total): the scaling shows the interpreter lock released.
The per-agent sweep's three directory reads of the caller are not on the raw side."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

BOUND = 0.85
ROWS, AGENTS = 100_000, 200
OPEN = "(cohort_scope IN ('affiliations','species','biosphere','federation'))"
CALLER = "bench-caller"
SCOPED = ("(cohort_scope IN ('affiliations','species','biosphere','federation') OR (cohort_scope = 'self' AND "
          "cohort_target_id = ?4) OR (cohort_scope = 'family' AND 1=0) OR (cohort_scope = 'community' AND 1=0))")

SEED_SQLITE = (
    f"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {ROWS - 1}) INSERT INTO trace_events "
    "(trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, deployment_domain, "
    "cohort_scope, audit_sequence_number, audit_signature) SELECT 't' || (i / 5), 'th' || i, CASE i % 5 WHEN 0 THEN "
    "'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN 'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' ELSE "
    f"'ACTION_RESULT' END, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1735689600 + (i * 172800 / {ROWS}), 'unixepoch'), "
    f"'name' || ((i / 5) % {AGENTS}), 'agent-' || ((i / 5) % {AGENTS}), 'generic', json_object('csdma_plausibility_score', "
    "(i % 97) / 97.0, 'idma_k_eff', (i % 13) / 3.0, 'action_was_overridden', json(CASE WHEN i % 7 = 0 THEN 'true' "
    "ELSE 'false' END), 'coherence_passed', json('true'), 'success', json('true')), 'dom', 'federation', CASE WHEN "
    "i % 11 = 0 THEN NULL ELSE i END, 's' FROM n")

SEED_PG = (
    "INSERT INTO zuzadezuz.trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, "
    "trace_level, payload, deployment_domain, cohort_scope, audit_sequence_number, audit_signature) SELECT "
    "'t' || (i / 5), 'th' || i, CASE i % 5 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN "
    f"'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' ELSE 'ACTION_RESULT' END, to_timestamp(1735689600 + (i * 172800 / "
    f"{ROWS})), 'name' || ((i / 5) % {AGENTS}), 'agent-' || ((i / 5) % {AGENTS}), 'generic', jsonb_build_object("
    "'csdma_plausibility_score', (i % 97) / 97.0, 'idma_k_eff', (i % 13) / 3.0, 'action_was_overridden', (i % 7 = 0), "
    "'coherence_passed', true, 'success', true), 'dom', 'federation', CASE WHEN i % 11 = 0 THEN NULL ELSE i END, 's' "
    f"FROM generate_series(0::bigint, {ROWS - 1}) AS i")

COUNT_SQL = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events WHERE " + OPEN

RATES_SQL = (
    "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
    "deployment_domain, trace_id, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract( payload, "
    "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE deployment_domain "
    "= ?1 AND ts >= ?2 AND ts < ?3 AND " + OPEN + " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, "
    "MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, SUM(was_overridden) AS "
    "override_count, COUNT(*) AS trace_count FROM per_trace GROUP BY agent_id_hash")

# The per-agent computation's statements (the scoring factors of the SQLite read engine).
ROWS_OF = "FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " + SCOPED
MAIN_SQL = (
    "WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, MAX(CASE WHEN event_type = "
    "'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
    "was_overridden, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, "
    "'$.conscience_passed') = 0 THEN 1 ELSE 0 END) AS conscience_failed, MAX(CASE WHEN event_type = "
    "'ACTION_RESULT' AND json_extract(payload, '$.success') = 1 THEN 1 ELSE 0 END) AS action_succeeded, MAX(CASE "
    "WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE WHEN audit_signature IS "
    "NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig " + ROWS_OF +
    " GROUP BY trace_id ) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS "
    "identity_changes, COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), 0) "
    "AS audit_chain_total, COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, COALESCE(SUM(CASE WHEN "
    "conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count FROM per_trace")
GAPS_SQL = (
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq " + ROWS_OF +
    " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) AS "
    "gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1")
RECOVERY_SQL = (
    "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(CASE WHEN event_type "
    "= 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
    "was_overridden, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.coherence_passed') ELSE 1 END) AS coherence_passed " + ROWS_OF +
    " GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, completed_at, was_overridden, LEAD(trace_id) "
    "OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) OVER w AS "
    "next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) SELECT trace_id AS "
    "override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, next_started_at AS "
    "recovery_at FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT NULL AND next_coherence_passed = 1 "
    "ORDER BY override_at DESC LIMIT 50")
DECAY_SQL = (
    "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' "
    "THEN json_extract(payload, '$.coherence_passed') ELSE 1 END) AS coherence_passed " + ROWS_OF +
    " GROUP BY trace_id ) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / {b}) * {b} AS bucket_epoch, "
    "COUNT(*) AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count FROM "
    "per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC")

SINCE = 1735689600  # 2025-01-01T00:00:00Z
AGENT_LIST = [f"agent-{i}" for i in range(50)]


def text_at(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(seconds))


def json_at(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


CALLS = [0]  # every call of the run, so that no two scoring sweeps share a window


def best_rate(fn, seconds):
    """Calls per second of `fn` over `seconds` (at least three calls)."""
    calls, start = 0, time.perf_counter()
    while calls < 3 or time.perf_counter() - start < seconds:
        fn(CALLS[0])
        CALLS[0] += 1
        calls += 1
    return calls / (time.perf_counter() - start)


def compare(name, engine_fn, raw_fn, seconds):
    engine_best = raw_best = 0.0
    for _ in range(3):
        engine_best = max(engine_best, best_rate(engine_fn, seconds))
        raw_best = max(raw_best, best_rate(raw_fn, seconds))
    print(f"{name:<40} engine {engine_best:10.2f}/s  raw {raw_best:10.2f}/s  ratio {engine_best / raw_best:.2f} "
          f"(bound {BOUND:.2f})", flush=True)


def sqlite_part(seconds):
    import dadur_persist

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["DADUR_DATA_DIR"] = tmp
        path = os.path.join(tmp, "bench.db")
        engine = dadur_persist.Engine("sqlite:///" + path, "node")
        con = sqlite3.connect(path)
        with con:
            con.execute(SEED_SQLITE)
        assert engine.count_traces("{}") == ROWS // 5

        compare("count_traces", lambda i: engine.count_traces("{}"),
                lambda i: con.execute(COUNT_SQL).fetchone(), seconds)

        window = json.dumps({"since": json_at(SINCE), "until": json_at(SINCE + 172800)})
        values = ("dom", text_at(SINCE), text_at(SINCE + 172800))
        compare("conscience_override_rates", lambda i: engine.conscience_override_rates("dom", window, None),
                lambda i: con.execute(RATES_SQL, values).fetchall(), seconds)

        agents = json.dumps(AGENT_LIST)
        marks = ",".join(f"?{k + 1}" for k in range(len(AGENT_LIST)))
        watermark_sql = (f"SELECT MAX(ts) AS w FROM trace_events WHERE agent_id_hash IN ({marks}) AND " +
                         SCOPED.replace("?4", f"?{len(AGENT_LIST) + 1}"))

        def engine_sweep(i):
            w = json.dumps({"since": json_at(SINCE), "until": json_at(SINCE + 86400 + i)})
            rows = json.loads(engine.aggregate_scoring_factors_batch(agents, w, None, CALLER))
            assert len(rows) == 50 and not rows[0]["cache_hit"]

        def raw_sweep(i):
            until = SINCE + 86400 + i
            con.execute(watermark_sql, (*AGENT_LIST, CALLER)).fetchone()
            decay = DECAY_SQL.format(b=max(60, (until - SINCE) // 24))
            for agent in AGENT_LIST:
                v = (agent, text_at(SINCE), text_at(until), CALLER)
                con.execute(MAIN_SQL, v).fetchone()
                con.execute(GAPS_SQL, v).fetchone()
                con.execute(RECOVERY_SQL, v).fetchall()
                con.execute(decay, v).fetchall()

        compare("aggregate_scoring_factors_batch (50)", engine_sweep, raw_sweep, seconds)
        con.close()
        engine.close()
        dadur_persist.reset_engine()


def pg_part(seconds):
    import dadur_persist

    url = os.environ.get("DADUR_TEST_PG_URL")
    if not url:
        print("PostgreSQL: DADUR_TEST_PG_URL not set, skipped")
        return
    name = "bench_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", url, "-q", "-c", f"CREATE DATABASE {name}"], check=True)
    dsn = url.rpartition("/")[0] + "/" + name
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.environ["DADUR_DATA_DIR"] = tmp
            engine = dadur_persist.Engine(dsn, "node")
            subprocess.run(["psql", dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", SEED_PG + "; ANALYZE"],
                           check=True)
            assert engine.count_traces("{}") == ROWS // 5

            def threads_rate(n):
                stop = time.perf_counter() + seconds
                counts = [0] * n

                def work(k):
                    while time.perf_counter() < stop:
                        engine.count_traces("{}")
                        counts[k] += 1
                start = time.perf_counter()
                ts = [threading.Thread(target=work, args=(k,)) for k in range(n)]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
                return sum(counts) / (time.perf_counter() - start)

            one = max(threads_rate(1) for _ in range(3))
            eight = max(threads_rate(8) for _ in range(3))
            print(f"{'PostgreSQL count_traces':<40} 1 thread {one:10.2f}/s  8 threads {eight:10.2f}/s  "
                  f"scaling {eight / one:.2f}x", flush=True)
            engine.close()
            dadur_persist.reset_engine()
    finally:
        subprocess.run(["psql", url, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    sqlite_part(seconds)
    pg_part(seconds)


if __name__ == "__main__":
    main()
