"""Two nodes peer and replicate, as their owners would have them do: each node runs in a network
namespace of its own, the two joined by a veth pair (10.70.0.1/24 and 10.70.0.2/24), B's mesh
TCP interface dialling A's. Each node is claimed (A through its own identity and claim routes, as
a person on its host would; B by an owner binding from a user identity seeded while it is down,
with a root login), its owner logs in, reads the other node's self key record and peers with it.
Within a round each directory holds the other node's consent attestation, as sqlite3 reads it and
pyca/cryptography checks its signatures; the peer lists show each other; peering again records
nothing new; an roriri_holder record, a caller without the owner role, a device the owner
delegated to (acting for the owner) and a node without an owner are refused.

The outer test re-runs this file inside `unshare -n` (root, `unshare`, `nsenter` and `ip`
required); namespace A is that one, namespace B one the test makes.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from test_node_ownership import pyca_python
from test_node_start import run_netns_tests

IN_NETNS = os.environ.get("DADUR_NODE_NETNS") == "1"
A_ADDR, B_ADDR = "10.70.0.1", "10.70.0.2"


@pytest.mark.skipif(IN_NETNS, reason="this is the outer runner")
def test_peering_in_network_namespaces():
    if shutil.which("nsenter") is None or shutil.which("curl") is None:
        pytest.skip("needs nsenter and curl")
    run_netns_tests(__file__)


class Namespace:
    """Namespace B: held open by a sleeping process, joined to this one by a veth pair."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "900"])
        time.sleep(0.3)
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-n"]
        subprocess.run(["ip", "link", "add", "peer70a", "type", "veth", "peer", "name", "peer70b", "netns",
                        str(self.holder.pid)], check=True)
        subprocess.run(["ip", "addr", "add", A_ADDR + "/24", "dev", "peer70a"], check=True)
        subprocess.run(["ip", "link", "set", "peer70a", "up"], check=True)
        for cmd in (["ip", "addr", "add", B_ADDR + "/24", "dev", "peer70b"], ["ip", "link", "set", "peer70b", "up"],
                    ["ip", "link", "set", "lo", "up"]):
            subprocess.run(self.prefix + cmd, check=True)

    def close(self):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", "peer70a"], capture_output=True)


