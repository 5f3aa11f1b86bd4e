# An agent on the node's host: it makes its keys from seeds, registers its federation key record
# through the node's `Engine.register_federation_key` and sends a signed trace batch through
# `Engine.receive_and_persist`, as an agent process next to the node does. Runs under a python3
# with pyca/cryptography (ML-DSA-65) that can import dadur_persist (PYTHONPATH).
#
#   agent_host.py DSN NAME OUT_DIR TRACES [public-key]
#
# With "public-key" the agent registers only its Ed25519 key, through
# `Engine.register_public_key`. Each trace carries its ML-DSA-65 public key beside its signature.
# Writes OUT_DIR/record.json (the signed record as registered), OUT_DIR/batch.json (the batch
# body as sent) and OUT_DIR/keys.json (the public keys), and prints the batch summary as JSON.
import base64
import datetime
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey

SOURCE = os.environ.get("DADUR_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "testing", "python"))
from trace_payload import jcs, message  # noqa: E402

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(data):
    return base64.b64encode(data).decode()


def keys(name):
    seed = hashlib.sha256(("agent-seed:%s" % name).encode()).digest()
    return Ed25519PrivateKey.from_private_bytes(seed), MLDSA65PrivateKey.from_seed_bytes(seed)


def key_record(name):
    """The hybrid key record of the agent's key, self-signed over the RFC 8785 bytes of its
    registration envelope."""
    ed, ml = keys(name)
    ed_pub, ml_pub = b64(ed.public_key().public_bytes(*RAW)), b64(ml.public_key().public_bytes(*RAW))
    envelope = {"algorithm": "hybrid", "identity_type": "agent", "key_id": name, "pubkey_ed25519_base64": ed_pub,
                "pubkey_ml_dsa_65_base64": ml_pub, "purpose": "federation-peering",
                "valid_from": "2026-01-01T00:00:00Z"}
    signed = jcs(envelope).encode("utf-8")
    ed_sig = ed.sign(signed)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {"record": {
        "key_id": name, "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": ml_pub, "algorithm": "hybrid",
        "identity_type": "agent", "identity_ref": "agent:" + name, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(signed).hexdigest(),
        "scrub_signature_classical": b64(ed_sig), "scrub_signature_pqc": b64(ml.sign(signed + ed_sig)),
        "scrub_key_id": name, "scrub_timestamp": now, "persist_row_hash": "", "roles": []}}


def trace(name, n):
    t = {"trace_id": "trace-%s-%d" % (name, n), "thought_id": "th-%d" % n, "task_id": "task-%d" % n,
         "agent_id_hash": hashlib.sha256(name.encode()).hexdigest()[:32],
         "started_at": "2026-03-01T10:00:00.5Z", "completed_at": "2026-03-01T10:00:30Z",
         "trace_level": "detailed", "trace_schema_version": "2.7.9", "signature_key_id": name,
         "deployment_profile": {"agent_role": "assistant", "agent_template": "sage", "deployment_domain": "health",
                                "deployment_type": "cloud", "deployment_region": "eu-west-1",
                                "deployment_trust_mode": "verified"},
         "components": [
             {"component_type": "observation", "event_type": "THOUGHT_START",
              "timestamp": "2026-03-01T10:00:01+01:00",
              "data": {"attempt_index": 0, "agent_name": name, "cognitive_state": "WORK", "note": "caf\u00e9"}},
             {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2026-03-01T10:00:29Z",
              "data": {"attempt_index": 0, "llm_calls": 2, "tokens_total": 900, "cost_cents": 3}}]}
    ed, ml = keys(name)
    m = message(t)
    ed_sig = ed.sign(m)
    t["signature"] = b64(ed_sig)
    t["signature_ml_dsa_65"] = b64(ml.sign(m + ed_sig))
    t["pubkey_ml_dsa_65"] = b64(ml.public_key().public_bytes(*RAW))
    return t


def main():
    dsn, name, out_dir, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    public_key_only = sys.argv[5:] == ["public-key"]
    import dadur_persist

    engine = dadur_persist.Engine(dsn, "node")
    record = key_record(name)
    if public_key_only:
        status = engine.register_public_key(name, record["record"]["pubkey_ed25519_base64"])
        assert status["status"] == "registered", status
    else:
        engine.register_federation_key(json.dumps(record))
    body = {"events": [{"event_type": "complete_trace", "trace_level": "detailed",
                        "trace": trace(name, n)} for n in range(count)],
            "batch_timestamp": "2026-03-01T10:01:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
            "trace_level": "detailed", "trace_schema_version": "2.7.9"}
    data = json.dumps(body).encode()
    summary = engine.receive_and_persist(data)
    ed, ml = keys(name)
    with open(os.path.join(out_dir, "record.json"), "w", encoding="utf-8") as f:
        json.dump(record, f)
    with open(os.path.join(out_dir, "batch.json"), "wb") as f:
        f.write(data)
    with open(os.path.join(out_dir, "keys.json"), "w", encoding="utf-8") as f:
        json.dump({"ed25519": b64(ed.public_key().public_bytes(*RAW)),
                   "ml_dsa_65": b64(ml.public_key().public_bytes(*RAW))}, f)
    engine.close()
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
