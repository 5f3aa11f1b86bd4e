"""The Engine's blob writes whose input is one JSON record (put_blob_json, put_blob_chunks_json)
and the dry-run check of a signed attestation (verify_signed_attestation), called as a user
calls them, on a SQLite file and, when DADUR_TEST_PG_URL is set, on a fresh PostgreSQL database.

Rows are read back with the databases' own clients (sqlite3, psql); digests, canonical forms and
row hashes come from Python's hashlib and json, signatures from pyca/cryptography."""
import base64
import hashlib
import json
import math
import sqlite3
import subprocess
import uuid

import pytest

import dadur_persist
from test_engine_methods import (  # noqa: F401  (fixtures)
    hybrid_engine, jcs, key_id_of, pyca_keys, row_hash, seeds, signed_key_record, wait_complete)


def sql(dsn, query):
    """Rows of `query` as tuples of text (None for NULL), through the database's own client."""
    if dsn.startswith("sqlite:"):
        con = sqlite3.connect(dsn[len("sqlite://"):])
        try:
            rows = [tuple(None if v is None else (v.hex() if isinstance(v, bytes) else str(v)) for v in row)
                    for row in con.execute(query)]
            con.commit()
            return rows
        finally:
            con.close()
    query = query.replace("federation_", "zuzadezuz.federation_")
    out = subprocess.run(["psql", dsn, "-At", "-F", "\t", "-c", query], check=True, capture_output=True, text=True)
    rows = []
    for line in out.stdout.splitlines():
        rows.append(tuple(None if v == "" else v for v in line.split("\t")))
    return rows


def hexcol(dsn, column):
    """An expression giving a bytes column as lowercase hex text in either dialect."""
    return f"lower(hex({column}))" if dsn.startswith("sqlite:") else f"encode({column}, 'hex')"


def blob_rows(dsn):
    return sql(dsn, f"SELECT {hexcol(dsn, 'sha256')}, storage_kind, size_bytes, media_type, external_ref "
                    "FROM federation_blobs ORDER BY 1")


def holds_count(dsn):
    return int(sql(dsn, "SELECT COUNT(*) FROM federation_attestations WHERE attestation_type LIKE 'holds_bytes:%'")[0][0])


def b64(data):
    return base64.b64encode(data).decode()


def blob_payload(key_id, body, attestation_id=None, sha=None, media_type=None, **attestation):
    att = {"attesting_key_id": key_id, "attestation_id": attestation_id or str(uuid.uuid4()),
           "original_content_hash_hex": "ab" * 32, "scrub_signature_classical": "c2ln", "scrub_signature_pqc": None,
           "scrub_key_id": key_id, "scrub_timestamp": "2026-03-01T12:00:00.25+02:00"}
    att.update(attestation)
    if sha is None:
        sha = hashlib.sha256(body).hexdigest() if isinstance(body, bytes) else "00" * 32
    wire_body = {"inline": b64(body)} if isinstance(body, bytes) else {"external": body}
    payload = {"sha256": sha, "body": wire_body, "attestation": att}
    if media_type is not None:
        payload["media_type"] = media_type
    return payload


