"""The Engine's outbound-queue methods driven as a dispatcher drives them, on a SQLite file and,
with DADUR_TEST_PG_URL, a fresh PostgreSQL database: enqueue, claim, delivery with and without
acknowledgement, failure with retry and abandonment, the three sweeps, cancel and replay. Row
times are read back with `datetime.fromisoformat`."""
import datetime
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

import dadur_persist
from dadur_persist import Engine

from test_engine_derived import child_env
from test_engine_methods import hybrid_engine, seeds, signed_key_record  # noqa: F401  (fixtures)

KEYS = {"node": "41" * 32, "peer1": "42" * 32, "peer2": "43" * 32}
COLUMNS = ["queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version",
           "envelope_bytes", "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after",
           "last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason",
           "attempt_count", "max_attempts", "ttl_seconds", "last_error_class", "last_error_detail",
           "last_transport", "requires_ack", "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at",
           "claimed_until", "claimed_by"]
TIMES = {"enqueued_at", "next_attempt_after", "last_attempt_at", "transport_delivered_at", "delivered_at",
         "abandoned_at", "ack_received_at", "claimed_until"}
PAST = "2026-01-01T00:00:00Z"


def instant(text):
    assert text.endswith("+00:00") and "Z" not in text, text
    frac = text[19:-6]
    assert frac == "" or (frac[0] == "." and len(frac) - 1 in (3, 6, 9) and frac.strip(".0")), text
    return datetime.datetime.fromisoformat(text)


def check_row(row, **expected):
    assert list(row) == COLUMNS
    for key in TIMES:
        if row[key] is not None:
            instant(row[key])
    assert isinstance(row["requires_ack"], bool)
    assert isinstance(row["body_sha256"], bytes) and len(row["body_sha256"]) == 32
    for key, value in expected.items():
        assert row[key] == value, (key, row[key], value)
    return row


class Queue:
    def __init__(self, engine):
        self.e = engine
        self.ids = {}
        for name in KEYS:
            rec, _ = signed_key_record(name, "agent", KEYS)
            engine.register_federation_key(json.dumps(rec))
            self.ids[name] = rec["record"]["key_id"]

    def enqueue(self, body=b"body", to="peer1", ack=False, attempts=3, ttl=3600, at=PAST, ack_timeout=None,
                message_type="gossip"):
        if ack and ack_timeout is None:
            ack_timeout = 30
        return self.e.enqueue_outbound(self.ids["node"], self.ids[to], message_type, "1", b"env:" + body,
                                       hashlib.sha256(body).digest(), len(body), ack, attempts, ttl, at,
                                       ack_timeout)

    def claim(self, n=32, duration=60):
        return self.e.claim_pending_outbound(n, duration, "worker-1")


@pytest.fixture
def q(dsn, seeds):
    return Queue(hybrid_engine(dsn, seeds))


def test_life_cycle_without_and_with_acknowledgement(q, dsn):
    e = q.e
    plain = q.enqueue(b"plain")
    acked = q.enqueue(b"acked", ack=True, at="2026-01-01T02:00:00+02:00")
    if dsn.startswith("sqlite"):
        head, _, tail = plain.partition("-")
        assert int(head, 16) > 0 and int(tail, 16) == os.getpid() and plain == plain.lower()
    else:
        assert len(plain) == 36 and plain.count("-") == 4
    before = datetime.datetime.now(datetime.timezone.utc)
    row = check_row(e.outbound_status(plain), status="pending", attempt_count=0, requires_ack=False,
                    ack_timeout_seconds=None, envelope_bytes=b"env:plain", body_size_bytes=5,
                    body_sha256=hashlib.sha256(b"plain").digest(), max_attempts=3, ttl_seconds=3600,
                    next_attempt_after="2026-01-01T00:00:00+00:00")
    for key in COLUMNS[11:16] + COLUMNS[19:22] + COLUMNS[24:]:
        assert row[key] is None, key
    assert e.outbound_status(acked)["next_attempt_after"] == "2026-01-01T00:00:00+00:00"
    assert e.outbound_status("no-such-row") is None

    claimed = q.claim()
    assert {r["queue_id"] for r in claimed} == {plain, acked}
    for r in claimed:
        check_row(r, status="sending", attempt_count=1, claimed_by="worker-1")
        start = instant(r["last_attempt_at"])
        assert start >= before - datetime.timedelta(seconds=1)
        assert instant(r["claimed_until"]) - start == datetime.timedelta(seconds=60)
    assert q.claim() == []

    assert e.mark_transport_delivered(plain, "dadezaver") is None
    done = check_row(e.outbound_status(plain), status="delivered", last_transport="dadezaver", claimed_until=None,
                     claimed_by=None)
    assert done["delivered_at"] == done["transport_delivered_at"]
    e.mark_transport_delivered(acked, "http")
    waiting = check_row(e.outbound_status(acked), status="awaiting_ack", delivered_at=None)
    assert waiting["transport_delivered_at"] is not None

    match = check_row(e.match_ack_to_outbound(hashlib.sha256(b"acked").digest()), queue_id=acked)
    assert e.match_ack_to_outbound(hashlib.sha256(b"plain").digest()) is None
    e.mark_ack_received(match["queue_id"], b"")
    got = check_row(e.outbound_status(acked), status="delivered", ack_envelope_bytes=b"",
                    transport_delivered_at=waiting["transport_delivered_at"])
    assert got["ack_received_at"] == got["delivered_at"]


