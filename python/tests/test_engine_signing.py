"""The Engine's signing keys, identity aggregate, trace verification, canonical-form helpers,
revocation coordination helpers and the reconsideration rate guard, called as a user calls them.

Signatures are checked by pyca/cryptography in the image's default `python3` (ML-DSA-65); the
canonical forms by Python's json, hashlib and the npm package `canonicalize`; stored rows are read
with sqlite3 and psql."""
import base64
import datetime
import hashlib
import json
import os
import random
import shutil
import subprocess

import pytest

import dadur_persist
from dadur_persist import Engine
from test_engine_blobs import sql
from test_engine_methods import (  # noqa: F401  (fixtures)
    LOCAL_SEED, PQC_SEED, SOURCE, hybrid_engine, key_id_of, pyca, pyca_keys, seeds, signed_key_record, trace_payload)


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture
def lite(tmp_path, monkeypatch):
    """An SQLite file engine's DSN, for the methods that do not read the store."""
    data = tmp_path / "data"
    data.mkdir()
    monkeypatch.setenv("DADUR_DATA_DIR", str(data))
    dadur_persist.reset_engine()
    yield "sqlite:///" + str(tmp_path / "engine.db")
    dadur_persist.reset_engine()


PYCA_VERIFY = r"""
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, mldsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
out = []
for alg, key, sig, msg in json.load(sys.stdin):
    key, sig, msg = (base64.b64decode(x) for x in (key, sig, msg))
    try:
        if alg == "p256":
            # The keyring's software key: ECDSA P-256 over SHA-256, signature r || s.
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), key).verify(der, msg, ec.ECDSA(hashes.SHA256()))
        else:
            k = ed25519.Ed25519PublicKey if alg == "ed25519" else mldsa.MLDSA65PublicKey
            k.from_public_bytes(key).verify(sig, msg)
        out.append(True)
    except Exception:
        out.append(False)
print(json.dumps(out))
"""


def pyca_verify(items):
    return json.loads(pyca(PYCA_VERIFY, json.dumps([[a, k, b64(s), b64(m)] for a, k, s, m in items])))


# ---------------------------------------------------------------------------------------------
# Signing keys


def test_signing_keys_verified_by_pyca(lite, seeds):
    e = hybrid_engine(lite, seeds)
    messages = [b"", b"bytes as given", bytes(range(256))]
    items = []
    for m in messages:
        sig = e.sign(m)
        assert len(sig) == 64
        items.append(("p256" if e.keyring_storage_kind() == "software_file" else "ed25519", e.public_key_b64(), sig, m))
        local = e.local_sign(message=m)
        assert len(local) == 64
        items.append(("ed25519", e.local_public_key_b64(), local, m))
        pq = e.local_pqc_sign(m)
        assert len(pq) == 3309
        items.append(("mldsa65", e.local_pqc_public_key_b64(), pq, m))
    assert pyca_verify(items) == [True] * len(items)
    # A signature of other bytes does not verify: nothing is hashed or prefixed.
    assert pyca_verify([("ed25519", e.local_public_key_b64(), e.local_sign(b"a"), b"b")]) == [False]

    # The local keys are those of the seeds.
    keys = pyca_keys({"ed": LOCAL_SEED.hex()})["ed"]
    assert e.local_public_key_b64() == keys["ed"]
    assert len(e.local_public_key_b64()) == 44 and len(e.local_pqc_public_key_b64()) == 2604
    assert e.local_public_key_b64().endswith("=") and e.local_pqc_public_key_b64().endswith("=")
    assert e.local_key_id() == "node" and e.local_pqc_key_id() == "node-pqc"

    # Only bytes are signed.
    for value in (bytearray(b"x"), memoryview(b"x"), "x", None):
        with pytest.raises(TypeError):
            e.local_sign(value)
        with pytest.raises(TypeError):
            e.sign(value)


# RFC 8032, section 7.1, tests 1 and 2: secret key, public key, message, signature.
RFC8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"),
]


