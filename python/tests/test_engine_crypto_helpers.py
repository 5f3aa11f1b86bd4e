"""The Engine's stateless crypto helpers, checked both ways against pyca/cryptography (X25519,
HKDF-SHA256, AES-256-GCM, ML-KEM-768 from seeds; Ed25519 and ML-DSA-65 for skill manifests) in
the image's default `python3`, and against Merkle trees built with hashlib."""
import base64
import hashlib
import json

import pytest

import dadur_persist
from dadur_persist import Engine
from test_engine_methods import pyca, pyca_keys


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture
def e(tmp_path, monkeypatch):
    data = tmp_path / "data"
    data.mkdir()
    monkeypatch.setenv("DADUR_DATA_DIR", str(data))
    dadur_persist.reset_engine()
    engine = Engine("sqlite:///" + str(tmp_path / "engine.db"), "node")
    # The helpers hold no engine state: every check below runs on a closed engine.
    engine.close()
    yield engine
    dadur_persist.reset_engine()


PYCA_KEX = r"""
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
d, e = base64.b64decode, lambda b: base64.b64encode(b).decode()

def hkdf(ikm, salt, info):
    return HKDF(hashes.SHA256(), 32, salt, info).derive(ikm)

def x_pub(priv):
    return x25519.X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(*RAW)

def run(op):
    kind = op["op"]
    if kind == "keys":
        xs, ks = bytes.fromhex(op["x_seed"]), bytes.fromhex(op["kem_seed"])
        kem = mlkem.MLKEM768PrivateKey.from_seed_bytes(ks)
        return {"x_priv": e(xs), "x_pub": e(x_pub(xs)), "kem_priv": e(ks), "kem_pub": e(kem.public_key().public_bytes(*RAW))}
    if kind in ("wrap1", "wrap2"):
        eph = x25519.X25519PrivateKey.generate()
        eph_pub = eph.public_key().public_bytes(*RAW)
        rx = d(op["x_pub"])
        shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(rx))
        nonce = os.urandom(12)
        if kind == "wrap1":
            key = hkdf(shared, eph_pub + rx, b"duvi-key-grant/v1")
            return {"algorithm": "x25519-aes256-gcm-hkdf-sha256", "ciphertext_b64": e(AESGCM(key).encrypt(nonce, d(op["dek"]), None)),
                    "ephemeral_public_key_b64": e(eph_pub), "nonce_b64": e(nonce)}
        kem_pub = d(op["kem_pub"])
        kem_shared, ct = mlkem.MLKEM768PublicKey.from_public_bytes(kem_pub).encapsulate()
        key = hkdf(shared + kem_shared, eph_pub + rx + ct + kem_pub, b"duvi-key-grant/v2")
        return {"algorithm": "x25519-mlkem768-aes256-gcm-hkdf-sha256", "ciphertext_b64": e(AESGCM(key).encrypt(nonce, d(op["dek"]), None)),
                "ephemeral_x25519_public_key_b64": e(eph_pub), "ml_kem_ciphertext_b64": e(ct), "nonce_b64": e(nonce)}
    if kind in ("unwrap1", "unwrap2"):
        env, xs = op["env"], d(op["x_priv"])
        eph_pub = d(env["ephemeral_public_key_b64" if kind == "unwrap1" else "ephemeral_x25519_public_key_b64"])
        shared = x25519.X25519PrivateKey.from_private_bytes(xs).exchange(x25519.X25519PublicKey.from_public_bytes(eph_pub))
        if kind == "unwrap1":
            key = hkdf(shared, eph_pub + x_pub(xs), b"duvi-key-grant/v1")
        else:
            ct, kem_pub = d(env["ml_kem_ciphertext_b64"]), d(op["kem_pub"])
            kem_shared = mlkem.MLKEM768PrivateKey.from_seed_bytes(d(op["kem_priv"])).decapsulate(ct)
            key = hkdf(shared + kem_shared, eph_pub + x_pub(xs) + ct + kem_pub, b"duvi-key-grant/v2")
        return e(AESGCM(key).decrypt(d(env["nonce_b64"]), d(env["ciphertext_b64"]), None))
    if kind in ("init_h", "init_c"):
        eph = x25519.X25519PrivateKey.generate()
        eph_pub = eph.public_key().public_bytes(*RAW)
        rx = d(op["x_pub"])
        shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(rx))
        if kind == "init_c":
            return {"algorithm": "classical-x25519-hkdf-sha256-v1", "x25519_ephemeral_pub_b64": e(eph_pub),
                    "session_key_b64": e(hkdf(shared, eph_pub + rx, b"DADUR-FED-KEX-V1-CLASSICAL"))}
        kem_pub = d(op["kem_pub"])
        kem_shared, ct = mlkem.MLKEM768PublicKey.from_public_bytes(kem_pub).encapsulate()
        return {"algorithm": "hybrid-x25519-mlkem768-hkdf-sha256-v1", "x25519_ephemeral_pub_b64": e(eph_pub),
                "mlkem768_ciphertext_b64": e(ct),
                "session_key_b64": e(hkdf(shared + kem_shared, eph_pub + rx + ct + kem_pub, b"DADUR-FED-KEX-V1"))}
    if kind in ("resp_h", "resp_c"):
        msg, xs = op["msg"], d(op["x_priv"])
        eph_pub = d(msg["x25519_ephemeral_pub_b64"])
        shared = x25519.X25519PrivateKey.from_private_bytes(xs).exchange(x25519.X25519PublicKey.from_public_bytes(eph_pub))
        if kind == "resp_c":
            return e(hkdf(shared, eph_pub + x_pub(xs), b"DADUR-FED-KEX-V1-CLASSICAL"))
        ct, kem_pub = d(msg["mlkem768_ciphertext_b64"]), d(op["kem_pub"])
        kem_shared = mlkem.MLKEM768PrivateKey.from_seed_bytes(d(op["kem_priv"])).decapsulate(ct)
        return e(hkdf(shared + kem_shared, eph_pub + x_pub(xs) + ct + kem_pub, b"DADUR-FED-KEX-V1"))
    raise ValueError(kind)

print(json.dumps([run(op) for op in json.load(sys.stdin)]))
"""


