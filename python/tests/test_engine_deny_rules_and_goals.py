"""The Engine's deny-rule and node-goal methods, as a host calls them, on a SQLite file and (when
DADUR_TEST_PG_URL is set) on a fresh PostgreSQL database. JSON forms are checked with Python's
json, instants with datetime, identifiers with uuid and row hashes with hashlib."""
import base64
import datetime
import hashlib
import inspect
import json
import os
import sqlite3
import subprocess
import threading
import time
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine
from test_engine_directory_records import outcomes_after_fork

UTC = datetime.timezone.utc
ZERO = bytes(16)


def token_of(fn):
    with pytest.raises(Exception) as err:
        fn()
    return type(err.value).__name__, str(err.value)


def ident(n):
    return hashlib.sha256(str(n).encode()).digest()[:16]


def rules(e):
    return json.loads(e.blackhole_list_json())


def rule(e, identity):
    b64 = base64.b64encode(identity).decode()
    found = [r for r in rules(e) if r["identity_hash"] == b64]
    return found[0] if found else None


def row_hash(rule_object):
    """The row hash over the rule's hash shape: added_at, identity_hash, reason and until."""
    body = {k: rule_object[k] for k in ("added_at", "identity_hash", "reason", "until") if k in rule_object}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def psql(dsn, sql):
    return subprocess.run(["psql", dsn, "-qAt", "-c", sql], check=True, capture_output=True, text=True).stdout