class Node:
    """One node process in namespace A (`prefix` empty) or B, spoken to over its own loopback."""

    def __init__(self, home, keys, prefix):
        self.home, self.keys, self.prefix = home, keys, prefix
        self.db = home / "data" / "dadur_engine.db"
        self.proc = None
        self.logs = []

    def start(self):
        env = dict(os.environ, DADUR_HOME=str(self.keys), NO_COLOR="1")
        code = "import sys, dadur_server\nsys.argv = ['dadur-server', '--home', %r]\ndadur_server.main()\n" % (
            str(self.home),)
        path = self.home.parent / ("%s-%d.log" % (self.home.name, time.monotonic_ns()))
        self.logs.append(path)
        self.log = open(path, "w")
        self.proc = subprocess.Popen(self.prefix + [sys.executable, "-c", code], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("node exited early:\n" + self.output())
            if self.call("GET", "/health")[0] == 200:
                return
            time.sleep(0.3)
        raise AssertionError("node not up:\n" + self.output())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=120) == 0, self.output()
        self.log.close()

    def output(self):
        if not self.log.closed:
            self.log.flush()
        return self.logs[-1].read_text()

    def call(self, method, path, body=None, token=None):
        cmd = self.prefix + ["curl", "-sS", "--max-time", "10", "-X", method, "-w", "\n%{http_code}"]
        if token:
            cmd += ["-H", "Authorization: Bearer " + token]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        cmd.append("http://127.0.0.1:4243" + path)
        data = body if isinstance(body, str) or body is None else json.dumps(body)
        r = subprocess.run(cmd, input=data, capture_output=True, text=True)
        text, _, status = r.stdout.rpartition("\n")
        return int(status or 0), text

    def claim(self, tmp_path, name):
        """Seeds an owner while the node is down: a user identity bound to the node key, and a
        root user who logs in with a password."""
        from dadur_persist import Engine

        seed_dir = tmp_path / ("owner-" + name)
        seed_dir.mkdir()
        (seed_dir / "ed.seed").write_bytes(hashlib.sha256(b"ed:" + name.encode()).digest())
        (seed_dir / "ml.seed").write_bytes(hashlib.sha256(b"ml:" + name.encode()).digest())
        owner = Engine("sqlite:///" + str(self.db), "owner", local_key_id="owner-" + name,
                       local_key_path=str(seed_dir / "ed.seed"), local_pqc_key_id="owner-%s-pqc" % name,
                       local_pqc_key_path=str(seed_dir / "ml.seed"))
        owner_key = owner.register_self_federation_key("user", "owner-" + name)
        for _ in range(200):
            if "pqc_completed_at" in json.loads(owner.lookup_public_key(owner_key)):
                break
            time.sleep(0.05)
        owner.owner_bind(self.key_id, ["infra:serve"])
        owner.close()
        self.seed_users((("wa-owner", "owner", "root", b"correct horse"),))

    def claim_through_routes(self):
        """Claims the running node as a person on its host does: a federation identity made by the
        node, then the claim with the PIN and NodeCode the node shows, naming a root login."""
        status, body = self.call("POST", "/v1/self/identity", {"backend": "software"})
        assert status == 200, body
        code = re.findall(r"NodeCode : (DADUR-V1-[A-Z0-9-]+)", self.output())[-1]
        pin = (self.home / "claim_pin").read_text().strip()
        status, body = self.call("POST", "/v1/setup/claim-remote",
                                 {"node_code": code, "claim_pin": pin, "cohort_scope": "self",
                                  "owner_username": "owner", "owner_password": "correct horse"})
        assert status == 200, body

    def seed_users(self, users=(("wa-observer", "watcher", "observer", b"just looking"),)):
        """Adds password logins (wa_id, name, role, password) while the node is down."""
        db = sqlite3.connect(self.db)
        for wa_id, user, role, password in users:
            salt = os.urandom(32)
            hashed = base64.b64encode(salt + hashlib.pbkdf2_hmac("sha256", password, salt, 100000)).decode()
            db.execute("INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, scopes, "
                       "token_type, created, active) VALUES (?, ?, ?, ?, ?, ?, '[]', 'standard', "
                       "'2026-01-01T00:00:00.000000Z', 1)",
                       (wa_id, user, role, "pk-" + wa_id, "kid-" + wa_id, hashed))
        db.commit()
        db.close()

    def login(self, user="owner", password="correct horse"):
        status, body = self.call("POST", "/v1/auth/login", {"username": user, "password": password})
        assert status == 200, body
        return json.loads(body)["access_token"]

    def consent_rows(self, attester):
        db = sqlite3.connect(self.db)
        try:
            return db.execute(
                "SELECT attestation_id, attested_key_id, attestation_type, attestation_envelope, "
                "lower(hex(original_content_hash)), scrub_signature_classical, scrub_signature_pqc "
                "FROM federation_attestations WHERE attesting_key_id = ? AND attestation_type = 'scores' "
                "AND json_extract(attestation_envelope, '$.dimension') = 'consent:replication:v1'",
                (attester,)).fetchall()
        finally:
            db.close()

    def key_row(self, key_id):
        db = sqlite3.connect(self.db)
        try:
            return db.execute("SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys "
                              "WHERE key_id = ?", (key_id,)).fetchone()
        finally:
            db.close()


# RFC 8785 for the consent envelope's values: sorted members, no spaces, a whole number written
# without a fraction.
PYCA_CHECK = r"""
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
def whole(v):
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, dict):
        return {k: whole(x) for k, x in v.items()}
    if isinstance(v, list):
        return [whole(x) for x in v]
    return v
req = json.load(sys.stdin)
canon = json.dumps(whole(req["envelope"]), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
assert hashlib.sha256(canon).hexdigest() == req["hash"], "hash"
e = base64.b64decode(req["ed_sig"])
ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(req["ed_pub"])).verify(e, canon)
mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(req["ml_pub"])).verify(base64.b64decode(req["ml_sig"]), canon + e)
print("verified")
"""