def pyca_ops(ops):
    return json.loads(pyca(PYCA_KEX, json.dumps(ops)))


def recipient(n=1):
    return pyca_ops([{"op": "keys", "x_seed": ("%02x" % (0x40 + n)) * 32, "kem_seed": ("%02x" % (0x60 + n)) * 64}])[0]


DEK = bytes(range(32))


def test_key_grants_both_ways_with_pyca(e):
    r, other = recipient(1), recipient(2)
    dek = b64(DEK)
    ours1 = [json.loads(e.wrap_dek_for_recipient_b64(r["x_pub"], dek)) for _ in range(2)]
    ours2 = [json.loads(e.wrap_dek_for_recipient_v2_b64(r["x_pub"], r["kem_pub"], dek)) for _ in range(2)]
    for env in ours1:
        assert list(env) == ["algorithm", "ciphertext_b64", "ephemeral_public_key_b64", "nonce_b64"]
        assert [len(env[k]) for k in list(env)[1:]] == [64, 44, 16]
    for env in ours2:
        assert list(env) == ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64",
                             "nonce_b64"]
        assert [len(env[k]) for k in list(env)[1:]] == [64, 44, 1452, 16]
    assert ours1[0] != ours1[1] and ours2[0] != ours2[1]
    # The envelope text is compact, members in byte order.
    text = e.wrap_dek_for_recipient_b64(r["x_pub"], dek)
    assert text == json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True)

    ops = [{"op": "unwrap1", "env": env, "x_priv": r["x_priv"]} for env in ours1]
    ops += [{"op": "unwrap2", "env": env, "x_priv": r["x_priv"], "kem_priv": r["kem_priv"], "kem_pub": r["kem_pub"]}
            for env in ours2]
    ops += [{"op": "wrap1", "x_pub": r["x_pub"], "dek": dek},
            {"op": "wrap2", "x_pub": r["x_pub"], "kem_pub": r["kem_pub"], "dek": dek}]
    out = pyca_ops(ops)
    assert out[:4] == [dek] * 4
    theirs1, theirs2 = out[4], out[5]
    assert e.unwrap_dek_b64(r["x_priv"], json.dumps(theirs1)) == dek
    assert e.unwrap_dek_v2_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(theirs2)) == dek
    # The algorithm member is not read; extra members are ignored.
    loose = {k: v for k, v in theirs1.items() if k != "algorithm"}
    assert e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(loose, extra=1))) == dek

    mismatch = "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched " \
               "ephemeral_public_key)"
    flip = lambda s: b64(bytes([base64.b64decode(s)[0] ^ 1]) + base64.b64decode(s)[1:])  # noqa: E731
    v1_bad = [(other["x_priv"], theirs1), (r["x_priv"], dict(theirs1, ciphertext_b64=flip(theirs1["ciphertext_b64"]))),
              (r["x_priv"], dict(theirs1, nonce_b64=flip(theirs1["nonce_b64"]))),
              (r["x_priv"], dict(theirs1, ephemeral_public_key_b64=other["x_pub"])),
              (r["x_priv"], dict(theirs1, ciphertext_b64=b64(b"short")))]
    for priv, env in v1_bad:
        with pytest.raises(RuntimeError) as err:
            e.unwrap_dek_b64(priv, json.dumps(env))
        assert err.value.args == ("key_grant unwrap: " + mismatch,)
    v2_bad = [(other["x_priv"], r["kem_priv"], r["kem_pub"]), (r["x_priv"], other["kem_priv"], r["kem_pub"]),
              (r["x_priv"], r["kem_priv"], other["kem_pub"])]
    for x_priv, kem_priv, kem_pub in v2_bad:
        with pytest.raises(RuntimeError) as err:
            e.unwrap_dek_v2_b64(x_priv, kem_priv, kem_pub, json.dumps(theirs2))
        assert err.value.args == ("key_grant v2 unwrap: " + mismatch,)