def test_failures_retry_then_abandon_and_replay(q):
    e = q.e
    qid = q.enqueue(b"flaky", attempts=3)
    outcomes = []
    for i in range(3):
        [row] = q.claim()
        assert row["attempt_count"] == i + 1
        outcomes.append(e.mark_transport_failed(qid, "io", f"fail {i}", "t" + str(i), "2026-01-01 00:00:0%dZ" % i))
    assert outcomes == [{"outcome": "retrying", "attempt": 1}, {"outcome": "retrying", "attempt": 2},
                        {"outcome": "abandoned", "attempt": None}]
    assert list(outcomes[0]) == ["outcome", "attempt"]
    check_row(e.outbound_status(qid), status="abandoned", abandoned_reason="max_attempts", last_error_class="io",
              last_error_detail="fail 2", last_transport="t2", next_attempt_after="2026-01-01T00:00:01+00:00",
              claimed_by=None)
    e.replay_abandoned(qid)
    replayed = check_row(e.outbound_status(qid), status="pending", attempt_count=0, abandoned_at=None,
                         abandoned_reason=None, last_error_class=None, last_error_detail=None, last_transport="t2")
    assert abs(instant(replayed["next_attempt_after"]) - datetime.datetime.now(datetime.timezone.utc)) < \
        datetime.timedelta(seconds=30)
    with pytest.raises(ValueError) as err:
        e.replay_abandoned(qid)
    assert err.value.args == ("outbound_invalid_transition",)
    # The relaxed forms of the retry time; a text without an offset leaves the row as it was.
    q.claim()
    for text in ("2030-01-01T00:00:00 UTC", "2030-01-01t00:00:00+02:00"):
        assert e.mark_transport_failed(qid, "io", "x", "t", text)["outcome"] == "retrying"
        e.cancel_outbound(qid)
        e.replay_abandoned(qid)
        q.claim()
    with pytest.raises(ValueError) as err:
        e.mark_transport_failed(qid, "io", "x", "t", "2030-01-01T00:00:00")
    assert err.value.args[0].startswith("next_attempt_after_rfc3339 parse: ")
    assert e.outbound_status(qid)["status"] == "sending"
    # Cancel a claimed row: the holder's report is refused afterwards.
    e.cancel_outbound(qid)
    check_row(e.outbound_status(qid), status="abandoned", abandoned_reason="operator_cancel", claimed_until=None)
    with pytest.raises(ValueError) as err:
        e.mark_transport_delivered(qid, "t")
    assert err.value.args == ("outbound_invalid_transition",)


