"""Owner bindings made with pyca/cryptography, the way a person's own tool makes them.

Reads one JSON object from stdin:
  {"ed_seed": hex, "ml_seed": hex, "key_id": text, "envelope": object,
   "reg": "both" | "ed_only" | "none", "reg_valid_from": text?, "break": "env" | "reg" | null,
   "sign_key": {"ed_seed", "ml_seed"}?}
and writes the SignedOwnerBinding JSON object. The envelope is signed over its RFC 8785 bytes
(ASCII members: json.dumps with sorted keys and no blanks gives the same bytes); the registration
envelope is the seven-member self-signed envelope of the user key with `valid_from` the
envelope's `asserted_at` (or `reg_valid_from`). The ML-DSA-65 signatures cover the message
followed by the Ed25519 signature. "break" spoils one Ed25519 signature; "sign_key" signs with
other keys than the ones announced.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
b64 = lambda b: base64.b64encode(b).decode()


def canon(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def keys(spec):
    return (ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(spec["ed_seed"])),
            mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(spec["ml_seed"])))


def sign(ed, ml, message):
    ed_sig = ed.sign(message)
    return ed_sig, ml.sign(message + ed_sig)


req = json.load(sys.stdin)
ed, ml = keys(req)
sign_ed, sign_ml = keys(req["sign_key"]) if req.get("sign_key") else (ed, ml)
ed_pub = b64(ed.public_key().public_bytes(*RAW))
ml_pub = b64(ml.public_key().public_bytes(*RAW))
env = req["envelope"]
ed_sig, ml_sig = sign(sign_ed, sign_ml, canon(env))
if req.get("break") == "env":
    ed_sig = bytes([ed_sig[0] ^ 1]) + ed_sig[1:]
out = {"envelope": env, "attesting_key_id": req["key_id"], "ed25519_pubkey_b64": ed_pub, "ml_dsa_65_pubkey_b64": ml_pub,
       "ed25519_sig_b64": b64(ed_sig), "ml_dsa_65_sig_b64": b64(ml_sig)}
reg = req.get("reg", "both")
if reg != "none":
    registration = {"key_id": req["key_id"], "purpose": "federation-peering", "algorithm": "hybrid",
                    "identity_type": "user", "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": ml_pub,
                    "valid_from": req.get("reg_valid_from", env.get("asserted_at") if isinstance(env, dict) else None)}
    r_ed, r_ml = sign(sign_ed, sign_ml, canon(registration))
    if req.get("break") == "reg":
        r_ed = bytes([r_ed[0] ^ 1]) + r_ed[1:]
    out["reg_envelope_ed25519_sig_b64"] = b64(r_ed)
    if reg == "both":
        out["reg_envelope_ml_dsa_65_sig_b64"] = b64(r_ml)
json.dump(out, sys.stdout)