def test_key_grant_input_refusals(e):
    r = recipient(1)
    dek = b64(DEK)
    env1 = json.loads(e.wrap_dek_for_recipient_b64(r["x_pub"], dek))
    env2 = json.loads(e.wrap_dek_for_recipient_v2_b64(r["x_pub"], r["kem_pub"], dek))
    cases = [
        (lambda: e.wrap_dek_for_recipient_b64(r["x_pub"], b64(DEK[:31])), ValueError, "dek_b64 must be 32 bytes, got 31"),
        (lambda: e.wrap_dek_for_recipient_b64(r["x_pub"].rstrip("="), dek), ValueError,
         "recipient_x25519_pub_b64 b64 decode: Invalid padding"),
        (lambda: e.wrap_dek_for_recipient_b64(r["x_pub"], dek.replace("+", "-").replace("/", "_") + "\n"), ValueError,
         "dek_b64 b64 decode: Invalid symbol 10, offset 44."),
        (lambda: e.unwrap_dek_b64(r["x_priv"], "{"), ValueError, "wrap_json decode: "),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, nonce_b64=None))), ValueError,
         "wrap_json: missing nonce_b64"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, nonce_b64=5))), ValueError,
         "wrap_json: missing nonce_b64"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], "[1]"), ValueError, "wrap_json: missing ephemeral_public_key_b64"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], '"text"'), ValueError, "wrap_json: missing ephemeral_public_key_b64"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(env2)), ValueError, "wrap_json: missing ephemeral_public_key_b64"),
        (lambda: e.unwrap_dek_v2_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(env1)), ValueError,
         "wrap_json: missing ephemeral_x25519_public_key_b64"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, nonce_b64=b64(bytes(16))))), ValueError,
         "nonce must be 12 bytes, got 16"),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, nonce_b64="@@@@"))), ValueError,
         "nonce_b64 decode: Invalid symbol 64, offset 0."),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, ciphertext_b64="abc"))), ValueError,
         "ciphertext_b64 decode: "),
        (lambda: e.unwrap_dek_b64(r["x_priv"], json.dumps(dict(env1, ephemeral_public_key_b64=b64(bytes(31))))),
         ValueError, "ephemeral_public_key_b64 must be 32 bytes, got 31"),
        (lambda: e.wrap_dek_for_recipient_v2_b64(r["x_pub"], b64(bytes(1000)), dek), RuntimeError,
         "key_grant v2 wrap: key_grant crypto: "),
        (lambda: e.unwrap_dek_v2_b64(r["x_priv"], b64(bytes(2400)), r["kem_pub"], json.dumps(env2)), RuntimeError,
         "key_grant v2 unwrap: key_grant crypto: "),
        (lambda: e.unwrap_dek_v2_b64(r["x_priv"], "x", r["kem_pub"], json.dumps(env2)), ValueError,
         "recipient_ml_kem_priv_b64 decode: Invalid input length: 1"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as err:
            call()
        assert err.value.args[0].startswith(text), (err.value.args, text)
    with pytest.raises(RuntimeError) as err:
        e.wrap_dek_for_recipient_v2_b64(r["x_pub"], b64(bytes(1000)), dek)
    assert "1184" in err.value.args[0] and "1000" in err.value.args[0]
    with pytest.raises(RuntimeError) as err:
        e.unwrap_dek_v2_b64(r["x_priv"], b64(bytes(2400)), r["kem_pub"], json.dumps(env2))
    assert "64" in err.value.args[0] and "2400" in err.value.args[0]
    with pytest.raises(TypeError):
        e.wrap_dek_for_recipient_b64(None, dek)


def test_key_exchange_both_ways_with_pyca(e):
    r, other = recipient(3), recipient(4)
    ours_h = [json.loads(e.initiate_hybrid_kex_b64(r["x_pub"], r["kem_pub"])) for _ in range(2)]
    ours_c = json.loads(e.initiate_classical_kex_b64(recipient_x25519_pub_b64=r["x_pub"]))
    assert list(ours_h[0]) == ["algorithm", "x25519_ephemeral_pub_b64", "mlkem768_ciphertext_b64", "session_key_b64"]
    assert [len(v) for v in list(ours_h[0].values())[1:]] == [44, 1452, 44]
    assert list(ours_c) == ["algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"]
    assert all(ours_h[0][k] != ours_h[1][k] for k in list(ours_h[0])[1:])

    def msg(init):
        return {k: v for k, v in init.items() if k != "session_key_b64"}

    out = pyca_ops([
        {"op": "resp_h", "msg": ours_h[0], "x_priv": r["x_priv"], "kem_priv": r["kem_priv"], "kem_pub": r["kem_pub"]},
        {"op": "resp_c", "msg": ours_c, "x_priv": r["x_priv"]},
        {"op": "init_h", "x_pub": r["x_pub"], "kem_pub": r["kem_pub"]},
        {"op": "init_c", "x_pub": r["x_pub"]},
    ])
    assert out[0] == ours_h[0]["session_key_b64"] and out[1] == ours_c["session_key_b64"]
    theirs_h, theirs_c = out[2], out[3]
    assert json.loads(e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(msg(theirs_h)))) \
        == {"session_key_b64": theirs_h["session_key_b64"]}
    assert e.respond_classical_kex_b64(r["x_priv"], json.dumps(msg(theirs_c))) == \
        '{"session_key_b64":"%s"}' % theirs_c["session_key_b64"]
    # Our own pairs agree, and the initiator's whole result is read as the handshake.
    for init in ours_h:
        assert json.loads(e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(init)))[
            "session_key_b64"] == init["session_key_b64"]
    # Another responder public key gives another session key, without an error.
    assert json.loads(e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], other["kem_pub"], json.dumps(ours_h[0])))[
        "session_key_b64"] != ours_h[0]["session_key_b64"]
    assert json.loads(e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], b64(b"x"), json.dumps(ours_h[0])))[
        "session_key_b64"] != ours_h[0]["session_key_b64"]

    refusals = [
        (lambda: e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(ours_c)), ValueError,
         "handshake_msg_json parse failed: "),
        (lambda: e.respond_classical_kex_b64(r["x_priv"], json.dumps(ours_h[0])), RuntimeError,
         'classical_kex respond failed: hybrid_kex algorithm mismatch: observed '
         '"hybrid-x25519-mlkem768-hkdf-sha256-v1", expected "classical-x25519-hkdf-sha256-v1"'),
        (lambda: e.respond_hybrid_kex_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], json.dumps(
            dict(ours_h[0], algorithm="HYBRID-x25519-mlkem768-hkdf-sha256-v1"))), RuntimeError,
         'hybrid_kex respond failed: hybrid_kex algorithm mismatch: observed "HYBRID-x25519-mlkem768-hkdf-sha256-v1", '
         'expected "hybrid-x25519-mlkem768-hkdf-sha256-v1"'),
        (lambda: e.respond_hybrid_kex_b64(r["x_priv"], b64(bytes(2400)), r["kem_pub"], json.dumps(ours_h[0])),
         RuntimeError, "hybrid_kex respond failed: hybrid_kex crypto: "),
        (lambda: e.initiate_classical_kex_b64(b64(bytes(31))), ValueError,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
        (lambda: e.initiate_hybrid_kex_b64(r["x_pub"].rstrip("="), r["kem_pub"]), ValueError,
         "recipient_x25519_pub_b64: base64 decode failed: Invalid padding"),
        (lambda: e.initiate_hybrid_kex_b64(r["x_pub"], b64(bytes(1000))), RuntimeError,
         "hybrid_kex initiate failed: hybrid_kex crypto: "),
        (lambda: e.respond_classical_kex_b64(r["x_priv"], json.dumps(dict(msg(ours_c), x25519_ephemeral_pub_b64="_-"))),
         ValueError, "x25519_ephemeral_pub_b64: base64 decode failed: "),
        (lambda: e.respond_classical_kex_b64(
            r["x_priv"], '{"algorithm":"a","algorithm":"b","x25519_ephemeral_pub_b64":"%s"}' % ours_c[
                "x25519_ephemeral_pub_b64"]), ValueError, "handshake_msg_json parse failed: "),
    ]
    for call, exc, text in refusals:
        with pytest.raises(exc) as err:
            call()
        assert err.value.args[0].startswith(text), (err.value.args, text)


