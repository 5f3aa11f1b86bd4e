"""A new owner claims a freshly started node, as a person on the node's host would: read the
claim PIN file, take the NodeCode from the console banner, create a federation identity, claim
the node with its own code and PIN, and check what the node stored with sqlite3 and
pyca/cryptography. The setup routes refuse a caller from another network namespace.

The node listens on its baked ports, so the scenario runs in a network namespace of its own
(root, `unshare` and `ip` required): the outer test re-runs this file inside `unshare -n`.
"""
import base64
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time

import pytest

from test_node_start import Node, get, run_netns_tests

IN_NETNS = os.environ.get("DADUR_NODE_NETNS") == "1"


@pytest.mark.skipif(IN_NETNS, reason="this is the outer runner")
def test_ownership_in_its_own_network_namespace():
    run_netns_tests(__file__)


def post(path, body, headers=None):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return get(path, headers=dict({"Content-Type": "application/json"}, **(headers or {})), data=data, method="POST")


def pyca_python():
    """The image's default python3 carries pyca/cryptography with ML-DSA."""
    for candidate in (shutil.which("python3"), "/root/.pyenv/shims/python3"):
        if candidate and subprocess.run([candidate, "-c", "from cryptography.hazmat.primitives.asymmetric import mldsa"],
                                        capture_output=True).returncode == 0:
            return candidate
    pytest.skip("no python3 with pyca/cryptography")


PYCA_CHECK = r"""
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
req = json.load(sys.stdin)
canon = lambda v: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
edk = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(req["ed_pub"]))
mlk = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(req["ml_pub"]))
for msg, e, m in req["signed"]:
    e = base64.b64decode(e)
    edk.verify(e, canon(msg))
    mlk.verify(base64.b64decode(m), canon(msg) + e)
print("verified", len(req["signed"]))
"""


