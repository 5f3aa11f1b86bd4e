# A small agent: builds a complete trace's signed payload by the rules of each schema version,
# renders it (Python's json.dumps form below major version 3, RFC 8785 from 3 on) and signs it
# with Ed25519 and ML-DSA-65 (the ML-DSA-65 half over the message followed by the Ed25519
# signature). Runs under a python3 that has pyca/cryptography.
#
#   agent.py sign    stdin: one trace JSON per line (without signatures); stdout: the signed
#                    traces, one per line, then a line with the two public keys in base64
#   agent.py verify  stdin: a line with the two public keys in base64, then signed traces;
#                    stdout: "ok" or "bad-ed25519" / "bad-ml-dsa-65" per trace
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey, MLDSA65PublicKey

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def is_empty(v):
    return v is None or v == "" or v == [] or v == {}


def strip_empty(v):
    if isinstance(v, list):
        return [x for x in (strip_empty(x) for x in v) if not is_empty(x)]
    if isinstance(v, dict):
        return {k: x for k, x in ((k, strip_empty(x)) for k, x in v.items()) if not is_empty(x)}
    return v


def payload(t):
    version = t.get("trace_schema_version", "2.7.legacy")
    if version == "2.7.legacy":
        comps = []
        for c in t["components"]:
            obj = {k: c[k] for k in ("component_type", "event_type", "timestamp", "data")}
            if c.get("agent_id_hash") is not None:
                obj["agent_id_hash"] = c["agent_id_hash"]
            comps.append(strip_empty(obj))
        return {"components": comps, "trace_level": t["trace_level"]}
    comps = []
    for c in t["components"]:
        obj = {k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
        if version in ("2.7.9", "3.0.0"):
            own = c.get("agent_id_hash")
            obj["agent_id_hash"] = own if own is not None else t["agent_id_hash"]
        comps.append(obj)
    out = {k: t[k] for k in ("trace_id", "thought_id", "agent_id_hash", "started_at", "completed_at", "trace_level")}
    out["task_id"] = t.get("task_id")
    out["trace_schema_version"] = version
    out["components"] = comps
    profile = t.get("deployment_profile")
    if version in ("2.7.9", "3.0.0") and profile is not None:
        p = dict(profile)
        p.setdefault("deployment_region", None)
        out["deployment_profile"] = p
    return out


def jcs(v):
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(jcs(k) + ":" + jcs(v[k]) for k in keys) + "}"
    if isinstance(v, list):
        return "[" + ",".join(jcs(x) for x in v) + "]"
    if isinstance(v, float):
        assert v == v and abs(v) < 1e21 and (v == 0 or abs(v) >= 1e-6), "keep to plain floats"
        return repr(v).removesuffix(".0")
    return json.dumps(v, ensure_ascii=False)


def message(t):
    p = payload(t)
    version = t.get("trace_schema_version", "2.7.legacy")
    major = version.split(".")[0] if "." in version else ""
    if major.isdigit() and int(major) >= 3:
        return jcs(p).encode("utf-8")
    return json.dumps(p, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def sign():
    ed = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    ml = MLDSA65PrivateKey.from_seed_bytes(bytes(range(100, 132)))
    for line in sys.stdin.read().splitlines():
        t = json.loads(line)
        m = message(t)
        ed_sig = ed.sign(m)
        t["signature"] = base64.b64encode(ed_sig).decode()
        t["signature_ml_dsa_65"] = base64.b64encode(ml.sign(m + ed_sig)).decode()
        t["pubkey_ml_dsa_65"] = base64.b64encode(ml.public_key().public_bytes(*RAW)).decode()
        print(json.dumps(t))
    print(base64.b64encode(ed.public_key().public_bytes(*RAW)).decode(),
          base64.b64encode(ml.public_key().public_bytes(*RAW)).decode())


def verify():
    lines = sys.stdin.read().splitlines()
    ed_b64, ml_b64 = lines[0].split()
    ed = Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_b64))
    ml = MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_b64))
    for line in lines[1:]:
        t = json.loads(line)
        m = message(t)
        ed_sig = base64.b64decode(t["signature"])
        try:
            ed.verify(ed_sig, m)
        except InvalidSignature:
            print("bad-ed25519")
            continue
        try:
            ml.verify(base64.b64decode(t["signature_ml_dsa_65"]), m + ed_sig)
        except InvalidSignature:
            print("bad-ml-dsa-65")
            continue
        print("ok")


{"sign": sign, "verify": verify}[sys.argv[1]]()