@pytest.fixture
def node(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    key_id = e.register_self_federation_key("node", "node-1")
    wait_complete(e, key_id)
    return e, key_id


# ---------------------------------------------------------------------------------------------
# put_blob_json


def test_put_blob_json_stores_the_blob_and_its_holder_attestation(dsn, node):
    e, key_id = node
    body = b"held by this node"
    sha = hashlib.sha256(body).hexdigest()
    first = blob_payload(key_id, body, media_type="text/plain")
    # Upper-case hex names the same blob; unknown keys are ignored.
    payload = dict(first, sha256=sha.upper(), extra={"any": [1, 2]})
    assert e.put_blob_json(json.dumps(payload)) is None
    assert blob_rows(dsn) == [(sha, "inline", str(len(body)), "text/plain", None)]

    [row] = [r for r in json.loads(e.list_attestations_by(key_id))
             if r["attestation_id"] == first["attestation"]["attestation_id"]]
    assert row["attestation_type"] == "holds_bytes:sha256:" + sha[:8]
    assert row["attested_key_id"] == key_id and row["scrub_key_id"] == key_id
    assert row["attestation_envelope"] == {"evidence_refs": [sha], "kind": "holds_bytes"}
    # The +02:00 timestamp is held as the same instant in UTC.
    assert row["asserted_at"] == row["scrub_timestamp"] == "2026-03-01T10:00:00.250Z"
    assert "scrub_signature_pqc" not in row and "pqc_completed_at" not in row
    assert row["persist_row_hash"] == row_hash(row)

    # A second holder attestation of the digest: the first body and media type stay.
    second = blob_payload(key_id, {"uri": "s3://bucket/k", "size_bytes": 5}, sha=sha, media_type="x/y")
    e.put_blob_json(json.dumps(second))
    assert blob_rows(dsn) == [(sha, "inline", str(len(body)), "text/plain", None)]
    assert holds_count(dsn) == 2

    # The same payload again: the repeated attestation id is refused and nothing is added.
    with pytest.raises(ValueError) as err:
        e.put_blob_json(json.dumps(second))
    assert err.value.args == ("blob_attestation_emission_failed",)
    assert holds_count(dsn) == 2


def test_put_blob_json_refusals_store_nothing(dsn, node):
    e, key_id = node
    pg = not dsn.startswith("sqlite:")
    body = b"refused"
    cases = [
        ("unregistered holder", blob_payload("nobody", body), ValueError, "blob_attestation_emission_failed"),
        ("hash mismatch", blob_payload(key_id, body, sha="11" * 32), ValueError, "blob_hash_mismatch"),
        ("over the inline cap", blob_payload(key_id, b"a" * (1 << 20 | 1)), ValueError, "blob_inline_size_exceeded"),
        ("empty holder", blob_payload("", body), ValueError, "blob_invalid_argument"),
        ("content hash not hex", blob_payload(key_id, body, original_content_hash_hex="xyz"), ValueError,
         "blob_invalid_argument"),
        ("size beyond i64", blob_payload(key_id, {"uri": "https://h/x", "size_bytes": 1 << 63}), ValueError,
         "blob_invalid_argument"),
    ]
    if pg:
        cases += [
            ("id not a uuid", blob_payload(key_id, body, attestation_id="not-a-uuid"), ValueError,
             "blob_invalid_argument"),
            ("no classical signature", blob_payload(key_id, body, scrub_signature_classical=""), RuntimeError,
             "blob_backend"),
        ]
    for name, payload, cls, token in cases:
        with pytest.raises(cls) as err:
            e.put_blob_json(json.dumps(payload))
        assert type(err.value) is cls and err.value.args == (token,), name
    assert blob_rows(dsn) == [] and holds_count(dsn) == 0

    # Stored kinds follow the reference exactly; SQLite takes any attestation id text.
    refs = {"s3://b/k": "s3", "S3://b/k": "external_url", "s3:/b": "external_url", "s3:": "external_url"}
    for i, (uri, kind) in enumerate(refs.items()):
        sha = f"{i:02x}" * 32
        e.put_blob_json(json.dumps(blob_payload(key_id, {"uri": uri, "size_bytes": (1 << 63) - 1}, sha=sha,
                                                attestation_id=None if pg else f"holder-{i}")))
        assert (sha, kind, str((1 << 63) - 1), None, uri) in blob_rows(dsn)
    e.put_blob_json(json.dumps(blob_payload(key_id, b"a" * (1 << 20))))
    e.put_blob_json(json.dumps(blob_payload(key_id, b"")))
    assert (hashlib.sha256(b"").hexdigest(), "inline", "0", None, None) in blob_rows(dsn)


def test_put_blob_json_under_disk_pressure_only_the_node_writes(dsn, seeds):
    # Every threshold above any real free space but host-at-risk: the tier is "stop".
    huge = 1 << 62
    e = dadur_persist.Engine(dsn, "node", local_key_id="node", local_key_path=seeds[0],
                             disk_pressure={"warn_free_bytes": huge, "crit_free_bytes": huge,
                                            "stop_free_bytes": huge, "host_at_risk_bytes": 1})
    assert e.disk_pressure_state()["tier"] == "stop"
    stranger = e.register_self_federation_key("node", "node-1")
    bytes_literal = "X'00'" if dsn.startswith("sqlite:") else "'\\x00'"
    sql(dsn, "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
             "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
             "scrub_timestamp, persist_row_hash) VALUES ('node', 'AAAA', 'hybrid', 'node', 'ref', "
             f"'2026-01-01T00:00:00Z', '{{}}', {bytes_literal}, 'sig', 'node', '2026-01-01T00:00:00Z', 'h')")
    with pytest.raises(ValueError) as err:
        e.put_blob_json(json.dumps(blob_payload(stranger, b"proxied")))
    assert err.value.args == ("blob_disk_pressure_proxy_refused",)
    assert blob_rows(dsn) == []
    # The engine's own signing key still writes; chunked uploads are not judged.
    e.put_blob_json(json.dumps(blob_payload("node", b"local")))
    e.put_blob_chunks_json(json.dumps({"manifest": {"v": 1, "total_size": 0, "chunks": []}, "chunks": []}))
    assert len(blob_rows(dsn)) == 2


# ---------------------------------------------------------------------------------------------
# put_blob_chunks_json


def manifest_of(chunks, v=1):
    return {"v": v, "total_size": sum(len(c) for c in chunks),
            "chunks": [{"sha": hashlib.sha256(c).hexdigest(), "size": len(c)} for c in chunks]}


def canonical_manifest(manifest):
    """The stored manifest bytes: compact JSON, chunks then total_size then v, sha before size."""
    ordered = {"chunks": [{"sha": c["sha"], "size": c["size"]} for c in manifest["chunks"]],
               "total_size": manifest["total_size"], "v": manifest["v"]}
    return json.dumps(ordered, separators=(",", ":")).encode()


def test_put_blob_chunks_json_writes_chunks_and_manifest(dsn, node):
    e, _ = node
    chunks = [b"chunk one", b"chunk two!", b""]
    manifest = manifest_of(chunks)
    bodies = [{"sha": hashlib.sha256(c).hexdigest(), "body": {"inline": b64(c)}} for c in chunks]
    assert e.put_blob_chunks_json(json.dumps({"chunks": bodies, "manifest": manifest, "note": None})) is None
    # The same upload again, in array form, changes nothing.
    e.put_blob_chunks_json(json.dumps([manifest, bodies]))
    top = canonical_manifest(manifest)
    top_sha = hashlib.sha256(top).hexdigest()
    expected = sorted([(hashlib.sha256(c).hexdigest(), "inline", str(len(c)), None, None) for c in chunks]
                      + [(top_sha, "chunk_dag", str(manifest["total_size"]), None, None)])
    assert blob_rows(dsn) == expected
    stored = sql(dsn, f"SELECT {hexcol(dsn, 'bytes_inline')} FROM federation_blobs "
                      f"WHERE storage_kind = 'chunk_dag'")
    assert bytes.fromhex(stored[0][0]) == top
    assert holds_count(dsn) == 0

    # An empty manifest stores only its own row; external chunks are stored as references whatever
    # their declared size (a 64-bit total is read).
    e.put_blob_chunks_json(json.dumps({"manifest": {"v": 1, "total_size": 0, "chunks": []}, "chunks": []}))
    assert (hashlib.sha256(b'{"chunks":[],"total_size":0,"v":1}').hexdigest(), "chunk_dag", "0", None, None) \
        in blob_rows(dsn)
    big = {"v": 7, "total_size": 2 * 4294967295,
           "chunks": [{"sha": "aa" * 32, "size": 4294967295}, {"sha": "bb" * 32, "size": 4294967295}]}
    ext = [{"sha": "aa" * 32, "body": {"external": {"uri": "s3://b/1", "size_bytes": 3}}},
           {"sha": "BB" * 32, "body": {"external": {"uri": "https://h/2", "size_bytes": 4, "media_type": "x/y"}}}]
    e.put_blob_chunks_json(json.dumps({"manifest": big, "chunks": ext}))
    rows = blob_rows(dsn)
    assert ("aa" * 32, "s3", "3", None, "s3://b/1") in rows and ("bb" * 32, "external_url", "4", None, "https://h/2") in rows
    assert (hashlib.sha256(canonical_manifest(big)).hexdigest(), "chunk_dag", str(2 * 4294967295), None, None) in rows


def test_put_blob_chunks_json_refusals_store_nothing(dsn, node):
    e, _ = node
    a, b = b"alpha", b"beta!"
    good = manifest_of([a, b])
    body = lambda c: {"sha": hashlib.sha256(c).hexdigest(), "body": {"inline": b64(c)}}  # noqa: E731
    short = dict(good, chunks=[good["chunks"][0], dict(good["chunks"][1], size=4)], total_size=9)
    cases = [
        ("total differs, count too", dict(good, total_size=11), [body(a)], "blob_invalid_argument"),
        ("count", good, [body(a)], "blob_invalid_argument"),
        ("order", good, [body(b), body(a)], "blob_invalid_argument"),
        ("size", short, [body(a), body(b)], "blob_invalid_argument"),
        ("nested over cap", manifest_of([b"x" * (1 << 20 | 1)]), [body(b"x" * (1 << 20 | 1))],
         "blob_inline_size_exceeded"),
        ("bytes differ", good, [body(a), dict(body(b), body={"inline": b64(b"betA!")})], "blob_hash_mismatch"),
    ]
    for name, manifest, bodies, token in cases:
        with pytest.raises(ValueError) as err:
            e.put_blob_chunks_json(json.dumps({"manifest": manifest, "chunks": bodies}))
        assert err.value.args == (token,), name
    assert blob_rows(dsn) == []


# ---------------------------------------------------------------------------------------------
# The readers: a failed read raises before any work and stores nothing


def test_blob_readers_refuse_before_storing(dsn, node):
    e, key_id = node
    good = blob_payload(key_id, b"x")
    no_att = {k: v for k, v in good.items() if k != "attestation"}
    chunk_payload = {"manifest": {"v": 1, "total_size": 0, "chunks": []}, "chunks": []}
    cases = [
        ("put_blob_json", json.dumps(no_att), "put_blob_json decode: ", "missing field `attestation`"),
        ("put_blob_json", '{"sha256": "a", ' + json.dumps(good)[1:], "put_blob_json decode: ",
         "duplicate field `sha256`"),
        ("put_blob_json", json.dumps(dict(good, body=b64(b"x"))), "put_blob_json decode: ", ""),
        ("put_blob_json", json.dumps(dict(good, body={"inline": b64(b"x"), "external": {"uri": "u", "size_bytes": 1}})),
         "put_blob_json decode: ", ""),
        ("put_blob_json", json.dumps(dict(good, body={"blob": "eA=="})), "put_blob_json decode: ",
         "unknown variant `blob`"),
        ("put_blob_json", json.dumps(dict(good, attestation=dict(good["attestation"], scrub_timestamp="yesterday"))),
         "put_blob_json decode: ", ""),
        ("put_blob_json", json.dumps(good) + " {}", "put_blob_json decode: ", "trailing characters"),
        ("put_blob_json", json.dumps(dict(good, sha256="a" * 63)), "sha256 hex decode: Odd number of digits", ""),
        ("put_blob_json", json.dumps(dict(good, sha256="0x" + "a" * 62)), "sha256 hex decode: Invalid character 'x' "
                                                                          "at position 1", ""),
        ("put_blob_json", json.dumps(dict(good, sha256="ab" * 33)),
         "sha256 must be 32 bytes (64 hex chars), got 33 bytes", ""),
        ("put_blob_json", json.dumps(dict(good, sha256="")), "sha256 must be 32 bytes (64 hex chars), got 0 bytes", ""),
        ("put_blob_json", json.dumps(dict(good, body={"inline": "eA"})), "put_blob_json inline base64 decode: ", ""),
        ("put_blob_chunks_json", json.dumps({"manifest": {"v": 1, "total_size": 1,
                                                          "chunks": [{"sha": "aa", "size": 4294967296}]},
                                             "chunks": []}), "put_blob_chunks_json decode: ", ""),
        ("put_blob_chunks_json", json.dumps({"manifest": {"v": 1, "total_size": 1, "chunks": [{"sha": "aa", "size": 1.5}]},
                                             "chunks": []}), "put_blob_chunks_json decode: ", ""),
        ("put_blob_chunks_json", json.dumps({"manifest": {"v": -1, "total_size": 0, "chunks": []}, "chunks": []}),
         "put_blob_chunks_json decode: ", ""),
        ("put_blob_chunks_json", json.dumps(dict(chunk_payload, chunks=[{"sha": "aa" * 32, "body": b64(b"x")}])),
         "put_blob_chunks_json decode: ", ""),
        ("put_blob_chunks_json", json.dumps(dict(chunk_payload, chunks=[{"sha": "aa" * 32,
                                                                          "body": {"inline": "not base64!"}}])),
         "put_blob_chunks_json inline base64 decode: ", ""),
        ("verify_signed_attestation", "{}", "SignedAttestation JSON decode: ", "missing field `attestation`"),
    ]
    for method, text, prefix, detail in cases:
        with pytest.raises(ValueError) as err:
            if method == "verify_signed_attestation":
                e.verify_signed_attestation(text, "strict")
            else:
                getattr(e, method)(text)
        message = str(err.value)
        assert message.startswith(prefix), (method, text, message)
        assert detail in message, (method, text, message)
    assert blob_rows(dsn) == [] and holds_count(dsn) == 0

    # Null optional fields read as absent.
    e.put_blob_json(json.dumps(dict(good, media_type=None)))
    assert blob_rows(dsn)[0][3] is None
    e.close()
    for method, text, _, _ in cases:
        with pytest.raises(dadur_persist.EngineClosed):
            if method == "verify_signed_attestation":
                e.verify_signed_attestation(text, "strict")
            else:
                getattr(e, method)(text)


def test_signature_lines():
    from dadur_persist import Engine

    assert Engine.put_blob_json.__text_signature__ == "($self, payload_json)"
    assert Engine.put_blob_chunks_json.__text_signature__ == "($self, payload_json)"
    assert Engine.verify_signed_attestation.__text_signature__ == (
        "($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)")


# ---------------------------------------------------------------------------------------------
# verify_signed_attestation


def test_verify_signed_attestation(dsn, node):
    e, key_id = node
    envelope = {"dimension": "self:note:v1", "score": 0.5, "text": "h\u00e9"}
    att_id = e.emit_attestation(json.dumps({"attestation_type": "scores", "attestation_envelope": envelope}))
    [row] = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == att_id]
    signed = {"attestation": row}
    for policy in ("strict", "ed25519_fallback", "soft_freshness"):
        assert e.verify_signed_attestation(json.dumps(signed), policy, 1.0) == {
            "outcome": "hybrid_verified", "row_age_seconds": None}
    # The array form reads like the object form.
    assert e.verify_signed_attestation(json.dumps([row]), "strict")["outcome"] == "hybrid_verified"

    # A foreign key still hybrid-pending, and a classical-only attestation made by pyca.
    s = {"stew": "55" * 32, "agent": "66" * 32}
    stew, _ = signed_key_record("stew", "steward", s)
    e.register_federation_key(json.dumps(stew))
    agent, _ = signed_key_record("agent", "agent", s, signer="stew", with_pqc=False)
    agent["record"]["pubkey_ml_dsa_65_base64"] = None
    e.put_public_key(json.dumps(agent))
    agent_id = agent["record"]["key_id"]
    # The envelope names the row it is stored as (attested key and type), as the store requires.
    agent_env = {"attestation_type": row["attestation_type"], "attested_key_id": agent_id,
                 "dimension": "self:note:v1", "n": 3}
    sig = pyca_keys(s, [{"by": "agent", "message": jcs(agent_env)}])["_sigs"][0]
    classical = dict(row, attesting_key_id=agent_id, attested_key_id=agent_id, scrub_key_id=agent_id,
                     attestation_envelope=agent_env, scrub_signature_classical=sig["ed"],
                     original_content_hash=hashlib.sha256(jcs(agent_env)).hexdigest())
    classical.pop("scrub_signature_pqc")
    text = json.dumps({"attestation": classical})
    assert e.verify_signed_attestation(text, "ed25519_fallback") == {"outcome": "ed25519_fallback",
                                                                     "row_age_seconds": None}
    assert e.verify_signed_attestation(text, "soft_freshness", 60, 59.5) == {
        "outcome": "ed25519_hybrid_pending", "row_age_seconds": 59.5}

    own_without_pq = dict(row)
    own_without_pq.pop("scrub_signature_pqc")
    tampered = dict(row, attestation_envelope=dict(envelope, score=0.75))
    refusals = [
        (text, "strict", None, None, "verify_hybrid_pending_rejected"),
        (text, "soft_freshness", 60, 60, "verify_hybrid_soft_freshness_expired"),
        (text, "soft_freshness", 60, None, "verify_hybrid_soft_freshness_expired"),
        (text, "soft_freshness", 60, -1, "verify_hybrid_soft_freshness_expired"),
        (text, "soft_freshness", 0, 0, "verify_hybrid_soft_freshness_expired"),
        (json.dumps({"attestation": own_without_pq}), "ed25519_fallback", None, None,
         "verify_hybrid_pqc_fields_mismatch"),
        (json.dumps({"attestation": tampered}), "ed25519_fallback", None, None, "verify_hybrid_crypto"),
        (json.dumps({"attestation": dict(classical, scrub_key_id="nobody", attesting_key_id="nobody")}),
         "ed25519_fallback", None, None, "verify_unknown_key"),
        (json.dumps({"attestation": dict(classical, scrub_signature_classical=sig["ed"].rstrip("="))}),
         "ed25519_fallback", None, None, "verify_hybrid_base64"),
    ]
    for doc, policy, window, age, token in refusals:
        with pytest.raises(ValueError) as err:
            e.verify_signed_attestation(doc, policy, window, age)
        assert err.value.args == (token,), (policy, window, age, token)

    policy_errors = [
        ("STRICT", None, 'unknown policy "STRICT" (expected strict / ed25519_fallback / soft_freshness)'),
        ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
        ("soft_freshness", -1.0, "soft_freshness_window_seconds must be a non-negative finite float"),
        ("soft_freshness", math.nan, "soft_freshness_window_seconds must be a non-negative finite float"),
        ("soft_freshness", math.inf, "soft_freshness_window_seconds must be a non-negative finite float"),
    ]
    for policy, window, message in policy_errors:
        with pytest.raises(ValueError) as err:
            e.verify_signed_attestation(text, policy, window)
        assert str(err.value) == message
    # The window is not looked at by the other policies.
    assert e.verify_signed_attestation(text, "ed25519_fallback", math.nan)["outcome"] == "ed25519_fallback"
    with pytest.raises(TypeError):
        e.verify_signed_attestation(text, "strict", "sixty")
    # Nothing was stored by any check.
    assert [r["attestation_id"] for r in json.loads(e.list_attestations_by(agent_id))] == []