# ---------------------------------------------------------------------------------------------
# Locale Merkle trees


def leaf(n, **over):
    out = {"target": "app", "lang_code": "l%d" % n, "files_root": "root-%d" % n, "build_id": "b1",
           "signer_identity": "steward"}
    out.update(over)
    return out


def leaf_hash(lf):
    text = "dadur.locale_manifest.v1\ntarget=%s\nlocale=%s\nfiles_root=%s\nbuild_id=%s\nsigner_identity=%s" % (
        lf["target"], lf["lang_code"], lf["files_root"], lf["build_id"], lf["signer_identity"])
    return hashlib.sha256(b"\x00" + text.encode()).digest()


def tree(hashes):
    """The padded levels, leaves first."""
    size = 1
    while size < len(hashes):
        size *= 2
    level = hashes + [hashes[-1]] * (size - len(hashes))
    levels = [level]
    while len(level) > 1:
        level = [hashlib.sha256(b"\x01" + level[i] + level[i + 1]).digest() for i in range(0, len(level), 2)]
        levels.append(level)
    return levels


def proof(levels, index, lf):
    siblings, i = [], index
    for level in levels[:-1]:
        siblings.append(level[i ^ 1].hex())
        i //= 2
    return {"leaf_hash": leaf_hash(lf).hex(), "lang_code": lf["lang_code"], "sibling_hashes": siblings,
            "leaf_index": index, "tree_size": len(levels[0])}


