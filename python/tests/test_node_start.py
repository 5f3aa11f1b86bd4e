"""The node as a user starts it: `dadur_server.main()` on a home folder, its HTTP routes, a clean
stop on SIGINT and SIGTERM, and a second start on the same home.

The node listens on its baked ports (4242 for the edge, 4243 for HTTP), so the scenario runs in
a network namespace of its own (root and `unshare` required): the outer test re-runs this file
inside `unshare -n`, where the inner tests do the work.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

IN_NETNS = os.environ.get("DADUR_NODE_NETNS") == "1"
HEALTH = json.dumps({"status": "ok", "version": "0.5.36"}, separators=(",", ":")).encode()
SERVER_HEALTH = json.dumps(
    {"data": {"role": "fabric-node", "services": {}, "status": "ok", "version": "0.5.36"}}, separators=(",", ":")
).encode()
BASE = "http://127.0.0.1:4243"


def run_main(argv, env=None, timeout=60):
    """Runs `dadur_server.main()` in a fresh interpreter with the given sys.argv."""
    code = "import sys, dadur_server\nsys.argv = %r\ndadur_server.main()\n" % (argv,)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)


# ---- argument grammar and the module's functions (no network) ----------------------------------

GRAMMAR = [
    (["dadur-server", "--home"], "--home needs a value"),
    (["dadur-server", "--key-id"], "--key-id needs a value"),
    (["dadur-server", "--home", "/x", "--key-id"], "--key-id needs a value"),
    (["dadur-server", "--port", "1"], "unknown serve arg: --port (usage: dadur-server [--home <path>] [--key-id <name>])"),
    (["dadur-server", "--Home=/x"], "unknown serve arg: --Home (usage: dadur-server [--home <path>] [--key-id <name>])"),
    (["dadur-server", "--home", "--key-id", "x"], "unknown serve arg: x (usage: dadur-server [--home <path>] [--key-id <name>])"),
    (["dadur-server", "--home=/x", "import-traces", "d"], "unknown serve arg: import-traces (usage: dadur-server [--home <path>] [--key-id <name>])"),
    (["dadur-server", "import-traces"], "usage: dadur-server import-traces <dump-dir>"),
]


@pytest.mark.skipif(IN_NETNS, reason="runs outside the namespace")
@pytest.mark.parametrize("argv,message", GRAMMAR)
def test_main_refuses_bad_command_lines(argv, message):
    r = run_main(argv)
    assert r.returncode != 0
    assert "RuntimeError: " + message + "\n" in r.stderr, r.stderr


@pytest.mark.skipif(IN_NETNS, reason="runs outside the namespace")
def test_import_traces_and_second_main_in_one_process(tmp_path):
    code = """
import sys, dadur_server
try:
    dadur_server.import_traces(dump_dir=%r)
except RuntimeError as e:
    print("first:", type(e).__name__, e)
sys.argv = ["dadur-server", "--bogus"]
try:
    dadur_server.main()
except BaseException as e:
    print("second:", type(e).__name__, e)
try:
    dadur_server.import_traces(1)
except TypeError as e:
    print("typeerror:", "dump_dir" in str(e))
""" % (str(tmp_path),)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("first: RuntimeError import_traces: "), lines
    # The log set-up is once per process: a second entry fails before it reads its arguments.
    assert lines[1].startswith("second: PanicException failed to set global default subscriber"), lines
    assert lines[2] == "typeerror: True", lines


@pytest.mark.skipif(IN_NETNS, reason="runs outside the namespace")
def test_functions_and_docstrings():
    import dadur_server

    # The docstrings open with the text signature, which the interpreter lifts out of __doc__.
    assert dadur_server.main.__text_signature__ == "()"
    assert dadur_server.import_traces.__text_signature__ == "(dump_dir)"
    assert dadur_server.main.__doc__.startswith("Runs the node")
    assert dadur_server.Engine is dadur_server.persist.Engine
    assert sys.modules["dadur_server.edge"] is dadur_server.edge


# ---- the running node, inside a network namespace of its own -----------------------------------


def rerun_in_netns(test_file):
    """Runs the file's "netns" tests again inside a network namespace of their own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs root, unshare and ip")
    env = dict(os.environ, DADUR_NODE_NETNS="1")
    script = "ip link set lo up && exec %s -m pytest -q -p no:cacheprovider %s -k netns" % (sys.executable, test_file)
    r = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, text=True, timeout=900, env=env)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.skipif(IN_NETNS, reason="this is the outer runner")
def test_node_in_its_own_network_namespace():
    rerun_in_netns(__file__)