# ---------------------------------------------------------------------------------------------
# Hybrid signature checks: direct, through the directory, and on signed records


HYBRID_SEEDS = {"stew": "a1" * 32, "agent": "a2" * 32, "nodek": "a3" * 32, "other": "a4" * 32}


def test_verify_hybrid_direct_with_pyca(dsn):
    e = dadur_persist.Engine(dsn, "node")
    msg = b"canonical bytes \x00\xff"
    keys = pyca_keys(HYBRID_SEEDS, [{"by": "stew", "message": msg}, {"by": "stew", "message": msg + b"!"}])
    sig, other_sig = keys["_sigs"]
    ed, pq = keys["stew"]["ed"], keys["stew"]["pq"]
    full = (msg, sig["ed"], sig["pq"], ed, pq)
    classical = (msg, sig["ed"], None, ed, None)
    ok = [
        (full, "strict", None, None, ("hybrid_verified", None)),
        (full, "ed25519_fallback", None, None, ("hybrid_verified", None)),
        (full, "soft_freshness", 0.0, None, ("hybrid_verified", None)),
        (classical, "ed25519_fallback", None, None, ("ed25519_fallback", None)),
        (classical, "soft_freshness", 60, 59.5, ("ed25519_hybrid_pending", 59.5)),
        (classical, "soft_freshness", 60, 0.000000001, ("ed25519_hybrid_pending", 1e-9)),
        (classical, "soft_freshness", -0.0, None, None),
        (classical, "strict", math.nan, None, None),
        (classical, "ed25519_fallback", math.inf, 5, ("ed25519_fallback", None)),
    ]
    for args, policy, window, age, want in ok:
        if want is None:
            with pytest.raises(ValueError):
                e.verify_hybrid(*args, policy, window, age)
            continue
        out = e.verify_hybrid(*args, policy, window, age)
        assert list(out) == ["outcome", "row_age_seconds"] and (out["outcome"], out["row_age_seconds"]) == want
    assert e.verify_hybrid(canonical_bytes=msg, ed25519_sig_b64=sig["ed"], ml_dsa_65_sig_b64=None,
                           ed25519_pubkey_b64=ed, ml_dsa_65_pubkey_b64=None, policy="ed25519_fallback")["outcome"] \
        == "ed25519_fallback"

    bad_ed = b64(base64.b64decode(sig["ed"])[:63])
    refusals = [
        (classical, "strict", None, None, "verify_hybrid_pending_rejected"),
        (classical, "soft_freshness", 60, 60, "verify_hybrid_soft_freshness_expired"),
        (classical, "soft_freshness", 60, None, "verify_hybrid_soft_freshness_expired"),
        (classical, "soft_freshness", 60, -1, "verify_hybrid_soft_freshness_expired"),
        (classical, "soft_freshness", 60, math.nan, "verify_hybrid_soft_freshness_expired"),
        (classical, "soft_freshness", 0, 0, "verify_hybrid_soft_freshness_expired"),
        ((msg, "junk", sig["pq"], "junk", None), "strict", None, None, "verify_hybrid_pqc_fields_mismatch"),
        ((msg, "junk", None, "junk", pq), "strict", None, None, "verify_hybrid_pqc_fields_mismatch"),
        ((msg, sig["ed"], other_sig["pq"], ed, pq), "strict", None, None, "verify_hybrid_crypto"),
        ((msg + b"x", sig["ed"], None, ed, None), "strict", None, None, "verify_hybrid_crypto"),
        ((msg, sig["ed"], None, keys["agent"]["ed"], None), "ed25519_fallback", None, None, "verify_hybrid_crypto"),
        ((msg, bad_ed, None, ed, None), "ed25519_fallback", None, None, "verify_hybrid_invalid_length"),
        ((msg, sig["ed"].rstrip("="), None, ed, None), "ed25519_fallback", None, None, "verify_hybrid_base64"),
        ((msg, sig["ed"], sig["pq"], ed, b64(bytes(1951))), "strict", None, None, "verify_hybrid_invalid_length"),
    ]
    for args, policy, window, age, token in refusals:
        with pytest.raises(ValueError) as err:
            e.verify_hybrid(*args, policy, window, age)
        assert err.value.args == (token,), token
    with pytest.raises(TypeError):
        e.verify_hybrid(msg.decode("latin-1"), *full[1:], "strict")
    with pytest.raises(ValueError) as err:
        e.verify_hybrid(*full, "STRICT")
    assert err.value.args == ('unknown policy "STRICT" (expected strict / ed25519_fallback / soft_freshness)',)
    with pytest.raises(ValueError) as err:
        e.verify_hybrid(*full, "soft_freshness", -5e-324)
    assert err.value.args == ("soft_freshness_window_seconds must be a non-negative finite float",)
    with pytest.raises(dadur_persist.RariRodivAdude):
        e.verify_hybrid(*classical, "soft_freshness", 1e300, 1.0)
    e.close()
    with pytest.raises(dadur_persist.EngineClosed):
        e.verify_hybrid(*full, "strict")


