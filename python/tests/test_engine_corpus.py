"""The Engine's corpus analytics: task listing, corpus shape, model-call costs and listing, scrub
and repository statistics, on a SQLite file and, with DADUR_TEST_PG_URL, a fresh PostgreSQL
database. Rows are seeded with sqlite3 and psql; counts and maps are checked against a
collections.Counter over the seeded rows."""
import collections
import datetime
import json
import math
import os
import sqlite3
import statistics
import subprocess
import sys
import textwrap

import pytest

from dadur_persist import Engine

from test_engine_derived import child_env  # noqa: F401

BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)


def ts(second):
    return (BASE + datetime.timedelta(seconds=second)).isoformat().replace("+00:00", "Z")


def stored(second):
    """The form the store writes times in (offset "+00:00"), which SQLite compares as text."""
    return (BASE + datetime.timedelta(seconds=second)).isoformat()


def is_sqlite(dsn):
    return dsn.startswith("sqlite")


def run_sql(dsn, statements):
    if is_sqlite(dsn):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            db.executescript(statements)
    else:
        subprocess.run(["psql", dsn, "-qX", "-v", "ON_ERROR_STOP=1", "-c", statements], check=True,
                       capture_output=True)


def lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


def seed(dsn, events, calls=()):
    """Events: dicts with event_id, trace_id, second and optional columns; calls likewise."""
    pg = not is_sqlite(dsn)
    out = []
    for e in events:
        agent = e.get("agent", "agent-a")
        row = {
            "event_id": e["event_id"], "trace_id": e["trace_id"], "thought_id": e["trace_id"] + "-th",
            "task_id": e.get("task_id"), "event_type": e.get("event_type", "THOUGHT_START"),
            "attempt_index": 0, "ts": stored(e["second"]), "agent_id_hash": agent,
            "agent_name": e.get("agent_name", "name-" + agent if agent else None),
            "agent_template": e.get("agent_template"), "deployment_region": e.get("region"),
            "deployment_domain": e.get("domain", "dom-" + agent if agent else None),
            "trace_level": e.get("level", "detailed"), "payload": json.dumps(e.get("payload", {})),
            "schema_version": "2.7.0", "signature": "sig", "signing_key_id": "key",
            "cohort_scope": e.get("scope", "federation"), "cohort_target_id": e.get("target"),
            "pii_scrubbed": e.get("scrubbed", False) if pg else int(e.get("scrubbed", False)),
        }
        cols = ", ".join(row)
        vals = ", ".join(lit(v) + ("::jsonb" if k == "payload" and pg else "") for k, v in row.items())
        out.append(f"INSERT INTO {'zuzadezuz.' if pg else ''}trace_events ({cols}) VALUES ({vals});")
    for c in calls:
        row = {
            "call_id": c["call_id"], "trace_id": c["trace_id"], "thought_id": c["trace_id"] + "-th",
            "parent_event_id": c.get("parent"), "parent_event_type": "LLM_CALL", "parent_attempt_index": 0,
            "attempt_index": c.get("attempt", 0), "ts": stored(c["second"]), "duration_ms": 1.5, "handler_name": "h",
            "service_name": "s", "model": c.get("model"), "prompt_tokens": c.get("prompt"),
            "completion_tokens": c.get("completion"), "cost_usd": c.get("cost"), "status": c.get("status", "ok"),
        }
        cols = ", ".join(row)
        vals = ", ".join(lit(v) for v in row.values())
        out.append(f"INSERT INTO {'zuzadezuz.' if pg else ''}trace_llm_calls ({cols}) VALUES ({vals});")
    run_sql(dsn, "\n".join(out))


def visible(e, caller):
    scope = e.get("scope", "federation")
    return scope in ("affiliations", "species", "biosphere", "federation") or (
        caller is not None and scope == "self" and e.get("target") == caller)


def raises(exc, token, fn, *args, **kw):
    with pytest.raises(exc) as err:
        fn(*args, **kw)
    assert err.value.args == (token,), err.value.args


# ---------------------------------------------------------------------------------------------
# Task listing