@pytest.mark.parametrize("count", [1, 2, 3, 5, 8])
def test_locale_merkle_against_hashlib(e, count):
    leaves = [leaf(n) for n in range(count)]
    for lf in leaves:
        assert e.locale_leaf_hash_hex(json.dumps(lf)) == leaf_hash(lf).hex()
    levels = tree([leaf_hash(lf) for lf in leaves])
    root = levels[-1][0].hex()
    assert e.locale_merkle_root_hex(json.dumps(leaves)) == root
    for i, lf in enumerate(leaves):
        p = proof(levels, i, lf)
        for expected in (root, root.upper(), "sha256:" + root):
            assert json.loads(e.verify_locale_inclusion_json(json.dumps(lf), json.dumps(p), expected)) == {
                "lang_code": lf["lang_code"], "target": "app", "valid": True}
        assert e.verify_locale_inclusion_json(json.dumps(lf), json.dumps(p), root) == \
            '{"lang_code":"%s","target":"app","valid":true}' % lf["lang_code"]


def test_locale_merkle_rules(e):
    leaves = [leaf(n) for n in range(5)]
    levels = tree([leaf_hash(lf) for lf in leaves])
    root = levels[-1][0].hex()
    assert e.locale_merkle_root_hex(json.dumps(leaves[:3])) == e.locale_merkle_root_hex(
        json.dumps(leaves[:3] + [leaves[2]]))
    assert e.locale_merkle_root_hex(json.dumps(leaves[::-1])) != root
    assert e.locale_leaf_hash_hex(json.dumps(dict(leaves[0], extra="x"))) == leaf_hash(leaves[0]).hex()
    for member in leaves[0]:
        assert e.locale_leaf_hash_hex(json.dumps(dict(leaves[0], **{member: leaves[0][member] + "!"}))) != \
            leaf_hash(leaves[0]).hex()
    lf, good = leaves[1], proof(levels, 1, leaves[1])
    prefix = "locale_inclusion verify failed: Integrity check error: "
    bad = [
        (dict(good, lang_code="xx", tree_size=6), prefix + "locale inclusion proof lang_code mismatch: leaf=l1, proof=xx"),
        (dict(good, leaf_hash="abc"), prefix + "leaf_hash: hex decode failed ("),
        (dict(good, leaf_hash="00" * 32), prefix + "locale inclusion proof leaf_hash != computed leaf hash"),
        (dict(good, tree_size=0), prefix + "locale inclusion proof tree_size not a power of 2 (got 0)"),
        (dict(good, tree_size=6), prefix + "locale inclusion proof tree_size not a power of 2 (got 6)"),
        (dict(good, leaf_index=8), prefix + "locale inclusion proof leaf_index 8 >= tree_size 8"),
        (dict(good, sibling_hashes=good["sibling_hashes"][:2]),
         prefix + "locale inclusion proof sibling count 2 != log2(tree_size)=3"),
        (dict(good, sibling_hashes=["zz" * 32] + good["sibling_hashes"][1:]), prefix + "sibling_hashes[0]: hex decode"),
        (dict(good, leaf_index=2), prefix + "locale inclusion proof reconstructed root != expected parent root"),
    ]
    for p, text in bad:
        with pytest.raises(RuntimeError) as err:
            e.verify_locale_inclusion_json(json.dumps(lf), json.dumps(p), root)
        assert err.value.args[0].startswith(text), (err.value.args, text)
    value_errors = [
        ((json.dumps(lf), json.dumps(good), "0x" + root), "expected_root_hex hex decode: Invalid character 'x'"),
        ((json.dumps(lf), json.dumps(good), "SHA256:" + root), "expected_root_hex hex decode: "),
        ((json.dumps(lf), json.dumps(good), root[:62]), "expected_root_hex must be 32 bytes (64 hex chars), got 31"),
        ((json.dumps(lf), json.dumps(good), root[:63]), "expected_root_hex hex decode: Odd number of digits"),
        ((json.dumps(lf), json.dumps(dict(good, leaf_index=-1)), root), "LocaleInclusionProof decode: "),
        (("{}", json.dumps(good), root), "LocaleLeaf decode: "),
    ]
    for args, text in value_errors:
        with pytest.raises(ValueError) as err:
            e.verify_locale_inclusion_json(*args)
        assert err.value.args[0].startswith(text), (err.value.args, text)
    with pytest.raises(ValueError) as err:
        e.locale_merkle_root_hex("[]")
    assert err.value.args == ("leaves array must be non-empty (§3.2.1.2 forbids empty trees)",)
    with pytest.raises(ValueError) as err:
        e.locale_merkle_root_hex("{}")
    assert err.value.args[0].startswith("leaves array decode: ")


