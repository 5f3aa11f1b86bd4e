"""Hybrid keys and signatures made with pyca/cryptography for the node's signed-request tests.

Reads one JSON object from stdin: {"ed_seed": hex, "ml_seed": hex, "body": text, "ml_body": text?}
and writes {"ed_pub", "ml_pub", "ed_sig", "ml_sig"} (standard base64). The Ed25519 signature
covers the body; the ML-DSA-65 signature covers ml_body (default: the body) followed by the raw
Ed25519 signature.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

req = json.load(sys.stdin)
ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(req["ed_seed"]))
ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(req["ml_seed"]))
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
body = req["body"].encode()
ed_sig = ed.sign(body)
ml_sig = ml.sign(req.get("ml_body", req["body"]).encode() + ed_sig)
b64 = lambda b: base64.b64encode(b).decode()
json.dump({"ed_pub": b64(ed.public_key().public_bytes(*raw)), "ml_pub": b64(ml.public_key().public_bytes(*raw)),
           "ed_sig": b64(ed_sig), "ml_sig": b64(ml_sig)}, sys.stdout)