def test_sweeps(q):
    e = q.e
    assert (e.sweep_ack_timeouts(), e.sweep_ttl_expired(), e.sweep_expired_claims()) == (0, 0, 0)
    short = q.enqueue(b"short-ttl", ttl=1, at="2099-01-01T00:00:00Z")
    ack_retry = q.enqueue(b"ack-retry", ack=True, ack_timeout=1, attempts=5)
    ack_last = q.enqueue(b"ack-last", ack=True, ack_timeout=1, attempts=1)
    claim_gone = q.enqueue(b"claim", attempts=5)
    claimed = {r["queue_id"]: r for r in q.claim()}
    assert set(claimed) == {ack_retry, ack_last, claim_gone}
    e.mark_transport_delivered(ack_retry, "t")
    e.mark_transport_delivered(ack_last, "t")
    # A claim that has already run out.
    e.cancel_outbound(claim_gone)
    e.replay_abandoned(claim_gone)
    assert [r["queue_id"] for r in e.claim_pending_outbound(5, -5, "late")] == [claim_gone]
    time.sleep(2.1)
    assert e.sweep_expired_claims() == 1
    check_row(e.outbound_status(claim_gone), status="pending", attempt_count=1, claimed_until=None, claimed_by=None)
    assert e.sweep_ack_timeouts() == 2
    retry = check_row(e.outbound_status(ack_retry), status="pending", last_error_class="ack_timeout")
    assert instant(retry["next_attempt_after"]) > datetime.datetime.now(datetime.timezone.utc) + \
        datetime.timedelta(seconds=50)
    check_row(e.outbound_status(ack_last), status="abandoned", abandoned_reason="max_attempts")
    assert e.sweep_ttl_expired() == 1
    check_row(e.outbound_status(short), status="abandoned", abandoned_reason="ttl_expired")
    assert (e.sweep_ack_timeouts(), e.sweep_ttl_expired(), e.sweep_expired_claims()) == (0, 0, 0)


def test_status_and_method_table(q):
    """Which report each status accepts: None for success, else the exception token."""
    e = q.e
    digest_of = {}

    def row_in(status):
        body = status.encode() + os.urandom(4)
        qid = q.enqueue(body, ack=True, at="2099-01-01T00:00:00Z" if status == "pending" else PAST)
        digest_of[qid] = hashlib.sha256(body).digest()
        if status == "pending":
            return qid
        for r in q.claim(1000):
            if r["queue_id"] != qid:
                e.cancel_outbound(r["queue_id"])
        if status == "sending":
            return qid
        e.mark_transport_delivered(qid, "t")
        if status == "awaiting_ack":
            return qid
        if status == "delivered":
            e.mark_ack_received(qid, b"ack")
        else:
            e.cancel_outbound(qid)
        return qid

    methods = {
        "delivered": lambda qid: e.mark_transport_delivered(qid, "t"),
        "failed": lambda qid: e.mark_transport_failed(qid, "c", "d", "t", PAST) and None,
        "replay_resolved": lambda qid: e.mark_replay_resolved(qid),
        "ack": lambda qid: e.mark_ack_received(qid, b"a"),
        "cancel": lambda qid: e.cancel_outbound(qid),
        "replay": lambda qid: e.replay_abandoned(qid),
    }
    bad = "outbound_invalid_transition"
    table = {
        "pending": {"delivered": bad, "failed": bad, "replay_resolved": "delivered", "ack": bad,
                    "cancel": "abandoned", "replay": bad},
        "sending": {"delivered": "awaiting_ack", "failed": "pending", "replay_resolved": "delivered", "ack": bad,
                    "cancel": "abandoned", "replay": bad},
        "awaiting_ack": {"delivered": bad, "failed": bad, "replay_resolved": "delivered", "ack": "delivered",
                         "cancel": "abandoned", "replay": bad},
        "delivered": {"delivered": bad, "failed": bad, "replay_resolved": "delivered", "ack": bad,
                      "cancel": "delivered", "replay": bad},
        "abandoned": {"delivered": bad, "failed": bad, "replay_resolved": "abandoned", "ack": bad,
                      "cancel": "abandoned", "replay": "pending"},
    }
    for status, row in table.items():
        for method, outcome in row.items():
            qid = row_in(status)
            assert e.outbound_status(qid)["status"] == status
            try:
                methods[method](qid)
                got = e.outbound_status(qid)["status"]
            except ValueError as err:
                got = err.args[0]
                assert e.outbound_status(qid)["status"] == status
            assert got == outcome, (status, method)
    # An id that names no row (and, on PostgreSQL, no UUID) acts like a row in no state.
    for qid in ("nothing", "00000000-0000-4000-8000-000000000000"):
        assert e.outbound_status(qid) is None
        e.cancel_outbound(qid)
        e.mark_replay_resolved(qid)
        for method in ("delivered", "failed", "ack", "replay"):
            with pytest.raises(ValueError) as err:
                methods[method](qid)
            assert err.value.args == (bad,), (qid, method)