@pytest.mark.parametrize("secret,public,message,signature", RFC8032)
def test_local_sign_rfc8032_vectors(lite, tmp_path, secret, public, message, signature):
    seed = tmp_path / "rfc.seed"
    seed.write_bytes(bytes.fromhex(secret))
    e = Engine(lite, "node", local_key_id="rfc", local_key_path=str(seed))
    assert base64.b64decode(e.local_public_key_b64()).hex() == public
    assert e.local_sign(bytes.fromhex(message)).hex() == signature
    # The same vector through the hybrid check, as a classical-only signature.
    sig_b64, key_b64 = b64(bytes.fromhex(signature)), b64(bytes.fromhex(public))
    assert e.verify_hybrid(bytes.fromhex(message), sig_b64, None, key_b64, None, "ed25519_fallback")["outcome"] == \
        "ed25519_fallback"
    with pytest.raises(ValueError) as err:
        e.verify_hybrid(bytes.fromhex(message) + b"\x00", sig_b64, None, key_b64, None, "ed25519_fallback")
    assert err.value.args == ("verify_hybrid_crypto",)


def test_signing_keys_without_local_signers(lite, tmp_path):
    e = Engine(lite, "node")
    no_key = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
    no_pqc = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
    for call, text in ((lambda: e.local_sign(b"m"), no_key), (e.local_public_key_b64, no_key), (e.local_key_id, no_key),
                       (lambda: e.local_pqc_sign(b"m"), no_pqc), (e.local_pqc_public_key_b64, no_pqc),
                       (e.local_pqc_key_id, no_pqc)):
        with pytest.raises(ValueError) as err:
            call()
        assert err.value.args == (text,)
    e.close()
    dadur_persist.reset_engine()

    # A local signer without its ML-DSA-65 half.
    seed = tmp_path / "only.seed"
    seed.write_bytes(LOCAL_SEED)
    e = Engine(lite, "node", local_key_id="node", local_key_path=str(seed))
    with pytest.raises(ValueError) as err:
        e.local_pqc_sign(b"m")
    assert err.value.args == ("PQC local not configured (set pqc_key_id + pqc_key_path)",)
    for call in (e.local_pqc_public_key_b64, e.local_pqc_key_id):
        with pytest.raises(ValueError) as err:
            call()
        assert err.value.args == (no_pqc,)
    assert len(e.local_sign(b"m")) == 64


def test_keyring_storage_and_closed_engine(lite):
    e = Engine(lite, "node")
    kind, path = e.keyring_storage_kind(), e.keyring_path()
    assert kind in ("hardware_hsm_only", "hardware_wrapped_blob", "software_file", "software_os_keyring_user",
                    "software_os_keyring_system", "software_os_keyring_unknown", "in_memory")
    # A file-held key names its file, an in-memory or key-store key names none.
    assert (path is not None) == (kind in ("software_file", "hardware_wrapped_blob"))
    if path is not None:
        assert os.path.exists(path) and path.startswith(os.environ["DADUR_DATA_DIR"])
    e.close()
    assert (e.keyring_storage_kind(), e.keyring_path()) == (kind, path)
    for call in (e.public_key_b64, lambda: e.sign(b"m"), lambda: e.local_key_id()):
        with pytest.raises(dadur_persist.EngineClosed):
            call()
    # The argument is checked before the engine's state.
    with pytest.raises(TypeError):
        e.local_sign(bytearray(b"m"))