def sql_rows(dsn, sql_sqlite, sql_pg):
    """Rows of a query run by a client of its own: Python's sqlite3, or psql."""
    if dsn.startswith("sqlite:///"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            return [tuple(str(v) for v in row) for row in db.execute(sql_sqlite)]
    return [tuple(line.split("|")) for line in psql(dsn, sql_pg).split("\n") if line]


# ---------------------------------------------------------------------------------------------
# Deny rules


def test_a_rule_for_sixteen_zero_bytes_and_its_row_hash(dsn):
    e = Engine(dsn, "node")
    assert e.blackhole_list_json() == "[]"
    assert e.blackhole_upsert(ZERO, None, None) is None
    text = e.blackhole_list_json()
    [row] = json.loads(text)
    assert list(row) == ["identity_hash", "added_at", "hits", "persist_row_hash"]
    assert row["identity_hash"] == "A" * 22 + "==" and row["hits"] == 0
    assert text == json.dumps([row], separators=(",", ":"), ensure_ascii=False)
    assert row["added_at"].endswith("Z")
    assert abs(instant(row["added_at"]) - datetime.datetime.now(UTC)) < datetime.timedelta(minutes=1)
    assert row["persist_row_hash"] == row_hash(row)


def test_upsert_hits_and_revision(dsn):
    e = Engine(dsn, "node")
    who = ident(1)
    e.blackhole_upsert(who, "2030-01-01T12:00:00+02:00", "first note")
    first = rule(e, who)
    assert first["until"] == "2030-01-01T10:00:00Z" and first["reason"] == "first note"
    for _ in range(3):
        assert e.blackhole_record_hit(who) is None
    counted = rule(e, who)
    # a hit changes the count and nothing else
    assert counted == dict(first, hits=3)
    e.blackhole_upsert(who, "2031-06-01T00:00:00.5Z", "zweite Notiz ✓")
    revised = rule(e, who)
    assert revised["hits"] == 3 and revised["added_at"] == first["added_at"]
    assert revised["until"] == "2031-06-01T00:00:00.500Z" and revised["reason"] == "zweite Notiz ✓"
    assert revised["persist_row_hash"] != first["persist_row_hash"]
    for r in (first, counted, revised):
        assert r["persist_row_hash"] == row_hash(r)
    assert "zweite Notiz ✓" in e.blackhole_list_json()  # written as UTF-8, not escaped
    e.blackhole_upsert(who, None, None)
    permanent = rule(e, who)
    assert "until" not in permanent and "reason" not in permanent and permanent["hits"] == 3
    assert permanent["persist_row_hash"] == row_hash(permanent)
    e.blackhole_upsert(who, None, "")
    assert rule(e, who)["reason"] == ""
    # an expiry in the past is stored as given
    e.blackhole_upsert(who, "2001-01-01T00:00:00Z", None)
    assert rule(e, who)["until"] == "2001-01-01T00:00:00Z"
    # removing and adding again starts afresh
    e.blackhole_remove(who)
    assert rule(e, who) is None
    time.sleep(0.01)
    e.blackhole_upsert(who, None, None)
    again = rule(e, who)
    assert again["hits"] == 0 and instant(again["added_at"]) > instant(first["added_at"])


def test_rules_list_oldest_first_and_silent_misses(dsn):
    e = Engine(dsn, "node")
    for n in (5, 3, 9):
        e.blackhole_upsert(ident(n), None, str(n))
        time.sleep(0.005)
    before = e.blackhole_list_json()
    assert [r["reason"] for r in json.loads(before)] == ["5", "3", "9"]
    assert [instant(r["added_at"]) for r in json.loads(before)] == sorted(
        instant(r["added_at"]) for r in json.loads(before))
    assert e.blackhole_remove(ident(77)) is None
    assert e.blackhole_record_hit(ident(77)) is None
    assert e.blackhole_list_json() == before


def test_prune_around_the_reference_instant(dsn):
    e = Engine(dsn, "node")
    t = "2029-03-04T05:06:07Z"
    e.blackhole_upsert(ident("early"), "2029-03-04T05:06:06Z", None)
    e.blackhole_upsert(ident("equal"), "2029-03-04T07:06:07+02:00", None)
    e.blackhole_upsert(ident("late"), "2029-03-04T05:06:08Z", None)
    e.blackhole_upsert(ident("never"), None, None)
    assert e.blackhole_prune_expired_iso(t) == 1
    left = {base64.b64decode(r["identity_hash"]) for r in rules(e)}
    assert left == {ident("equal"), ident("late"), ident("never")}
    assert e.blackhole_prune_expired_iso(t) == 0
    # the host picks the instant, past or future; the same instant at another offset
    assert e.blackhole_prune_expired_iso("2029-03-04 07:06:08.000001+02:00") == 2
    assert e.blackhole_prune_expired_iso("9999-12-31T23:59:59Z") == 0
    assert [base64.b64decode(r["identity_hash"]) for r in rules(e)] == [ident("never")]


def test_argument_refusals(dsn):
    e = Engine(dsn, "node")
    for bad in (b"", bytes(15), bytes(17)):
        for call in (lambda: e.blackhole_upsert(bad, None, None), lambda: e.blackhole_remove(bad),
                     lambda: e.blackhole_record_hit(bad)):
            assert token_of(call) == ("ValueError", "federation_invalid_argument")
    assert e.blackhole_list_json() == "[]"
    for bad in (bytearray(16), memoryview(bytes(16)), "00" * 16, None, 16):
        for call in (lambda: e.blackhole_upsert(bad, None, None), lambda: e.blackhole_remove(bad),
                     lambda: e.blackhole_record_hit(bad)):
            assert token_of(call)[0] == "TypeError", bad
    assert token_of(lambda: e.blackhole_upsert(ZERO, 5, None))[0] == "TypeError"
    assert "until_iso" in token_of(lambda: e.blackhole_upsert(ZERO, 5, None))[1]
    assert "reason" in token_of(lambda: e.blackhole_upsert(ZERO, None, b"x"))[1]
    assert token_of(lambda: e.blackhole_prune_expired_iso(None))[0] == "TypeError"
    assert token_of(lambda: e.blackhole_prune_expired_iso(b"2029-01-01T00:00:00Z"))[0] == "TypeError"
    assert token_of(lambda: e.blackhole_upsert(ZERO))[0] == "TypeError"
    parse_cases = [
        ("2029-01-01T00:00:00", "premature end of input"),
        ("2029-01-01", "premature end of input"),
        ("2029-13-01T00:00:00Z", "input is out of range"),
        ("2029-02-30T00:00:00Z", "input is out of range"),
        ("2029-01-01T00:00:00+24:00", "input is out of range"),
        ("2029-01-01T00:00:00Zx", "trailing input"),
        ("2029-01-01X00:00:00Z", "input contains invalid characters"),
    ]
    for text, reason in parse_cases:
        assert token_of(lambda: e.blackhole_upsert(ZERO, text, None)) == ("ValueError", "until_iso parse: " + reason)
        # the parse error is reported before the store sees a wrong length
        assert token_of(lambda: e.blackhole_upsert(b"x", text, None)) == ("ValueError", "until_iso parse: " + reason)
        assert token_of(lambda: e.blackhole_prune_expired_iso(text)) == ("ValueError", "now_iso parse: " + reason)
    assert e.blackhole_list_json() == "[]"
    # the separators and offsets the reader accepts
    for text in ("2029-01-01t00:00:00z", "2029-01-01 00:00:00Z", "2029-01-01T05:30:00+05:30"):
        e.blackhole_upsert(ZERO, text, None)
        assert rule(e, ZERO)["until"] == "2029-01-01T00:00:00Z", text
    # keywords
    e.blackhole_upsert(identity_hash=ident(2), until_iso=None, reason="kw")
    e.blackhole_record_hit(identity_hash=ident(2))
    assert rule(e, ident(2))["hits"] == 1
    assert e.blackhole_prune_expired_iso(now_iso="2029-01-01T00:00:01Z") == 1


def test_concurrent_hits_are_all_counted(dsn):
    e = Engine(dsn, "node")
    who = ident("busy")
    e.blackhole_upsert(who, None, "traffic")
    before = rule(e, who)

    def worker():
        for _ in range(100):
            e.blackhole_record_hit(who)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert rule(e, who) == dict(before, hits=800)


def test_a_stored_time_that_does_not_read_is_a_backend_failure(dsn):
    if not dsn.startswith("sqlite:///"):
        pytest.skip("SQLite keeps its instants as text")
    e = Engine(dsn, "node")
    e.blackhole_upsert(ZERO, None, None)
    with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
        db.execute("UPDATE blackhole_rules SET added_at = 'yesterday'")
    assert token_of(e.blackhole_list_json) == ("RuntimeError", "federation_backend")


@pytest.mark.skipif(not os.environ.get("DADUR_TEST_PG_URL"), reason="needs PostgreSQL")
def test_first_upserts_racing_on_postgresql(dsn):
    if dsn.startswith("sqlite:///"):
        pytest.skip("PostgreSQL only")
    e = Engine(dsn, "node")
    e.blackhole_list_json()  # the schema is in place
    who = ident("race")
    # psql holds a lock that lets both upserts read "no row" and then makes both inserts wait,
    # so the two first-time inserts meet on the key.
    holder = subprocess.Popen(
        ["psql", dsn, "-q", "-c",
         "BEGIN; LOCK TABLE zuzadezuz.blackhole_rules IN SHARE ROW EXCLUSIVE MODE; SELECT pg_sleep(1.5); COMMIT;"],
        stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    outcomes = {}

    def upsert(name):
        try:
            e.blackhole_upsert(who, None, name)
            outcomes[name] = "ok"
        except Exception as err:  # noqa: BLE001
            outcomes[name] = (type(err).__name__, str(err))

    threads = [threading.Thread(target=upsert, args=(n,)) for n in ("one", "two")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    holder.wait()
    assert sorted(outcomes.values(), key=str) == sorted(["ok", ("RuntimeError", "federation_backend")], key=str)
    [winner] = [n for n, v in outcomes.items() if v == "ok"]
    [loser] = [n for n in outcomes if n != winner]
    won = rule(e, who)
    assert won["reason"] == winner
    # a retry revises the winner's rule
    e.blackhole_upsert(who, None, loser)
    after = rule(e, who)
    assert after["reason"] == loser and after["added_at"] == won["added_at"]


# ---------------------------------------------------------------------------------------------
# Node goals

DECLARER = "goal-declarer"


def declare(e, key=DECLARER):
    e.add_peer_record_json(json.dumps({"key_id": key, "pubkey_ed25519_base64": "cHVi", "identity_type": "agent"}))


def goal(gid, text="keep the river clean", at="2026-05-01T10:00:00Z", scope=None, dimension="sustainability",
         by=DECLARER, **extra):
    g = {"goal_id": str(gid), "declared_by_key_id": by, "declared_at": at, "goal_text": text,
         "scope": scope or {"kind": "federation"},
         "meta_goal_alignment": {"dimension": dimension, "rationale": "because"}}
    g.update(extra)
    return g


def listed(e, **flt):
    return json.loads(e.kavrinode_list_goals_json(json.dumps(flt)))


def test_goal_put_get_and_repeat(dsn):
    e = Engine(dsn, "node")
    declare(e)
    gid = uuid.UUID("0f3c2a9e-5b7d-4c11-8e2f-a1b2c3d4e5f6")
    # members out of order and an unknown member: read by name, the unknown ignored
    sent = dict(reversed(list(goal(gid, at="2026-05-01T12:00:00.250+02:00").items())), extra_member=1)
    assert e.kavrinode_put_goal_json(json.dumps(sent)) is None
    text = e.kavrinode_get_goal_json(str(gid))
    assert text == json.dumps({
        "goal_id": str(gid), "declared_by_key_id": DECLARER, "declared_at": "2026-05-01T10:00:00.250Z",
        "goal_text": "keep the river clean", "scope": {"kind": "federation"},
        "meta_goal_alignment": {"dimension": "sustainability", "rationale": "because"}}, separators=(",", ":"))
    for form in (str(gid), gid.hex, "{" + str(gid) + "}", gid.urn, str(gid).upper(), gid.hex.upper(),
                 "{" + str(gid).upper() + "}", "urn:uuid:" + str(gid).upper()):
        assert e.kavrinode_get_goal_json(form) == text, form
    # the returned text put back is an identical repeat
    assert e.kavrinode_put_goal_json(text) is None
    assert e.kavrinode_put_goal_json(json.dumps(sent)) is None
    changed = dict(json.loads(text), goal_text="keep the river cleaner")
    assert token_of(lambda: e.kavrinode_put_goal_json(json.dumps(changed))) == ("ValueError", "federation_conflict")
    assert e.kavrinode_get_goal_json(str(uuid.uuid4())) is None
    for bad in ("", "not-a-uuid", str(gid)[:-1], str(gid) + "0", "urn:uuid:" + gid.hex):
        kind, msg = token_of(lambda: e.kavrinode_get_goal_json(bad))
        assert kind == "ValueError" and msg.startswith("goal_id is not a valid UUID: "), bad
    assert token_of(lambda: e.kavrinode_put_goal_json(json.dumps(goal(uuid.uuid4(), by="nobody")))) == (
        "ValueError", "federation_invalid_argument")
    assert token_of(lambda: e.kavrinode_get_goal_json(gid))[0] == "TypeError"  # a UUID object, not text


def test_goal_decode_refusals_and_forms(dsn):
    e = Engine(dsn, "node")
    declare(e)
    no_alignment = goal(uuid.uuid4())
    del no_alignment["meta_goal_alignment"]
    kind, msg = token_of(lambda: e.kavrinode_put_goal_json(json.dumps(no_alignment)))
    assert kind == "ValueError" and msg.startswith("Goal JSON decode: ") and "meta_goal_alignment" in msg
    for bad in ("{", "[]", json.dumps(goal(uuid.uuid4(), dimension="Justice")),
                json.dumps(goal(uuid.uuid4(), scope={"kind": "planet"})),
                json.dumps(goal("nope")), json.dumps(goal(uuid.uuid4(), at="2026-05-01T10:00:00")),
                '{"goal_id": "%s", "goal_id": "%s"}' % (uuid.uuid4(), uuid.uuid4())):
        kind, msg = token_of(lambda: e.kavrinode_put_goal_json(bad))
        assert kind == "ValueError" and msg.startswith("Goal JSON decode: "), bad
    assert listed(e, include_retired=True) == []
    # the array form: the fields in order, retired_at left off; the alignment as an array too
    gid = uuid.uuid4()
    e.kavrinode_put_goal_json(json.dumps([str(gid), DECLARER, "2026-05-02T00:00:00Z", "array form",
                                          {"kind": "cohort", "cohort_id": "c-1"},
                                          ["wonder", "why", {"artifact_type": "thread", "artifact_id": "t-9"}]]))
    got = json.loads(e.kavrinode_get_goal_json(str(gid)))
    assert got["scope"] == {"kind": "cohort", "cohort_id": "c-1"}
    assert got["meta_goal_alignment"] == {"dimension": "wonder", "rationale": "why",
                                          "deliberation_ref": {"artifact_type": "thread", "artifact_id": "t-9"}}
    assert list(got) == ["goal_id", "declared_by_key_id", "declared_at", "goal_text", "scope", "meta_goal_alignment"]
    # a retired_at in the JSON is stored as given
    rid = uuid.uuid4()
    e.kavrinode_put_goal_json(json.dumps(goal(rid, retired_at="2026-06-01T00:00:00Z")))
    assert json.loads(e.kavrinode_get_goal_json(str(rid)))["retired_at"] == "2026-06-01T00:00:00Z"


def test_goal_text_kept_as_given_and_its_canonical_form(dsn):
    e = Engine(dsn, "node")
    declare(e)
    cases = [("  keep\tthe\n\nriver  clean ", "keep the river clean"),
             ("a\u00a0b", "a\u00a0b"),
             ("a\x0bb", "a\x0bb"),
             ("plain", "plain")]
    ids = []
    for text, _ in cases:
        gid = uuid.uuid4()
        ids.append(gid)
        e.kavrinode_put_goal_json(json.dumps(goal(gid, text=text)))
        assert json.loads(e.kavrinode_get_goal_json(str(gid)))["goal_text"] == text
    rows = dict(sql_rows(dsn, "SELECT goal_id, goal_text_canonical FROM goals",
                         "SELECT goal_id, goal_text_canonical FROM zuzadezuz.goals"))
    by_id = {str(uuid.UUID(k)) if len(k) >= 32 else k: v for k, v in rows.items()}
    for gid, (_, canonical) in zip(ids, cases):
        assert by_id[str(gid)] == canonical
    # text that differs only in white space is other content under the same id
    twin = goal(ids[0], text="keep the river clean")
    assert token_of(lambda: e.kavrinode_put_goal_json(json.dumps(twin))) == ("ValueError", "federation_conflict")


def test_goal_listing_filters(dsn):
    e = Engine(dsn, "node")
    declare(e)
    declare(e, "other-declarer")
    a = uuid.UUID(int=2)
    b = uuid.UUID(int=1)
    c = uuid.uuid4()
    d = uuid.uuid4()
    e.kavrinode_put_goal_json(json.dumps(goal(a, at="2026-05-01T00:00:00Z", dimension="justice")))
    e.kavrinode_put_goal_json(json.dumps(goal(b, at="2026-05-01T00:00:00Z", scope={"kind": "cohort", "cohort_id": "c1"})))
    e.kavrinode_put_goal_json(json.dumps(goal(c, at="2026-04-01T00:00:00Z", by="other-declarer",
                                              scope={"kind": "single_declarer"})))
    e.kavrinode_put_goal_json(json.dumps(goal(d, at="2026-03-01T00:00:00Z")))
    e.kavrinode_retire_goal_json(str(d), "2026-05-05T00:00:00Z")

    def ids(**flt):
        return [g["goal_id"] for g in listed(e, **flt)]

    # declaration time, then goal_id
    assert ids() == [str(c), str(b), str(a)]
    assert ids(include_retired=True) == [str(d), str(c), str(b), str(a)]
    assert ids(include_retired=False, something_else=[1, 2]) == [str(c), str(b), str(a)]
    assert ids(m1_dimension="justice") == [str(a)]
    assert ids(declared_by_key_id="other-declarer") == [str(c)]
    assert ids(scope_kind="cohort") == [str(b)]
    assert ids(scope_kind="cohort", cohort_id="c1") == [str(b)]
    assert ids(cohort_id="c2") == []
    assert ids(scope_kind="planet") == []
    assert e.kavrinode_list_goals_json(json.dumps({"declared_by_key_id": "nobody"})) == "[]"
    # the array form, trailing values defaulted
    assert [g["goal_id"] for g in json.loads(e.kavrinode_list_goals_json('[null, "justice"]'))] == [str(a)]
    assert len(json.loads(e.kavrinode_list_goals_json('[null, null, null, null, true]'))) == 4
    for bad in ('{"include_retired": null}', "{", '{"m1_dimension": 3}', '{"include_retired": false, '
                                                                       '"include_retired": true}'):
        kind, msg = token_of(lambda: e.kavrinode_list_goals_json(bad))
        assert kind == "ValueError" and msg.startswith("GoalsFilter JSON decode: "), bad
    for bad in ("JUSTICE", "Justice", " justice", "m1"):
        assert token_of(lambda: e.kavrinode_list_goals_json(json.dumps({"m1_dimension": bad}))) == (
            "ValueError", "unknown m1_dimension: " + bad)


def test_goal_retirement(dsn):
    e = Engine(dsn, "node")
    declare(e)
    gid = uuid.uuid4()
    e.kavrinode_put_goal_json(json.dumps(goal(gid)))
    live = json.loads(e.kavrinode_get_goal_json(str(gid)))
    assert "retired_at" not in live and "deliberation_ref" not in live["meta_goal_alignment"]
    for bad in ("2026-07-01T00:00:00", "2026-07-01", "yesterday", "2026-07-01T00:00:00Z "):
        kind, msg = token_of(lambda: e.kavrinode_retire_goal_json(str(gid), bad))
        assert kind == "ValueError" and msg.startswith("retired_at is not valid RFC3339: "), bad
    kind, msg = token_of(lambda: e.kavrinode_retire_goal_json("x", "2026-07-01T00:00:00Z"))
    assert msg.startswith("goal_id is not a valid UUID: ")
    assert e.kavrinode_retire_goal_json(gid.urn, "2026-07-01T02:00:00+02:00") is None
    assert json.loads(e.kavrinode_get_goal_json(str(gid)))["retired_at"] == "2026-07-01T00:00:00Z"
    assert e.kavrinode_retire_goal_json(str(gid), "2026-08-01T00:00:00Z") is None
    assert json.loads(e.kavrinode_get_goal_json(str(gid)))["retired_at"] == "2026-07-01T00:00:00Z"
    assert listed(e) == []
    assert token_of(lambda: e.kavrinode_retire_goal_json(str(uuid.uuid4()), "2026-07-01T00:00:00Z")) == (
        "ValueError", "federation_invalid_argument")


# ---------------------------------------------------------------------------------------------
# Guards and signatures

NAMES = {
    "blackhole_list_json": "($self)",
    "blackhole_upsert": "($self, identity_hash, until_iso, reason)",
    "blackhole_remove": "($self, identity_hash)",
    "blackhole_record_hit": "($self, identity_hash)",
    "blackhole_prune_expired_iso": "($self, now_iso)",
    "kavrinode_put_goal_json": "($self, goal_json)",
    "kavrinode_get_goal_json": "($self, goal_id)",
    "kavrinode_list_goals_json": "($self, goals_filter_json)",
    "kavrinode_retire_goal_json": "($self, goal_id, retired_at_rfc3339)",
}


def test_text_signatures_and_help():
    for name, sig in NAMES.items():
        method = Engine.__dict__[name]
        assert method.__text_signature__ == sig, name
        assert list(inspect.signature(method).parameters) == [p.strip() for p in sig[1:-1].split(",")[1:]], name
        assert method.__doc__ and not inspect.iscoroutinefunction(method), name
    assert "identical repeat" in Engine.kavrinode_put_goal_json.__doc__
    assert "include_retired" in Engine.kavrinode_list_goals_json.__doc__


def test_closed_engine_reports_before_decoding(dsn):
    e = Engine(dsn, "node")
    e.close()
    calls = [e.blackhole_list_json, lambda: e.blackhole_upsert(b"x", "not a date", None),
             lambda: e.blackhole_remove(b""), lambda: e.blackhole_record_hit(b"x"),
             lambda: e.blackhole_prune_expired_iso("bad"), lambda: e.kavrinode_put_goal_json("{"),
             lambda: e.kavrinode_get_goal_json("x"), lambda: e.kavrinode_list_goals_json("{"),
             lambda: e.kavrinode_retire_goal_json("x", "y")]
    for call in calls:
        with pytest.raises(dadur_persist.EngineClosed):
            call()
    # only an argument of the wrong type is refused before that check
    with pytest.raises(TypeError):
        e.blackhole_record_hit(bytearray(16))
    with pytest.raises(TypeError):
        e.kavrinode_get_goal_json(None)


def test_used_across_fork(tmp_path, monkeypatch):
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    e = Engine("sqlite:///" + str(tmp_path / "f.db"), "node")
    assert outcomes_after_fork([e.blackhole_list_json, lambda: e.blackhole_record_hit(ZERO),
                                lambda: e.kavrinode_list_goals_json("{}"),
                                lambda: e.kavrinode_get_goal_json("x")]) == ["refused"] * 4
    assert e.blackhole_list_json() == "[]"
    e.close()
    dadur_persist.reset_engine()


@pytest.mark.skipif(not os.environ.get("DADUR_TEST_PG_URL"), reason="needs PostgreSQL")
def test_other_threads_run_while_a_hit_waits_on_a_row_lock(dsn):
    if dsn.startswith("sqlite:///"):
        pytest.skip("PostgreSQL only")
    e = Engine(dsn, "node")
    e.blackhole_upsert(ZERO, None, None)
    holder = subprocess.Popen(
        ["psql", dsn, "-q", "-c",
         "BEGIN; UPDATE zuzadezuz.blackhole_rules SET hits = hits; SELECT pg_sleep(2); COMMIT;"],
        stdout=subprocess.DEVNULL)
    time.sleep(0.7)
    done = threading.Event()
    ticks = []

    def worker():
        e.blackhole_record_hit(ZERO)
        done.set()

    t = threading.Thread(target=worker)
    start = time.monotonic()
    t.start()
    while not done.is_set() and time.monotonic() - start < 10:
        ticks.append(time.monotonic())
        time.sleep(0.01)
    t.join()
    holder.wait()
    assert time.monotonic() - start > 0.8
    assert len(ticks) > 20
    assert rule(e, ZERO)["hits"] == 1