def test_one_body_to_two_destinations(q):
    e = q.e
    first = q.enqueue(b"fanout", to="peer1", ack=True)
    second = q.enqueue(b"fanout", to="peer2", ack=True)
    for r in q.claim():
        e.mark_transport_delivered(r["queue_id"], "t")
    digest = hashlib.sha256(b"fanout").digest()
    # The second peer's acknowledgement, named by its destination, closes that peer's row only.
    row = e.match_ack_to_outbound(digest, destination_key_id=q.ids["peer2"])
    assert row["queue_id"] == second
    e.mark_ack_received(row["queue_id"], b"ack-2")
    assert e.match_ack_to_outbound(digest, q.ids["peer2"]) is None
    assert e.outbound_status(first)["status"] == "awaiting_ack"
    row = e.match_ack_to_outbound(in_reply_to_sha256=digest, destination_key_id=q.ids["peer1"])
    assert row["queue_id"] == first
    # Without the destination: any awaiting row of that body (here the one left).
    assert e.match_ack_to_outbound(digest)["queue_id"] == first
    e.mark_ack_received(first, b"ack-1")
    assert e.match_ack_to_outbound(digest) is None
    assert [e.outbound_status(i)["ack_envelope_bytes"] for i in (first, second)] == [b"ack-1", b"ack-2"]
    assert Engine.match_ack_to_outbound.__text_signature__ == "($self, in_reply_to_sha256, destination_key_id=None)"


