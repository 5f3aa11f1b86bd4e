"""The Engine's working methods: federation keys (own and foreign), post-quantum completion and
attachment, attestations local and federation tier, revocations, emission and ceremonies,
rooting, agent keys and ingest. Each scenario runs on a SQLite file and, when
DADUR_TEST_PG_URL is set, on a fresh PostgreSQL database.

Signatures are checked with pyca/cryptography in the image's default `python3` (it has
ML-DSA-65), row hashes and canonical forms with Python's own json and hashlib."""
import base64
import hashlib
import inspect
import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine

PG_URL = os.environ.get("DADUR_TEST_PG_URL")
SOURCE = os.environ.get("DADUR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "testing", "python"))
import trace_payload  # noqa: E402

PYCA = shutil.which("python3", path=os.environ.get("PATH", "").replace("/usr/bin", "/nonexistent")) or "python3"


def jcs(value):
    return trace_payload.jcs(value).encode("utf-8")


def pyca(code, stdin=None):
    """Runs `code` under the image's default python3 (pyca with ML-DSA-65); returns its stdout."""
    proc = subprocess.run([PYCA, "-c", code], input=stdin, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


VERIFY = r"""
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
req = json.load(sys.stdin)
out = []
for item in req:
    msg = base64.b64decode(item["message"])
    ed_sig = base64.b64decode(item["ed_sig"])
    ok_ed = True
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(item["ed_key"])).verify(ed_sig, msg)
    except Exception:
        ok_ed = False
    ok_pq = None
    if item.get("pq_key"):
        key = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(item["pq_key"]))
        pq_sig = base64.b64decode(item["pq_sig"])
        try:
            key.verify(pq_sig, msg + ed_sig); ok_pq = True
        except Exception:
            ok_pq = False
        try:
            key.verify(pq_sig, msg); only_msg = True
        except Exception:
            only_msg = False
        ok_pq = ok_pq and not only_msg
    out.append([ok_ed, ok_pq])
print(json.dumps(out))
"""


def verify_rows(items):
    """items: dicts with message (bytes), ed_sig, ed_key, pq_sig, pq_key (base64 texts)."""
    req = [dict(item, message=base64.b64encode(item["message"]).decode()) for item in items]
    return json.loads(pyca(VERIFY, json.dumps(req)))


MAKE_KEYS = r"""
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
from cryptography.hazmat.primitives import serialization
req = json.load(sys.stdin)
out = {}
for name, seed in req["seeds"].items():
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
    pq = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(seed))
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    out[name] = {"ed": base64.b64encode(ed.public_key().public_bytes(*raw)).decode(),
                 "pq": base64.b64encode(pq.public_key().public_bytes(*raw)).decode()}
sigs = []
for s in req.get("sign", []):
    seed = bytes.fromhex(req["seeds"][s["by"]])
    msg = base64.b64decode(s["message"])
    ed_sig = ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(msg)
    pq_sig = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed).sign(msg + ed_sig)
    sigs.append({"ed": base64.b64encode(ed_sig).decode(), "pq": base64.b64encode(pq_sig).decode()})
out["_sigs"] = sigs
print(json.dumps(out))
"""


def pyca_keys(seeds, sign=()):
    req = {"seeds": seeds, "sign": [dict(s, message=base64.b64encode(s["message"]).decode()) for s in sign]}
    return json.loads(pyca(MAKE_KEYS, json.dumps(req)))


def key_id_of(name, ed_b64):
    digest = hashlib.sha256(base64.b64decode(ed_b64)).digest()
    return name + "-" + base64.b32encode(digest).decode().lower().rstrip("=")[:10]


def now_text():
    import datetime

    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def signed_key_record(name, identity_type, seeds, signer=None, with_pqc=True, envelope=None):
    """A key record signed by `signer` (a seed name; the key itself when None), made by pyca."""
    keys = pyca_keys(seeds)
    me = keys[name]
    key_id = key_id_of(name, me["ed"])
    if envelope is None:
        envelope = {"algorithm": "hybrid", "identity_type": identity_type, "key_id": key_id,
                    "pubkey_ed25519_base64": me["ed"], "pubkey_ml_dsa_65_base64": me["pq"],
                    "purpose": "federation-peering", "valid_from": "2026-01-01T00:00:00Z"}
    message = jcs(envelope)
    by = signer or name
    sig = pyca_keys(seeds, [{"by": by, "message": message}])["_sigs"][0]
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": me["ed"], "algorithm": "hybrid",
        "identity_type": identity_type, "identity_ref": "ref-" + name, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(message).hexdigest(),
        "scrub_signature_classical": sig["ed"],
        "scrub_key_id": key_id if signer is None else key_id_of(signer, keys[signer]["ed"]),
        "scrub_timestamp": "2026-01-01T00:00:00Z", "persist_row_hash": "", "roles": [],
    }
    if with_pqc:
        record["pubkey_ml_dsa_65_base64"] = me["pq"]
        record["scrub_signature_pqc"] = sig["pq"]
    return {"record": record}, sig


# ---------------------------------------------------------------------------------------------
# Fixtures


# `dsn` (the dialect fixture) comes from conftest.py.


LOCAL_SEED = bytes(range(32))
PQC_SEED = bytes(range(100, 132))


@pytest.fixture
def seeds(tmp_path):
    ed = tmp_path / "local.seed"
    ed.write_bytes(LOCAL_SEED)
    pq = tmp_path / "local.pqc"
    pq.write_bytes(PQC_SEED)
    return str(ed), str(pq)


def hybrid_engine(dsn, seeds):
    return Engine(dsn, "node", local_key_id="node", local_key_path=seeds[0], local_pqc_key_id="node-pqc",
                  local_pqc_key_path=seeds[1])


def wait_complete(engine, key_id, tries=100):
    import time

    for _ in range(tries):
        rec = json.loads(engine.lookup_public_key(key_id))
        if "pqc_completed_at" in rec:
            return rec
        time.sleep(0.05)
    raise AssertionError("row stayed hybrid-pending")


def row_hash(record):
    body = {k: v for k, v in record.items() if k != "persist_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


# ---------------------------------------------------------------------------------------------
# Own identity: self-registration, its tail, the gate, rooting, emission, promotion


def test_own_identity_end_to_end(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    key_id = e.register_self_federation_key("steward", "node-1")
    rec = wait_complete(e, key_id)
    env = rec["registration_envelope"]
    assert env["key_id"] == key_id and env["pubkey_ml_dsa_65_base64"] == rec["pubkey_ml_dsa_65_base64"]
    assert rec["original_content_hash"] == hashlib.sha256(jcs(env)).hexdigest()
    assert rec["persist_row_hash"] == row_hash(rec)
    [[ok_ed, ok_pq]] = verify_rows([{
        "message": jcs(env), "ed_sig": rec["scrub_signature_classical"], "ed_key": rec["pubkey_ed25519_base64"],
        "pq_sig": rec["scrub_signature_pqc"], "pq_key": rec["pubkey_ml_dsa_65_base64"]}])
    assert ok_ed and ok_pq
    assert key_id == key_id_of("node", rec["pubkey_ed25519_base64"])

    # A second self-registration is a conflict.
    with pytest.raises(ValueError) as err:
        e.register_self_federation_key("steward", "node-1")
    assert err.value.args == ("federation_conflict",)

    # The steward roots itself; a padding-less claim is a mismatch.
    verdict = json.loads(e.root_binding(key_id, rec["pubkey_ed25519_base64"]))
    assert verdict["verdict"] == "confirmed" and verdict["chain"]["terminates_at_steward_bootstrap"] is True
    assert list(verdict["chain"]["chain"][0]) == [
        "key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "identity_type", "identity_ref",
        "original_content_hash", "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id",
        "scrub_timestamp", "is_self_signed"]
    bad = json.loads(e.root_binding(key_id, rec["pubkey_ed25519_base64"].rstrip("=")))
    assert bad["reason"] == "pubkey_mismatch"

    # Emission: RFC 8785 bytes with a float, hybrid signature under the key the row names.
    envelope = {"dimension": "self:note:v1", "score": 0.5, "text": "h\u00e9"}
    att_id = e.emit_attestation(json.dumps({"attestation_type": "scores", "attestation_envelope": envelope}))
    [row] = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == att_id]
    assert row["attesting_key_id"] == key_id == row["scrub_key_id"] == row["attested_key_id"]
    assert row["asserted_at"] == row["scrub_timestamp"] == row["pqc_completed_at"]
    # The emitter binds the envelope to its row before it signs.
    envelope = dict(envelope, attested_key_id=key_id, attestation_type="scores")
    assert row["attestation_envelope"] == envelope
    assert row["original_content_hash"] == hashlib.sha256(jcs(envelope)).hexdigest()

    # Promotion of a local row, and a ceremony.
    local_env = {"dimension": "self:memory:v1", "b": 2, "a": 1}
    local_id = e.attestation_upsert_local(json.dumps(
        {"attesting_key_id": key_id, "attestation_type": "memory", "attestation_envelope": local_env}))
    assert json.loads(e.list_attestations_by(key_id)) and local_id not in e.list_attestations_by(key_id)
    assert e.attestation_promote(local_id) is True
    assert e.attestation_promote(local_id) is False
    promoted = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == local_id][0]
    assert promoted["cohort_scope"] == "self" and "promoted_at" in promoted
    grant_id = e.grant_delegation(key_id, ["infra:a", "infra:b"], False)
    granted = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == grant_id][0]
    assert granted["attestation_envelope"]["scope"] == ["infra:a", "infra:b"]

    checks = verify_rows([
        {"message": jcs(r["attestation_envelope"]), "ed_sig": r["scrub_signature_classical"],
         "ed_key": rec["pubkey_ed25519_base64"], "pq_sig": r["scrub_signature_pqc"],
         "pq_key": rec["pubkey_ml_dsa_65_base64"]}
        for r in (row, promoted, granted)])
    assert checks == [[True, True]] * 3

    # The completed record passes the registration gate of another, fresh database.
    record_text = json.dumps({"record": rec})
    e.close()
    dadur_persist.reset_engine()
    return record_text