def register_pair(e, seeds_map, node_kind=False):
    """A steward key with both halves and a hybrid-pending agent key it signed, both made by pyca."""
    stew, _ = signed_key_record("stew", "steward", seeds_map)
    e.register_federation_key(json.dumps(stew))
    agent, _ = signed_key_record("agent", "node" if node_kind else "agent", seeds_map, signer="stew", with_pqc=False)
    agent["record"]["pubkey_ml_dsa_65_base64"] = None
    e.put_public_key(json.dumps(agent))
    return stew["record"]["key_id"], agent["record"]["key_id"]


def test_verify_hybrid_via_directory_audits(dsn):
    e = dadur_persist.Engine(dsn, "node")
    stew_id, agent_id = register_pair(e, HYBRID_SEEDS)
    msg = b"audited bytes"
    sigs = pyca_keys(HYBRID_SEEDS, [{"by": "stew", "message": msg}, {"by": "agent", "message": msg}])["_sigs"]

    def check():
        assert e.verify_hybrid_via_directory(msg, stew_id, sigs[0]["ed"], sigs[0]["pq"], "strict") == {
            "outcome": "hybrid_verified", "row_age_seconds": None}
        assert e.verify_hybrid_via_directory(msg, agent_id, sigs[1]["ed"], None, "ed25519_fallback")["outcome"] == \
            "ed25519_fallback"
        assert e.verify_hybrid_via_directory(msg, agent_id, sigs[1]["ed"], None, "soft_freshness", 10, 9)[
            "row_age_seconds"] == 9.0
        for args, token in [((msg, stew_id, sigs[0]["ed"], None, "ed25519_fallback"), "verify_hybrid_pqc_fields_mismatch"),
                            ((msg, agent_id, sigs[1]["ed"], sigs[0]["pq"], "strict"), "verify_hybrid_pqc_fields_mismatch"),
                            ((msg, agent_id, sigs[1]["ed"], None, "strict"), "verify_hybrid_pending_rejected"),
                            ((msg, agent_id, sigs[0]["ed"], None, "ed25519_fallback"), "verify_hybrid_crypto"),
                            ((msg, "nobody", sigs[0]["ed"], sigs[0]["pq"], "strict"), "verify_unknown_key")]:
            with pytest.raises(ValueError) as err:
                e.verify_hybrid_via_directory(*args)
            assert err.value.args == (token,), token

    check()
    # Expired and revoked signers still verify what they signed: these are audits.
    sql(dsn, "UPDATE federation_keys SET valid_until = '2020-01-01T00:00:00Z' WHERE key_id = '%s'" % stew_id)
    envelope = {"kind": "revocation", "revoked_key_id": agent_id}
    rsig = pyca_keys(HYBRID_SEEDS, [{"by": "agent", "message": jcs(envelope)}])["_sigs"][0]
    e.put_revocation(json.dumps({"revocation": {
        "revocation_id": str(uuid.uuid4()), "revoked_key_id": agent_id, "revoking_key_id": agent_id,
        "revoked_at": "2026-02-01T00:00:00Z", "effective_at": "2026-02-01T00:00:00Z", "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest(), "scrub_signature_classical": rsig["ed"],
        "scrub_key_id": agent_id, "scrub_timestamp": "2026-02-01T00:00:00Z", "observed_region": "us",
        "persist_row_hash": ""}}))
    assert sql(dsn, "SELECT COUNT(*) FROM federation_revocations WHERE revoked_key_id = '%s'" % agent_id) == [("1",)]
    check()