# ---------------------------------------------------------------------------------------------
# Skill-import manifests


STEWARD = {"steward": "88" * 32, "other": "99" * 32}


def canonical_text(m):
    caps = json.dumps(sorted(m["capability_declaration"]), separators=(",", ":"))
    return "\n".join(["dadur.skill_import.v1", "source=" + m["source"],
                      "skill_manifest_sha256=" + m["skill_manifest_sha256"], "signer_identity=" + m["signer_identity"],
                      "import_timestamp=" + m["import_timestamp"], "capability_declaration=" + caps,
                      "valid_until=" + (m.get("valid_until") or "")]).encode()


def manifest(**over):
    m = {"source": "registry:skills/weather", "skill_manifest_sha256": hashlib.sha256(b"skill").hexdigest(),
         "signer_identity": "steward@example", "import_timestamp": "2026-03-01T12:00:00.000Z",
         "capability_declaration": ["net", "fs.read", "clock"], "valid_until": "2020-01-01T00:00:00.000Z"}
    m.update(over)
    return m


def signed(manifests, by="steward"):
    sigs = pyca_keys(STEWARD, [{"by": by, "message": canonical_text(m)} for m in manifests])["_sigs"]
    for m, s in zip(manifests, sigs):
        m["signature"] = {"classical": s["ed"], "classical_algorithm": "ed25519", "pqc": s["pq"],
                          "pqc_algorithm": "ml-dsa-65", "key_id": "steward-1"}
    return manifests


