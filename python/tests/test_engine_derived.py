"""The Engine's derived-record methods: signed detection events, edge detection events and signed
calibration bundles, on a SQLite file and, with DADUR_TEST_PG_URL, a fresh PostgreSQL database.

Detection payloads are built here in their canonical form (sorted keys, no spaces, ASCII) and
signed by pyca/cryptography under the image's default `python3` from fixed seeds; the signer's
key is registered through `Engine.register_federation_key`. Stored rows are read back with
`sqlite3` and `psql`."""
import base64
import datetime
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import uuid

import pytest

from dadur_persist import Engine
import dadur_persist

from test_engine_methods import (  # noqa: F401  (fixtures)
    hybrid_engine, jcs, pyca_keys, seeds, signed_key_record)

SIGNER_SEEDS = {"scorer": "31" * 32, "half": "32" * 32, "other": "33" * 32, "stew": "34" * 32}


def canonical(payload):
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def ts_text(dt):
    return dt.astimezone(datetime.timezone.utc).isoformat()


class Signer:
    """Registers the scorer key (and a key without its ML-DSA-65 half) on the engine."""

    def __init__(self, engine):
        self.e = engine
        rec, _ = signed_key_record("scorer", "agent", SIGNER_SEEDS)
        engine.register_federation_key(json.dumps(rec))
        self.key_id = rec["record"]["key_id"]
        half, _ = signed_key_record("half", "agent", SIGNER_SEEDS, with_pqc=False)
        half["record"]["pubkey_ml_dsa_65_base64"] = None
        engine.put_public_key(json.dumps(half))
        self.half_id = half["record"]["key_id"]

    def sign_many(self, messages, by="scorer"):
        sigs = pyca_keys(SIGNER_SEEDS, [{"by": by, "message": m} for m in messages])["_sigs"]
        return [(base64.b64decode(s["ed"]), base64.b64decode(s["pq"])) for s in sigs]


def detection(key_id, detection_id=None, trace_id="trace-1", detector="manifold", severity="warning",
              ts="2026-05-04T12:00:00+00:00", body=b"body"):
    """The event (signatures left empty) and its signed payload."""
    detection_id = detection_id or str(uuid.uuid4())
    digest = hashlib.sha256(body).digest()
    cell = {"agent_role": "r", "agent_template": "t", "deployment_domain": "d", "deployment_region": "eu",
            "deployment_trust_mode": "m", "deployment_type": "x"}
    payload = {
        "body_sha256_hex": digest.hex(), "cohort_cell": cell, "conformity_payload": {"score": 0.5},
        "conformity_variant": "numeric", "detection_id": detection_id, "detector": detector, "evidence_refs": [],
        "duzi_core_version": "1.2.3", "ratchet_calibration_version": 5, "severity": severity,
        "signing_key_id": key_id, "trace_id": trace_id, "ts": ts,
    }
    event = {
        "detection_id": detection_id, "trace_id": trace_id, "body_sha256": list(digest), "detector": detector,
        "severity": severity, "cohort_cell": cell, "conformity_variant": "numeric",
        "conformity_payload": {"score": 0.5}, "duzi_core_version": "1.2.3", "ratchet_calibration_version": 5,
        "canonical_bytes": list(canonical(payload)), "ed25519_sig": [], "ml_dsa_65_sig": [],
        "signing_key_id": key_id, "ts": ts,
    }
    return event


def signed(signer, events, by="scorer"):
    sigs = signer.sign_many([bytes(ev["canonical_bytes"]) for ev in events], by)
    for ev, (ed, pq) in zip(events, sigs):
        ev["ed25519_sig"] = list(ed)
        ev["ml_dsa_65_sig"] = list(pq)
    return events