def test_verify_signed_key_record_matches_registration(dsn):
    e = dadur_persist.Engine(dsn, "node")
    s = HYBRID_SEEDS
    stew, _ = signed_key_record("stew", "steward", s)
    e.register_federation_key(json.dumps(stew))
    assert e.verify_signed_key_record(json.dumps(stew), "strict") == {"outcome": "hybrid_verified",
                                                                      "row_age_seconds": None}
    good, _ = signed_key_record("agent", "agent", s, signer="stew")
    keys = pyca_keys(s)

    def signed_over(record, envelope):
        sig = pyca_keys(s, [{"by": "stew", "message": jcs(envelope)}])["_sigs"][0]
        r = dict(record, registration_envelope=envelope, original_content_hash=hashlib.sha256(jcs(envelope)).hexdigest(),
                 scrub_signature_classical=sig["ed"], scrub_signature_pqc=sig["pq"])
        return {"record": r}

    rec = good["record"]
    other_env = dict(stew["record"]["registration_envelope"])
    cases = [
        ("hash", {"record": dict(rec, original_content_hash="00" * 32)}),
        ("empty envelope", signed_over(rec, {})),
        ("other key's envelope", signed_over(rec, other_env)),
        ("missing half", {"record": {k: v for k, v in rec.items() if k != "scrub_signature_pqc"}}),
        ("other signer", {"record": dict(rec, scrub_key_id=key_id_of("agent", keys["agent"]["ed"]))}),
        ("not hybrid", {"record": dict(rec, algorithm="ed25519")}),
        ("unknown signer", {"record": dict(rec, scrub_key_id="nobody")}),
        ("good", good),
    ]
    for name, doc in cases:
        try:
            verdict = e.verify_signed_key_record(json.dumps(doc), "strict")
        except ValueError as err:
            verdict = err.args[0]
        try:
            e.register_federation_key(json.dumps(doc))
            registered = True
        except (ValueError, RuntimeError):
            registered = False
        assert (verdict == {"outcome": "hybrid_verified", "row_age_seconds": None}) == registered, (name, verdict)
        if not registered:
            assert verdict in ("verify_hybrid_crypto", "verify_hybrid_pqc_fields_mismatch", "verify_unknown_key"), name

    # The audit reads the signer as stored: an expired signer's records still verify.
    sql(dsn, "UPDATE federation_keys SET valid_until = '2020-01-01T00:00:00Z' WHERE key_id = '%s'" %
        stew["record"]["key_id"])
    assert e.verify_signed_key_record(json.dumps(good), "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError) as err:
        e.verify_signed_key_record('{"record": {}}', "strict")
    assert err.value.args[0].startswith("SignedKeyRecord JSON decode: ")


def test_verify_signed_revocation(dsn):
    e = dadur_persist.Engine(dsn, "node")
    stew_id, agent_id = register_pair(e, HYBRID_SEEDS)
    envelope = {"kind": "revocation", "revoked_key_id": agent_id, "revoking_key_id": stew_id}
    sig = pyca_keys(HYBRID_SEEDS, [{"by": "stew", "message": jcs(envelope)}])["_sigs"][0]
    rev = {"revocation_id": str(uuid.uuid4()), "revoked_key_id": agent_id, "revoking_key_id": stew_id,
           "revoked_at": "2026-02-01T00:00:00Z", "effective_at": "2026-02-01T00:00:00Z", "revocation_envelope": envelope,
           "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest(), "scrub_signature_classical": sig["ed"],
           "scrub_key_id": stew_id, "scrub_timestamp": "2026-02-01T00:00:00Z", "observed_region": "eu",
           "persist_row_hash": ""}
    e.put_revocation(json.dumps({"revocation": rev}))
    [stored] = json.loads(e.revocations_for(agent_id))
    # The steward's key has its ML-DSA-65 half: a classical-only revocation must say so.
    with pytest.raises(ValueError) as err:
        e.verify_signed_revocation(json.dumps({"revocation": stored}), "ed25519_fallback")
    assert err.value.args == ("verify_hybrid_pqc_fields_mismatch",)
    e.attach_revocation_pqc_signature(rev["revocation_id"], sig["pq"])
    [stored] = json.loads(e.revocations_for(agent_id))
    for policy in ("strict", "ed25519_fallback"):
        assert e.verify_signed_revocation(json.dumps({"revocation": stored}), policy)["outcome"] == "hybrid_verified"

    refusals = [
        dict(stored, scrub_key_id=agent_id),                      # not signed by its revoker
        dict(stored, revoked_key_id=stew_id),                     # envelope names another key
        dict(stored, original_content_hash="11" * 32),            # hash
    ]
    for doc in refusals:
        with pytest.raises(ValueError) as err:
            e.verify_signed_revocation(json.dumps({"revocation": doc}), "strict")
        assert err.value.args == ("verify_hybrid_crypto",)
        with pytest.raises((ValueError, RuntimeError)):
            e.put_revocation(json.dumps({"revocation": dict(doc, revocation_id=str(uuid.uuid4()))}))

    # A hybrid-pending "node" key may not sign with its Ed25519 half alone; any other key may.
    nodek, _ = signed_key_record("nodek", "node", HYBRID_SEEDS, signer="stew", with_pqc=False)
    nodek["record"]["pubkey_ml_dsa_65_base64"] = None
    e.put_public_key(json.dumps(nodek))
    nodek_id = nodek["record"]["key_id"]
    for signer_id, seed_name, token in ((nodek_id, "nodek", "verify_hybrid_crypto"), (agent_id, "agent", None)):
        env = {"kind": "revocation", "revoked_key_id": stew_id}
        s = pyca_keys(HYBRID_SEEDS, [{"by": seed_name, "message": jcs(env)}])["_sigs"][0]
        # Signed before the agent's own revocation took effect.
        doc = dict(rev, revocation_id=str(uuid.uuid4()), revoked_key_id=stew_id, revoking_key_id=signer_id,
                   revoked_at="2026-01-15T00:00:00Z", effective_at="2026-01-15T00:00:00Z",
                   scrub_key_id=signer_id, revocation_envelope=env, scrub_signature_classical=s["ed"],
                   original_content_hash=hashlib.sha256(jcs(env)).hexdigest())
        text = json.dumps({"revocation": doc})
        if token is None:
            assert e.verify_signed_revocation(text, "ed25519_fallback")["outcome"] == "ed25519_fallback"
            e.put_revocation(text)
        else:
            with pytest.raises(ValueError) as err:
                e.verify_signed_revocation(text, "ed25519_fallback")
            assert err.value.args == (token,)
            with pytest.raises(ValueError):
                e.put_revocation(text)