def test_skill_import_manifests(e):
    keys = pyca_keys(STEWARD)["steward"]
    ed, pq = keys["ed"], keys["pq"]
    good = signed([manifest(), manifest(source="direct:https://x"), manifest(source="local:/opt/s", valid_until=None)])
    for m, kind in zip(good, ["Registry", "Direct", "Local"]):
        out = e.verify_skill_import_manifest_b64(b64(json.dumps(m).encode()), ed, pq)
        assert out == ('{"import_timestamp":"2026-03-01T12:00:00.000Z","signer_identity":"steward@example",'
                       '"skill_manifest_sha256":"%s","source":"%s","valid":true}' % (m["skill_manifest_sha256"], kind))
    m = good[0]
    same = [dict(m, capability_declaration=m["capability_declaration"][::-1]),
            dict(m, signature=dict(m["signature"], key_id="other", classical_algorithm="x", pqc_algorithm="y"))]
    for doc in same:
        assert json.loads(e.verify_skill_import_manifest_b64(b64(json.dumps(doc).encode()), ed, pq))["valid"] is True

    fail = "skill_import verify failed: Integrity check error: "
    sig_fail = fail + "SkillImportManifest hybrid signature verification failed"
    other_sig = signed([manifest()], by="other")[0]
    refusals = [
        (dict(m, signer_identity="someone else"), sig_fail),
        (dict(m, capability_declaration=["net"]), sig_fail),
        (dict(m, valid_until="2030-01-01T00:00:00.000Z"), sig_fail),
        (other_sig, sig_fail),
        (dict(m, signature=dict(m["signature"], pqc=other_sig["signature"]["pqc"])), sig_fail),
        (dict(m, skill_manifest_sha256=m["skill_manifest_sha256"].upper()),
         fail + "skill_manifest_sha256: §0.6 violation — non-lowercase-hex char in "),
        (dict(m, skill_manifest_sha256=m["skill_manifest_sha256"][:63]),
         fail + "skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 63"),
        (dict(m, import_timestamp="2025-01-02T03:04:05Z"),
         fail + "import_timestamp: §0.5 violation — expected 24-char canonical form, got 20"),
        (dict(m, import_timestamp="2025-01-02T03:04:05+00:00"),
         fail + "import_timestamp: §0.5 violation — expected 24-char canonical form, got 25"),
        (dict(m, source="Registry:skills/weather"),
         fail + "SkillImportManifest source prefix not in {registry:,direct:,local:}: "),
    ]
    for doc, text in refusals:
        with pytest.raises(RuntimeError) as err:
            e.verify_skill_import_manifest_b64(b64(json.dumps(doc).encode()), ed, pq)
        assert err.value.args[0].startswith(text), (err.value.args, text)
    with pytest.raises(RuntimeError) as err:
        e.verify_skill_import_manifest_b64(b64(b"\xff not json"), ed, pq)
    assert err.value.args[0].startswith(fail + "SkillImportManifest parse failed: ")

    doc = b64(json.dumps(m).encode())
    value_errors = [
        ((doc, b64(bytes(33)), "not base64"), "steward_ed25519_pub_b64 must be 32 bytes, got 33"),
        ((doc, ed, b64(bytes(100))), "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 100"),
        (("*" + doc, ed, pq), "manifest_bytes_b64 decode: Invalid symbol 42, offset 0."),
        ((doc, ed.rstrip("="), pq), "steward_ed25519_pub_b64 decode: Invalid padding"),
        ((doc, ed, "@"), "steward_ml_dsa_65_pub_b64 decode: "),
    ]
    for args, text in value_errors:
        with pytest.raises(ValueError) as err:
            e.verify_skill_import_manifest_b64(*args)
        assert err.value.args[0].startswith(text), (err.value.args, text)