class Node:
    def __init__(self, home, keys):
        env = dict(os.environ, DADUR_HOME=str(keys), NO_COLOR="1")
        code = "import sys, dadur_server\nsys.argv = ['dadur-server', '--home', %r]\ndadur_server.main()\n" % (str(home),)
        self.log_path = home.parent / ("node-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text()

    def wait_up(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("node exited early:\n" + self.output())
            try:
                with urllib.request.urlopen(BASE + "/health", timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.2)
        raise AssertionError("node not up:\n" + self.output())

    def stop(self, sig):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=120)
        self.log.close()
        return code


def get(path, headers=None, data=None, method=None):
    req = urllib.request.Request(BASE + path, headers=headers or {}, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_start_serve_stop_and_restart(tmp_path):
    home, keys = tmp_path / "home", tmp_path / "dadur"
    node = Node(home, keys)
    node.wait_up()

    assert get("/health")[2] == HEALTH
    assert get("/v1/health")[2] == SERVER_HEALTH
    assert get("/v1/system/health")[2] == SERVER_HEALTH
    status, headers, body = get("/v1/identity")
    assert status == 200 and headers["content-type"] == "application/json"
    assert get("/v1/identity")[2] == body
    identity = json.loads(body)
    assert list(identity) == sorted(identity)
    key_id = identity["key_id"]
    assert re.fullmatch(r"dadur-server-[a-z2-7]{10}", key_id), key_id
    # The edge's Dadezaver transport: its identity's two keys are published, its TCP server listens
    # on the listen address, and the start no longer names it among the absent subsystems.
    for member in ("dadezaver_x25519_pubkey_b64", "dadezaver_ed25519_pubkey_b64"):
        assert len(base64.b64decode(identity[member], validate=True)) == 32, identity
    assert identity["dadezaver_x25519_pubkey_b64"] != identity["dadezaver_ed25519_pubkey_b64"]
    socket.create_connection(("127.0.0.1", 4242), timeout=5).close()
    started = node.output()
    assert "shared dadezaver edge runtime built" in started
    absent = [line for line in started.splitlines() if "subsystems not built in this node" in line]
    assert len(absent) == 1 and "dadezaver" not in absent[0].lower(), absent

    # An unowned node refuses the configuration API before it looks at credentials.
    status, _, body = get("/v1/config")
    assert status == 403 and json.loads(body)["error"].startswith("this node has no responsible party")
    status, _, _ = get("/v1/config", data=b'{"key":"a","value":1}', method="POST",
                       headers={"Authorization": "Bearer x", "Content-Type": "application/json"})
    assert status == 403
    # Over the default body limit: refused before any gate.
    # The server may answer 413 and close while the body is still being sent; a send cut off
    # that way is the same refusal.
    try:
        status, _, _ = get("/v1/config", data=b"x" * (2 * 1024 * 1024 + 1), method="POST")
    except urllib.error.URLError as e:
        assert isinstance(e.reason, (BrokenPipeError, ConnectionResetError)), e
        status = 413
    assert status == 413
    assert get("/v1/nope")[0] == 404

    # The node key is in its directory; the claim PIN file is the owner's only.
    db = sqlite3.connect(home / "data" / "dadur_engine.db")
    (stored_ed,) = db.execute("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?", (key_id,)).fetchone()
    db.close()
    assert stored_ed == identity["ed25519_pubkey_b64"]
    assert stat.S_IMODE((home / "claim_pin").stat().st_mode) == 0o600
    # Seeds are sealed: no seed file stays in the clear.
    assert not (home / "identity" / "ed25519.seed").exists()
    assert not (home / "identity" / "ml_dsa_65.seed").exists()

    assert node.stop(signal.SIGINT) == 0
    out = node.output()
    order = [out.find(m) for m in ("DADURServer up as a Dadezaver node", "config reconciler shutting down",
                                   "edge: shutdown signal received", "DADURServer stopped")]
    assert -1 not in order and order == sorted(order), out

    # A second start on the same home keeps the key; SIGTERM stops it the same way.
    again = Node(home, keys)
    again.wait_up()
    identity2 = json.loads(get("/v1/identity")[2])
    assert identity2["key_id"] == key_id
    assert identity2["ed25519_pubkey_b64"] == identity["ed25519_pubkey_b64"]
    assert identity2["ml_dsa_65_pubkey_b64"] == identity["ml_dsa_65_pubkey_b64"]
    assert identity2["dadezaver_x25519_pubkey_b64"] == identity["dadezaver_x25519_pubkey_b64"]
    assert identity2["dadezaver_ed25519_pubkey_b64"] == identity["dadezaver_ed25519_pubkey_b64"]
    assert again.stop(signal.SIGTERM) == 0
    assert "DADURServer stopped" in again.output()


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_config_write_through_a_password_login(tmp_path):
    """An owner logs in with a password and writes a configuration entry on a running node; the
    write wakes the reconciler and survives a restart."""
    import base64
    import hashlib
    from dadur_persist import Engine

    home, keys = tmp_path / "home", tmp_path / "dadur"
    node = Node(home, keys)
    node.wait_up()
    node_key = json.loads(get("/v1/identity")[2])["key_id"]
    assert node.stop(signal.SIGTERM) == 0

    # The node's owner, seeded while the node is down: a user identity whose owner binding names
    # the node key, and a root user whose password hash Python's hashlib makes.
    db_path = home / "data" / "dadur_engine.db"
    (tmp_path / "owner.seed").write_bytes(bytes(range(32)))
    (tmp_path / "owner.pqc").write_bytes(bytes(range(32, 64)))
    owner = Engine("sqlite:///" + str(db_path), "owner", local_key_id="owner",
                   local_key_path=str(tmp_path / "owner.seed"), local_pqc_key_id="owner-pqc",
                   local_pqc_key_path=str(tmp_path / "owner.pqc"))
    owner_key = owner.register_self_federation_key("user", "owner")
    # The key's ML-DSA-65 half is completed in the background; the binding needs it.
    for _ in range(200):
        if "pqc_completed_at" in json.loads(owner.lookup_public_key(owner_key)):
            break
        time.sleep(0.05)
    owner.owner_bind(node_key, ["infra:serve"])
    owner.close()
    salt = os.urandom(32)
    hashed = base64.b64encode(salt + hashlib.pbkdf2_hmac("sha256", b"correct horse", salt, 100000)).decode()
    db = sqlite3.connect(db_path)
    db.execute("INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, scopes, token_type, "
               "created, active) VALUES ('wa-owner', 'owner', 'root', 'pk-owner', 'kid-owner', ?, '[]', 'standard', "
               "'2026-01-01T00:00:00.000000Z', 1)", (hashed,))
    db.commit()
    db.close()

    node = Node(home, keys)
    node.wait_up()
    status, _, body = get("/v1/auth/login", data=b'{"username":"owner","password":"wrong"}', method="POST")
    assert status == 401, body
    status, _, body = get("/v1/auth/login", data=b'{"username":"owner","password":"correct horse"}', method="POST")
    assert status == 200, body
    token = json.loads(body)["access_token"]
    auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    status, _, body = get("/v1/config", data=b'{"key":"node.alias","value":"alpha"}', method="POST", headers=auth)
    assert status == 200, body
    status, _, body = get("/v1/config/node.alias", headers=auth)
    assert status == 200 and json.loads(body)["value"] == "alpha", body
    # The write's nudge republishes the snapshot long before the reconciler's 30-second tick.
    deadline = time.monotonic() + 10
    while "config snapshot changed" not in node.output() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "config snapshot changed" in node.output(), node.output()
    # After logout the token is dead; the entry stays after a restart.
    assert get("/v1/auth/logout", data=b"", method="POST", headers=auth)[0] == 204
    assert get("/v1/config/node.alias", headers=auth)[0] == 401
    assert node.stop(signal.SIGINT) == 0
    node = Node(home, keys)
    node.wait_up()
    status, _, body = get("/v1/auth/login", data=b'{"username":"owner","password":"correct horse"}', method="POST")
    auth["Authorization"] = "Bearer " + json.loads(body)["access_token"]
    status, _, body = get("/v1/config/node.alias", headers=auth)
    assert status == 200 and json.loads(body)["value"] == "alpha", body
    assert node.stop(signal.SIGTERM) == 0


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_halt_latch_stops_the_start_before_the_database(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "VARUDOZA_DIZOZA_HALT").write_text('{"invocation_kind": "test"}')
    env = dict(os.environ, DADUR_HOME=str(tmp_path / "dadur"))
    r = run_main(["dadur-server", "--home", str(home)], env=env)
    assert r.returncode != 0
    assert "RuntimeError" in r.stderr
    assert not (home / "data" / "dadur_engine.db").exists()


@pytest.mark.skipif(not IN_NETNS, reason="runs inside the namespace")
def test_netns_small_disk_runs_as_a_dadezaver_relay_only(tmp_path):
    """A home on a 64 MiB tmpfs (a mount namespace of its own) is below the free-disk minimum: the
    node starts as a relay, its Dadezaver transport listens, nothing serves HTTP, and SIGTERM
    still ends it with exit 0."""
    if shutil.which("mount") is None:
        pytest.skip("needs mount")
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, DADUR_HOME=str(tmp_path / "dadur"), NO_COLOR="1")
    code = "import sys, dadur_server\nsys.argv = ['dadur-server', '--home', %r]\ndadur_server.main()\n" % (str(home),)
    script = "mount -t tmpfs -o size=64m tmpfs %s && exec %s -c \"$0\"" % (home, sys.executable)
    log_path = tmp_path / "relay.log"
    with open(log_path, "w") as log:
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, code], stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        deadline = time.monotonic() + 120
        while "DADURServer up as a Dadezaver node" not in log_path.read_text():
            assert proc.poll() is None, log_path.read_text()
            assert time.monotonic() < deadline, log_path.read_text()
            time.sleep(0.2)
        socket.create_connection(("127.0.0.1", 4242), timeout=5).close()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", 4243), timeout=5).close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=120) == 0, log_path.read_text()
    out = log_path.read_text()
    assert out.count("running as a Dadezaver relay node only") == 1, out
    assert "shared dadezaver edge runtime built" in out and "DADURServer stopped" in out
    # The home was on the tmpfs of the node's own mount namespace: nothing of it is left here.
    assert not (home / "data").exists()
