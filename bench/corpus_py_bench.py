"""The cost of the Python corpus methods next to their statements run bare, in one run.

On an SQLite file of 5,000 traces (five events and two model calls each), seeded with sqlite3:
  - Engine.list_llm_calls, every page of 1,000, next to the same page statements run by Python's
    sqlite3 module with the same values (every column fetched);
  - Engine.aggregate_scrub_stats over the whole window next to its statement;
  - Engine.get_repository_statistics on a cache hit (no statement runs).
Prints each figure, the bare figure and their ratio (bare / method; the methods' frame is cheap
when the ratio is near 1). Run with PYTHONPATH set to the build's python output directory:
    PYTHONPATH=build/python /usr/bin/python3 bench/corpus_py_bench.py
"""
import datetime
import json
import sqlite3
import sys
import tempfile
import time

from dadur_persist import Engine

TRACES = 5000
ROUNDS = 5
BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
ANON = "(e.cohort_scope IN ('affiliations','species','biosphere','federation'))"
CALL_COLUMNS = (
    "lc.trace_id, lc.thought_id, lc.task_id, lc.parent_event_id, lc.parent_event_type, lc.parent_attempt_index, "
    "lc.attempt_index, lc.ts, lc.duration_ms, lc.handler_name, lc.service_name, lc.model, lc.base_url, "
    "lc.response_model, lc.prompt_tokens, lc.completion_tokens, lc.prompt_bytes, lc.completion_bytes, lc.cost_usd, "
    "lc.status, lc.error_class, lc.attempt_count, lc.retry_count, lc.prompt_hash, lc.prompt, lc.response_text, "
    "lc.call_id")
JOIN = "JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id"


def stamp(second):
    return (BASE + datetime.timedelta(seconds=second)).isoformat()


def seed(path):
    events, calls = [], []
    for t in range(TRACES):
        for k, kind in enumerate(["THOUGHT_START", "DMA_RESULTS", "LLM_CALL", "CONSCIENCE_RESULT", "ACTION_RESULT"]):
            event_id = t * 5 + k + 1
            events.append((event_id, f"trace-{t:05}", f"trace-{t:05}-th", f"qa_en_{t // 4}", kind, stamp(t * 10 + k),
                           f"agent-{t % 40}", "sage", "health", "detailed", "{}", "federation", int(t % 3 == 0)))
            if kind == "LLM_CALL":
                for a in range(2):
                    calls.append((f"trace-{t:05}", f"trace-{t:05}-th", event_id, "LLM_CALL", 0, a, stamp(t * 10 + k),
                                  5.0, "h", "s", f"model-{(t + a) % 3}", 100, 20, 0.002, "ok"))
    with sqlite3.connect(path) as db:
        db.executemany(
            "INSERT INTO trace_events (event_id, trace_id, thought_id, task_id, event_type, ts, agent_id_hash, "
            "agent_name, deployment_domain, trace_level, payload, cohort_scope, pii_scrubbed) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", events)
        db.executemany(
            "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
            "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
            "completion_tokens, cost_usd, status) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", calls)


def timed(fn):
    start = time.perf_counter()
    for _ in range(ROUNDS):
        fn()
    return (time.perf_counter() - start) / ROUNDS


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/bench.db"
        engine = Engine("sqlite:///" + path, "node")
        seed(path)
        db = sqlite3.connect(path)

        cursors = []

        def method_pages():
            cursor = None
            cursors.clear()
            while True:
                page = json.loads(engine.list_llm_calls("{}", cursor, 1000, None))
                if page["next_cursor"] is None:
                    return
                cursors.append(page["next_cursor"])
                cursor = json.dumps(page["next_cursor"])

        def bare_pages():
            head = f"SELECT {CALL_COLUMNS} FROM trace_llm_calls lc {JOIN} WHERE {ANON}"
            order = " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT ?"
            db.execute(head + order, (1000,)).fetchall()
            for c in cursors:
                ts = datetime.datetime.fromisoformat(c["last_ts"].replace("Z", "+00:00")).isoformat()
                db.execute(head + " AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < (?, ?, ?, ?)" + order,
                           (ts, c["last_trace_id"], c["last_attempt_index"], c["last_call_id"], 1000)).fetchall()

        since, until = stamp(0), stamp(TRACES * 10)

        def method_scrub():
            engine.aggregate_scrub_stats(since, until, None)

        def bare_scrub():
            db.execute(
                "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level "
                "FROM trace_events WHERE ts >= ?1 AND ts < ?2 AND (cohort_scope IN ('affiliations','species',"
                "'biosphere','federation')) GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed = 1) AS "
                "total_scrubbed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'generic') AS c_generic, "
                "COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'detailed') AS c_detailed, COUNT(*) FILTER ( "
                "WHERE scrubbed = 1 AND trace_level = 'full_traces') AS c_full FROM traces",
                (since, until)).fetchall()

        flt = json.dumps({"window": {"since": since, "until": until}})
        engine.get_repository_statistics(flt)

        def method_hit():
            assert json.loads(engine.get_repository_statistics(flt))["cache_hit"]

        rows = []
        method_pages()
        m, b = timed(method_pages), timed(bare_pages)
        rows.append(("list_llm_calls, pages of 1000", m, b))
        m, b = timed(method_scrub), timed(bare_scrub)
        rows.append(("aggregate_scrub_stats", m, b))
        rows.append(("get_repository_statistics cache hit", timed(method_hit), None))
        for name, m, b in rows:
            if b is None:
                print(f"{name}: {m * 1e3:.3f} ms per call")
            else:
                print(f"{name}: method {m * 1e3:.2f} ms, bare {b * 1e3:.2f} ms, ratio {b / m:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