def other_namespace_get(url):
    """GET from a second network namespace joined to this one by a veth pair."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "60"])
    try:
        time.sleep(0.3)
        subprocess.run(["ip", "link", "add", "own66a", "type", "veth", "peer", "name", "own66b", "netns",
                        str(holder.pid)], check=True)
        subprocess.run(["ip", "addr", "add", "10.66.0.1/24", "dev", "own66a"], check=True)
        subprocess.run(["ip", "link", "set", "own66a", "up"], check=True)
        inside = ["nsenter", "-t", str(holder.pid), "-n"]
        subprocess.run(inside + ["ip", "addr", "add", "10.66.0.2/24", "dev", "own66b"], check=True)
        subprocess.run(inside + ["ip", "link", "set", "own66b", "up"], check=True)
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        r = subprocess.run(inside + ["curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", url],
                           capture_output=True, text=True)
        body, _, status = r.stdout.rpartition("\n")
        return int(status or 0), body
    finally:
        holder.kill()
        holder.wait()
        subprocess.run(["ip", "link", "del", "own66a"], capture_output=True)


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_a_new_owner_claims_the_node(tmp_path):
    pyca = pyca_python()
    home, keys = tmp_path / "home", tmp_path / "dadur"
    node = Node(home, keys)
    node.wait_up()
    key_id = json.loads(get("/v1/identity")[2])["key_id"]

    # What the operator sees: the PIN file (0600, PIN and a line feed) and the console banner.
    pin_file = home / "claim_pin"
    assert stat.S_IMODE(pin_file.stat().st_mode) == 0o600
    pin = pin_file.read_text()
    assert re.fullmatch(r"[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}\n", pin), pin
    pin = pin.strip()
    codes = re.findall(r"NodeCode : (DADUR-V1-[A-Z0-9-]+)", node.output())
    assert len(codes) == 1, node.output()
    code = codes[0]
    assert pin in node.output()
    assert get("/v1/setup/status")[2] == b'{"data":{"is_first_run":true,"setup_required":true,"config_exists":false}}'
    assert get("/v1/setup/owned-nodes")[2] == b'{"owner":null,"nodes":[]}'

    # Another host (a second network namespace over a veth pair) is refused before any handler.
    status, body = other_namespace_get("http://10.66.0.1:4243/v1/setup/status")
    assert (status, body) == (403, "setup routes are localhost-only (run the wizard on the node's own host)")
    status, body = other_namespace_get("http://10.66.0.1:4243/health")
    assert status == 200

    # The person's federation identity, then the claim through this node's own claim route.
    status, _, body = post("/v1/self/identity", {"backend": "software"})
    assert status == 200, body
    minted = json.loads(body)
    assert list(minted) == ["fedcode", "hardware_type", "identity_type", "key_id", "pubkey_ed25519_base64",
                            "pubkey_ml_dsa_65_base64"]
    user = minted["key_id"]
    assert re.fullmatch(r"dadur-server-user-[a-z2-7]{10}", user), user
    assert (minted["identity_type"], minted["hardware_type"]) == ("user", "SoftwareOnly")
    assert (home / "identity" / "user" / "dadur-server-user.backend").read_text() == "software"
    status, _, body = post("/v1/setup/claim-remote", {"node_code": code, "claim_pin": pin, "cohort_scope": "self"})
    assert status == 200, body
    claimed = json.loads(body)
    assert claimed["identity_key_id"] == user and claimed["role"] == "SYSTEM_ADMIN", claimed
    assert claimed["wa_id"] == "wa-root-" + user

    assert get("/v1/setup/status")[2] == b'{"data":{"is_first_run":false,"setup_required":false,"config_exists":true}}'
    owned = json.loads(get("/v1/setup/owned-nodes")[2])
    assert owned == {"owner": user, "nodes": [{"key_id": key_id, "is_self": True}]}
    assert not pin_file.exists()
    # The claim is closed; the self-identity route now wants the owner.
    status, _, _ = post("/v1/setup/claim-remote", {"node_code": code, "claim_pin": pin, "cohort_scope": "self"})
    assert status == 401
    assert post("/v1/self/identity", {"backend": "software"})[0] == 401

    # What the node stored, as sqlite3 reads it.
    db = sqlite3.connect(home / "data" / "dadur_engine.db")
    assert db.execute("SELECT wa_id, role, active, auto_minted FROM zuzadezuz_wa_cert").fetchall() == [
        ("wa-root-" + user, "root", 1, 0)]
    (row,) = db.execute(
        "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, lower(hex(original_content_hash)), scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at FROM federation_keys WHERE key_id = ?",
        (user,)).fetchall()
    (binding,) = db.execute(
        "SELECT attested_key_id, attestation_type, tier, attestation_envelope, scrub_signature_classical, "
        "scrub_signature_pqc FROM federation_attestations WHERE attesting_key_id = ?", (user,)).fetchall()
    db.close()
    assert row[1:3] == (minted["pubkey_ed25519_base64"], minted["pubkey_ml_dsa_65_base64"])
    assert row[4] == "user"
    assert binding[:3] == (key_id, "delegates_to", "federation")
    envelope = json.loads(binding[3])
    assert envelope["node_key_id"] == key_id and envelope["attesting_key_id"] == user
    assert envelope["scope"] == ["infra:membership", "infra:network_presence", "infra:serve"]
    assert (envelope["attested_key_id"], envelope["attestation_type"]) == (key_id, "delegates_to")
    registration = json.loads(row[7])
    assert registration["valid_from"] == envelope["asserted_at"]
    check = {"ed_pub": row[1], "ml_pub": row[2],
             "signed": [[envelope, binding[4], binding[5]], [registration, row[9], row[10]]]}
    r = subprocess.run([pyca, "-c", PYCA_CHECK], input=json.dumps(check), capture_output=True, text=True)
    assert r.stdout == "verified 2\n", r.stderr

    # The stored key record passes the registration gate of a fresh database.
    record = {"key_id": row[0], "pubkey_ed25519_base64": row[1], "pubkey_ml_dsa_65_base64": row[2],
              "algorithm": row[3], "identity_type": row[4], "identity_ref": row[5], "valid_from": row[6],
              "registration_envelope": registration, "original_content_hash": row[8],
              "scrub_signature_classical": row[9], "scrub_signature_pqc": row[10], "scrub_key_id": row[11],
              "scrub_timestamp": row[12], "pqc_completed_at": row[13], "persist_row_hash": ""}
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    code_text = ("import json, sys, dadur_persist\n"
                 "e = dadur_persist.Engine('sqlite:///%s', 'node')\n"
                 "e.register_federation_key(sys.stdin.read())\n"
                 "print('registered')\n") % (fresh / "fresh.db",)
    r = subprocess.run([sys.executable, "-c", code_text], input=json.dumps({"record": record}), capture_output=True,
                       text=True, env=dict(os.environ, DADUR_DATA_DIR=str(fresh), DADUR_HOME=str(keys)), timeout=120)
    assert r.stdout == "registered\n", r.stderr

    # A restart of the owned node mints no PIN.
    assert node.stop(signal.SIGINT) == 0
    again = Node(home, keys)
    again.wait_up()
    assert not pin_file.exists()
    assert "node already has a ROOT owner — no first-run claim PIN minted (setup/root is closed)" in again.output()
    assert "NodeCode : " not in again.output()
    assert again.stop(signal.SIGTERM) == 0


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_module_paths_are_checked_at_start(tmp_path):
    # Each bad entry stops the start with a clear error before the database is opened.
    bad_dir = tmp_path / "modules"
    bad_dir.mkdir()
    group_writable = bad_dir / "group.so"
    group_writable.write_bytes(b"\0")
    group_writable.chmod(0o664)
    not_root = bad_dir / "user.so"
    not_root.write_bytes(b"\0")
    os.chown(not_root, 12345, 12345)
    cases = [
        (bad_dir, "is not a regular file"),
        (group_writable, "is writable by group or others"),
        (not_root, "is not owned by root"),
        (bad_dir / "missing.so", "No such file or directory"),
    ]
    for path, reason in cases:
        home, keys = tmp_path / ("home-" + path.name), tmp_path / "dadur"
        home.mkdir()
        (home / "settings.json").write_text(json.dumps({"pkcs11.module_paths": [str(path)]}))
        code = "import sys, dadur_server\nsys.argv = ['dadur-server', '--home', %r]\ndadur_server.main()\n" % (str(home),)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, DADUR_HOME=str(keys), NO_COLOR="1"))
        assert r.returncode != 0
        assert "PKCS#11 module %s" % path in r.stderr and reason in r.stderr, r.stderr
        assert not (home / "data" / "dadur_engine.db").exists()

    # A root-owned module that only root may write is accepted; POST /v1/config cannot set the list.
    home, keys = tmp_path / "home-ok", tmp_path / "dadur"
    home.mkdir()
    good = bad_dir / "good.so"
    good.write_bytes(b"\0")
    good.chmod(0o644)
    (home / "settings.json").write_text(json.dumps({"pkcs11.module_paths": [str(good)]}))
    node = Node(home, keys)
    node.wait_up()
    status, _, body = post("/v1/self/identity", {"backend": "software"})
    assert status == 200, body
    status, _, body = post("/v1/setup/claim-remote", {"node_code": re.findall(r"NodeCode : (\S+)", node.output())[0],
                                                      "claim_pin": (home / "claim_pin").read_text().strip(),
                                                      "cohort_scope": "self", "owner_username": "owner",
                                                      "owner_password": "correct horse"})
    assert status == 200, body
    status, _, body = post("/v1/auth/login", {"username": "owner", "password": "correct horse"})
    assert status == 200, body
    token = json.loads(body)["access_token"]
    status, _, body = post("/v1/config", {"key": "pkcs11.module_paths", "value": ["/tmp/evil.so"]},
                           {"Authorization": "Bearer " + token})
    assert status == 400, body
    assert "start-up setting" in json.loads(body)["error"]
    assert node.stop(signal.SIGINT) == 0