def wait_for(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.5)
    return check()


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_two_claimed_nodes_peer_and_replicate_both_ways(tmp_path):
    pyca = pyca_python()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    ns = Namespace()
    a = Node(tmp_path / "a", tmp_path / "keys-a", [])
    b = Node(tmp_path / "b", tmp_path / "keys-b", ns.prefix)
    try:
        for node in (a, b):
            node.start()
            node.key_id = json.loads(node.call("GET", "/v1/identity")[1])["key_id"]
        assert a.key_id != b.key_id
        # Unowned: peering is refused before credentials are looked at.
        status, body = a.call("POST", "/v1/federation/peering", {})
        assert status == 403 and json.loads(body)["error"].startswith("this node has no responsible party"), body

        a.claim_through_routes()
        for node in (a, b):
            node.stop()
            if node is b:
                node.claim(tmp_path, "b")
            node.seed_users()
            node.start()
        # B dials A's mesh interface from the next start on.
        b_owner = b.login()
        status, body = b.call("POST", "/v1/config", {"key": "net.bootstrap_peers", "value": [A_ADDR + ":4242"]},
                              b_owner)
        assert status == 200, body
        b.stop()
        b.start()

        a_owner, b_owner = a.login(), b.login()
        record_a = a.call("GET", "/v1/federation/self-key-record")[1]
        record_b = b.call("GET", "/v1/federation/self-key-record")[1]
        assert json.loads(record_a)["record"]["identity_type"] == "node"

        # Refusals: no bearer, a caller without the owner role, a holder's record.
        peering_b = '{"peer_key_id":%s,"peer_key_record":%s}' % (json.dumps(b.key_id), record_b)
        assert a.call("POST", "/v1/federation/peering", peering_b)[0] == 401
        status, body = a.call("POST", "/v1/federation/peering", peering_b, a.login("watcher", "just looking"))
        assert status == 403, body
        holder = json.loads(record_b)
        holder["record"]["identity_type"] = "roriri_holder"
        status, body = a.call("POST", "/v1/federation/peering",
                              {"peer_key_id": b.key_id, "peer_key_record": holder}, a_owner)
        assert status == 400 and "roriri_holder" in body, body
        # A device the owner delegated to acts for the owner, not as the owner: refused.
        status, body = a.call("POST", "/v1/auth/device/delegate", {"mode": "create", "label": "peer-agent"}, a_owner)
        assert status == 200, body
        status, body = a.call("POST", "/v1/auth/device/claim", {"pin": json.loads(body)["pin"]})
        assert status == 200, body
        delegated = json.loads(body)["access_token"]
        status, body = a.call("POST", "/v1/federation/peering", peering_b, delegated)
        assert status == 403, body
        assert json.loads(body)["error"] == "federation peering requires the owner (SYSTEM_ADMIN) role", body
        assert a.consent_rows(a.key_id) == []

        # Each owner peers with the other node.
        status, body = a.call("POST", "/v1/federation/peering", peering_b, a_owner)
        assert status == 200, body
        first = json.loads(body)
        assert first["freshly_emitted"] is True and first["peer_key_id"] == b.key_id
        peering_a = '{"peer_key_id":%s,"peer_key_record":%s}' % (json.dumps(a.key_id), record_a)
        status, body = b.call("POST", "/v1/federation/peering", peering_a, b_owner)
        assert status == 200 and json.loads(body)["freshly_emitted"] is True, body
        # Peering again records nothing new.
        status, body = a.call("POST", "/v1/federation/peering", peering_b, a_owner)
        assert status == 200, body
        again = json.loads(body)
        assert again["freshly_emitted"] is False
        assert again["grant_attestation_id"] == first["grant_attestation_id"]

        # Within a round (30 s) each directory holds the other's consent attestation.
        replicated = wait_for(lambda: a.consent_rows(b.key_id) and b.consent_rows(a.key_id), 120)
        assert replicated, "A:\n%s\nB:\n%s" % (a.output()[-6000:], b.output()[-6000:])
        for holder_node, issuer in ((a, b), (b, a)):
            (row,) = holder_node.consent_rows(issuer.key_id)
            (own,) = issuer.consent_rows(issuer.key_id)
            assert row[:5] == own[:5]
            assert row[1] == holder_node.key_id
            envelope = json.loads(row[3])
            assert envelope["dimension"] == "consent:replication:v1"
            ed_pub, ml_pub = holder_node.key_row(issuer.key_id)
            check = {"envelope": envelope, "hash": row[4], "ed_sig": row[5], "ml_sig": row[6], "ed_pub": ed_pub,
                     "ml_pub": ml_pub}
            r = subprocess.run([pyca, "-c", PYCA_CHECK], input=json.dumps(check), capture_output=True, text=True)
            assert r.stdout == "verified\n", r.stderr

        # The peer lists show each other.
        for node, other in ((a, b), (b, a)):
            status, body = node.call("GET", "/v1/federation/peers")
            assert status == 200, body
            assert other.key_id in body, body
            assert node.call("GET", "/v1/federation/peers/" + other.key_id)[0] == 200
        # The mesh rooted each node at the other through the owner's consent.
        assert "peer ROOTED via authenticated cold-start path" in a.output(), a.output()[-4000:]
        assert "peer ROOTED via authenticated cold-start path" in b.output(), b.output()[-4000:]
    finally:
        for node in (a, b):
            if node.proc is not None and node.proc.poll() is None:
                node.proc.kill()
                node.proc.wait()
        ns.close()