def test_self_record_passes_gate_on_fresh_database(tmp_path, seeds, monkeypatch):
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    e = hybrid_engine("sqlite:///" + str(tmp_path / "a.db"), seeds)
    key_id = e.register_self_federation_key("agent", "a-1", roles=["node"])
    rec = wait_complete(e, key_id)
    e.close()
    dadur_persist.reset_engine()
    fresh = Engine("sqlite:///" + str(tmp_path / "b.db"), "node")
    fresh.register_federation_key(json.dumps({"record": rec}))
    assert json.loads(fresh.lookup_public_key(key_id))["roles"] == ["node"]
    # A tampered copy is refused.
    rec2 = dict(rec, identity_ref="other", key_id=rec["key_id"])
    rec2["registration_envelope"] = dict(rec["registration_envelope"], purpose="x")
    with pytest.raises(ValueError) as err:
        fresh.register_federation_key(json.dumps({"record": rec2}))
    assert err.value.args == ("federation_signature_invalid",)
    fresh.close()


@pytest.mark.parametrize("envelope,text", [
    ("{}", "registration_envelope must name the local key"),
    ("[1]", "registration_envelope must name the local key"),
    ("{", "registration_envelope JSON decode: "),
])
def test_self_registration_refusals(dsn, seeds, envelope, text):
    e = hybrid_engine(dsn, seeds)
    with pytest.raises(ValueError) as err:
        e.register_self_federation_key("steward", "n", registration_envelope_json=envelope)
    assert str(err.value).startswith(text)
    with pytest.raises(ValueError) as err:
        e.register_self_federation_key("steward", "n", valid_until="next year")
    assert str(err.value).startswith('valid_until must be ISO-8601 (got "next year"): ')
    with pytest.raises(TypeError):
        e.register_self_federation_key("steward", "n", roles="node")
    assert e.lookup_keys_for_identity("n") == "[]"


