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
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey, MLDSA65PublicKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from trace_payload import message  # noqa: E402

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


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
