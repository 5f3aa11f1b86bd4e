# Plays the agents that send trace batches to the node. Runs under a python3 with
# pyca/cryptography.
#
#   agent.py batches OUT_DIR   stdin: a JSON list of batch plans; writes OUT_DIR/<name>.json for
#                              each and prints {"keys": {agent: {"ed25519": b64, "ml_dsa_65":
#                              b64}}, "hashes": {name: [pre-scrub hash of every component]}}
#   agent.py scrub-check       stdin: {"public_key": b64, "rows": [[payload text, signature b64]]};
#                              prints "ok" or "bad" per row: the node's Ed25519 signature over the
#                              payload in Python's sorted, compact, ASCII json.dumps form
#
# A batch plan: {"name", "version", "traces": [trace plan]}; a trace plan names its "signer"
# (an agent name; keys come from seeds derived from the name) and may set "ml_signer" (whose
# ML-DSA-65 key makes and carries the post-quantum half), "classical_only", "drop_ml_key",
# "tamper", "cohort_scope", "cohort_target_id", "thought", "components" (how many), "numbers"
# (large integers and floats in the first component's data, signed as their honest values) and
# "forge_small_order" (no Ed25519 key at all: the signature R = identity, S = 0, which verifies
# under a small-order key for any message, with the ML-DSA-65 half made by "ml_signer").
# Payloads follow each schema version's rules: Python's json.dumps form below major version 3,
# RFC 8785 from 3 on.
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from trace_payload import message, python_dump  # noqa: E402

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "LLM_CALL", "CONSCIENCE_RESULT",
               "ACTION_RESULT", "IDMA_RESULT", "ASPDMA_RESULT", "TSASPDMA_RESULT", "ROUND_COMPLETE"]
COMPONENT_TYPES = {"THOUGHT_START": "observation", "SNAPSHOT_AND_CONTEXT": "context", "LLM_CALL": "llm_call",
                   "CONSCIENCE_RESULT": "conscience", "ACTION_RESULT": "action"}


def seed(label, name):
    return hashlib.sha256(("%s:%s" % (label, name)).encode()).digest()


def keys(name):
    return (Ed25519PrivateKey.from_private_bytes(seed("ed25519", name)),
            MLDSA65PrivateKey.from_seed_bytes(seed("ml-dsa-65", name)))


def b64(data):
    return base64.b64encode(data).decode()


def component(i, agent):
    etype = EVENT_TYPES[i % len(EVENT_TYPES)]
    data = {"attempt_index": 0, "step": i, "score": 0.75, "note": "caf\u00e9 \u2603 \U0001F600 \"q\"\n<&>",
            "nested": {"b": [1, 2.5, None, True], "a": {"deep": [{"x": "y"}]}}, "empty": {}}
    if etype == "THOUGHT_START":
        data.update({"agent_name": agent, "cognitive_state": "WORK", "models_used": ["model-x"]})
    if etype == "LLM_CALL":
        data.update({"handler_name": "h%d" % i, "service_name": "llm", "duration_ms": 12.5, "status": "ok",
                     "prompt_tokens": 100, "completion_tokens": 20, "model": "model-x",
                     "parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0})
    if etype == "ACTION_RESULT":
        data.update({"llm_calls": 3, "tokens_total": 1500, "cost_cents": 12, "audit_sequence_number": 7,
                     "audit_entry_hash": "e" * 64, "audit_signature": "c2ln"})
    return {"component_type": COMPONENT_TYPES.get(etype, "rationale"), "event_type": etype,
            "timestamp": "2025-03-01T10:00:%02d.%03d+01:00" % (i, i * 7), "data": data}


def build_trace(plan, batch_name, version, n):
    signer = plan["signer"]
    t = {"trace_id": "trace-%s-%d" % (batch_name, n), "thought_id": plan.get("thought", "th-%d" % n),
         "task_id": "task-%d" % n, "agent_id_hash": hashlib.sha256(signer.encode()).hexdigest()[:32],
         "started_at": "2025-03-01T10:00:00.5Z", "completed_at": "2025-03-01T10:00:30Z",
         "trace_level": "detailed", "trace_schema_version": version,
         "components": [component(i, signer) for i in range(plan.get("components", 6))],
         "signature_key_id": signer}
    if version in ("2.7.9", "3.0.0"):
        t["deployment_profile"] = {"agent_role": "assistant", "agent_template": "sage", "deployment_domain": "health",
                                   "deployment_type": "cloud", "deployment_region": "eu-west-1",
                                   "deployment_trust_mode": "verified"}
    for field in ("cohort_scope", "cohort_target_id"):
        if field in plan:
            t[field] = plan[field]
    if plan.get("numbers"):
        t["components"][0]["data"]["numbers"] = [9007199254740992, 12345678901234567000, 0.1, 1000.0, 1.5]
    ed, _ = keys(signer)
    _, ml = keys(plan.get("ml_signer", signer))
    m = message(t)
    ed_sig = bytes([1] + [0] * 63) if plan.get("forge_small_order") else ed.sign(m)
    t["signature"] = b64(ed_sig)
    if not plan.get("classical_only"):
        t["signature_ml_dsa_65"] = b64(ml.sign(m + ed_sig))
        if not plan.get("drop_ml_key"):
            t["pubkey_ml_dsa_65"] = b64(ml.public_key().public_bytes(*RAW))
    if plan.get("tamper"):
        t["components"][0]["data"]["note"] = "changed after signing"
    return t


def batches(out_dir):
    out = {"keys": {}, "hashes": {}}
    for b in json.load(sys.stdin):
        traces = [build_trace(plan, b["name"], b["version"], n) for n, plan in enumerate(b["traces"])]
        body = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": t} for t in traces],
                "batch_timestamp": "2025-03-01T10:01:00Z", "consent_timestamp": "2025-03-01T09:00:00Z",
                "trace_level": "detailed", "trace_schema_version": b["version"]}
        with open(os.path.join(out_dir, b["name"] + ".json"), "w", encoding="utf-8") as f:
            json.dump(body, f)
        out["hashes"][b["name"]] = ["sha256:" + hashlib.sha256(python_dump(c["data"])).hexdigest()
                                    for t in traces for c in t["components"]]
        for plan in b["traces"]:
            for name in (plan["signer"], plan.get("ml_signer", plan["signer"])):
                ed, ml = keys(name)
                out["keys"][name] = {"ed25519": b64(ed.public_key().public_bytes(*RAW)),
                                     "ml_dsa_65": b64(ml.public_key().public_bytes(*RAW))}
    print(json.dumps(out))


def scrub_check():
    req = json.load(sys.stdin)
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(req["public_key"]))
    for payload, signature in req["rows"]:
        try:
            key.verify(base64.b64decode(signature), python_dump(json.loads(payload)))
            print("ok")
        except Exception:
            print("bad")


if sys.argv[1] == "batches":
    batches(sys.argv[2])
else:
    scrub_check()