def test_local_signer_errors_carry_their_text(lite, tmp_path):
    short = tmp_path / "short.seed"
    short.write_bytes(b"\x01" * 31)
    cases = [
        (dict(local_key_id="k", local_key_path=str(tmp_path / "missing")), RuntimeError,
         "seed read (%s): " % (tmp_path / "missing")),
        (dict(local_key_id="k", local_key_path=str(short)), ValueError,
         "seed wrong length: got 31 bytes from %s, expected 32" % short),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as err:
            Engine(lite, "node", **kwargs)
        assert str(err.value).startswith(text)
        dadur_persist.reset_engine()


# ---------------------------------------------------------------------------------------------
# Identity aggregate


def content_rows(dsn):
    return [sql(dsn, "SELECT COUNT(*) FROM federation_content_master")[0][0],
            sql(dsn, "SELECT COUNT(*) FROM federation_content_kem_identity")[0][0]]


def test_local_identity_aggregate(dsn, seeds):
    e = Engine(dsn, "node")
    with pytest.raises(ValueError) as err:
        e.local_identity_aggregate()
    assert err.value.args[0].startswith("local_identity_aggregate: no local signing key configured")
    assert content_rows(dsn) == ["0", "0"]
    e.close()
    dadur_persist.reset_engine()

    e = hybrid_engine(dsn, seeds)
    # A refused transport key still leaves the content identity in place.
    with pytest.raises(RuntimeError) as err:
        e.local_identity_aggregate(b64(bytes(31)), b64(bytes(32)))
    assert err.value.args == ("blob_backend",)
    assert content_rows(dsn) == ["1", "1"]

    first = json.loads(e.local_identity_aggregate())
    assert list(first) == ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
                           "dadezaver_x25519_pubkey_b64", "dadezaver_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
                           "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
    assert first["aggregate_version"] == 1 and first["did_key"] is None
    assert (first["key_id"], first["pqc_key_id"]) == ("node", "node-pqc")
    assert first["ed25519_pubkey_b64"] == e.local_public_key_b64()
    assert first["ml_dsa_65_pubkey_b64"] == e.local_pqc_public_key_b64()
    assert first["dadezaver_x25519_pubkey_b64"] is None and first["dadezaver_ed25519_pubkey_b64"] is None
    assert len(base64.b64decode(first["content_x25519_pubkey_b64"])) == 32
    assert len(base64.b64decode(first["content_ml_kem_768_pubkey_b64"])) == 1184
    second = json.loads(e.local_identity_aggregate(None, None))
    for k in first:
        if k != "evaluated_at_unix_ms":
            assert first[k] == second[k], k

    x, ed = b64(b"\x07" * 32), b64(b"\x09" * 32)
    with_transport = json.loads(e.local_identity_aggregate(transport_x25519_b64=x, transport_ed25519_b64=ed))
    assert (with_transport["dadezaver_x25519_pubkey_b64"], with_transport["dadezaver_ed25519_pubkey_b64"]) == (x, ed)
    assert with_transport["identity_hash"] != first["identity_hash"]
    assert with_transport["content_x25519_pubkey_b64"] == first["content_x25519_pubkey_b64"]

    refusals = [(x, None), (None, ed), ("", ""), (x.rstrip("="), ed), (x, b64(bytes(33))),
                (first["content_x25519_pubkey_b64"], ed)]
    for tx, ted in refusals:
        with pytest.raises(RuntimeError) as err:
            e.local_identity_aggregate(tx, ted)
        assert err.value.args == ("blob_backend",), (tx, ted)
    with pytest.raises(TypeError):
        e.local_identity_aggregate(b"x", None)
    assert content_rows(dsn) == ["1", "1"]


# ---------------------------------------------------------------------------------------------
# Trace verification


AGENT_SEEDS = {"agent": "77" * 32}


def agent_trace(key_id, version, n=0):
    t = {"trace_id": "trace-%s-%d" % (version, n), "thought_id": "th-%d" % n, "task_id": "task-%d" % n,
         "agent_id_hash": "ab" * 16, "started_at": "2026-03-01T10:00:00.5Z", "completed_at": "2026-03-01T10:00:30Z",
         "trace_level": "detailed", "trace_schema_version": version, "signature_key_id": key_id,
         "components": [
             {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2026-03-01T10:00:01Z",
              "data": {"attempt_index": 0, "note": "caf\u00e9 \U0001F600", "empty": ""}},
             {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2026-03-01T10:00:29Z",
              "data": {"llm_calls": 2, "cost": 0.25}}]}
    if version in ("2.7.9", "3.0.0"):
        t["deployment_profile"] = {"agent_role": "assistant", "agent_template": "sage", "deployment_domain": "health",
                                   "deployment_type": "cloud", "deployment_region": "eu-west-1",
                                   "deployment_trust_mode": "verified"}
    return t


def sign_traces(traces):
    sigs = pyca_keys(AGENT_SEEDS, [{"by": "agent", "message": trace_payload.message(t)} for t in traces])["_sigs"]
    for t, s in zip(traces, sigs):
        t["signature"] = s["ed"]
    return traces


def test_verify_trace(dsn):
    e = Engine(dsn, "node")
    record, _ = signed_key_record("agent", "agent", AGENT_SEEDS)
    e.register_federation_key(json.dumps(record))
    key_id = record["record"]["key_id"]
    versions = ["2.7.legacy", "2.7.0", "2.7.9", "3.0.0"]
    traces = sign_traces([agent_trace(key_id, v) for v in versions])
    for v, t in zip(versions, traces):
        assert e.verify_trace(json.dumps(t)) == {"verified": True, "schema_version": v}

    nine = traces[1]
    url_safe = dict(nine, signature=base64.urlsafe_b64encode(base64.b64decode(nine["signature"])).decode().rstrip("="))
    assert e.verify_trace(json.dumps(url_safe))["verified"] is True

    refusals = [
        (dict(nine, trace_schema_version="2.7.legacy"), "verify_signature_mismatch"),
        (dict(traces[3], trace_schema_version="2.7.9"), "verify_signature_mismatch"),
        (dict(nine, thought_id="other"), "verify_signature_mismatch"),
        (dict(nine, signature=b64(base64.b64decode(nine["signature"])[:63])), "verify_invalid_signature"),
        (dict(nine, signature="not base64!"), "verify_invalid_signature"),
        (dict(nine, trace_schema_version="2.7.1"), "verify_unsupported_schema_version"),
        (dict(nine, trace_schema_version=""), "verify_unsupported_schema_version"),
        (dict(nine, signature_key_id="nobody", trace_schema_version="9"), "verify_unknown_key"),
    ]
    for t, token in refusals:
        with pytest.raises(ValueError) as err:
            e.verify_trace(json.dumps(t))
        assert err.value.args == (token,), token
    with pytest.raises(ValueError) as err:
        e.verify_trace("not json")
    assert err.value.args[0].startswith("CompleteTrace JSON decode: ")

    # An expired signer reads as unknown, as it does for ingest.
    sql(dsn, "UPDATE federation_keys SET valid_until = '2020-01-01T00:00:00Z' WHERE key_id = '%s'" % key_id)
    with pytest.raises(ValueError) as err:
        e.verify_trace(json.dumps(nine))
    assert err.value.args == ("verify_unknown_key",)


# ---------------------------------------------------------------------------------------------
# Canonical forms


def random_value(rng, depth=0):
    kinds = ["str", "int", "bool", "null"] + (["list", "dict"] if depth < 3 else [])
    kind = rng.choice(kinds)
    if kind == "str":
        alphabet = ["a", "Z", "\u00e9", "\u4e2d", "\U0001F600", "\U00010348", '"', "\\", "\n", "\x01", "/", "\u2028"]
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
    if kind == "int":
        return rng.randrange(-10**15, 10**15)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "null":
        return None
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {str(random_value(rng, 3)) if rng.random() < 0.8 else "k": random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def npm_canonicalize(values):
    """RFC 8785 bytes of each value by the npm package `canonicalize`."""
    pkg = os.environ.get("DADUR_NPM_CANONICALIZE", os.path.join(SOURCE, ".cache", "npm-canonicalize"))
    if not os.path.exists(os.path.join(pkg, "node_modules", "canonicalize")):
        if shutil.which("npm") is None:
            pytest.skip("npm is not installed")
        os.makedirs(pkg, exist_ok=True)
        # Other suites may install it at the same time: under a lock, by the first to take it.
        subprocess.run(["flock", os.path.join(pkg, ".install-lock"), "sh", "-c",
                        'test -d "$1/node_modules/canonicalize" || npm install --prefix "$1" --silent canonicalize@2',
                        "sh", pkg], check=True, capture_output=True, timeout=300)
    script = ("const c=require(process.argv[1]);let d='';process.stdin.on('data',x=>d+=x).on('end',()=>"
              "{process.stdout.write(JSON.stringify(JSON.parse(d).map(v=>c(v))))});")
    out = subprocess.run(["node", "-e", script, os.path.join(pkg, "node_modules", "canonicalize")],
                         input=json.dumps(values), capture_output=True, text=True, check=True, timeout=120)
    return [s.encode("utf-8") for s in json.loads(out.stdout)]


def test_canonical_forms_against_independent_writers(lite):
    e = Engine(lite, "node")
    rng = random.Random(65)
    docs = [random_value(rng) for _ in range(150)] + [{"b": 1, "a": "\u00e9"}, {"x": 1.0}, [], "", {"\U0001F600": 1}]
    expected = npm_canonicalize(docs)
    for doc, want in zip(docs, expected):
        text = json.dumps(doc)
        assert e.canonicalize_envelope(text) == want, text
        stripped = {k: v for k, v in doc.items() if k not in ("signature", "signature_pqc")} \
            if isinstance(doc, dict) else doc
        assert e.canonicalize_envelope_for_signing(text) == json.dumps(
            stripped, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode(), text

    assert e.canonicalize_envelope('{"b": 1, "a": "\u00e9"}') == '{"a":"\u00e9","b":1}'.encode()
    assert e.canonicalize_envelope_for_signing('{"b": 1, "a": "\u00e9"}') == b'{"a":"\\u00e9","b":1}'
    assert e.canonicalize_envelope('{"x": 1.0}') == b'{"x":1}'
    signed = {"signature": "s", "signature_pqc": "p", "body": {"signature": "inner"}}
    assert e.canonicalize_envelope_for_signing(json.dumps(signed)) == b'{"body":{"signature":"inner"}}'
    assert e.canonicalize_envelope_for_signing('{"a": 1, "a": 2}') == b'{"a":2}'
    for method in (e.canonicalize_envelope, e.canonicalize_envelope_for_signing, e.validate_envelope_canonical_form):
        with pytest.raises(ValueError) as err:
            method("{")
        assert err.value.args[0].startswith("envelope JSON decode: ")
    with pytest.raises(RuntimeError) as err:
        e.canonicalize_envelope('{"n": 9007199254740993}')
    assert err.value.args[0].startswith(
        "canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): ")


NOW = "2026-03-01T12:00:00.000Z"


@pytest.mark.parametrize("envelope,message", [
    ({"signed_at": NOW}, None),
    ({"signed_at": "2026-03-01T12:05:00.000Z"}, None),
    ({"signed_at": "2026-03-01T12:05:00.001Z"},
     'signed_at_in_future: VUV §0.7 signed_at in future: "2026-03-01T12:05:00.001Z" (300s ahead of now)'),
    ({"signed_at": "2020-01-01T00:00:00.000Z"}, None),
    ({"created_at": "2026-03-01T12:00:00Z"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "2026-03-01T12:00:00Z" — length 20 != 24 '
     "(expected YYYY-MM-DDTHH:MM:SS.sssZ)"),
    ({"created_at": "2026-03-01T12:00:00.000z"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "2026-03-01T12:00:00.000z" — trailing character is not '
     "literal uppercase 'Z' (VUV §0.5 forbids '+00:00' and 'z')"),
    ({"valid_from": "2026-03-01T12:00:00,000Z"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "2026-03-01T12:00:00,000Z" — expected \'.\' at position '
     "19 (3 fractional digits required)"),
    ({"revoked_at": "2026-03-01T12:00:00.0a0Z"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "2026-03-01T12:00:00.0a0Z" — non-digit at fractional '
     "position 21"),
    ({"effective_at": "2026-02-30T12:00:00.000Z"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "2026-02-30T12:00:00.000Z" — RFC3339 parse failed '
     "(invalid calendar values?)"),
    ({"content_hash": "ABCD"},
     'canonicalization_hex: VUV §0.6 invalid hex: "ABCD" — uppercase digit \'A\' at position 0 (VUV §0.6: hex MUST be '
     "lowercase)"),
    ({"content_hash": "abc"}, 'canonicalization_hex: VUV §0.6 invalid hex: "abc" — odd hex length 3 (not a whole-byte '
     "sequence)"),
    ({"key_hex": "zz"}, 'canonicalization_hex: VUV §0.6 invalid hex: "zz" — non-hex character \'z\' at position 0'),
    ({"content_hash": ""}, None),
    ({"signature": "q83vAA=="}, None),
    ({"signature": "ABCDEF"},
     'canonicalization_hex: VUV §0.6 invalid hex: "ABCDEF" — uppercase digit \'A\' at position 0 (VUV §0.6: hex MUST '
     "be lowercase)"),
    ({"valid_until": "yesterday"}, None),
    ({"outer": {"inner": [{"x": 1}, {"deep": {"row_hash": "XY"}}]}},
     'canonicalization_hex: VUV §0.6 invalid hex: "XY" — non-hex character \'X\' at position 0'),
    ({"b_hash": "Q", "a_at": "bad"},
     'canonicalization_timestamp: VUV §0.5 invalid datetime: "bad" — length 3 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)'),
    ({"count_at": 5, "list": ["ABC"]}, None),
])
def test_validate_envelope_canonical_form(lite, envelope, message):
    e = Engine(lite, "node")
    if message is None:
        assert e.validate_envelope_canonical_form(json.dumps(envelope), NOW) is None
    else:
        with pytest.raises(ValueError) as err:
            e.validate_envelope_canonical_form(json.dumps(envelope), now_iso=NOW)
        assert err.value.args == (message,)


def test_validate_envelope_now_and_debug_canonicalize(lite):
    e = Engine(lite, "node")
    # now_iso in any offset and precision; the current time by default.
    assert e.validate_envelope_canonical_form('{"signed_at": "2026-03-01T12:04:00.000Z"}',
                                              "2026-03-01T13:00:00.123456+01:00") is None
    future = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
        "%Y-%m-%dT%H:%M:%S.000Z")
    with pytest.raises(ValueError) as err:
        e.validate_envelope_canonical_form(json.dumps({"signed_at": future}))
    assert err.value.args[0].startswith("signed_at_in_future: ")
    with pytest.raises(ValueError) as err:
        e.validate_envelope_canonical_form("{}", "yesterday")
    assert err.value.args[0].startswith("validate_envelope_canonical_form now_iso parse: ")

    traces = [agent_trace("agent-k", "2.7.0", 1), agent_trace("agent-k", "3.0.0", 2)]
    for t in traces:
        t["signature"] = "c2ln"
    body = json.dumps({"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": t}
                                  for t in traces],
                       "batch_timestamp": "2026-03-01T10:01:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
                       "trace_level": "detailed", "trace_schema_version": "2.7.9"}).encode()
    records = e.debug_canonicalize(body)
    assert [r["trace_id"] for r in records] == [t["trace_id"] for t in traces]
    for t, r in zip(traces, records):
        assert list(r) == ["trace_id", "signature_key_id", "signature", "canonical_9field_sha256",
                           "canonical_9field_b64", "canonical_9field_bytes_len", "canonical_2field_sha256",
                           "canonical_2field_b64", "canonical_2field_bytes_len"]
        # The nine-field payload names the trace's own version, whatever it is.
        nine_payload = trace_payload.payload(dict(t, trace_schema_version="2.7.0"))
        nine_payload["trace_schema_version"] = t["trace_schema_version"]
        nine = trace_payload.python_dump(nine_payload)
        two = trace_payload.python_dump(trace_payload.payload(dict(t, trace_schema_version="2.7.legacy")))
        assert base64.b64decode(r["canonical_9field_b64"]) == nine
        assert base64.b64decode(r["canonical_2field_b64"]) == two
        assert r["canonical_9field_sha256"] == hashlib.sha256(nine).hexdigest()
        assert r["canonical_2field_sha256"] == hashlib.sha256(two).hexdigest()
        assert (r["canonical_9field_bytes_len"], r["canonical_2field_bytes_len"]) == (len(nine), len(two))
        assert (r["signature_key_id"], r["signature"]) == ("agent-k", "c2ln")
    with pytest.raises(ValueError):
        e.debug_canonicalize(b"{}")

    assert e.body_sha256(b"") == hashlib.sha256(b"").digest()
    assert e.body_sha256(body) == hashlib.sha256(body).digest() != e.body_sha256(body + b" ")
    with pytest.raises(TypeError):
        e.body_sha256("text")
    e.close()
    for call in (lambda: e.body_sha256(b""), lambda: e.canonicalize_envelope("{}")):
        with pytest.raises(dadur_persist.EngineClosed):
            call()


# ---------------------------------------------------------------------------------------------
# Revocation coordination helpers


def test_verify_coord_helpers(lite):
    dadur_persist.reset_engine()
    constants = Engine.verify_coord_constants_json()
    assert constants == ('{"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,'
                         '"regions":["us","eu","apac"],"revocation_cache_ttl_secs":30,"tau_normal_secs":60,'
                         '"tau_partial_secs":300}')
    assert json.loads(constants)["regions"] == ["us", "eu", "apac"]
    for region in ("us", "eu", "apac"):
        assert Engine.verify_coord_check_observed_region(region) is None
    for region in ("EU", " us", "", "emea"):
        with pytest.raises(ValueError) as err:
            Engine.verify_coord_check_observed_region(region)
        assert err.value.args == ("federation_region_rejected",)

    def ballot(w, ts, h):
        return json.dumps({"quorum_weight": w, "signed_timestamp": ts, "canonical_bytes_hash": h})

    t0, t1 = "2026-03-01T12:00:00Z", "2026-03-01T12:00:01Z"
    cases = [
        (ballot(3, t0, "ff"), ballot(2, t1, "00"), -1),
        (ballot(2, t1, "ff"), ballot(2, t0, "00"), -1),
        (ballot(2, t0, "ab"), ballot(2, "2026-03-01T14:00:00+02:00", "abc"), -1),
        (ballot(2, t0, "b"), ballot(2, "2026-03-01T14:00:00+02:00", "a"), 1),
        (ballot(1, t0, "ab"), ballot(1, t0, "ab"), 0),
        (json.dumps([2, t0, "ab"]), ballot(2, t0, "ab"), 0),
    ]
    e = Engine(lite, "node")
    for a, b, want in cases:
        assert Engine.verify_coord_compare_for_merge(a, b) == want
        assert e.verify_coord_compare_for_merge(b_json=a, a_json=b) == -want
    bad = [ballot(256, t0, "a"), ballot(-1, t0, "a"), json.dumps({"quorum_weight": 1, "signed_timestamp": t0})]
    for doc in bad:
        with pytest.raises(ValueError) as err:
            Engine.verify_coord_compare_for_merge(doc, doc)
        assert err.value.args[0].startswith("a_json decode: ")
        with pytest.raises(ValueError) as err:
            Engine.verify_coord_compare_for_merge(ballot(1, t0, "a"), doc)
        assert err.value.args[0].startswith("b_json decode: ")
    e.close()
    assert e.verify_coord_constants_json() == constants


# ---------------------------------------------------------------------------------------------
# Reconsideration rate guard


WEEK = 604_800_000


def verdict(text):
    return json.loads(text)


def test_reconsider_guard_sequences():
    g = dadur_persist.ReconsiderDosGuard()
    assert repr(g) == "ReconsiderDosGuard()"
    assert g.admit_filing("e1", "r", "t", 0) == '{"admitted":true}'
    assert g.admit_filing("e2", "r", "t", 1000) == '{"admitted":true}'
    for event in ("e3", "e1"):
        assert g.admit_filing(event, "r", "t", 2000) == (
            '{"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r","target_id":"t",'
            '"cluster_score":2.0,"threshold":2.0}}}')
    assert verdict(g.admit_filing("e3", "r", "t", 1000 + WEEK + 1)) == {"admitted": True}

    g = dadur_persist.ReconsiderDosGuard()
    for i in range(30):
        assert verdict(g.admit_filing("ev%d" % i, "busy", "t%d" % i, 10 + i))["admitted"]
    assert verdict(g.admit_filing("ev30", "busy", "t30", 100)) == {"admitted": False, "rejection": {
        "ActorBudgetExhausted": {"requester_id": "busy", "used": 30, "budget": 30, "window_ms": WEEK}}}
    g.record_outcome("ev3", "busy", "successful")
    assert verdict(g.admit_filing("ev30", "busy", "t30", 101))["admitted"]

    g = dadur_persist.ReconsiderDosGuard()
    for i in range(10):
        assert verdict(g.admit_filing("hot", "r%d" % i, "t", 5))["admitted"]
    assert g.admit_filing("hot", "r10", "t", 6) == (
        '{"admitted":false,"rejection":{"EventRateLimited":{"event_id":"hot","active":10,"limit":10}}}')
    # The refused filing did not charge r10's budget: 30 more filings pass.
    for i in range(30):
        assert verdict(g.admit_filing("other%d" % i, "r10", "x%d" % i, 7))["admitted"], i
    g.record_outcome("hot", "r0", "rejected")
    assert verdict(g.admit_filing("hot", "r11", "t", 8))["admitted"]
    g.record_outcome("hot", "r1", "withdrawn")
    g.record_outcome("never", "nobody", "successful")
    assert verdict(g.admit_filing("hot", "r12", "t", 9))["admitted"]

    with pytest.raises(ValueError) as err:
        g.record_outcome("hot", "r2", "Successful")
    assert err.value.args == ("outcome must be 'successful', 'rejected', or 'withdrawn', got \"Successful\"",)
    for now in (-1, 2**64, "0"):
        with pytest.raises(TypeError):
            g.admit_filing("e", "r", "t", now)
    assert verdict(g.admit_filing("e", "r", "t", 2**64 - 1))["admitted"]
    assert verdict(g.admit_filing(event_id="kw", requester_id="q", target_id="t", now_ms=0))["admitted"]