def test_listing_and_arguments(q, dsn):
    e = q.e
    ids = [q.enqueue(b"l%d" % i, to="peer1" if i % 2 else "peer2", message_type="m%d" % (i % 3)) for i in range(5)]
    time.sleep(0.01)
    listed = e.list_outbound()
    assert [r["queue_id"] for r in listed] == ids
    assert [r["queue_id"] for r in e.list_outbound(2)] == ids[:2]
    assert e.list_outbound(limit=0) == []
    assert [r["queue_id"] for r in e.list_outbound(destination_key_id=q.ids["peer1"])] == ids[1::2]
    assert [r["queue_id"] for r in e.list_outbound(message_type="m0", sender_key_id=q.ids["node"])] == [ids[0], ids[3]]
    assert e.list_outbound(destination_key_id="") == []
    e.cancel_outbound(ids[1])
    assert [r["queue_id"] for r in e.list_outbound(status="abandoned", destination_key_id=q.ids["peer1"])] == [ids[1]]
    third = listed[2]["enqueued_at"]
    shifted = (instant(third) + datetime.timedelta(hours=2)).replace(
        tzinfo=datetime.timezone(datetime.timedelta(hours=2))).isoformat()
    for bound in (third, shifted):
        assert [r["queue_id"] for r in e.list_outbound(enqueued_after_rfc3339=bound)] == ids[2:]
    for kwargs, message in (({"status": "Pending"}, "unknown status: Pending"), ({"status": ""}, "unknown status: "),
                            ({"status": "x", "enqueued_after_rfc3339": "y"}, "unknown status: x")):
        with pytest.raises(ValueError) as err:
            e.list_outbound(**kwargs)
        assert err.value.args == (message,)
    with pytest.raises(ValueError) as err:
        e.list_outbound(enqueued_after_rfc3339="yesterday")
    assert err.value.args[0].startswith("enqueued_after_rfc3339 parse: ")

    node, peer = q.ids["node"], q.ids["peer1"]

    def enqueue(**kw):
        args = dict(sender_key_id=node, destination_key_id=peer, message_type="m", edge_schema_version="1",
                    envelope_bytes=b"e", body_sha256=b"\0" * 32, body_size_bytes=1, requires_ack=False,
                    max_attempts=1, ttl_seconds=60, initial_next_attempt_after_rfc3339=PAST)
        args.update(kw)
        return e.enqueue_outbound(**args)

    with pytest.raises(ValueError) as err:
        enqueue(body_sha256=b"\0" * 31, initial_next_attempt_after_rfc3339="bad")
    assert err.value.args == ("body_sha256 must be 32 bytes, got 31",)
    for text, reason in (("2026-01-01T00:00:00Z x", "trailing input"), ("2026-01-01", "premature end of input")):
        with pytest.raises(ValueError) as err:
            enqueue(initial_next_attempt_after_rfc3339=text)
        assert err.value.args == ("initial_next_attempt_after_rfc3339 parse: " + reason,)
    spaced = enqueue(initial_next_attempt_after_rfc3339="2026-01-01 00:00:00.000000001+00:00  ")
    assert e.outbound_status(spaced)["next_attempt_after"] in (
        "2026-01-01T00:00:00.000000001+00:00", "2026-01-01T00:00:00+00:00")
    enqueue(body_size_bytes=8388608)
    enqueue(requires_ack=False, ack_timeout_seconds=None)
    refused = ("outbound_invalid_argument", ValueError) if dsn.startswith("sqlite") else \
        ("outbound_backend", RuntimeError)
    for kw in ({"max_attempts": 0}, {"ttl_seconds": 0}, {"body_size_bytes": 8388609}, {"body_size_bytes": 0},
               {"requires_ack": True}, {"requires_ack": True, "ack_timeout_seconds": 0}):
        with pytest.raises(refused[1]) as err:
            enqueue(**kw)
        assert err.value.args == (refused[0],), kw
    with pytest.raises(RuntimeError) as err:
        enqueue(destination_key_id="nobody")
    assert err.value.args == ("outbound_backend",)
    for kw, exc in (({"envelope_bytes": bytearray(b"e")}, TypeError), ({"requires_ack": 1}, TypeError),
                    ({"max_attempts": 2 ** 31}, OverflowError), ({"message_type": None}, TypeError)):
        with pytest.raises(exc):
            enqueue(**kw)
    with pytest.raises(ValueError) as err:
        e.match_ack_to_outbound(b"")
    assert err.value.args == ("in_reply_to_sha256 must be 32 bytes, got 0",)
    with pytest.raises(dadur_persist.RariRodivAdude):
        e.claim_pending_outbound(1, 2 ** 63 - 1, "w")
    assert e.claim_pending_outbound(0, 60, "w") == []
    if dsn.startswith("sqlite"):
        assert len(e.claim_pending_outbound(-1, 60, "w")) >= 4
        assert len(e.list_outbound(-1)) == len(e.list_outbound(1000))
    else:
        for call in (lambda: e.claim_pending_outbound(-1, 60, "w"), lambda: e.list_outbound(-1)):
            with pytest.raises(RuntimeError) as err:
                call()
            assert err.value.args == ("outbound_backend",)
    e.close()
    with pytest.raises(dadur_persist.EngineClosed):
        e.match_ack_to_outbound(b"short")
    with pytest.raises(dadur_persist.EngineClosed):
        e.list_outbound(status="Bad")


CLAIMER = r"""
import json, sys
from test_engine_methods import hybrid_engine
e = hybrid_engine(sys.argv[1], (sys.argv[2], sys.argv[3]))
got = []
while True:
    rows = e.claim_pending_outbound(7, 600, sys.argv[4])
    if not rows:
        break
    got += [r["queue_id"] for r in rows]
print(json.dumps(got))
"""


def test_two_processes_claim_each_row_once(dsn, seeds):
    if dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL only")
    q = Queue(hybrid_engine(dsn, seeds))
    ids = {q.enqueue(b"row%d" % i) for i in range(200)}
    dadur_persist.reset_engine()
    procs = [subprocess.Popen([sys.executable, "-c", CLAIMER, dsn, seeds[0], seeds[1], "w%d" % i],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                              cwd=os.path.dirname(os.path.abspath(__file__))) for i in range(2)]
    claimed = []
    for p in procs:
        out, errout = p.communicate(timeout=300)
        assert p.returncode == 0, errout
        claimed.append(json.loads(out))
    together = claimed[0] + claimed[1]
    assert sorted(together) == sorted(ids)