# ---------------------------------------------------------------------------------------------
# Foreign rows: pending until their signer's half is attached, verified first


def test_foreign_rows_stay_pending_and_attach_verified(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    steward_seeds = {"stew": "11" * 32, "agent": "22" * 32}
    stew, _ = signed_key_record("stew", "steward", steward_seeds)
    e.register_federation_key(json.dumps(stew))
    stew_id = stew["record"]["key_id"]
    agent, sig = signed_key_record("agent", "agent", steward_seeds, signer="stew", with_pqc=False)
    agent_id = agent["record"]["key_id"]
    agent["record"]["pubkey_ml_dsa_65_base64"] = None
    e.put_public_key(json.dumps(agent))
    report = e.run_pqc_sweep()
    assert report["by_table"]["federation_keys"] == {"scanned": 0, "signed": 0, "failed": 0}
    assert list(report) == ["scanned", "signed", "failed", "by_table"]
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key(agent_id))

    # Rooted through a pending link on its Ed25519 signature.
    agent_ed = agent["record"]["pubkey_ed25519_base64"]
    assert json.loads(e.root_binding(agent_id, agent_ed))["verdict"] == "confirmed"
    chain = json.loads(e.provenance_chain(agent_id))
    assert [l["key_id"] for l in chain["chain"]] == [agent_id, stew_id]

    keys = pyca_keys(steward_seeds)
    wrong = pyca_keys(steward_seeds, [{"by": "agent", "message": jcs(agent["record"]["registration_envelope"])}])
    with pytest.raises(ValueError) as err:
        e.attach_key_pqc_signature(agent_id, keys["agent"]["pq"], wrong["_sigs"][0]["pq"])
    assert err.value.args == ("federation_signature_invalid",)
    e.attach_key_pqc_signature(agent_id, keys["agent"]["pq"], sig["pq"])
    with pytest.raises(ValueError) as err:
        e.attach_key_pqc_signature(agent_id, keys["agent"]["pq"], sig["pq"])
    assert err.value.args == ("federation_conflict",)
    with pytest.raises(ValueError) as err:
        e.attach_key_pqc_signature("nobody", keys["agent"]["pq"], sig["pq"])
    assert err.value.args == ("federation_invalid_argument",)
    done = json.loads(e.lookup_public_key(agent_id))
    assert done["persist_row_hash"] == row_hash(done)


