"""What a peer without credentials can hold on a running node: HTTP body reservations, slow
clients, password guesses and refreshed tokens, and who may read the node's files.

The node listens on its baked ports (4242 for the edge, 4243 for HTTP), so the scenarios run in a
network namespace of their own (root and `unshare` required): the outer test re-runs this file
inside `unshare -n`, where the inner tests do the work. Python's socket and http.client play the
attacker; every loop is bounded in count and time.
"""
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from test_node_start import IN_NETNS, Node, run_netns_tests

HOST, PORT = "127.0.0.1", 4243


@pytest.mark.skipif(IN_NETNS, reason="this is the outer runner")
def test_limits_in_their_own_network_namespace():
    run_netns_tests(__file__)


def request(method, path, body=None, headers=None, timeout=10):
    c = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def login(username, password):
    return request("POST", "/v1/auth/login", body=json.dumps({"username": username, "password": password}))


def seed_user(home, name, password):
    """A root user with a password hash made by Python's hashlib, written while the node is down."""
    salt = os.urandom(32)
    hashed = base64.b64encode(salt + hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000)).decode()
    db = sqlite3.connect(home / "data" / "dadur_engine.db")
    db.execute("INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, scopes, token_type, "
               "created, active) VALUES (?, ?, 'root', ?, ?, ?, '[]', 'standard', '2026-01-01T00:00:00.000000Z', 1)",
               ("wa-" + name, name, "pk-" + name, "kid-" + name, hashed))
    db.commit()
    db.close()


@pytest.fixture
def node_with_user(tmp_path):
    home, keys = tmp_path / "home", tmp_path / "dadur"
    node = Node(home, keys)
    node.wait_up()
    assert node.stop(signal.SIGTERM) == 0
    seed_user(home, "owner", "correct horse")
    node = Node(home, keys)
    node.wait_up()
    yield node, home
    if node.proc.poll() is None:
        node.proc.kill()
        node.proc.wait(timeout=60)


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_body_reservations_and_slow_clients(node_with_user):
    node, _ = node_with_user
    # 2,000 POSTs whose two-byte bodies come chunked, on one keep-alive connection.
    c = http.client.HTTPConnection(HOST, PORT, timeout=10)
    answered = 0
    deadline = time.monotonic() + 300
    for _ in range(2000):
        if time.monotonic() > deadline:
            break
        c.request("POST", "/v1/auth/login", body=iter([b"{}"]), encode_chunked=True,
                  headers={"Transfer-Encoding": "chunked"})
        r = c.getresponse()
        r.read()
        if r.status != 400:
            break
        answered += 1
    c.close()
    assert answered == 2000
    assert login("owner", "correct horse")[0] == 200
    assert request("GET", "/v1/health")[0] == 200

    # 1,030 connections, each holding an unfinished request head.
    held = []
    try:
        for _ in range(1030):
            s = socket.create_connection((HOST, PORT), timeout=10)
            s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n")
            held.append(s)
        assert request("GET", "/v1/health")[0] == 200
        assert login("owner", "correct horse")[0] == 200
        # An unfinished head is closed by the server once its deadline has passed.
        s = held[-1]
        s.settimeout(60)
        assert s.recv(4096) == b""
    finally:
        for s in held:
            s.close()
    assert node.stop(signal.SIGTERM) == 0
    assert "DADURServer stopped" in node.output()


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_login_backs_off_and_refresh_retires_the_token(node_with_user):
    node, _ = node_with_user
    statuses = []
    for _ in range(50):
        status, headers, _ = login("owner", "wrong")
        statuses.append(status)
        if status == 429:
            break
    assert statuses[-1] == 429 and set(statuses[:-1]) == {401}, statuses
    assert int(headers["retry-after"]) >= 1
    # The right password is refused too while the account backs off, then accepted.
    status, headers, _ = login("owner", "correct horse")
    assert status == 429 and int(headers["retry-after"]) >= 1
    deadline = time.monotonic() + 60
    while status == 429 and time.monotonic() < deadline:
        time.sleep(min(int(headers["retry-after"]), 5))
        status, headers, body = login("owner", "correct horse")
    assert status == 200, body
    first = json.loads(body)["access_token"]

    # Refresh exchanges the token: the one it replaces stops working.
    token = first
    for _ in range(100):
        status, _, body = request("POST", "/v1/auth/refresh", headers={"Authorization": "Bearer " + token})
        assert status == 200, body
        token = json.loads(body)["access_token"]
    assert request("GET", "/v1/auth/me", headers={"Authorization": "Bearer " + first})[0] == 401
    assert request("POST", "/v1/auth/refresh", headers={"Authorization": "Bearer " + first})[0] == 401
    assert request("GET", "/v1/auth/me", headers={"Authorization": "Bearer " + token})[0] == 200
    assert node.stop(signal.SIGTERM) == 0


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_database_and_folders_are_owner_only(node_with_user):
    node, home = node_with_user
    # A login writes, so the WAL and shared-memory files exist beside the database.
    assert login("owner", "correct horse")[0] == 200
    data = home / "data"
    for folder in (data, home / "identity"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    files = [data / ("dadur_engine.db" + suffix) for suffix in ("", "-wal", "-shm")]
    for f in files:
        if f.exists():
            assert stat.S_IMODE(f.stat().st_mode) == 0o600, f
    assert files[0].exists() and files[2].exists()
    # Another user cannot read the database even where the folders would let it through: a hard
    # link in a folder open to all has the database's own mode.
    probe_dir = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(probe_dir, 0o755)
        control = os.path.join(probe_dir, "control")
        with open(control, "wb") as f:
            f.write(b"readable")
        os.chmod(control, 0o644)
        link = os.path.join(probe_dir, "db")
        os.link(files[0], link)
        probe = ("import sys\nfor path in sys.argv[1:]:\n    try:\n        open(path, 'rb').read(16)\n"
                 "        print('read')\n    except PermissionError:\n        print('refused')\n")
        r = subprocess.run([sys.executable, "-c", probe, control, link], capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        assert r.stdout == "read\nrefused\n", r.stdout + r.stderr
    finally:
        shutil.rmtree(probe_dir)
    assert node.stop(signal.SIGTERM) == 0