def bundle(key_id, version, current, calibrated_at="2026-05-01T00:00:00Z"):
    body = {"ratchet_calibration_version": version, "projection_version": "p1", "calibrated_at": calibrated_at,
            "calibration_corpus_sha256": "ab" * 32, "calibration_corpus_n": 1000, "sample_size_gate": 30,
            "manifold_threshold_global": 0.25, "projection_metadata": {"dims": 8},
            "cohort_centroids": {"c": [1, 2]}}
    return dict(body, is_current=current, canonical_bytes=list(canonical(body)), ed25519_sig=[], ml_dsa_65_sig=[],
                signing_key_id=key_id, inserted_at="2026-05-01T00:00:01Z")


def sql(dsn, query):
    """Rows of a query run with sqlite3 or psql (values as text)."""
    if dsn.startswith("sqlite"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            return [tuple(None if v is None else str(v) for v in row) for row in db.execute(query)]
    out = subprocess.run(["psql", dsn, "-qAtX", "-F", "\t", "-c", query], check=True, capture_output=True,
                         text=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines() if line]


def table(dsn, name):
    return name if dsn.startswith("sqlite") else {
        "zuzadezuz_derived_detection_events": "zuzadezuz_derived.detection_events",
        "zuzadezuz_derived_calibration_bundles": "zuzadezuz_derived.calibration_bundles",
        "edge_detection_events": "zuzadezuz.edge_detection_events",
        "federation_keys": "zuzadezuz.federation_keys",
        "federation_revocations": "zuzadezuz.federation_revocations"}[name]


def count(dsn, name):
    return int(sql(dsn, f"SELECT COUNT(*) FROM {table(dsn, name)}")[0][0])


def raises(exc, token, fn, *args):
    with pytest.raises(exc) as err:
        fn(*args)
    assert err.value.args == (token,), err.value.args


# ---------------------------------------------------------------------------------------------
# Detection events


def test_detection_event_puts(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    # The conflicting event states the first one's id in its own signed bytes.
    same_id = str(uuid.uuid4())
    first, conflicting, same_bytes = signed(s, [detection(s.key_id, detection_id=same_id),
                                                detection(s.key_id, detection_id=same_id, severity="critical"),
                                                detection(s.key_id)])
    e.put_detection_event(json.dumps(first))
    e.put_detection_event(json.dumps(first))
    # Upper case and without hyphens: the same id.
    again = dict(first, detection_id=first["detection_id"].upper().replace("-", ""))
    assert e.put_detection_event(json.dumps(again)) is None
    assert count(dsn, "zuzadezuz_derived_detection_events") == 1
    raises(ValueError, "derived_conflict", e.put_detection_event, json.dumps(conflicting))

    # The same bytes with another detector: the fields differ from the signed ones, nothing changes.
    raises(ValueError, "detection_fields_mismatch", e.put_detection_event, json.dumps(dict(first, detector="other")))
    [row] = json.loads(e.get_detection_events(None))
    assert row["detector"] == "manifold" and row["severity"] == "warning"
    assert row == dict(first, detection_id=first["detection_id"], ts="2026-05-04T12:00:00Z")

    # The bound forms, read back without the engine.
    t = table(dsn, "zuzadezuz_derived_detection_events")
    [stored] = sql(dsn, f"SELECT detection_id, severity, ts, erased_at, length(canonical_bytes) FROM {t}"
                   if dsn.startswith("sqlite") else
                   f"SELECT detection_id, severity, ts AT TIME ZONE 'UTC', erased_at, octet_length(canonical_bytes) "
                   f"FROM {t}")
    assert stored[0] == first["detection_id"] and stored[1] == "warning" and stored[3] in (None, "")
    assert stored[2] in ("2026-05-04T12:00:00+00:00", "2026-05-04 12:00:00")
    assert int(stored[4]) == len(first["canonical_bytes"])

    # A body digest of 31 bytes under valid signatures: not the digest the signed bytes state.
    short = detection(s.key_id)
    short["body_sha256"] = short["body_sha256"][:31]
    signed(s, [short])
    raises(ValueError, "detection_fields_mismatch", e.put_detection_event, json.dumps(short))
    assert count(dsn, "zuzadezuz_derived_detection_events") == 1
    del same_bytes


def test_signature_refusals_store_nothing(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    t = table(dsn, "federation_keys")
    # Two more keys, one to expire and one to revoke with the database's own tools.
    rec_exp, _ = signed_key_record("other", "agent", SIGNER_SEEDS)
    e.register_federation_key(json.dumps(rec_exp))
    expired_id = rec_exp["record"]["key_id"]

    good = signed(s, [detection(s.key_id)])[0]
    unknown = dict(good, signing_key_id="nobody")
    half = signed(s, [detection(s.half_id)], by="half")[0]
    short_sig = dict(good, ed25519_sig=good["ed25519_sig"][:63])
    forged = dict(good, ed25519_sig=[b ^ 1 for b in good["ed25519_sig"]])
    expired = signed(s, [detection(expired_id)], by="other")[0]
    cases = [
        (unknown, "verify_unknown_key"),
        (half, "verify_hybrid_pqc_fields_mismatch"),
        (short_sig, "verify_hybrid_invalid_length"),
        (forged, "verify_hybrid_crypto"),
    ]
    for event, token in cases:
        raises(ValueError, token, e.put_detection_event, json.dumps(event))

    # The expired key wrote before its validity was cut; after, it is refused as unknown.
    e.put_detection_event(json.dumps(expired))
    past = "2026-01-02T00:00:00+00:00" if dsn.startswith("sqlite") else "2026-01-02T00:00:00Z"
    sql(dsn, f"UPDATE {t} SET valid_until = '{past}' WHERE key_id = '{expired_id}'")
    later = signed(s, [detection(expired_id)], by="other")[0]
    raises(ValueError, "verify_unknown_key", e.put_detection_event, json.dumps(later))

    # A revocation written for the future, then moved into the past: the scorer's key is unknown.
    stew, _ = signed_key_record("stew", "steward", SIGNER_SEEDS)
    e.register_federation_key(json.dumps(stew))
    stew_id = stew["record"]["key_id"]
    envelope = {"kind": "revocation", "revoked_key_id": s.key_id}
    sig = pyca_keys(SIGNER_SEEDS, [{"by": "stew", "message": jcs(envelope)}])["_sigs"][0]
    rev_id = str(uuid.uuid4())
    rev = {"revocation_id": rev_id, "revoked_key_id": s.key_id, "revoking_key_id": stew_id,
           "revoked_at": "2026-02-01T00:00:00Z", "effective_at": "2099-01-01T00:00:00Z",
           "revocation_envelope": envelope, "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest(),
           "scrub_signature_classical": sig["ed"], "scrub_key_id": stew_id,
           "scrub_timestamp": "2026-02-01T00:00:00Z", "observed_region": "eu", "persist_row_hash": "x"}
    e.put_revocation(json.dumps({"revocation": rev}))
    e.put_detection_event(json.dumps(good))
    e.put_detection_event(json.dumps(good))
    sql(dsn, f"UPDATE {table(dsn, 'federation_revocations')} SET effective_at = '{past}' "
             f"WHERE revocation_id = '{rev_id}'")
    fresh = signed(s, [detection(s.key_id)])[0]
    raises(ValueError, "verify_unknown_key", e.put_detection_event, json.dumps(fresh))
    b = signed_bundle(s, 9, True)
    raises(ValueError, "verify_unknown_key", e.put_calibration_bundle, json.dumps(b))

    stored = sorted(ev["signing_key_id"] for ev in json.loads(e.get_detection_events(None)))
    assert stored == sorted([expired_id, s.key_id])
    assert e.get_current_calibration_bundle() is None


def signed_bundle(signer, version, current, **kw):
    b = bundle(signer.key_id, version, current, **kw)
    [(ed, pq)] = signer.sign_many([bytes(b["canonical_bytes"])])
    b["ed25519_sig"], b["ml_dsa_65_sig"] = list(ed), list(pq)
    return b


def test_detection_listing_filters(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    base = datetime.datetime(2026, 5, 4, 12, 0, tzinfo=datetime.timezone.utc)
    specs = [("t1", "manifold", 0), ("t1", "drift", 1), ("t2", "manifold", 2), ("t2", "drift", 3),
             ("t3", "manifold", 4)]
    events = signed(s, [detection(s.key_id, trace_id=t, detector=d,
                                  ts=ts_text(base + datetime.timedelta(hours=h, milliseconds=250 * (h % 2))))
                        for t, d, h in specs])
    for ev in events:
        e.put_detection_event(json.dumps(ev))
    cases = [
        (None, [4, 3, 2, 1, 0]),
        ("{}", [4, 3, 2, 1, 0]),
        ('{"page": 2}', [4, 3, 2, 1, 0]),
        ('{"trace_id": "t1"}', [1, 0]),
        ('{"trace_id": null, "detector": "manifold"}', [4, 2, 0]),
        ('{"trace_id": "t2", "detector": "drift"}', [3]),
        ('{"since": "2026-05-04T16:00:00+02:00"}', [4, 3, 2]),
        ('{"since": "2026-05-04T14:00:00Z"}', [4, 3, 2]),
        ('{"since": "2026-05-04T13:00:00.250Z"}', [4, 3, 2, 1]),
        ('{"trace_id": "none"}', []),
    ]
    for text, expected in cases:
        got = json.loads(e.get_detection_events(text))
        assert [ev["detection_id"] for ev in got] == [events[i]["detection_id"] for i in expected], text
        for ev in got:
            parsed = datetime.datetime.fromisoformat(ev["ts"].replace("Z", "+00:00"))
            assert parsed.tzinfo is not None
    for bad in ("null", '{"since": "yesterday"}', '{"since": "2026-05-04T12:00:00Z", "since": null}', "[1",
                '{"trace_id": 5}'):
        with pytest.raises(ValueError) as err:
            e.get_detection_events(bad)
        assert err.value.args[0].startswith("EventFilter JSON decode: "), bad
    with pytest.raises(ValueError) as err:
        e.put_detection_event(json.dumps({k: v for k, v in events[0].items() if k != "ts"}))
    assert err.value.args[0].startswith("DetectionEvent JSON decode: ") and "ts" in err.value.args[0]


# ---------------------------------------------------------------------------------------------
# Edge detection events


def edge_event(i, tenant="ten-a", subject=None, kind="unconsented_external_probe", observed="2026-05-04T12:00:00Z"):
    return {"detection_id": str(uuid.UUID(int=i + 1)), "tenant_id": tenant, "detector_kind": kind,
            "subject_key_id": subject, "observed_at": observed, "evidence": {"n": i}, "severity": "warn",
            "signature": "sig", "signing_key_id": "edge-key", "signature_verified": i % 2 == 0,
            "persist_row_hash": "h" + str(i)}


def test_edge_detection_events(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    subjects = [s.key_id, s.half_id]
    specs = [("ten-a", 0, "unconsented_external_probe", "2026-05-04T12:00:00Z"),
             ("ten-a", 1, "excessive_recursion", "2026-05-04T12:00:01+02:00"),
             ("ten-b", 0, "unconsented_external_probe", "2026-05-04T12:00:02Z"),
             ("ten-a", 0, "unconsented_external_probe", "2026-05-04T12:00:03.500Z"),
             ("ten-b", 1, "excessive_recursion", "2026-05-04T12:00:04Z")]
    events = [edge_event(i, t, subjects[sub], k, o) for i, (t, sub, k, o) in enumerate(specs)]
    for ev in events:
        e.put_edge_detection_event(json.dumps(ev))
        e.put_edge_detection_event(json.dumps(ev))
    assert count(dsn, "edge_detection_events") == 5
    raises(ValueError, "derived_conflict", e.put_edge_detection_event, json.dumps(dict(events[0], persist_row_hash="x")))
    # A subject the directory does not hold is refused by the table.
    raises(RuntimeError, "derived_backend", e.put_edge_detection_event,
           json.dumps(dict(edge_event(9), subject_key_id="nobody")))
    if not dsn.startswith("sqlite"):
        raises(ValueError, "derived_invalid_argument", e.put_edge_detection_event,
               json.dumps(dict(edge_event(9, subject=s.key_id), detection_id="not-a-uuid")))
        # The vocabulary CHECKs exist on PostgreSQL only.
        for field, value in (("detector_kind", "other"), ("severity", "warning")):
            raises(RuntimeError, "derived_backend", e.put_edge_detection_event,
                   json.dumps(dict(edge_event(9, subject=s.key_id), **{field: value})))
    else:
        e.put_edge_detection_event(json.dumps(dict(edge_event(9, subject=s.key_id), detector_kind="other")))
        sql(dsn, "DELETE FROM edge_detection_events WHERE detector_kind = 'other'")

    def ids(text):
        return [int(uuid.UUID(ev["detection_id"])) - 1 for ev in json.loads(e.get_edge_detection_events(text))]

    cases = [
        (None, [1, 0, 3, 2, 4]),
        ('{"tenant_id": "ten-a"}', [1, 0, 3]),
        (json.dumps({"peer_key_id": s.half_id}), [1, 4]),
        ('{"event_type": "excessive_recursion"}', [1, 4]),
        ('{"recorded_after": "2026-05-04T12:00:02Z"}', [3, 4]),
        ('{"recorded_after": "2026-05-04T14:00:02+02:00"}', [3, 4]),
        ('{"recorded_after": "2026-05-04T12:00:01.999Z"}', [3, 2, 4]),
        ('{"limit": 0}', []),
        ('{"limit": 2}', [1, 0]),
        ('{"limit": 5000}', [1, 0, 3, 2, 4]),
        ('{"limit": 18446744073709551615}', [1, 0, 3, 2, 4]),
        ('{"tenant_id": "ten-a", "event_type": "unconsented_external_probe", "limit": null}', [0, 3]),
    ]
    for text, expected in cases:
        assert ids(text) == expected, text
    [first] = json.loads(e.get_edge_detection_events('{"limit": 1}'))
    assert first == dict(events[1], observed_at="2026-05-04T10:00:01Z")
    for bad in ('{"limit": -1}', '{"limit": 1.5}', "null", '{"tenant_id": "a", "tenant_id": "b"}'):
        with pytest.raises(ValueError) as err:
            e.get_edge_detection_events(bad)
        assert err.value.args[0].startswith("EdgeEventFilter JSON decode: "), bad
    with pytest.raises(ValueError) as err:
        e.put_edge_detection_event("{}")
    assert err.value.args[0].startswith("EdgeDetectionEvent JSON decode: ")


# ---------------------------------------------------------------------------------------------
# Calibration bundles


def test_calibration_bundles(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    assert e.get_current_calibration_bundle() is None
    assert e.get_calibration_bundle_by_version(7) is None
    five, six = signed_bundle(s, 5, True), signed_bundle(s, 6, True)
    e.put_calibration_bundle(json.dumps(five))
    assert json.loads(e.get_current_calibration_bundle())["ratchet_calibration_version"] == 5
    e.put_calibration_bundle(json.dumps(six))
    assert json.loads(e.get_current_calibration_bundle())["ratchet_calibration_version"] == 6
    # Re-putting 5 as current changes nothing: 6 stays current.
    e.put_calibration_bundle(json.dumps(five))
    assert json.loads(e.get_current_calibration_bundle())["ratchet_calibration_version"] == 6
    stored_five = json.loads(e.get_calibration_bundle_by_version(5))
    assert stored_five == dict(five, is_current=False, calibrated_at="2026-05-01T00:00:00Z")
    # Other bytes under version 5: a conflict, marks unchanged.
    other = signed_bundle(s, 5, True, calibrated_at="2026-05-02T00:00:00Z")
    raises(ValueError, "derived_conflict", e.put_calibration_bundle, json.dumps(other))
    t = table(dsn, "zuzadezuz_derived_calibration_bundles")
    current = sql(dsn, f"SELECT ratchet_calibration_version FROM {t} WHERE is_current "
                  + ("= 1" if dsn.startswith("sqlite") else ""))
    assert current == [("6",)]
    # A bundle signed by nobody registered, and one with a bad signature.
    raises(ValueError, "verify_unknown_key", e.put_calibration_bundle,
           json.dumps(dict(signed_bundle(s, 8, True), signing_key_id="nobody")))
    forged = signed_bundle(s, 8, True)
    forged["ml_dsa_65_sig"][0] ^= 1
    raises(ValueError, "verify_hybrid_crypto", e.put_calibration_bundle, json.dumps(forged))
    assert e.get_calibration_bundle_by_version(8) is None
    assert int(sql(dsn, f"SELECT COUNT(*) FROM {t}")[0][0]) == 2


# ---------------------------------------------------------------------------------------------
# The frame


def test_argument_conversion_and_guards(dsn, seeds, tmp_path):
    e = hybrid_engine(dsn, seeds)
    for value, exc in ((2147483648, OverflowError), (-2147483649, OverflowError), ("5", TypeError),
                       (5.0, TypeError)):
        with pytest.raises(exc):
            e.get_calibration_bundle_by_version(value)
    with pytest.raises(TypeError):
        e.get_detection_events()
    with pytest.raises(TypeError):
        e.get_detection_events(5)
    with pytest.raises(TypeError):
        e.put_detection_event(b"{}")
    assert e.get_calibration_bundle_by_version(version=-2147483648) is None
    assert e.get_detection_events(filter_json=None) == "[]"
    signatures = {"put_detection_event": "($self, event_json)", "get_detection_events": "($self, filter_json)",
                  "put_edge_detection_event": "($self, event_json)",
                  "get_edge_detection_events": "($self, filter_json)",
                  "put_calibration_bundle": "($self, bundle_json)", "get_current_calibration_bundle": "($self)",
                  "get_calibration_bundle_by_version": "($self, version)"}
    for name, sig in signatures.items():
        assert getattr(Engine, name).__text_signature__ == sig, name
    e.close()
    from dadur_persist import EngineClosed
    for call in (lambda: e.put_detection_event("{malformed"), lambda: e.get_detection_events("{malformed"),
                 lambda: e.put_edge_detection_event("x"), lambda: e.get_edge_detection_events(None),
                 lambda: e.put_calibration_bundle("x"), lambda: e.get_current_calibration_bundle(),
                 lambda: e.get_calibration_bundle_by_version(1)):
        with pytest.raises(EngineClosed):
            call()
    # Conversion comes before the engine test.
    with pytest.raises(OverflowError):
        e.get_calibration_bundle_by_version(2147483648)


def test_use_across_fork(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            try:
                e.get_detection_events(None)
                out = b"none"
            except dadur_persist.EngineUsedAcrossFork:
                out = b"fork"
            except BaseException as ex:  # noqa: BLE001
                out = repr(ex).encode()
            os.write(w, out)
        finally:
            os._exit(0)
    os.close(w)
    got = os.read(r, 200)
    os.waitpid(pid, 0)
    assert got == b"fork"


def child_env(**extra):
    """The environment of a child interpreter that imports the same modules and these tests."""
    module = os.path.dirname(dadur_persist.__file__)
    if os.path.basename(dadur_persist.__file__).startswith("__init__"):
        module = os.path.dirname(module)
    paths = [module, os.path.dirname(os.path.abspath(__file__))]
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **extra)


def run_child(code, dsn, seeds):
    env = child_env(DADUR_LOG="warn")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), dsn, seeds[0], seeds[1]], env=env,
                          capture_output=True, text=True, timeout=180, cwd=os.path.dirname(__file__))
    assert proc.returncode == 0, proc.stderr
    return proc


def test_warn_event_of_a_derived_error(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    same_id = str(uuid.uuid4())
    first, second = signed(s, [detection(s.key_id, detection_id=same_id),
                               detection(s.key_id, detection_id=same_id, severity="critical")])
    e.put_detection_event(json.dumps(first))
    dadur_persist.reset_engine()
    proc = run_child(f"""
        import json, sys
        from test_engine_methods import hybrid_engine
        e = hybrid_engine(sys.argv[1], (sys.argv[2], sys.argv[3]))
        events = json.loads({json.dumps(json.dumps([second, dict(first, signing_key_id="nobody")]))})
        for ev in events:
            try:
                e.put_detection_event(json.dumps(ev))
            except ValueError as err:
                print("ERR", err.args)
        """, dsn, seeds)
    assert "ERR ('derived_conflict',)" in proc.stdout
    assert "ERR ('verify_unknown_key',)" in proc.stdout
    lines = proc.stderr.splitlines()
    [warn] = [l for l in lines if "derived error" in l]
    assert "derived_conflict" in warn
    assert ("conflicts with existing row: detection_id " + first["detection_id"]
            + " already exists with different canonical_bytes") in warn
    [rejected] = [l for l in lines if "put_detection_event: hybrid verify rejected" in l]
    assert "verify_hybrid_crypto" in rejected


@pytest.mark.skipif(not os.environ.get("DADUR_TEST_PG_URL"), reason="needs PostgreSQL")
def test_postgres_without_a_connection(dsn, seeds):
    if dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL only")
    e = hybrid_engine(dsn, seeds)
    name = dsn.rpartition("/")[2]
    admin = os.environ["DADUR_TEST_PG_URL"]
    subprocess.run(["psql", admin, "-qc", f"ALTER DATABASE {name} ALLOW_CONNECTIONS false"], check=True)
    subprocess.run(["psql", admin, "-qAtc", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    f"WHERE datname = '{name}'"], check=True, capture_output=True)
    try:
        raises(RuntimeError, "derived_backend", e.get_detection_events, None)
        raises(RuntimeError, "derived_backend", e.get_current_calibration_bundle)
    finally:
        subprocess.run(["psql", admin, "-qc", f"ALTER DATABASE {name} ALLOW_CONNECTIONS true"], check=True)


CONCURRENT = r"""
import json, sys
from test_engine_methods import hybrid_engine
e = hybrid_engine(sys.argv[1], (sys.argv[2], sys.argv[3]))
bundles = json.loads(sys.stdin.read())
out = []
for b in bundles:
    try:
        e.put_calibration_bundle(json.dumps(b))
        out.append("ok")
    except (ValueError, RuntimeError) as err:
        out.append(err.args[0])
print(json.dumps(out))
"""


@pytest.mark.skipif(not os.environ.get("DADUR_TEST_PG_URL"), reason="needs PostgreSQL")
def test_two_processes_put_current_bundles(dsn, seeds):
    if dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL only")
    e = hybrid_engine(dsn, seeds)
    s = Signer(e)
    batches = [[signed_bundle(s, 100 + 2 * i + p, True) for i in range(15)] for p in range(2)]
    dadur_persist.reset_engine()
    env = child_env()
    procs = [subprocess.Popen([sys.executable, "-c", CONCURRENT, dsn, seeds[0], seeds[1]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                              cwd=os.path.dirname(__file__)) for _ in batches]
    for p, batch in zip(procs, batches):
        p.stdin.write(json.dumps(batch))
        p.stdin.close()
    results = []
    for p in procs:
        out = p.stdout.read()
        assert p.wait(timeout=180) == 0, p.stderr.read()
        results.append(json.loads(out))
    t = table(dsn, "zuzadezuz_derived_calibration_bundles")
    stored = {int(v) for (v,) in sql(dsn, f"SELECT ratchet_calibration_version FROM {t}")}
    current = sql(dsn, f"SELECT ratchet_calibration_version FROM {t} WHERE is_current")
    assert len(current) == 1
    for batch, res in zip(batches, results):
        for b, r in zip(batch, res):
            assert r in ("ok", "derived_backend")
            assert (b["ratchet_calibration_version"] in stored) == (r == "ok")