TASK_EVENTS = [
    # Ties on the first event time: t-b, t-c and t-d start at second 5.
    {"event_id": 1, "trace_id": "A", "task_id": "t-a", "second": 1, "payload": {"task_description": "first"}},
    {"event_id": 2, "trace_id": "B", "task_id": "t-b", "second": 5},
    {"event_id": 3, "trace_id": "C", "task_id": "t-c", "second": 5},
    {"event_id": 4, "trace_id": "D", "task_id": "t-d", "second": 5, "payload": {"task_description": 42}},
    {"event_id": 5, "trace_id": "E", "task_id": "t-e", "second": 7, "payload": {"task_description": 3.5}},
    {"event_id": 6, "trace_id": "E", "task_id": "t-e", "second": 8, "payload": {"task_description": "words"}},
    {"event_id": 7, "trace_id": "F", "task_id": "t-f", "second": 9},
    {"event_id": 8, "trace_id": "G", "task_id": None, "second": 10},
    {"event_id": 9, "trace_id": "H", "task_id": "t-h", "second": 11, "scope": "self", "target": "owner-key"},
    # Trace S spans t-s1 and t-s2: it is attached to t-s2, so t-s1 lists no trace.
    {"event_id": 10, "trace_id": "S", "task_id": "t-s1", "second": 12, "event_type": "DMA_RESULTS"},
    {"event_id": 11, "trace_id": "S", "task_id": "t-s2", "second": 13},
]


def task_order(events, caller=None, since=None, until=None):
    first = {}
    for e in events:
        if e.get("task_id") is None or not visible(e, caller):
            continue
        if since is not None and not since <= e["second"] < until:
            continue
        first[e["task_id"]] = min(first.get(e["task_id"], e["second"]), e["second"])
    return [t for t, _ in sorted(first.items(), key=lambda kv: (kv[1], kv[0]), reverse=True)]


def walk(engine, limit, caller=None, filter_json="{}"):
    seen, cursor, pages = [], None, 0
    while True:
        page = json.loads(engine.list_tasks(filter_json, cursor, limit, caller))
        pages += 1
        seen += [g["task_id"] for g in page["items"]]
        assert (page["next_cursor"] is not None) == (len(page["items"]) == limit)
        if page["next_cursor"] is None:
            return seen, pages
        cursor = json.dumps(page["next_cursor"])


def test_list_tasks_walks_and_limits(dsn):
    e = Engine(dsn, "node")
    seed(dsn, TASK_EVENTS)
    expected = task_order(TASK_EVENTS)
    assert len(expected) == 8
    for limit in (1, 2, 3, 8, 10000):
        seen, pages = walk(e, limit)
        assert seen == expected, limit
        assert pages == len(expected) // limit + 1  # an exactly full page is followed by an empty one
    assert walk(e, 3, caller="owner-key")[0] == task_order(TASK_EVENTS, caller="owner-key")
    for bad in (0, -1, 10001):
        raises(ValueError, "read_invalid_argument", e.list_tasks, "{}", None, bad, None)
    cursor = json.dumps({"version": "v2", "last_earliest_at": ts(0), "last_task_id": "x"})
    raises(ValueError, "read_invalid_cursor", e.list_tasks, "{}", cursor, 5, None)
    with pytest.raises(ValueError, match="^TaskCursor JSON decode: "):
        e.list_tasks("{}", json.dumps({"version": "v1", "last_earliest_at": ts(0)}), 5, None)
    with pytest.raises(ValueError, match="^TaskFilter JSON decode: "):
        e.list_tasks(json.dumps({"task_class": "nope"}), None, 5, None)
    with pytest.raises(TypeError):
        e.list_tasks("{}", None, None, None)
    with pytest.raises(TypeError):
        e.list_tasks("{}", None, 5)
    with pytest.raises((TypeError, OverflowError)):
        e.list_tasks("{}", None, 2 ** 63, None)

    page = json.loads(e.list_tasks("{}", None, 100, None))
    groups = {g["task_id"]: g for g in page["items"]}
    assert groups["t-s1"]["traces"] == []
    assert [t["trace_id"] for t in groups["t-s2"]["traces"]] == ["S"]
    assert groups["t-a"]["initial_observation"] == "first"
    assert groups["t-e"]["initial_observation"] == "words"
    if is_sqlite(dsn):
        assert groups["t-d"]["initial_observation"] is None
    else:
        assert groups["t-d"]["initial_observation"] == "42"
    assert list(page) == ["items", "next_cursor"]
    assert list(groups["t-a"]) == ["task_id", "initial_observation", "task_class", "earliest_at", "latest_at",
                                   "traces"]
    # A window that cuts a task: times from the events inside it, traces whole.
    cut = json.loads(e.list_tasks(json.dumps({"time_window": {"since": ts(8), "until": ts(13)}}), None, 100, None))
    assert [g["task_id"] for g in cut["items"]] == task_order(TASK_EVENTS, since=8, until=13)
    t_e = [g for g in cut["items"] if g["task_id"] == "t-e"][0]
    assert t_e["earliest_at"] == ts(8)
    assert t_e["traces"][0]["started_at"] == ts(7)