def test_revocations_and_attach(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = {"stew": "33" * 32, "agent": "44" * 32}
    stew, _ = signed_key_record("stew", "steward", s)
    agent, _ = signed_key_record("agent", "agent", s)
    e.register_federation_key(json.dumps(stew))
    e.register_federation_key(json.dumps(agent))
    stew_id, agent_id = stew["record"]["key_id"], agent["record"]["key_id"]
    envelope = {"kind": "revocation", "revoked_key_id": agent_id}
    sig = pyca_keys(s, [{"by": "stew", "message": jcs(envelope)}])["_sigs"][0]
    rev = {"revocation_id": str(uuid.uuid4()), "revoked_key_id": agent_id, "revoking_key_id": stew_id,
           "revoked_at": "2026-02-01T00:00:00Z", "effective_at": "2026-02-01T00:00:00Z",
           "revocation_envelope": envelope, "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest().upper(),
           "scrub_signature_classical": sig["ed"], "scrub_key_id": stew_id,
           "scrub_timestamp": "2026-02-01T00:00:00+02:00", "observed_region": "eu", "persist_row_hash": "x"}
    e.put_revocation(json.dumps({"revocation": rev}))
    with pytest.raises(ValueError) as err:
        e.deregister_federation_key(json.dumps({"revocation": dict(rev, revocation_id=str(uuid.uuid4()))}))
    assert err.value.args == ("federation_revocation_rollback",)
    with pytest.raises(ValueError) as err:
        e.put_revocation(json.dumps({"revocation": dict(rev, observed_region="EU", revocation_id=str(uuid.uuid4()))}))
    assert err.value.args == ("federation_region_rejected",)
    with pytest.raises(ValueError) as err:
        e.put_revocation(json.dumps(rev))
    assert str(err.value).startswith("SignedRevocation JSON decode: ")
    [listed] = json.loads(e.revocations_for(agent_id))
    assert listed["original_content_hash"] == rev["original_content_hash"].lower()
    assert listed["scrub_timestamp"] == "2026-01-31T22:00:00Z" and listed["observed_region"] == "eu"
    assert listed["persist_row_hash"] == row_hash(listed)
    assert e.run_pqc_sweep()["by_table"]["federation_revocations"]["scanned"] == 0  # foreign: not ours
    keys = pyca_keys(s)
    with pytest.raises(ValueError) as err:
        e.attach_revocation_pqc_signature(rev["revocation_id"], keys["stew"]["pq"])  # not a signature
    assert err.value.args == ("federation_signature_invalid",)
    e.attach_revocation_pqc_signature(rev["revocation_id"], sig["pq"])
    with pytest.raises(ValueError) as err:
        e.attach_revocation_pqc_signature(rev["revocation_id"], sig["pq"])
    assert err.value.args == ("federation_conflict",)
    [[ok_ed, ok_pq]] = verify_rows([{"message": jcs(envelope), "ed_sig": rev["scrub_signature_classical"],
                                     "ed_key": keys["stew"]["ed"], "pq_sig": json.loads(e.revocations_for(agent_id))[0]["scrub_signature_pqc"],
                                     "pq_key": keys["stew"]["pq"]}])
    assert ok_ed and ok_pq
    assert e.revocations_for("nobody") == "[]"


def test_own_revocation_completed_by_sweep(dsn, seeds):
    e = Engine(dsn, "node", local_key_id="node", local_key_path=seeds[0])  # no ML-DSA-65 key yet
    key_id = e.register_self_federation_key("steward", "n")
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key(key_id))
    with pytest.raises(ValueError) as err:
        e.run_pqc_sweep()
    assert err.value.args[0].startswith("no local PQC key configured")
    e.close()
    dadur_persist.reset_engine()
    e = hybrid_engine(dsn, seeds)
    report = e.run_pqc_sweep(batch_size=1)
    if dsn.startswith("sqlite"):
        assert report["by_table"]["federation_keys"] == {"scanned": 1, "signed": 1, "failed": 0}
    assert "pqc_completed_at" in json.loads(e.lookup_public_key(key_id))
    assert e.run_pqc_sweep(0)["scanned"] == 0
    with pytest.raises(ValueError):
        e.run_pqc_sweep(-1)


# ---------------------------------------------------------------------------------------------
# Local-tier attestations