def test_non_text_descriptions_are_counted_in_the_log(dsn):
    if not is_sqlite(dsn):
        pytest.skip("PostgreSQL reads any description as text")
    Engine(dsn, "node")
    seed(dsn, TASK_EVENTS)
    import dadur_persist
    dadur_persist.reset_engine()
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import json, sys
        from dadur_persist import Engine
        e = Engine(sys.argv[1], "node")
        print(len(json.loads(e.list_tasks("{}", None, 100, None))["items"]))
        """), dsn], env=child_env(DADUR_LOG="warn"), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "8"
    [line] = [l for l in proc.stderr.splitlines() if "list_tasks left out" in l]
    assert "non_text_descriptions=2" in line  # 42 alone, 3.5 beside a text one


CLASS_IDS = [
    # task id, class of its group, classes whose filter lists it (SQLite, PostgreSQL)
    ("discord_1_wakeup", "wakeup_ritual", {"discord", "wakeup_ritual"}, {"discord", "wakeup_ritual"}),
    ("qa_en_wakeup", "qa_eval", {"qa_eval", "wakeup_ritual"}, {"qa_eval", "wakeup_ritual"}),
    ("qa-eval-x", "qa_eval", {"qa_eval"}, {"qa_eval"}),
    ("DISCORD_2", "other", {"discord"}, {"other"}),
    ("QA_en_3", "other", {"qa_eval"}, {"other"}),
    ("WAKEUP_4", "other", {"other"}, {"other"}),
    ("real_user_cli_5", "real_user_cli", {"real_user_cli"}, {"real_user_cli"}),
    ("real_user_api_6", "real_user_api", {"real_user_api"}, {"real_user_api"}),
    ("real_user_discord_7", "real_user_discord", {"real_user_discord"}, {"real_user_discord"}),
    ("plain", "other", {"other"}, {"other"}),
]
CLASSES = ["qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api", "wakeup_ritual", "other"]


def test_task_classes(dsn):
    e = Engine(dsn, "node")
    seed(dsn, [{"event_id": i + 1, "trace_id": f"T{i}", "task_id": tid, "second": i}
               for i, (tid, *_) in enumerate(CLASS_IDS)])
    page = json.loads(e.list_tasks("{}", None, 100, None))
    assert {g["task_id"]: g["task_class"] for g in page["items"]} == {tid: cls for tid, cls, *_ in CLASS_IDS}
    for cls in CLASSES:
        listed = json.loads(e.list_tasks(json.dumps({"task_class": cls}), None, 100, None))["items"]
        want = {tid for tid, _, lite, pg in CLASS_IDS if cls in (lite if is_sqlite(dsn) else pg)}
        assert {g["task_id"] for g in listed} == want, cls


# ---------------------------------------------------------------------------------------------
# Corpus shape

QA_IDS = ["qa_en", "qa_eval_en_17", "qa-evalen-3", "qa-eval-7", "qa-en-17abc", "qa-en-+5", "qa-EN-3",
          "qa-en-99999999999", "qa_en_17", "qa_de_017"]


def test_corpus_shape(dsn):
    e = Engine(dsn, "node")
    events = [{"event_id": i + 1, "trace_id": f"Q{i}", "task_id": tid, "second": i, "agent_template": "tp-1",
               "region": "eu" if i % 2 else None} for i, tid in enumerate(QA_IDS)]
    n = len(events)
    events += [
        {"event_id": n + 1, "trace_id": "N1", "task_id": None, "second": 20, "agent": "agent-b"},
        {"event_id": n + 2, "trace_id": "N2", "task_id": None, "second": 21, "agent_name": None},
        {"event_id": n + 3, "trace_id": "W", "task_id": "real_user_web_wakeup", "second": 22},
        {"event_id": n + 4, "trace_id": "X", "task_id": "qa_x_1", "second": 23, "scope": "self",
         "target": "owner-key"},
        {"event_id": n + 5, "trace_id": "M", "task_id": "discord_9", "second": 24, "event_type": "LLM_CALL"},
    ]
    # Primary models: Q0 ties m-b and m-a (m-a), M has m-z twice and m-a once (m-z).
    calls = [{"call_id": 1, "trace_id": "Q0", "parent": 1, "second": 1, "model": "m-b"},
             {"call_id": 2, "trace_id": "Q0", "parent": 1, "second": 1, "model": "m-a", "attempt": 1},
             {"call_id": 3, "trace_id": "M", "parent": n + 5, "second": 2, "model": "m-z"},
             {"call_id": 4, "trace_id": "M", "parent": n + 5, "second": 2, "model": "m-z", "attempt": 1},
             {"call_id": 5, "trace_id": "M", "parent": n + 5, "second": 2, "model": "m-a", "attempt": 2},
             {"call_id": 6, "trace_id": "N1", "parent": n + 1, "second": 2, "model": None}]
    seed(dsn, events, calls)
    window = {"since": ts(0), "until": ts(100)}
    shape = json.loads(e.corpus_shape(json.dumps({"time_window": window}), None))
    assert list(shape) == ["window", "total_traces", "by_task_class", "by_qa_language", "by_qa_question_num",
                           "by_agent_name", "by_agent_version", "by_primary_model", "by_deployment_region",
                           "stationarity_z_score"]
    seen = [ev for ev in events if visible(ev, None)]
    assert shape["total_traces"] == len({ev["trace_id"] for ev in seen})
    assert shape["by_agent_name"] == dict(collections.Counter(ev.get("agent_name", "name-" + ev.get("agent", "agent-a"))
                                                              for ev in seen if ev.get("agent_name", 1) is not None))
    assert shape["by_agent_version"] == {"tp-1": len(QA_IDS)}
    assert shape["by_deployment_region"] == {"eu": len(QA_IDS) // 2}
    assert shape["by_primary_model"] == {"m-a": 1, "m-z": 1}
    assert shape["stationarity_z_score"] is None
    qa_like = sum(1 for t in QA_IDS if t.startswith("qa_") or t.startswith("qa-eval"))
    assert shape["by_task_class"] == {"qa_eval": qa_like, "other": 4, "discord": 1}
    # QA maps: the hyphenated qa-en… and qa-EN… ids are not QA ids for the QA filter.
    if is_sqlite(dsn):
        assert shape["by_qa_language"] == {"en": 2, "eval": 1, "de": 1}
        assert shape["by_qa_question_num"] == {"17": 2}  # qa_de_017 counts under 17
    else:
        assert shape["by_qa_language"] == {"en": 2, "evalen": 1, "eval": 1, "de": 1}
        assert shape["by_qa_question_num"] == {"17": 3, "3": 1, "7": 1}
    with pytest.raises(ValueError, match="^CorpusShapeFilter JSON decode: "):
        e.corpus_shape("{}", None)
    with pytest.raises(TypeError):
        e.corpus_shape(json.dumps({"time_window": window}))
    own = json.loads(e.corpus_shape(json.dumps({"time_window": window}), "owner-key"))
    assert own["total_traces"] == shape["total_traces"] + 1


# ---------------------------------------------------------------------------------------------
# Model-call costs and listing

COST_EVENTS = [
    {"event_id": 1, "trace_id": "A", "second": 1, "agent": "agent-a", "event_type": "LLM_CALL"},
    {"event_id": 2, "trace_id": "B", "second": 2, "agent": "agent-b", "event_type": "LLM_CALL"},
    {"event_id": 3, "trace_id": "C", "second": 3, "agent": None, "domain": None, "event_type": "LLM_CALL"},
    # D: one public event and one self-scoped; the call under the self-scoped one stays hidden.
    {"event_id": 4, "trace_id": "D", "second": 4, "agent": "agent-d", "event_type": "LLM_CALL"},
    {"event_id": 5, "trace_id": "D", "second": 5, "agent": "agent-d", "event_type": "LLM_CALL", "scope": "self",
     "target": "owner-key"},
]
COST_CALLS = [
    {"call_id": 1, "trace_id": "A", "parent": 1, "second": 1, "model": "m1", "prompt": 10, "completion": 5,
     "cost": 0.5},
    {"call_id": 2, "trace_id": "A", "parent": 1, "second": 1, "model": "m2", "prompt": 1, "completion": 1,
     "cost": 0.25, "status": "timeout", "attempt": 1},
    {"call_id": 3, "trace_id": "B", "parent": 2, "second": 2, "model": "m1", "status": "rate_limited"},
    {"call_id": 4, "trace_id": "C", "parent": 3, "second": 3, "model": None, "prompt": 2, "completion": 0,
     "cost": 2.0},
    {"call_id": 5, "trace_id": "D", "parent": 5, "second": 5, "model": "m1", "cost": 9.0},
    {"call_id": 6, "trace_id": "A", "parent": 99, "second": 6, "model": "m1", "cost": 100.0},
]


def cost_oracle(caller=None, status=None):
    by_id = {ev["event_id"]: ev for ev in COST_EVENTS}
    calls = [c for c in COST_CALLS if c["parent"] in by_id and visible(by_id[c["parent"]], caller)
             and (status is None or c.get("status", "ok") == status)]
    agent = collections.Counter(by_id[c["parent"]].get("agent", "agent-a") for c in calls)
    agent.pop(None, None)
    domain = collections.Counter(("dom-" + by_id[c["parent"]]["agent"]) if by_id[c["parent"]].get("agent") else "<unknown>"
                                 for c in calls)
    model = collections.Counter(c["model"] or "<unknown>" for c in calls)
    return calls, agent, domain, model


@pytest.mark.parametrize("caller", [None, "owner-key"])
def test_aggregate_llm_costs(dsn, caller):
    e = Engine(dsn, "node")
    seed(dsn, COST_EVENTS, COST_CALLS)
    out = json.loads(e.aggregate_llm_costs("{}", caller))
    calls, agent, domain, model = cost_oracle(caller)
    assert out["time_window"] is None
    assert out["totals"]["call_count"] == len(calls)
    assert out["totals"]["error_count"] == sum(1 for c in calls if c.get("status", "ok") != "ok")
    assert out["totals"]["cost_usd"] == pytest.approx(sum(c.get("cost") or 0 for c in calls))
    assert {k: v["call_count"] for k, v in out["by_agent"].items()} == dict(agent)
    assert {k: v["call_count"] for k, v in out["by_domain"].items()} == dict(domain)
    assert {k: v["call_count"] for k, v in out["by_model"].items()} == dict(model)
    assert sum(v["call_count"] for v in out["by_model"].values()) == out["totals"]["call_count"]
    assert sum(v["call_count"] for v in out["by_domain"].values()) == out["totals"]["call_count"]
    ok = json.loads(e.aggregate_llm_costs(json.dumps({"status": "ok"}), caller))
    assert ok["totals"]["call_count"] == len(cost_oracle(caller, "ok")[0])
    assert ok["totals"]["error_count"] == 0
    with pytest.raises(ValueError, match="^LlmCallFilter JSON decode: "):
        e.aggregate_llm_costs(json.dumps({"status": "fine"}))


def test_list_llm_calls_walks_a_tied_group(dsn):
    e = Engine(dsn, "node")
    events = [{"event_id": 1, "trace_id": "T", "second": 1, "event_type": "LLM_CALL"},
              {"event_id": 2, "trace_id": "T", "second": 1, "event_type": "LLM_CALL", "scope": "self",
               "target": "owner-key", "agent": "agent-o"}]
    # Five calls share ts, trace_id and attempt_index; a sixth is hidden behind the self-scoped event.
    calls = [{"call_id": i, "trace_id": "T", "parent": 1, "second": 3, "model": f"m{i}"} for i in range(1, 6)]
    calls.append({"call_id": 6, "trace_id": "T", "parent": 2, "second": 3, "model": "hidden"})
    seed(dsn, events, calls)
    for caller, want in ((None, 5), ("owner-key", 6)):
        seen, cursor = [], None
        while True:
            page = json.loads(e.list_llm_calls("{}", cursor, 2, caller))
            seen += [c["model"] for c in page["items"]]
            if page["next_cursor"] is None:
                break
            cursor = json.dumps(page["next_cursor"])
        assert sorted(seen) == sorted(c["model"] for c in calls[:want])
        assert len(seen) == want
    wide = json.dumps({"version": "v1", "last_ts": ts(10), "last_trace_id": "T", "last_attempt_index": 2147483648})
    if is_sqlite(dsn):
        assert len(json.loads(e.list_llm_calls("{}", wide, 10, None))["items"]) == 5
    else:
        raises(ValueError, "read_invalid_cursor", e.list_llm_calls, "{}", wide, 10, None)
    raises(ValueError, "read_invalid_argument", e.list_llm_calls, "{}", None, 0, None)


# ---------------------------------------------------------------------------------------------
# Scrub and repository statistics

def test_aggregate_scrub_stats(dsn):
    e = Engine(dsn, "node")
    seed(dsn, [
        {"event_id": 1, "trace_id": "A", "second": 0, "scrubbed": True, "level": "generic"},
        {"event_id": 2, "trace_id": "A", "second": 1, "level": "detailed"},
        {"event_id": 3, "trace_id": "B", "second": 3600, "scrubbed": True, "level": "full_traces"},
        {"event_id": 4, "trace_id": "C", "second": 7200, "scrubbed": True},
        {"event_id": 5, "trace_id": "D", "second": 10, "scrubbed": True, "scope": "self", "target": "owner-key"},
    ])
    since = (BASE + datetime.timedelta(hours=2)).astimezone(datetime.timezone(datetime.timedelta(hours=2)))
    since_text = since.isoformat()  # "+02:00": the same instant as BASE + 2 h... in local form
    assert datetime.datetime.fromisoformat(since_text) == BASE + datetime.timedelta(hours=2)
    out = json.loads(e.aggregate_scrub_stats(ts(0), since_text, None))
    assert out["window"] == {"since": ts(0), "until": ts(7200)}
    assert out["envelopes_scrubbed"] == 2
    assert out["by_trace_level"] == {"generic": 1, "full_traces": 1}
    assert out["fields_scrubbed_total"] == 0 and out["by_entity_type"] == {}
    assert json.loads(e.aggregate_scrub_stats(ts(0), since_text, "owner-key"))["envelopes_scrubbed"] == 3
    raises(ValueError, "read_invalid_argument", e.aggregate_scrub_stats, ts(5), ts(5), None)
    with pytest.raises(ValueError, match="^since RFC3339: "):
        e.aggregate_scrub_stats("yesterday", ts(5), None)
    with pytest.raises(ValueError, match="^until RFC3339: "):
        e.aggregate_scrub_stats(ts(0), "2026-03-01", None)


def test_repository_statistics_fold_and_cache(dsn):
    e = Engine(dsn, "node")
    scores = [0.9, 0.1, 0.4, 0.4, 0.75, 0.3, 0.55]
    seed(dsn, [{"event_id": i + 1, "trace_id": f"R{i}", "second": i, "event_type": "DMA_RESULTS",
                "payload": {"csdma_plausibility_score": v}} for i, v in enumerate(scores)])
    flt = json.dumps({"window": {"since": ts(0), "until": ts(100)}})
    first = json.loads(e.get_repository_statistics(flt))
    assert first["cache_hit"] is False
    assert first["sample_count"] == len(scores)
    ordered = sorted(scores)

    def nearest_rank(q):
        return ordered[max(math.ceil(len(ordered) * q), 1) - 1]

    plaus = first["scores"]["plausibility"]
    assert plaus["mean"] == pytest.approx(statistics.fmean(scores))
    assert plaus["std"] == pytest.approx(statistics.pstdev(scores))
    assert plaus["p50"] == nearest_rank(0.5)
    assert plaus["p95"] == nearest_rank(0.95)
    assert plaus["sample_count"] == len(scores)
    second = json.loads(e.get_repository_statistics(flt))
    assert second["cache_hit"] is True
    assert json.loads(e.get_repository_statistics(flt, "someone"))["cache_hit"] is False
    with pytest.raises(ValueError, match="^RepositoryFilter JSON decode: "):
        e.get_repository_statistics("{}")


def test_signatures_and_binding():
    import inspect

    expected = {
        "list_tasks": "filter_json, cursor_json, limit, caller_occurrence_key_id",
        "corpus_shape": "filter_json, caller_occurrence_key_id",
        "aggregate_llm_costs": "filter_json, caller_occurrence_key_id=None",
        "list_llm_calls": "filter_json, cursor_json, limit, caller_occurrence_key_id",
        "aggregate_scrub_stats": "since_iso8601, until_iso8601, caller_occurrence_key_id",
        "get_repository_statistics": "filter_json, caller_occurrence_key_id=None",
    }
    for name, params in expected.items():
        method = getattr(Engine, name)
        assert method.__text_signature__ == f"($self, {params})", name
        assert str(inspect.signature(method)) == f"({params})", name
    assert "JSON-encoded\n`LlmCallListPage`." in Engine.list_llm_calls.__doc__