def test_local_attestations(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    key_id = e.register_self_federation_key("agent", "n")
    base = {"attesting_key_id": key_id, "attestation_type": "memory"}

    def item(dim, **extra):
        return dict(base, attestation_envelope={"dimension": dim}, **extra)

    first = e.attestation_upsert_local(json.dumps(item("self:a:v1")))
    second = e.attestation_upsert_local(json.dumps(item("self:a:v1")))
    assert first != second
    ids = json.loads(e.attestation_insert_local_many(json.dumps([item("self:b:v1"), item("self:b:v1")])))
    assert len(set(ids)) == 2
    assert e.attestation_upsert_local_many("[]") == "[]"
    with pytest.raises(ValueError) as err:
        e.attestation_upsert_local_many(json.dumps({"a": 1}))
    assert str(err.value).startswith("Vec<LocalAttestationInput> JSON decode: ")

    # A batch stopped at its third item carries the two ids already written.
    batch = [item("self:c:v1"), item("self:d:v1"), item("self:e:v1", cohort_scope="family"), item("self:f:v1")]
    with pytest.raises(ValueError) as err:
        e.attestation_insert_local_many(json.dumps(batch))
    assert err.value.args == ("federation_invalid_argument",)
    assert len(err.value.written_ids) == 2 and all(uuid.UUID(i) for i in err.value.written_ids)

    refusals = [
        (item("self:x:v1", cohort_scope="family"), ValueError, "federation_invalid_argument"),
        (dict(base, attestation_envelope={"dimension": 5}), ValueError, "federation_invalid_argument"),
        (item("capacity:x:v1"), ValueError, "federation_invalid_argument"),
        (dict(item("self:x:v1"), attesting_key_id="nobody"), ValueError, "federation_invalid_argument"),
        ({"attesting_key_id": key_id, "attestation_type": "t"}, ValueError, "LocalAttestationInput JSON decode: "),
    ]
    for body, cls, text in refusals:
        with pytest.raises(cls) as err:
            e.attestation_upsert_local(json.dumps(body))
        assert str(err.value).startswith(text), body
    with pytest.raises(ValueError) as err:
        e.attestation_promote(str(uuid.uuid4()))
    assert err.value.args == ("federation_invalid_argument",)
    assert e.list_attestations_by(key_id) == "[]"  # local rows are not listed


# ---------------------------------------------------------------------------------------------
# Rooting rejections


def test_rooting_rejections(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = {"root": "55" * 32, "agent": "66" * 32, "mid": "77" * 32, "lone": "88" * 32}
    agent_root, _ = signed_key_record("root", "agent", s)
    e.register_federation_key(json.dumps(agent_root))
    root_id = agent_root["record"]["key_id"]
    cases = [
        ("nobody", "x", {"verdict": "rejected", "reason": "unknown_key_id", "key_id": "nobody"}),
        (root_id, agent_root["record"]["pubkey_ed25519_base64"],
         {"verdict": "rejected", "reason": "not_rooted_at_steward", "key_id": root_id, "identity_type": "agent"}),
        (root_id, agent_root["record"]["pubkey_ed25519_base64"] + "x",
         {"verdict": "rejected", "reason": "pubkey_mismatch", "key_id": root_id,
          "claimed_pubkey_ed25519_base64": agent_root["record"]["pubkey_ed25519_base64"] + "x",
          "directory_pubkey_ed25519_base64": agent_root["record"]["pubkey_ed25519_base64"]}),
    ]
    for key_id, claimed, want in cases:
        text = e.root_binding(key_id, claimed)
        assert json.loads(text) == want and list(json.loads(text)) == list(want)
        assert " " not in text
    for key_id, code in [("nobody", "rooting_unknown_key_id")]:
        with pytest.raises(dadur_persist.RariRodivAdude) as err:
            e.provenance_chain(key_id)
        assert str(err.value).endswith("provenance_chain: " + code)
    chain = json.loads(e.provenance_chain(root_id))
    assert chain["terminates_at_steward_bootstrap"] is False and chain["chain"][0]["is_self_signed"] is True


# ---------------------------------------------------------------------------------------------
# Readers, classes and guards


def test_readers_refuse_before_storing(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    cases = [
        ("put_public_key", "{}", "SignedKeyRecord JSON decode: "),
        ("register_federation_key", '{"record": {}}', "SignedKeyRecord JSON decode: "),
        ("put_attestation", "{}", "SignedAttestation JSON decode: "),
        ("put_revocation", "[]", "SignedRevocation JSON decode: "),
        ("emit_attestation", '{"attestation_type": "x"}', "EmitAttestationInput JSON decode: "),
        ("attestation_insert_local", "1", "LocalAttestationInput JSON decode: "),
        ("add_peer_record_json", '{"key_id": "p", "pubkey_ed25519_base64": "k"}', "add_peer_record_json decode: "),
        ("add_peer_record_json", '{"key_id": "p", "key_id": "q"}', "add_peer_record_json decode: "),
        ("add_peer_record_json", '["p", "k", "agent", null, 1]', "add_peer_record_json decode: "),
        ("add_peer_record_json", '{"key_id": "p", "pubkey_ed25519_base64": "k", "identity_type": "agent"} x',
         "add_peer_record_json decode: "),
    ]
    for method, text, prefix in cases:
        with pytest.raises(ValueError) as err:
            getattr(e, method)(text)
        assert str(err.value).startswith(prefix), method
    assert e.lookup_public_key("x") is None
    # The peer record in both forms: an object with unknown keys ignored, and a positional array
    # whose optional last field may be left off.
    e.add_peer_record_json(json.dumps({"identity_type": "agent", "pubkey_ed25519_base64": "a2V5", "key_id": "p1",
                                       "transport_identity": None, "extra": 1}))
    e.add_peer_record_json('["p2", "a2V5", "agent"]')
    e.close()
    for method, text, _ in cases:
        with pytest.raises(dadur_persist.EngineClosed):
            getattr(e, method)(text)


def test_ceremonies_need_a_local_signer(dsn):
    e = Engine(dsn, "node")
    for call in (lambda: e.grant_delegation("k", ["a"], True), lambda: e.owner_bind("k", ["infra:a"]),
                 lambda: e.add_moderator("c", "k", "moderate"), lambda: e.revoke_delegation("t", "k"),
                 lambda: e.remove_moderator("c", "t", "k", "d"), lambda: e.file_moderation("h", "c", "d", "spam")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith("this emit ceremony requires")
    with pytest.raises(TypeError):
        e.grant_delegation("k", "abc", True)
    with pytest.raises(TypeError):
        e.grant_delegation("k", ["a"], 1)
    with pytest.raises(ValueError) as err:
        e.emit_attestation(json.dumps({"attestation_type": "x", "attestation_envelope": {}}))
    assert str(err.value).startswith("emit_attestation requires a PQC-configured local signer")


def test_signature_lines():
    expected = {
        "receive_and_persist": "($self, body, pre_verified=False)",
        "register_public_key": "($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
                               "expires_at=None, added_by=None)",
        "run_pqc_sweep": "($self, batch_size=1000)",
        "fetch_trace_events_page": "($self, after_event_id=0, limit=1000, agent_id_hash=None)",
        "register_self_federation_key": "($self, identity_type, identity_ref, valid_until=None, "
                                        "registration_envelope_json=None, roles=None)",
        "grant_delegation": "($self, delegate_key_id, scopes, sub_delegation)",
        "remove_moderator": "($self, community_id, target_attestation_id, moderator_key_id, duty)",
        "root_binding": "($self, key_id, claimed_pubkey_ed25519_base64)",
        "attach_key_pqc_signature": "($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)",
    }
    for name, sig in expected.items():
        assert getattr(Engine, name).__text_signature__ == sig, name


def test_class_records():
    assert Engine.__name__ == "Engine" and Engine.__module__ == "dadur_persist"
    assert str(inspect.signature(Engine)) == (
        "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, local_pqc_key_id=None, "
        "local_pqc_key_path=None, pqc_sweep_on_init=True, replication_sweeper_enabled=True, cache_mode=None, "
        "max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)")
    for prop in ("is_closed", "consumer_count", "subscription_count"):
        attr = inspect.getattr_static(Engine, prop)
        assert isinstance(attr, property) and attr.fset is None, prop
    # Every public method carries its signature line.
    methods = [n for n, v in vars(Engine).items() if callable(v) and not n.startswith("_")]
    assert methods and all(getattr(Engine, n).__text_signature__ for n in methods)

    guard_cls = dadur_persist.ReconsiderDosGuard
    assert guard_cls.__module__ == "dadur_persist" and guard_cls.__text_signature__ == "()"
    assert str(inspect.signature(guard_cls)) == "()"
    assert repr(guard_cls()) == "ReconsiderDosGuard()"
    assert "rolling-window" in guard_cls.__doc__
    with pytest.raises(TypeError):
        dadur_persist.ScoringFactorStream()


# ---------------------------------------------------------------------------------------------
# Agent keys and ingest


def test_register_public_key(dsn):
    e = Engine(dsn, "node")
    key = base64.b64encode(bytes(32)).decode()
    other = base64.b64encode(bytes([1] * 32)).decode()
    assert e.register_public_key("agent-1", key) == {"status": "registered", "key_id": "agent-1"}
    assert e.register_public_key("agent-1", key)["status"] == "already_registered"
    assert e.register_public_key("agent-1", other) == {
        "status": "rotation_collision", "key_id": "agent-1",
        "existing_key_fingerprint": hashlib.sha256(key.encode()).hexdigest()}
    with pytest.raises(ValueError) as err:
        e.register_public_key("agent-2", key, expires_at="tomorrow")
    assert str(err.value).startswith('expires_at must be ISO-8601 (got "tomorrow"): ')
    with pytest.raises(ValueError):
        e.register_public_key("agent-3", "not base64")
    assert e.register_public_key("agent-4", "anything", algorithm="X")["status"] == "registered"


def test_receive_and_persist_refusals(dsn):
    e = Engine(dsn, "node")
    with pytest.raises(TypeError):
        e.receive_and_persist("{}")
    with pytest.raises(TypeError):
        e.receive_and_persist(b"{}", pre_verified=1)
    class Body(bytes):
        pass

    # The body is read in place: plain bytes, a bytes subclass and an empty body alike.
    for body in (b"not json", Body(b"not json"), b""):
        with pytest.raises(ValueError) as err:
            e.receive_and_persist(body)
        assert err.value.args[0].startswith("schema_")
    assert e.fetch_trace_events_page() == []
    e.close()
    with pytest.raises(TypeError):
        e.receive_and_persist("{}")
    with pytest.raises(dadur_persist.EngineClosed):
        e.receive_and_persist(b"{}")


# ---------------------------------------------------------------------------------------------
# The directory's admission of federation-tier rows: node agency, withdrawals, moderation duty


def signed_attestation(seeds, by, by_id, attestation_type, envelope, about=None, subjects=()):
    """A federation-tier attestation signed by pyca with the seed `by`; its envelope names the row
    (attested key and type) unless it is the fixed withdrawal form."""
    fixed = attestation_type == "withdraws" and envelope.get("kind") == "withdraws" and set(envelope) == {
        "kind", "references_attestation_id", "references_attestation_type"}
    if not fixed:
        envelope = dict(envelope, attested_key_id=about or by_id, attestation_type=attestation_type)
    message = jcs(envelope)
    sig = pyca_keys(seeds, [{"by": by, "message": message}])["_sigs"][0]
    now = now_text()
    return json.dumps({"attestation": {
        "attestation_id": str(uuid.uuid4()), "attesting_key_id": by_id, "attested_key_id": about or by_id,
        "attestation_type": attestation_type, "asserted_at": now, "attestation_envelope": envelope,
        "original_content_hash": hashlib.sha256(message).hexdigest(), "scrub_signature_classical": sig["ed"],
        "scrub_signature_pqc": sig["pq"], "scrub_key_id": by_id, "scrub_timestamp": now, "pqc_completed_at": now,
        "persist_row_hash": "", "subject_key_ids": list(subjects)}})


def test_directory_admission_of_federation_rows(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    me = e.register_self_federation_key("user", "owner")
    wait_complete(e, me)
    s = {"node": "55" * 32, "agent": "66" * 32, "other": "77" * 32}
    ids = {}
    for name, kind in (("node", "node"), ("agent", "agent"), ("other", "agent")):
        rec, _ = signed_key_record(name, kind, s)
        e.register_federation_key(json.dumps(rec))
        ids[name] = rec["record"]["key_id"]

    def refused(call, token):
        before = e.list_attestations_by(me)
        with pytest.raises(ValueError) as err:
            call()
        assert err.value.args == (token,)
        assert e.list_attestations_by(me) == before

    # Node agency: a node-only key gets infrastructure scopes only.
    e.owner_bind(ids["node"], ["infra:serve"])
    refused(lambda: e.grant_delegation(ids["node"], ["infra:serve", "post"], False), "federation_node_agency_forbidden")
    refused(lambda: e.owner_bind(ids["node"], []), "federation_node_agency_forbidden")
    grant = e.grant_delegation(ids["agent"], ["post"], True)

    # Withdrawals: a stranger may not retract the owner's delegation; the owner may (rule 1).
    withdrawal = {"kind": "withdraws", "references_attestation_id": grant,
                  "references_attestation_type": "delegates_to"}
    with pytest.raises(ValueError) as err:
        e.put_attestation(signed_attestation(s, "other", ids["other"], "withdraws", withdrawal, ids["agent"]))
    assert err.value.args == ("federation_withdraws_not_admitted",)
    assert e.list_attestations_by(ids["other"]) == "[]"
    retraction = e.revoke_delegation(grant, ids["agent"])
    [row] = [r for r in json.loads(e.list_attestations_by(me)) if r["attestation_id"] == retraction]
    assert row["withdraws_admission_rule"] == 1
    assert row["persist_row_hash"] == row_hash(row)

    # Moderation duty: the node's report names a community whose moderators are not known here;
    # a report whose signer is among its subjects is admitted as the signer's own.
    refused(lambda: e.file_moderation("ab" * 32, "community-1", "moderate", "spam"),
            "federation_delegated_scope_unauthorized")
    report = {"kind": "scores", "dimension": "moderation:spam:v1", "content_sha256": "cd" * 32}
    e.put_attestation(signed_attestation(s, "other", ids["other"], "scores", report, subjects=[ids["other"]]))
    [stored] = json.loads(e.list_attestations_by(ids["other"]))
    assert stored["subject_key_ids"] == [ids["other"]]
    with pytest.raises(ValueError) as err:
        e.put_attestation(signed_attestation(s, "agent", ids["agent"], "scores", report, subjects=[ids["other"]]))
    assert err.value.args == ("federation_delegated_scope_unauthorized",)


SWEEPER = r"""
import json, os, sys, time
import dadur_persist
dsn, ed, pq, go = sys.argv[1:5]
while not os.path.exists(go):
    time.sleep(0.01)
e = dadur_persist.Engine(dsn, "node", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                         local_pqc_key_path=pq)
print(json.dumps(e.run_pqc_sweep(batch_size=3)))
"""


@pytest.mark.skipif(not PG_URL, reason="needs DADUR_TEST_PG_URL")
def test_two_processes_sweep_one_postgres_database(tmp_path, seeds, monkeypatch):
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    name = "h22_sweep_" + uuid.uuid4().hex[:10]
    subprocess.run(["psql", PG_URL, "-q", "-c", f"CREATE DATABASE {name}"], check=True)
    dsn = PG_URL.rpartition("/")[0] + "/" + name
    try:
        # The node's own rows, left hybrid-pending by an engine without its ML-DSA-65 key: its key
        # row and a run of revocations it signed (written into the table directly: the directory
        # takes the engine's own revocations only with both halves).
        e = Engine(dsn, "node", local_key_id="node", local_key_path=seeds[0])
        key_id = e.register_self_federation_key("steward", "n")
        ed = json.loads(e.lookup_public_key(key_id))["pubkey_ed25519_base64"]
        ids, inserts = [], []
        for i in range(12):
            envelope = {"kind": "revocation", "revoked_key_id": key_id, "n": i}
            sig = pyca_keys({"node": LOCAL_SEED.hex()}, [{"by": "node", "message": jcs(envelope)}])["_sigs"][0]
            at = "2026-02-01T00:00:%02dZ" % i
            ids.append(str(uuid.uuid4()))
            inserts.append(
                "INSERT INTO zuzadezuz.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
                "scrub_key_id, scrub_timestamp, observed_region, persist_row_hash) VALUES "
                f"('{ids[-1]}', '{key_id}', '{key_id}', '{at}', '{at}', '{json.dumps(envelope)}'::jsonb, "
                f"decode('{hashlib.sha256(jcs(envelope)).hexdigest()}', 'hex'), '{sig['ed']}', '{key_id}', '{at}', "
                "'eu', '');")
        subprocess.run(["psql", dsn, "-q", "-v", "ON_ERROR_STOP=1", "-c", "".join(inserts)], check=True)
        e.close()
        dadur_persist.reset_engine()

        # Every completion the database sees is recorded by a trigger of its own.
        subprocess.run(["psql", dsn, "-q", "-v", "ON_ERROR_STOP=1", "-c",
                        "CREATE TABLE zuzadezuz.completions (tbl TEXT, id TEXT); "
                        "CREATE FUNCTION zuzadezuz.note_completion() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "IF OLD.pqc_completed_at IS NULL AND NEW.pqc_completed_at IS NOT NULL THEN "
                        "INSERT INTO zuzadezuz.completions VALUES (TG_TABLE_NAME, "
                        "CASE TG_TABLE_NAME WHEN 'federation_keys' THEN to_jsonb(NEW)->>'key_id' "
                        "ELSE to_jsonb(NEW)->>'revocation_id' END); END IF; RETURN NEW; END $$; "
                        "CREATE TRIGGER note_rev AFTER UPDATE ON zuzadezuz.federation_revocations FOR EACH ROW "
                        "EXECUTE FUNCTION zuzadezuz.note_completion(); "
                        "CREATE TRIGGER note_key AFTER UPDATE ON zuzadezuz.federation_keys FOR EACH ROW "
                        "EXECUTE FUNCTION zuzadezuz.note_completion();"], check=True)

        go = tmp_path / "go"
        procs = [subprocess.Popen([sys.executable, "-c", SWEEPER, dsn, seeds[0], seeds[1], str(go)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        go.write_text("go")
        reports, errors = [], []
        for p in procs:
            out, err = p.communicate(timeout=300)
            assert p.returncode == 0, err
            reports.append(json.loads(out.strip().splitlines()[-1]))
            errors += [line for line in err.splitlines() if "sweep" in line]
        assert all(r["failed"] == 0 for r in reports), (reports, errors)

        # Each row completed exactly once (the start-up passes of both processes included), and
        # each completion verifies.
        done = subprocess.run(["psql", dsn, "-qAt", "-c", "SELECT tbl, id FROM zuzadezuz.completions"],
                              check=True, capture_output=True, text=True).stdout.splitlines()
        assert sorted(done) == sorted(["federation_keys|" + key_id] + ["federation_revocations|" + i for i in ids])
        e = Engine(dsn, "node")
        rec = json.loads(e.lookup_public_key(key_id))
        revs = json.loads(e.revocations_for(key_id))
        assert len(revs) == 12 and all("pqc_completed_at" in r for r in revs)
        checks = verify_rows([{"message": jcs(r["revocation_envelope"]), "ed_sig": r["scrub_signature_classical"],
                               "ed_key": ed, "pq_sig": r["scrub_signature_pqc"],
                               "pq_key": rec["pubkey_ml_dsa_65_base64"]} for r in revs])
        assert checks == [[True, True]] * 12
        e.close()
    finally:
        dadur_persist.reset_engine()
        subprocess.run(["psql", PG_URL, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)
